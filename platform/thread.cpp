/*
 * Starts detached threads and runs timed waits: the UI thread, once a Qt application exists, runs
 * a local event loop until a timer quits it; other threads sleep on a condition variable that
 * RequestDelayStop wakes through a shared flag, set until ResetDelayStop.
 */
#include "platform/thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime.h"

namespace omb {
namespace {

std::mutex g_stopMutex;
std::condition_variable g_stopChanged;
bool g_stop = false;
std::atomic<double> g_scale{1.0};

}  // namespace

bool StartThread(void (*routine)()) {
  try {
    std::thread(routine).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool DelayWithEvents(std::int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  if (IsUiThread() && QCoreApplication::instance()) {
    // Keep the windows alive while waiting.
    QEventLoop loop;
    // Waits here are never scaled and never cut short by the stop flag.
    QTimer::singleShot(std::chrono::milliseconds(milliseconds), &loop, &QEventLoop::quit);
    loop.exec();
    return true;
  }
  const auto wait = std::chrono::duration<double, std::milli>(static_cast<double>(milliseconds) * g_scale.load());
  std::unique_lock lock(g_stopMutex);
  // The predicate's value comes back, so a flag set before or during the wait returns false at
  // once.
  return !g_stopChanged.wait_for(lock, wait, [] { return g_stop; });
}

void RequestDelayStop() {
  {
    std::lock_guard lock(g_stopMutex);
    g_stop = true;
  }
  g_stopChanged.notify_all();
}

void ResetDelayStop() {
  std::lock_guard lock(g_stopMutex);
  g_stop = false;
}

bool DelayStopRequested() {
  std::lock_guard lock(g_stopMutex);
  return g_stop;
}

void SetDelayScaleForTests(double scale) { g_scale = scale; }

}  // namespace omb
