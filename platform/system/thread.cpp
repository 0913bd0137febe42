#include "platform/system/thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/runtime.h"

namespace omb {
namespace {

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

bool DelayWithEvents(std::int64_t milliseconds, DelayStop* stop) {
  if (milliseconds < 0) milliseconds = 0;
  if (IsUiThread() && QCoreApplication::instance()) {
    // Keep the windows alive while waiting.
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(milliseconds), &loop, &QEventLoop::quit);
    loop.exec();
    return true;
  }
  const auto wait = std::chrono::duration<double, std::milli>(static_cast<double>(milliseconds) * g_scale.load());
  if (!stop) {
    std::this_thread::sleep_for(wait);
    return true;
  }
  std::unique_lock lock(stop->mutex_);
  return !stop->changed_.wait_for(lock, wait, [stop] { return stop->requested_; });
}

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

void SetDelayScaleForTests(double scale) { g_scale = scale; }

}  // namespace omb
