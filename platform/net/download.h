// The network transfer service: one download task at a time, fetched over several connections.
//
// A program holds one Download slot and one TaskParam record for its whole run. AddDownloadTask
// copies what it needs out of the record, stores the new task in the slot and runs it on a thread
// of its own; the task reports through the record's EventCallback:
//
//   event  meaning                                 thread            a1          a2               a3
//   3      size known, local file created          task thread       task        total size (1)   path written (const char*, GBK) (2)
//   4      task ended (always, exactly once, last) task thread       task        see below        0
//   5      a connection has started                task thread       connection  0                0
//   6      a connection begins its first range     task thread       connection  start position   end of range (3)
//   7      a connection begins a further range     task thread       connection  start position   end of range (3)
//   8      a connection ended normally             task thread       connection  position reached 0
//   9      a connection failed for good            task thread       connection  position reached 0
//   16     bytes have arrived                      task thread       connection  their number     0
//   18     a file is in the way at the save path   first connection  its size    total size (1)   0
//
// (1) 0 when the server does not tell the size; the body then runs to the end of the connection.
// (2) valid during the call only. Which file the task made there is told by GetDownloadFileIdentity:
//     the name may stand for another file by the time event 3 comes.
// (3) the position after the range's last byte (so a3 - a2 is its length; event 8's a2 equals it
//     when the range was fetched whole); 0 when the size is unknown.
// Every connection of a task is driven from the task thread, the first one included, so event 18
// comes from the task thread too; the task waits for the answer before anything is written.
// The last argument of every event is the task. Event 4's a2 is the total size when it is known
// (whether the task completed or failed: the task completed when GetDoneLength equals it), 0 when
// the size was never learnt, and the bytes received so far when DestroyDownload stopped the task.
// When event 4 comes the connections and the local file are closed already, and the file of a
// task that did not get its whole content (failed or stopped) has been emptied and removed, so
// that none of the space reserved for it stays taken.
//
// Event 18's answer: 0 save under the first free name, "(n)" put before the first dot of the file
// name ("Ombrisk.exe": "Ombrisk(1).exe" ... "Ombrisk(99).exe"; when all 99 are taken the download
// fails); 1 give the download up; 2 overwrite the path as it stands; any other value fails the
// download. A download that fails this way writes nothing.
// Anything at a name counts as in the way, a link too (dangling or not), and a file is never
// written through a link: the local file is created new at a free name (a name taken meanwhile
// fails the download), and overwriting (answer 2) a link fails the download.
// Sizes and positions are 64-bit; a1 and a3 are pointer-sized where they carry a task, a connection
// or a path.
//
// How a task runs: the first connection asks for "bytes=0-" (FTP: SIZE) and learns the size from
// Content-Range (or Content-Length of a 200; a Content-Length beside a chunked body says nothing,
// and the size of such an answer is unknown). A size larger than the free space of the save path's
// file system fails the task there, before any file is made (event 4 follows, no event 3).
// Otherwise the local file is made at its full size (the space reserved). When the first answer
// names its file with a strong ETag, or else a Last-Modified (its validator), the file is split
// into one range per connection (at most Connections, none under 16 KiB). A connection
// that has fetched its range takes over half of the largest range still open (when that half is
// 128 KiB or more) or a range left by a connection that failed for good (event 7); otherwise it ends
// (event 8). Every request asks for "Accept-Encoding: identity"; every one after the first answer
// carries that validator in If-Range. A failed attempt (no connection, time-out, broken transfer,
// or any answer that is not exactly what was asked for: a status other than 200/206, a 200 to a
// range of a server that does ranges, a Content-Range that does not match the request, another
// validator than the first answer's, a coding other than identity) writes nothing of that answer
// and is tried again from the position reached, after 5 seconds, at most 999 times per
// connection; then the connection fails for good (event 9). The bytes that come are believed over
// the headers: an answer whose body runs past what it said it carries, or ends properly before
// it, is a failed attempt too, and what it wrote counts as never received (GetDoneLength goes
// back). A server that answers a range request with 200 is fetched by one connection; a later
// attempt of it reads past the part already written when its answer carries the same validator.
// Over HTTP without a validator nothing tells a later answer to be of the same file: one
// connection fetches the whole file, and a failed attempt gives up what it wrote, so the next one
// starts at 0.
// No byte is ever written outside a connection's range.
// Each connection gathers what it receives and writes it in pieces of 256 KiB, and at the end of
// its range or of an attempt, and whatever has waited 50 ms; GetDoneLength, event 16 and the
// position reached of events 8 and 9 count written bytes only. An attempt that fails keeps what it
// received before (it is written, and the next attempt goes on after it), except where the
// answer's bytes count as never received (see above).
// A write error (full disk) fails the task. A file of unknown size has nothing reserved: it
// grows as the body comes, and the task fails (event 4, the file removed) before the free space
// of the save path's file system would fall under the smaller of a tenth of its size and 256 MiB.
// Redirects are followed to http, https and ftp only, at most 10 per attempt; an http address that
// redirects to ftp is fetched by the FTP rules from there on (its size from the FTP server, each
// range asked for with REST). Each request (the first of an attempt and each redirect) makes a
// fresh attempt of its own as the time-outs go.
// Names are looked up by the task itself (never inside libcurl): a lookup counts within the
// connect time-out, and one the system's resolver does not answer in that time fails the attempt
// like a connection that does not stand; a name not found fails it at once. Neither a stop nor the
// task's end ever waits for a lookup, which finishes on its own thread.
// MMS and RTSP addresses are taken, but no such transfer is possible here: their task ends at once
// with event 4 and a2 = 0.
#pragma once

