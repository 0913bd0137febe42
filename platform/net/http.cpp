#include "platform/net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/net/net_internal.h"
#include "platform/system/thread.h"

namespace omb {
namespace net {

// curl_global_init may not run beside any other use of libcurl: every use comes after this, and a
// use while it runs on another thread waits here for its end.
void EnsureCurlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string AddressForCurl(const Text& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url.bytes()) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace net

namespace {

constexpr long kDefaultConnectMs = 60000;
constexpr long kDefaultNoDataMs = 30000;
constexpr long kDefaultTotalMs = kHttpReadTotalMs;

std::atomic<long> g_connectMs{kDefaultConnectMs};
std::atomic<long> g_noDataMs{kDefaultNoDataMs};
std::atomic<long> g_totalMs{kDefaultTotalMs};

// Keeps the first kHttpReadMaxBytes bytes; a body that goes on beyond them breaks the transfer
// off there, as if the connection had ended.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Bytes*>(user);
  const size_t n = size * count;
  const size_t room = kHttpReadMaxBytes - std::min(body->size(), kHttpReadMaxBytes);
  const size_t take = std::min(n, room);
  ReserveMore(*body, take);
  body->insert(body->end(), reinterpret_cast<const std::uint8_t*>(data),
               reinterpret_cast<const std::uint8_t*>(data) + take);
  return take < n ? 0 : n;
}

// Runs the transfer to its end, or until the program is asked to end: the wait watches that request
// beside the connection, so an end signal never waits for a silent server.
void Perform(CURL* curl) {
  if (ProgramEndRequested()) return;
  CURLM* multi = curl_multi_init();
  if (!multi) return;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return;
  }
  const int endFd = ProgramEndFd();
  curl_waitfd endWait{};
  endWait.fd = endFd;
  endWait.events = CURL_WAIT_POLLIN;
  for (int running = 1; running && !ProgramEndRequested();) {
    if (curl_multi_perform(multi, &running) != CURLM_OK || !running) break;
    if (curl_multi_poll(multi, endFd >= 0 ? &endWait : nullptr, endFd >= 0 ? 1 : 0, 1000, nullptr) != CURLM_OK)
      break;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
}

}  // namespace

void PrepareNetworking() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] { net::EnsureCurlReady(); }).detach();
    } catch (const std::system_error&) {
      // No thread: the first read does the set-up itself.
    }
  });
}

Bytes HttpReadFile(const Text& url) {
  Bytes body;
  if (url.empty()) return body;
  net::EnsureCurlReady();
  CURL* curl = curl_easy_init();
  if (!curl) return body;

  const std::string address = net::AddressForCurl(url);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");

  const long noDataSeconds = (g_noDataMs.load() + 999) / 1000;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, net::kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, g_connectMs.load());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_totalMs.load());
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, noDataSeconds < 1 ? 1L : noDataSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Whatever arrived is kept, whether the transfer ended well or not.
  Perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return body;
}

void SetHttpTimeoutsForTests(long connectMs, long noDataMs) {
  g_connectMs = connectMs > 0 ? connectMs : kDefaultConnectMs;
  g_noDataMs = noDataMs > 0 ? noDataMs : kDefaultNoDataMs;
}

void SetHttpTotalTimeoutForTests(long totalMs) { g_totalMs = totalMs > 0 ? totalMs : kDefaultTotalMs; }

}  // namespace omb
