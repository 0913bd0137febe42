#include "platform/thread.h"
#include <thread>
namespace omb {
bool StartThread(void (*routine)()) { std::thread(routine).detach(); return true; }
bool DelayWithEvents(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); return true; }
void RequestDelayStop() {}
void ResetDelayStop() {}
bool DelayStopRequested() { return false; }
void SetDelayScaleForTests(double) {}
}
