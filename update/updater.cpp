// The update check, the update window, the download's events and the hand-over to the new program.
#include <atomic>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/files.h"
#include "platform/system/process.h"
#include "platform/system/settings.h"
#include "platform/system/signature.h"
#include "platform/system/thread.h"
#include "update/update.h"

namespace omb {

std::atomic<double> TotalSize{0.0};

namespace {

constexpr const char* kCurrentVersion = "1.0.0";
constexpr const char* kNewProgramName = "Ombrisk.exe";
constexpr double kPercent = 100.0;
constexpr int kTimerPeriodMs = 200;

// The path that the download actually writes (announced with event 3) and the file it created
// there, and the record's SavePath, which the update window rewrites on the UI thread while a task
// may be ending on its own thread.
std::mutex g_pathMutex;
std::string g_writtenPath;
std::optional<FileIdentity> g_writtenFile;

Text Prefix(const char* utf8) { return FromUtf8(utf8); }

// Started downloads whose hand-over has not yet dealt with the file.
std::atomic<int> g_pendingHandOvers{0};

std::atomic<void (*)()> g_afterCheckHook{nullptr};

// The hand-over at the end of the task, on the task's thread. Never returns.
[[noreturn]] void HandOver(const void* task) {
  WaitBeforeHandOver();
  const double total = TotalSize.load();
  // The task's own count, not the download object's: an end of the program that comes meanwhile
  // stops the task and empties the object, but a download that got every byte before is complete
  // and is decided as such; the end follows once the file has been started or removed.
  const bool complete = total > 0 && static_cast<double>(GetTaskDoneLength(task)) >= total;
  HandOverDownloadedFile(complete);
  g_pendingHandOvers.fetch_sub(1);
  ExitProgram(0);
}

}  // namespace

bool WaitBeforeHandOver() {
  // No stop is given: the clean-up's stop of the counter thread does not cut this wait.
  return DelayWithEvents(300);
}

HandOverAction DecideHandOver(const HandOverFacts& facts) {
  // Only the file that this download created is ours to start or remove, and never the running
  // program's own file.
  if (!facts.createdByDownload || facts.runningProgram) return HandOverAction::Nothing;
  return facts.complete && facts.signatureValid ? HandOverAction::Start : HandOverAction::Remove;
}

HandOverAction HandOverDownloadedFile(bool complete) {
  std::string written;
  std::optional<FileIdentity> created;
  {
    std::lock_guard lock(g_pathMutex);
    written = g_writtenPath;
    created = g_writtenFile;
  }
  // Opened once, without following a link: the file checked is the file started, whatever is
  // done to its name meanwhile.
  const OpenedFile file = OpenedFile::OpenNoFollow(FromNativePath(written));
  HandOverFacts facts;
  facts.complete = complete;
  facts.createdByDownload = file.valid() && created && file.identity() == *created;
  facts.runningProgram = file.valid() && file.identity() == RunningProgramIdentity();
  facts.signatureValid = facts.createdByDownload && !facts.runningProgram && complete &&
                         VerifyFileSignature(file, PublisherCertPath());
  const HandOverAction action = DecideHandOver(facts);
  if (action == HandOverAction::Start) {
    if (auto hook = g_afterCheckHook.load()) hook();
    TerminateProcessByName(Text(kNewProgramName));
    ShellExecuteFile(file);
  } else if (action == HandOverAction::Remove) {
    RemoveFileIfSame(file.path(), file.identity());
  }
  return action;
}

void SetHandOverCheckedHookForTests(void (*hook)()) { g_afterCheckHook.store(hook); }

void ResetHandOverForTests() {
  std::lock_guard lock(g_pathMutex);
  g_writtenPath.clear();
  g_writtenFile.reset();
}

bool AddUpdateDownloadTask(const TaskParam& param) {
  // Counted first: the task may end, and its hand-over run, before AddDownloadTask returns.
  g_pendingHandOvers.fetch_add(1);
  if (AddDownloadTask(*DownloadObject, param)) return true;
  g_pendingHandOvers.fetch_sub(1);
  return false;
}

bool WaitForHandOvers(std::int32_t limitMs) {
  for (std::int32_t waited = 0; g_pendingHandOvers.load() > 0; waited += 10) {
    if (waited >= limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no window messages in the clean-up
  }
  return true;
}

int FloorToInt(double value) {
  double whole = std::floor(value);
  if (value - whole > 0.999999999999) whole += 1.0;
  return static_cast<int>(whole);
}

double RoundNumber(double value, int decimals) {
  if (value == 0) return 0;
  const double scale = std::pow(10.0, decimals);
  const double s = value * scale + 0.000000000001;
  const double n = std::floor(s);
  const double f = s - n;
  return (f >= 0.5 ? n + 1 : n) / scale;
}

std::int32_t OnDownloadEvent(std::int32_t event, std::intptr_t, std::int64_t a2, std::intptr_t a3, void* task) {
  switch (event) {
    case 3: {
      TotalSize.store(static_cast<double>(a2));
      std::lock_guard lock(g_pathMutex);
      g_writtenPath = a3 ? ToNativePath(Text(reinterpret_cast<const char*>(a3), std::strlen(reinterpret_cast<const char*>(a3)))) : std::string();
      // The file the download made there, as its own descriptor names it (the name may already
      // stand for another): the hand-over deals with this file only.
      g_writtenFile = g_writtenPath.empty() ? std::nullopt : GetDownloadFileIdentity(task);
      return 0;
    }
    case 4:
      HandOver(task);
    default:
      return 0;  // 18: a file in the way is kept, the download takes a free name
  }
}

std::int32_t DownloadCallback(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void* task) {
  return OnDownloadEvent(event, a1, a2, a3, task);
}

// ---------------------------------------------------------------------------------------------
// The update check and the update window.

void OnFrameEvent10() {
  if (CompareText(LatestVersion, Text(kCurrentVersion)) == 0) return;
  if (LatestVersion.empty()) return;
  LoadForm(Form::UpdateWindow, true);
}

void OnUpdateWindowCreated() {
  constexpr Form kUpdate = Form::UpdateWindow;
  WriteProperty(kUpdate, "标签EX2", kPropCaption, Prefix("最新版本号:v") + LatestVersion);
  WriteProperty(kUpdate, "标签EX3", kPropCaption, UpdateNotes);
  ProcessEvents();
  TaskParam& p = *TaskRecord;
  p.Flags = 4096;
  p.Url = DownloadAddress;
  p.StopWait = 1000;
  p.Connections = 10;
  {
    std::lock_guard lock(g_pathMutex);
    p.SavePath = GetRunDirectory() + PathSeparator() + Text(kNewProgramName);
  }
  p.ConnectTimeout = 5000;
  p.SendTimeout = 5000;
  p.ReceiveTimeout = 10000;
  p.ReceiveBlock = 10240;
  p.EventCallback = DownloadCallback;
  AddUpdateDownloadTask(p);
  WriteProperty(kUpdate, "时钟1", kPropCaption, kTimerPeriodMs);
}

int ProgressLabelPercent(double done, double total) {
  const double p = total == 0 ? 0.0 : (done / total) * kPercent;
  return FloorToInt(p);
}

std::int64_t ProgressBarPosition(double done, double total) {
  const double q = total == 0 ? 0.0 : (done / total) * kPercent;
  return static_cast<std::int64_t>(RoundNumber(q, 2));
}

void OnUpdateTimer() {
  constexpr Form kUpdate = Form::UpdateWindow;
  const double total = TotalSize.load();
  const int w = ProgressLabelPercent(static_cast<double>(GetDoneLength(*DownloadObject)), total);
  WriteProperty(kUpdate, "标签EX1", kPropCaption, Prefix("正在更新. . .") + ToText(std::int64_t{w}) + Text("%"));
  // The done length is read a second time for the bar.
  const std::int64_t r = ProgressBarPosition(static_cast<double>(GetDoneLength(*DownloadObject)), total);
  WriteProperty(kUpdate, "进度条EX1", kPropCaption, r);
}

void OnUpdateFrameEvent0(std::int32_t button) {
  if (button == 1) DestroyForm(Form::UpdateWindow);
}

std::span<const HandlerBinding> UpdateHandlers() {
  static const std::vector<HandlerBinding> table = {
      {"OnFrameEvent10", [](const EventArgs&) { OnFrameEvent10(); }},
      {"OnUpdateWindowCreated", [](const EventArgs&) { OnUpdateWindowCreated(); }},
      {"OnUpdateTimer", [](const EventArgs&) { OnUpdateTimer(); }},
      {"OnUpdateFrameEvent0", [](const EventArgs& a) { OnUpdateFrameEvent0(static_cast<std::int32_t>(a.a1)); }},
  };
  return table;
}

}  // namespace omb
