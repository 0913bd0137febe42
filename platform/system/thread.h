// Threads and delays.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace omb {

// Starts a detached thread on the routine and returns at once; false when it cannot be started.
bool StartThread(void (*routine)());

// The stop of one waiting loop: Request cuts short every wait that was given this stop, now and
// from now on, until Reset. Each loop that must be stoppable owns one, so stopping one loop never
// cuts another thread's wait short.
class DelayStop {
 public:
  void Request();
  void Reset();
  bool Requested() const;

 private:
  friend bool DelayWithEvents(std::int64_t milliseconds, DelayStop* stop);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

// How a wait keeps the windows alive: the runtime installs, at start, a routine that, called on its
// UI thread, waits the given milliseconds while it processes window messages and returns true, and
// on any other thread returns false at once. Without one every wait sleeps.
using UiThreadWait = bool (*)(std::int64_t milliseconds);
void SetUiThreadWait(UiThreadWait wait);

// Waits the given milliseconds. On the UI thread it keeps processing window messages meanwhile.
// On any other thread it sleeps; when a stop is given, a request of that stop cuts the wait short
// at once (and a wait begun after the request returns at once). Without a stop nothing cuts it.
// Returns false when the wait was cut short.
bool DelayWithEvents(std::int64_t milliseconds, DelayStop* stop = nullptr);

// The end of the program asked for from outside it (SIGTERM, SIGINT): once asked it stays asked.
// RequestProgramEnd only sets a flag and writes a byte to a pipe, so a signal handler may call
// it; PrepareProgramEnd makes the pipe and must have run before any signal can ask. A wait that
// must not hold the end up (a page read) watches ProgramEndRequested or polls ProgramEndFd, which
// is readable from the request on and is never drained. -1 when the pipe could not be made.
bool PrepareProgramEnd();
void RequestProgramEnd();
bool ProgramEndRequested();
int ProgramEndFd();

// Tests only: every delay of a non-UI thread lasts milliseconds * scale (1.0 by default).
void SetDelayScaleForTests(double scale);

}  // namespace omb
