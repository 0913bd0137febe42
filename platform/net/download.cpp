// The download service's task API: a task's parameters copied out of the record, its thread, and
// the slot that other threads look at. The transfer itself is the engine's (download_engine.cpp).
#include "platform/net/download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/download_internal.h"
#include "platform/net/net_internal.h"
#include "platform/system/settings.h"

namespace omb {

namespace {

// These test-settable values are copied into each task when it is made, so a change only reaches
// tasks started later.
std::atomic<std::int32_t> g_retryWaitMs{net::kDefaultRetryWaitMs};
std::atomic<std::int32_t> g_maxRetries{net::kDefaultMaxRetries};
// Number of live task threads, counted up before each thread starts and down as its last step;
// WaitDownloadThreadsForTests polls it.
std::atomic<int> g_taskThreads{0};
std::atomic<void (*)()> g_fileCreatedHook{nullptr};

// Tasks that were ever put in a slot. Reachable for the whole run, never freed: a task is small,
// and at most a handful are made in one run.
void Registry(DownloadTask* task) {
  static std::mutex mutex;
  // Allocated once and never destroyed, so every task pointer stored here stays reachable until
  // the process ends.
  static auto* tasks = new std::vector<DownloadTask*>();
  std::lock_guard<std::mutex> lock(mutex);
  tasks->push_back(task);
}

// Body of the detached task thread: it runs the engine, delivers event 4, and only then gives up
// its slot and its count.
void RunTask(DownloadTask* task) {
  std::int64_t result = net::RunEngine(task);
  // Connections and the file are closed by now: the handler may use the file at once.
  if (task->stop.load()) result = task->done.load();
  if (task->onEvent) task->onEvent(4, reinterpret_cast<std::intptr_t>(task), result, 0, task);
  DownloadTask* expected = task;
  // The slot is cleared only if it still holds this task; DestroyDownload may already have emptied
  // it, and a newer task may have taken it.
  task->slot->slot.compare_exchange_strong(expected, nullptr);
  g_taskThreads.fetch_sub(1);
}

}  // namespace

bool AddDownloadTask(Download& download, const TaskParam& param) {
  // Only an early refusal; the slot is actually claimed by the compare-exchange further down.
  if (download.slot.load() != nullptr) return false;
  const std::string url = net::AddressForCurl(param.Url);
  net::Address address;
  if (!net::ParseAddress(url, address)) return false;
  net::EnsureCurlReady();

  auto task = std::make_unique<DownloadTask>();
  task->slot = &download;
  task->address = address;
  task->url = url;
  task->savePath = param.SavePath;
  // Clamps: at least one connection, a negative limit or wait becomes 0, a timeout of 0 or below
  // takes its default, and the receive block is kept to 1..kMaxReceiveBlock.
  task->connections = std::max<std::int32_t>(1, param.Connections);
  task->speedLimit = std::max<std::int32_t>(0, param.SpeedLimit);
  task->connectMs = param.ConnectTimeout > 0 ? param.ConnectTimeout : net::kDefaultConnectMs;
  task->receiveMs = param.ReceiveTimeout > 0 ? param.ReceiveTimeout : net::kDefaultReceiveMs;
  task->receiveBlock = std::clamp<std::int32_t>(param.ReceiveBlock, 1, net::kMaxReceiveBlock);
  task->retryWaitMs = g_retryWaitMs.load();
  task->maxRetries = g_maxRetries.load();
  task->fileCreatedHook = g_fileCreatedHook.load();
  task->stopWaitMs = std::max<std::int32_t>(0, param.StopWait);
  task->onEvent = param.EventCallback;
  task->onStatus = param.StatusCallback;
  task->proxy = param.Proxy.bytes();

  std::string remotePath = address.path;
  if (address.scheme == net::Scheme::Ftp) {
    task->ftpUser = param.FtpUser.empty() ? std::string("anonymous") : param.FtpUser.bytes();
    task->ftpPassword = param.FtpPassword.empty() ? DefaultFtpPassword().bytes() : param.FtpPassword.bytes();
    if (!param.RemoteName.empty()) {
      // Another name for the remote file, in the same remote directory.
      const std::string name = net::AddressForCurl(param.RemoteName);
      const size_t authEnd = url.find('/', url.find("://") + 3);
      std::string base = authEnd == std::string::npos ? url + "/" : url.substr(0, url.rfind('/') + 1);
      task->url = base + name;
      remotePath = task->url.substr(authEnd == std::string::npos ? url.size() : authEnd);
    }
  }
  task->remoteName = net::LastSegment(remotePath);
  if (address.scheme == net::Scheme::Ftp) {
    if (param.TransferType == 2) {
      task->textTransfer = true;
    } else if (param.TransferType == 3) {
      // Text unless the extension is one of the binary ones.
      const std::string name = net::Lower(task->remoteName);
      const size_t dot = name.rfind('.');
      const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
      bool binary = false;
      const std::string list = net::Lower(param.BinaryExtensions.bytes());
      size_t from = 0;
      // Walks the list item by item, including the empty item after a final bar: ".EXE| rar "
      // yields ".exe" and ".rar", so a file ending in ".rar" goes binary; an empty list matches
      // nothing and goes as text.
      while (from <= list.size()) {
        size_t bar = list.find('|', from);
        if (bar == std::string::npos) bar = list.size();
        std::string item = list.substr(from, bar - from);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        if (!item.empty() && item[0] != '.') item = "." + item;
        if (!item.empty() && item == ext) binary = true;
        from = bar + 1;
      }
      task->textTransfer = !binary;
    }
  }
  if (address.scheme == net::Scheme::Http) {
    if (!param.Referer.empty()) {
      task->referer = net::AddressForCurl(param.Referer);
    } else {
      const size_t slash = url.rfind('/');
      const size_t hostStart = url.find("://") + 3;
      task->referer = slash == std::string::npos || slash < hostStart ? url + "/" : url.substr(0, slash + 1);
    }
  }

  DownloadTask* raw = task.get();
  DownloadTask* expected = nullptr;
  // Claims the slot atomically; if another call filled it first, the unique_ptr frees this task,
  // which was never seen by any reader.
  if (!download.slot.compare_exchange_strong(expected, raw)) return false;
  // Once in the slot, the task is handed to the registry and never freed, so any reader that found
  // it in the slot may keep using it.
  task.release();
  Registry(raw);
  g_taskThreads.fetch_add(1);
  try {
    std::thread(RunTask, raw).detach();
  } catch (...) {
    g_taskThreads.fetch_sub(1);
    expected = raw;
    download.slot.compare_exchange_strong(expected, nullptr);
    return false;
  }
  return true;
}

std::int64_t GetDoneLength(Download& download) {
  DownloadTask* task = download.slot.load();
  return task ? task->done.load() : 0;
}

std::int64_t GetTaskDoneLength(const void* task) {
  return task ? static_cast<const DownloadTask*>(task)->done.load() : 0;
}

void DestroyDownload(Download& download) {
  DownloadTask* task = download.slot.load();
  if (!task) return;
  // Sets the stop flag and wakes the task, then sleeps in 20 ms steps, at least one, until no
  // connection is running or StopWait has passed; a StopWait of 0 gives a single 20 ms sleep.
  task->stop.store(true);
  task->Wake();
  std::int32_t waited = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waited += 20;
  } while (task->running.load() > 0 && waited < task->stopWaitMs);
  DownloadTask* expected = task;
  // Only the slot is emptied; the task lives on, and its thread still delivers event 4.
  download.slot.compare_exchange_strong(expected, nullptr);
}

std::optional<FileIdentity> GetDownloadFileIdentity(const void* task) {
  if (!task) return std::nullopt;
  return static_cast<const DownloadTask*>(task)->file;
}

void SetDownloadRetryForTests(std::int32_t retryWaitMs, std::int32_t maxRetries) {
  // A value below 0 restores the matching default.
  g_retryWaitMs = retryWaitMs >= 0 ? retryWaitMs : net::kDefaultRetryWaitMs;
  g_maxRetries = maxRetries >= 0 ? maxRetries : net::kDefaultMaxRetries;
}

void SetDownloadFileCreatedHookForTests(void (*hook)()) { g_fileCreatedHook.store(hook); }

bool WaitDownloadThreadsForTests(std::int32_t timeoutMs) {
  const auto until = net::Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls every 5 ms; it returns true once every thread has passed its final decrement in RunTask,
  // which comes after its event 4.
  while (g_taskThreads.load() > 0) {
    if (net::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace omb
