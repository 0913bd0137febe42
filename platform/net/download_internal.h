// Inside the download service: what the task API (download.cpp), the engine (download_engine.cpp)
// and the address and file naming helpers (download_address.cpp) share. Only platform/net/
// includes this header.
#pragma once

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/download.h"
#include "platform/system/files.h"
#include "platform/text/text.h"

namespace omb {
namespace net {

using Clock = std::chrono::steady_clock;

inline constexpr std::int32_t kDefaultRetryWaitMs = 5000;
inline constexpr std::int32_t kDefaultMaxRetries = 999;
inline constexpr long kDefaultConnectMs = 60000;
inline constexpr long kDefaultReceiveMs = 30000;
inline constexpr std::int32_t kMaxReceiveBlock = 20480;

enum class Scheme { Http, Ftp, Mms, Rtsp };

struct Address {
  Scheme scheme = Scheme::Http;
  std::string schemeName;
  std::string host;
  int port = 0;
  std::string path;  // from the first "/" after the host on, query included; may be empty
};

// ASCII letters in lower case.
std::string Lower(std::string s);

// Splits an address (as libcurl takes it) into scheme, host, port and path; false for an address
// without a known scheme or host, or with a bad port.
bool ParseAddress(const std::string& url, Address& out);

// The last segment of an address's path, percent-decoded, without query or fragment.
std::string LastSegment(const std::string& path);

// "dir/name.ext" with "(n)" put before the first dot of the name.
Text NumberedName(const Text& path, int n);

// Anything at the path itself is in the way, a link too (dangling or not): a link is never
// written through. The size told is that of the file a link leads to, when it leads to one.
bool PathExists(const Text& path, std::int64_t* size);

}  // namespace net

// What a task is: its copied parameters, and the little state other threads look at. Once a task
// has been put in a slot it is never freed (see Registry in download.cpp), so a reader that found
// it in a slot can always use it, whatever the task thread does meanwhile.
class DownloadTask {
 public:
  // Seen by other threads.
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{1};  // connections open or waiting to retry; the first counts at once
  std::mutex wakeMutex;
  int wakeFd = -1;  // the task thread's wait watches it; guarded by wakeMutex

  // Cuts the task thread's wait short (after a stop).
  void Wake() {
    std::lock_guard<std::mutex> lock(wakeMutex);
    if (wakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }
  }

  // Copied at creation, read only by the task thread afterwards.
  Download* slot = nullptr;
  net::Address address;
  std::string url;        // as libcurl takes it
  Text savePath;
  std::string ftpUser, ftpPassword;
  int connections = 1;
  std::int64_t speedLimit = 0;
  long connectMs = net::kDefaultConnectMs;
  long receiveMs = net::kDefaultReceiveMs;
  long receiveBlock = net::kMaxReceiveBlock;
  std::int32_t retryWaitMs = net::kDefaultRetryWaitMs;
  std::int32_t maxRetries = net::kDefaultMaxRetries;
  std::int32_t stopWaitMs = 0;
  DownloadEventCallback onEvent = nullptr;
  DownloadStatusCallback onStatus = nullptr;
  std::string remoteName;  // the name of the remote file, for a local name ending in the separator
  bool textTransfer = false;
  std::string proxy;
  std::string referer;
  void (*fileCreatedHook)() = nullptr;

  // Set by the task thread when it has made the local file, before event 3, from the descriptor
  // it writes through; read by the event handlers on that thread.
  std::optional<FileIdentity> file;
};

namespace net {

// Runs the transfer of one task on its thread, to its end, and gives event 4's second argument.
// The connections and the local file are closed when it returns.
std::int64_t RunEngine(DownloadTask* task);

}  // namespace net
}  // namespace omb
