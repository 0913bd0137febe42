// Online counter and self-update: the download object and its task record, the start-up page
// reads, the counter thread, the update check, the update window and the hand-over.
#pragma once

#include <atomic>
#include <span>

#include "platform/net/download.h"
#include "platform/runtime/runtime.h"
#include "platform/text/text.h"

namespace omb {

// The texts of the start-up reads; empty until stored, released by ReleaseGlobals.
extern Text OnlineCountText;
extern Text UpdatePageText;
extern Text LatestVersion;
extern Text UpdateNotes;
extern Text DownloadAddress;

// The download object and its task record, from the program entry on.
extern Download* DownloadObject;
extern TaskParam* TaskRecord;

// Creates the download object and the task record with their defaults.
void InitDownloadTask();
// The exit routine: releases the texts, stops a running download, releases the objects unless a
// download was started. A stopped download's hand-over comes later, on the task's thread; the
// routine waits for it, so that it can remove the partial file before the program ends.
void ReleaseGlobals();
// Starts the update's download task (AddDownloadTask); a started task counts as pending until its
// hand-over has dealt with the file.
bool AddUpdateDownloadTask(const TaskParam& param);
// Waits until every started download's hand-over has dealt with its file, at most limitMs; true
// when none is left. (The hand-over ends the program itself once it is done with the file.)
bool WaitForHandOvers(std::int32_t limitMs);

// The start-up step of the main window's created handler: both page reads, the deciphering of the
// notice, the counter thread and the three update texts.
void ReadStartupPages();
// The last step of the created handler: the captions of the main window and of "按钮EX2".
void WriteStartupCaptions();
// The counter thread: writes "当前软件在线人数:" and the count into "标签EX11" every 30 seconds.
void CounterThreadMain();
void CounterLoop();
// Starts the counter thread, clearing an earlier stop of it; false when it could not be started.
bool StartCounterThread();
// The first step of the clean-up: stops the counter thread and waits until it has ended.
void StopCounterThread();

// The download's total size as event 3 announced it; 0 until then. Written on the task's thread,
// read by the progress timer.
extern std::atomic<double> TotalSize;

// The hand-over at the end of the download (event 4), step by step.
// Its first step: 300 ms on the task's thread; false when cut short (nothing cuts it).
bool WaitBeforeHandOver();
// What the hand-over does with the downloaded file.
enum class HandOverAction { Start, Remove, Nothing };
// What it knows of the file at the path that event 3 announced.
struct HandOverFacts {
  bool complete = false;           // every announced byte has arrived
  bool createdByDownload = false;  // the name still stands for the file this download created
  bool runningProgram = false;     // that file is the one this process runs from
  bool signatureValid = false;     // it carries a valid signature of the publisher
};
// Start only a complete, validly signed file of this download; remove such a file otherwise;
// leave anything else (no file, another file or a link at the name, the running program) alone.
HandOverAction DecideHandOver(const HandOverFacts& facts);
// Opens the file that event 3 announced once, without following a link, decides, and starts
// (after ending any process of the new program's name) or removes exactly that file.
HandOverAction HandOverDownloadedFile(bool complete);
// Tests only: runs between the check and the start of the file.
void SetHandOverCheckedHookForTests(void (*hook)());
// Tests only: forgets the file that event 3 announced.
void ResetHandOverForTests();

// The update check, the update window's handlers and the download's events.
std::span<const HandlerBinding> UpdateHandlers();
void OnFrameEvent10();
void OnUpdateWindowCreated();
void OnUpdateTimer();
void OnUpdateFrameEvent0(std::int32_t button);
std::int32_t DownloadCallback(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void* task);
std::int32_t OnDownloadEvent(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void* task);

// The largest whole number not above value, except that a fraction above 0.999999999999 counts as
// the next one up.
int FloorToInt(double value);
// The progress label's whole percent and the bar's position for done bytes of total (0 while the
// total is not known).
int ProgressLabelPercent(double done, double total);
std::int64_t ProgressBarPosition(double done, double total);
// Rounded half up to the given decimals (with a 1e-12 nudge); 0 stays 0.
double RoundNumber(double value, int decimals);

}  // namespace omb
