// The network transfer service: one download task at a time, fetched over several connections.
//
// A program holds one Download slot and one TaskParam record for its whole run. AddDownloadTask
// copies what it needs out of the record, stores the new task in the slot and runs it on a thread
// of its own; the task reports through the record's EventCallback:
//
//   event  meaning                                 thread            a1          a2               a3
//   3      size known, local file created          task thread       task        total size       path written (const char*, GBK)
//   4      task ended (always, exactly once, last) task thread       task        total / received 0
//   5      a connection has started                task thread       connection  0                0
//   6      a connection begins its first range     task thread       connection  start position   end of range
//   7      a connection begins a further range     task thread       connection  start position   end of range
//   8      a connection ended normally             task thread       connection  position reached 0
//   9      a connection failed for good            task thread       connection  position reached 0
//   16     bytes have arrived                      task thread       connection  their number     0
//   18     a file is in the way at the save path   first connection  its size    total size       0
//
// Event 18's answer: 0 save under the first free name "name(1).ext" ... "name(99).ext"; 1 give the
// download up; 2 overwrite the path as it stands; any other value fails the download.
// Sizes and positions are 64-bit; a1 and a3 are pointer-sized where they carry a task, a connection
// or a path.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/text.h"

namespace omb {

using DownloadEventCallback = std::int32_t (*)(std::int32_t event, std::intptr_t a1, std::int64_t a2,
                                               std::intptr_t a3, void* task);
using DownloadStatusCallback = void (*)(const char* message);

// The task record. Text fields own their texts; an empty text stands for null.
struct TaskParam {
  std::int32_t Flags = 0;             // 0x1000 download, 0x2000 upload; low bits: FTP options
  Text Url;                           // http://, ftp://, mms://, mmst://, rtsp://
  Text SavePath;                      // local path; one ending in the separator takes the remote name
  Text FtpUser;                       // empty: "anonymous"
  Text FtpPassword;                   // empty: the default FTP password setting
  std::int32_t Connections = 0;       // parallel connections (at least 1)
  std::int32_t SpeedLimit = 0;        // bytes per second for the whole task; 0 no limit
  std::int32_t ConnectTimeout = 0;    // milliseconds
  std::int32_t SendTimeout = 0;       // milliseconds
  std::int32_t ReceiveTimeout = 0;    // milliseconds
  std::int32_t StopWait = 0;          // milliseconds DestroyDownload waits, in 20 ms steps
  std::int32_t ReceiveBlock = 0;      // most bytes asked for in one receive; never above 20480
  std::int32_t SendBlock = 0;         // bytes per send of an FTP upload
  DownloadStatusCallback StatusCallback = nullptr;
  DownloadEventCallback EventCallback = nullptr;
  Text RemoteName;                    // FTP: another name for the remote file
  std::int32_t TransferType = 0;      // FTP: 1 binary, 2 text, 3 by extension
  Text BinaryExtensions;              // FTP with TransferType 3: ".exe|.rar|..."
  Text Proxy;                         // HTTP proxy, host[:port]; empty: direct
  Text Referer;                       // empty: the address up to its last "/"
};

class DownloadTask;

// The slot: holds one live task or none.
struct Download {
  std::atomic<DownloadTask*> slot{nullptr};
};

// False, with nothing done, while the slot holds a task, for an address without a known scheme or
// host, or when the task cannot be created. Otherwise starts the task and returns true at once.
bool AddDownloadTask(Download& download, const TaskParam& param);

// Bytes received so far by the live task; 0 when the slot is empty.
std::int64_t GetDoneLength(Download& download);

// Stops a live task, closes its connections, waits in 20 ms steps (at least one, at most StopWait)
// and empties the slot. The task's thread still delivers event 4. An empty slot: nothing happens.
void DestroyDownload(Download& download);

// Tests only: shorten the wait between retries (default 5000 ms) and the number of retries
// (default 999). Values below 0 restore the defaults.
void SetDownloadRetryForTests(std::int32_t retryWaitMs, std::int32_t maxRetries);

// Tests only: waits until every task thread has delivered event 4 and left; false when some are
// still running after timeoutMs.
bool WaitDownloadThreadsForTests(std::int32_t timeoutMs);

}  // namespace omb
