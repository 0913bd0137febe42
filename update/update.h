// Online counter and self-update: the download object and its task record, the start-up page
// reads, the counter thread, the update check, the update window and the hand-over.
#pragma once

#include <span>

#include "platform/download.h"
#include "platform/runtime.h"
#include "platform/text.h"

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
// download was started.
void ReleaseGlobals();

// The start-up step of the main window's created handler: both page reads, the deciphering of the
// notice, the counter thread and the three update texts.
void ReadStartupPages();
// The last step of the created handler: the captions of the main window and of "按钮EX2".
void WriteStartupCaptions();
// The first step of the clean-up: stops the counter thread and waits for it.
void StopCounterThread();

// The update window's handlers and the update check.
std::span<const HandlerBinding> UpdateHandlers();

}  // namespace omb