#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/system/files.h"
#include "platform/text/text.h"

namespace omb {

using DownloadEventCallback = std::int32_t (*)(std::int32_t event, std::intptr_t a1, std::int64_t a2,
                                               std::intptr_t a3, void* task);
using DownloadStatusCallback = void (*)(const char* message);

// The task record. Text fields own their texts; an empty text stands for null.
struct TaskParam {
  std::int32_t Flags = 0;             // 0x1000 download, 0x2000 upload; low bits: FTP options
                                      // (every task is a download; the other bits are not used)
  Text Url;                           // http://, ftp://, mms://, mmst://, rtsp://
  Text SavePath;                      // local path; one ending in the separator takes the remote name
  Text FtpUser;                       // empty: "anonymous"
  Text FtpPassword;                   // empty: the default FTP password setting
  std::int32_t Connections = 0;       // parallel connections (at least 1)
  std::int32_t SpeedLimit = 0;        // bytes per second for the whole task; 0 no limit
  std::int32_t ConnectTimeout = 0;    // milliseconds to make a new connection; 0 or below: 60000
  std::int32_t SendTimeout = 0;       // milliseconds; not used: a request is sent in one piece and
                                      // the receive time-out also runs while it is sent
  std::int32_t ReceiveTimeout = 0;    // milliseconds without a byte arriving on a connection, then
                                      // the attempt fails; 0 or below: 30000. It runs from the
                                      // moment the attempt's connection stands, a new one or one
                                      // kept alive from an earlier request, and again from each
                                      // byte; an attempt whose connection does not stand within
                                      // ConnectTimeout + ReceiveTimeout fails too, and so does one
                                      // whose answer's headers have not all come within
                                      // ReceiveTimeout of the request (however steadily they drip)
  std::int32_t StopWait = 0;          // milliseconds DestroyDownload waits, in 20 ms steps
  std::int32_t ReceiveBlock = 0;      // most bytes asked for in one receive, kept to 1..20480
                                      // (libcurl takes at least 1024)
  std::int32_t SendBlock = 0;         // bytes per send of an FTP upload (no uploads: not used)
  DownloadStatusCallback StatusCallback = nullptr;  // task thread: why an attempt failed (ASCII)
  DownloadEventCallback EventCallback = nullptr;
  Text RemoteName;                    // FTP: another name for the remote file, in the directory of
                                      // the address; a SavePath ending in "/" then takes this name
  std::int32_t TransferType = 0;      // FTP: 1 binary, 2 text, 3 by extension
  Text BinaryExtensions;              // FTP with TransferType 3: ".exe|.rar|..."; any other
                                      // extension goes as text. A text transfer uses one connection
                                      // and its size counts as unknown.
  Text Proxy;                         // HTTP proxy, host[:port]; empty: direct (proxy environment
                                      // variables are not used)
  Text Referer;                       // empty: the address up to its last "/"
};

class DownloadTask;

// The slot: holds one live task or none. It must outlive every task put in it (the program keeps
// one for its whole run). A task put in a slot is never freed, so a reader that found it there
// may always use it.
struct Download {
  std::atomic<DownloadTask*> slot{nullptr};
};

// False, with nothing done, while the slot holds a task, for an address without a known scheme or
// host, or when the task cannot be created. Otherwise starts the task and returns true at once.
bool AddDownloadTask(Download& download, const TaskParam& param);

// Bytes received so far by the live task (written to the file); 0 when the slot is empty.
// Any thread, at any time.
std::int64_t GetDoneLength(Download& download);

// Stops a live task, closes its connections, waits in 20 ms steps (at least one, at most StopWait)
// and empties the slot. The task's thread still delivers event 4. An empty slot: nothing happens.
// Takes no lock that an event handler holds, so it may be called while event 4 runs (or never
// returns) on the task thread.
void DestroyDownload(Download& download);

// The file that the task made at the path of its event 3, as the task's own descriptor of it
// names it, so that a file put at that name meanwhile is never taken for it; nothing before the
// file is made, or when what was opened is not a regular file. `task` is the last argument of an
// event; asked on the task's thread, from event 3 on.
std::optional<FileIdentity> GetDownloadFileIdentity(const void* task);

// Tests only: shorten the wait between retries (default 5000 ms) and the number of retries
// (default 999). Values below 0 restore the defaults.
void SetDownloadRetryForTests(std::int32_t retryWaitMs, std::int32_t maxRetries);

// Tests only: runs on the task thread of every task started from now on, once its file is made
// and its size reserved, just before event 3. Null (the default) runs nothing.
void SetDownloadFileCreatedHookForTests(void (*hook)());

// Tests only: waits until every task thread has delivered event 4 and left; false when some are
// still running after timeoutMs.
bool WaitDownloadThreadsForTests(std::int32_t timeoutMs);

}  // namespace omb
