// The online counter: a thread that hands the count label's text to the UI thread every 30 seconds.
#include <condition_variable>
#include <mutex>

#include "platform/system/thread.h"
#include "update/update.h"

namespace omb {
namespace {

constexpr std::int64_t kCounterCycles = 9999999;
constexpr std::int64_t kCounterPeriodMs = 30000;

std::mutex g_runningMutex;
std::condition_variable g_runningChanged;
bool g_running = false;
// The counter's own stop: the clean-up cuts this thread's wait and no other.
DelayStop g_counterStop;

Text CountPrefix() {
  static const Text prefix = FromUtf8("当前软件在线人数:");
  return prefix;
}

}  // namespace

void CounterLoop() {
  for (std::int64_t cycle = 1; cycle <= kCounterCycles; ++cycle) {
    if (g_counterStop.Requested()) return;
    Text s = CountPrefix() + OnlineCountText;
    // The UI thread writes the label while the main window exists, and drops the text otherwise.
    PostToUiThread([s = std::move(s)] {
      if (IsFormAlive(Form::MainWindow)) WriteProperty(Form::MainWindow, "标签EX11", kPropCaption, s);
    });
    if (!DelayWithEvents(kCounterPeriodMs, &g_counterStop)) return;
  }
}

void CounterThreadMain() {
  CounterLoop();
  std::lock_guard lock(g_runningMutex);
  g_running = false;
  g_runningChanged.notify_all();
}

bool StartCounterThread() {
  {
    std::lock_guard lock(g_runningMutex);
    g_running = true;
  }
  g_counterStop.Reset();
  if (StartThread(CounterThreadMain)) return true;
  std::lock_guard lock(g_runningMutex);
  g_running = false;
  return false;
}

void StopCounterThread() {
  g_counterStop.Request();
  std::unique_lock lock(g_runningMutex);
  g_runningChanged.wait(lock, [] { return !g_running; });
}

}  // namespace omb
