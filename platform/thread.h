// Threads and delays.
#pragma once

#include <cstdint>

namespace omb {

// Starts a detached thread on the routine and returns at once; false when it cannot be started.
bool StartThread(void (*routine)());

// Waits the given milliseconds. On the UI thread it keeps processing window messages meanwhile.
// On any other thread it sleeps, and a stop request for that thread (RequestDelayStop) cuts the wait
// short at once. Returns false when the wait was cut short.
bool DelayWithEvents(std::int64_t milliseconds);

// Cuts short every wait of DelayWithEvents on other threads, now and from now on, until
// ResetDelayStop. Used by the clean-up to stop background loops.
void RequestDelayStop();
void ResetDelayStop();
bool DelayStopRequested();

// Tests only: every delay of a non-UI thread lasts milliseconds * scale (1.0 by default).
void SetDelayScaleForTests(double scale);

}  // namespace omb
