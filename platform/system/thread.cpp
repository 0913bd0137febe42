/*
 * Implements detached threads, scaled delays that a DelayStop can cut short, and a signal-safe end
 * request. State is file-wide: the test scale and the UI wait are atomics read on each delay. An
 * atomic flag and a non-blocking pipe record the end request, whose byte is written only if
 * PrepareProgramEnd made the pipe first.
 */
#include "platform/system/thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace omb {
namespace {

std::atomic<double> g_scale{1.0};
std::atomic<UiThreadWait> g_uiThreadWait{nullptr};

// Lock-free, so that a signal handler may set it.
std::atomic<bool> g_endRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int g_endPipe[2] = {-1, -1};
std::once_flag g_endPipeMade;

}  // namespace

bool StartThread(void (*routine)()) {
  try {
    std::thread(routine).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool DelayWithEvents(std::int64_t milliseconds, DelayStop* stop) {
  if (milliseconds < 0) milliseconds = 0;
  // On the UI thread the windows stay alive while it waits.
  if (UiThreadWait uiWait = g_uiThreadWait.load(); uiWait && uiWait(milliseconds)) return true;
  const auto wait = std::chrono::duration<double, std::milli>(static_cast<double>(milliseconds) * g_scale.load());
  if (!stop) {
    std::this_thread::sleep_for(wait);
    return true;
  }
  std::unique_lock lock(stop->mutex_);
  // The predicate form returns requested_, so a request made before or during the wait gives
  // false.
  return !stop->changed_.wait_for(lock, wait, [stop] { return stop->requested_; });
}

void SetUiThreadWait(UiThreadWait wait) { g_uiThreadWait = wait; }

void DelayStop::Request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

void DelayStop::Reset() {
  std::lock_guard lock(mutex_);
  requested_ = false;
}

bool DelayStop::Requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool PrepareProgramEnd() {
  std::call_once(g_endPipeMade, [] {
    // On failure both ends stay -1, so a request only sets the flag.
    if (::pipe2(g_endPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_endPipe[0] = g_endPipe[1] = -1;
  });
  return g_endPipe[0] >= 0;
}

void RequestProgramEnd() {
  // Only the first request writes, so the pipe never holds more than one byte; errno is kept for
  // an interrupted caller.
  if (g_endRequested.exchange(true)) return;  // the pipe already holds the request
  if (g_endPipe[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_endPipe[1], &byte, 1);
    errno = saved;
  }
}

bool ProgramEndRequested() { return g_endRequested.load(); }

int ProgramEndFd() { return g_endPipe[0]; }

void SetDelayScaleForTests(double scale) { g_scale = scale; }

}  // namespace omb
