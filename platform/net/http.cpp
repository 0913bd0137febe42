#include "platform/net/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/net/name_lookup.h"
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

std::string RedirectTarget(void* handle, const std::string& base) {
  CURL* curl = static_cast<CURL*>(handle);
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 300 || status >= 400) return {};
  curl_header* location = nullptr;
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK || !location || !location->value ||
      !*location->value)
    return {};
  CURLU* u = curl_url();
  if (!u) return {};
  std::string target;
  char* text = nullptr;
  // As libcurl follows a Location: relative to the address asked, spaces and other bytes encoded.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location->value, CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    target = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return target;
}

}  // namespace net

namespace {

constexpr long kDefaultConnectMs = 60000;
constexpr long kDefaultNoDataMs = 30000;
constexpr long kDefaultTotalMs = kHttpReadTotalMs;
constexpr int kMaxRedirects = 10;
using Clock = std::chrono::steady_clock;

std::atomic<long> g_connectMs{kDefaultConnectMs};
std::atomic<long> g_noDataMs{kDefaultNoDataMs};
std::atomic<long> g_totalMs{kDefaultTotalMs};

// What one read gathers: the body of its last answer. The answer to a request that is sent on
// elsewhere (a redirect) is never kept: the transfer is cut off at its first body byte.
struct ReadState {
  CURL* curl = nullptr;
  Bytes* body = nullptr;
  std::string address;  // the address asked
  bool looked = false;  // whether this answer sends the read on has been looked at
  std::string redirect;  // where it sends the read; "" when it does not
};

// Keeps the first kHttpReadMaxBytes bytes; a body that goes on beyond them breaks the transfer
// off there, as if the connection had ended.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ReadState*>(user);
  if (!state->looked) {
    state->looked = true;
    state->redirect = net::RedirectTarget(state->curl, state->address);
  }
  if (!state->redirect.empty()) return 0;
  Bytes* body = state->body;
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

// Looks up the names that a request to this address needs (through the proxy that the environment
// names for it) and gives libcurl the address, the proxy and what was found. False when the read
// cannot go on: a name not found, the deadline passed or the end asked for during a lookup, an
// address libcurl would refuse.
bool PrepareRequest(CURL* curl, const std::string& address, Clock::time_point deadline, curl_slist*& resolve) {
  net::Route route;
  if (!net::RouteOf(address, std::string(), route)) return false;
  const std::string proxy = net::ProxyFromEnvironment(route.scheme, route.host);
  if (!proxy.empty() && !net::RouteOf(address, proxy, route)) return false;
  curl_slist* entries = nullptr;
  for (const auto& [name, port] : net::NamesToLookUp(route)) {
    net::NameLookup lookup;
    lookup.Start(name);
    if (!lookup.Wait(deadline, true) || lookup.Addresses().empty()) {
      curl_slist_free_all(entries);
      return false;
    }
    entries = net::AppendResolveEntry(entries, name, port, lookup.Addresses());
    if (!entries) return false;
  }
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_RESOLVE, entries);
  curl_slist_free_all(resolve);
  resolve = entries;
  return true;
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
  if (url.empty() || ProgramEndRequested()) return body;
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_totalMs.load());
  net::EnsureCurlReady();
  CURL* curl = curl_easy_init();
  if (!curl) return body;

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");

  ReadState state;
  state.curl = curl;
  state.body = &body;
  const long noDataSeconds = (g_noDataMs.load() + 999) / 1000;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, net::kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, so that every name is looked up here; libcurl never follows.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Should libcurl ever look a name up itself, giving the transfer up never waits for that lookup.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, noDataSeconds < 1 ? 1L : noDataSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_slist* resolve = nullptr;
  std::string address = net::AddressForCurl(url);
  for (int redirects = 0;; ++redirects) {
    if (!PrepareRequest(curl, address, deadline, resolve)) break;
    const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) break;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(g_connectMs.load(), left));
    state.looked = false;
    state.redirect.clear();
    state.address = address;
    // Whatever arrived is kept, whether the transfer ended well or not.
    Perform(curl);
    const std::string target = state.looked ? state.redirect : net::RedirectTarget(curl, address);
    // Where the answer sends the read: at most kMaxRedirects times, to http and https only.
    if (target.empty() || redirects >= kMaxRedirects || ProgramEndRequested()) break;
    const std::string scheme = target.substr(0, target.find(':'));
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) break;
    address = target;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  return body;
}

void SetHttpTimeoutsForTests(long connectMs, long noDataMs) {
  g_connectMs = connectMs > 0 ? connectMs : kDefaultConnectMs;
  g_noDataMs = noDataMs > 0 ? noDataMs : kDefaultNoDataMs;
}

void SetHttpTotalTimeoutForTests(long totalMs) { g_totalMs = totalMs > 0 ? totalMs : kDefaultTotalMs; }

}  // namespace omb
