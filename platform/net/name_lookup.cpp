/*
 * Runs each host-name lookup with getaddrinfo on a detached thread and lets callers follow it
 * through a NameLookup, waiting only up to a deadline of their own. A process-wide registry maps
 * each lower-cased name to one Shared record, so overlapping Start calls join the same thread, and
 * an answer that found addresses is reused until it is older than kLookupKeptMs. The thread
 * publishes its result through Finish, which sets done under the record's mutex, signals an
 * eventfd that Wait polls, and calls the callbacks registered with OnDone. RouteOf,
 * ProxyFromEnvironment and NamesToLookUp work out which names a libcurl transfer would have to
 * resolve, and AppendResolveEntry turns the answers into CURLOPT_RESOLVE entries so libcurl never
 * resolves them itself.
 */
#include "platform/net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system/thread.h"

namespace omb::net {

using Clock = std::chrono::steady_clock;

// What the lookup's thread and everyone who follows the lookup share. It lives as long as one of
// them holds it.
struct NameLookup::Shared {
  // The name as passed to Start, case kept; the registry key is its lower-case form.
  std::string host;
  std::mutex mutex;
  bool done = false;                   // guarded by mutex
  std::vector<std::string> addresses;  // guarded by mutex; final once done
  std::string error;                   // guarded by mutex; final once done
  // Set by Finish; Start erases done records whose finished time is more than kLookupKeptMs old.
  Clock::time_point finished{};        // guarded by mutex
  // Ids are handed out in OnDone under the mutex, starting at 1, so that 0 in NameLookup::watcher_
  // means no callback is registered.
  std::uint64_t nextWatcher = 1;
  // Called and cleared by Finish; Leave removes its own entry by id.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers;  // guarded by mutex
  // Finish writes 1 once, and nothing ever reads it back, so poll sees it readable in every later
  // Wait and a waiter arriving after the answer returns at once. Stays -1 when eventfd fails; Wait
  // then polls in 20 ms steps.
  int eventFd = -1;  // readable once done; never drained

  // Runs only when the last holder drops the record, the lookup thread included, so the descriptor
  // stays open for as long as anyone can still poll it.
  ~Shared() {
    if (eventFd >= 0) ::close(eventFd);
  }
};

namespace {

// The lookups under way and the recent answers, by name in lower case. Never destroyed: a
// lookup thread may still finish while the process ends.
struct Registry {
  // Guards both byName and running.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<NameLookup::Shared>> byName;
  // Lookup threads started and not yet through: raised in Start once a thread has started, lowered
  // at the end of LookUp; Start starts no thread while it is at kMaxLookupThreads.
  int running = 0;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

// Folds only A to Z and keeps every other byte, UTF-8 included, so "Example.COM" and "example.com"
// share one key.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return s;
}

// Publishes the answer under the record's mutex, so a reader sees done only together with the
// final addresses and error. Called from the lookup thread, or from Start when no thread could be
// started.
void Finish(const std::shared_ptr<NameLookup::Shared>& shared, std::vector<std::string> addresses, std::string error) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->addresses = std::move(addresses);
  shared->error = std::move(error);
  shared->done = true;
  shared->finished = Clock::now();
  // Wakes every Wait polling this descriptor, now and later.
  if (shared->eventFd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(shared->eventFd, &one, sizeof one);
  }
  // Under the lock: whoever leaves (taking the lock) is never called after it has left.
  for (auto& [id, wake] : shared->watchers) wake();
  // Clearing means each callback runs at most once.
  shared->watchers.clear();
}

// Runs on its own detached thread and holds its own reference, so the record outlives every
// follower that has left.
void LookUp(std::shared_ptr<NameLookup::Shared> shared) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type; any repeats that
  // still come are dropped below, and the resolver's order is kept.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(shared->host.c_str(), nullptr, &hints, &found);
  std::vector<std::string> addresses;
  std::string error;
  if (rc != 0) {
    // The resolver's own message is kept for Error().
    error = std::string("cannot look up ") + shared->host + ": " + ::gai_strerror(rc);
  } else {
    for (addrinfo* a = found; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      std::string address;
      if (a->ai_family == AF_INET) {
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text)) address = text;
      } else if (a->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
        // An address that holds only with its interface cannot be handed on as text.
        if (in6->sin6_scope_id == 0 && ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
          address = std::string("[") + text + "]";
      }
      if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    // A name that resolved only to scoped IPv6 or other families counts as not found.
    if (addresses.empty()) error = "no usable address for " + shared->host;
  }
  const bool found_any = !addresses.empty();
  // Finish runs before the registry lock is taken, so waiters wake without waiting on the
  // registry.
  Finish(shared, std::move(addresses), std::move(error));
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  --registry.running;
  // A failure is not kept: the next lookup of the name asks again.
  auto it = registry.byName.find(LowerAscii(shared->host));
  // The equality test leaves alone any newer record of the same name that has been put there
  // since.
  if (!found_any && it != registry.byName.end() && it->second == shared) registry.byName.erase(it);
}

}  // namespace

void NameLookup::Start(const std::string& host) {
  // Leaving first means no callback from a previously followed lookup can come after Start
  // returns.
  Leave();
  Registry& registry = TheRegistry();
  const std::string key = LowerAscii(host);
  const auto now = Clock::now();
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Answers past their time go.
    for (auto it = registry.byName.begin(); it != registry.byName.end();) {
      Shared& s = *it->second;
      std::lock_guard<std::mutex> held(s.mutex);
      // Only finished records expire; a running one is kept whatever its age. Failed answers are
      // already removed by LookUp, so this sweep clears successful answers.
      if (s.done && now - s.finished > std::chrono::milliseconds(kLookupKeptMs))
        it = registry.byName.erase(it);
      else
        ++it;
    }
    // A record found here is either still running or a successful answer younger than
    // kLookupKeptMs; the caller joins it and no thread starts.
    if (auto it = registry.byName.find(key); it != registry.byName.end()) {
      shared_ = it->second;
      return;
    }
    shared = std::make_shared<Shared>();
    shared->host = host;
    // Close-on-exec and non-blocking; a failure leaves -1, which Wait copes with.
    shared->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Past the limit the lookup fails at once; the record is never registered, so the next Start
    // of the name tries again.
    if (registry.running >= kMaxLookupThreads) {
      shared_ = shared;
      Finish(shared, {}, "too many name lookups under way");
      return;
    }
    try {
      // The thread gets its own copy of the shared_ptr.
      std::thread(LookUp, shared).detach();
    } catch (const std::system_error&) {
      shared_ = shared;
      Finish(shared, {}, "cannot start a name lookup");
      return;
    }
    // Counted and registered only after the thread has really started.
    ++registry.running;
    registry.byName[key] = shared;
  }
  shared_ = std::move(shared);
}

bool NameLookup::Done() const {
  if (!shared_) return false;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->done;
}

bool NameLookup::Wait(Clock::time_point deadline, bool watchEnd) const {
  if (!shared_) return false;
  for (;;) {
    if (Done()) return true;
    // The end request is checked before the deadline, so it ends the wait even when no time is
    // left.
    if (watchEnd && ProgramEndRequested()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // The extra millisecond rounds up so poll does not wake just short of the deadline and spin:
    // 2.4 ms left gives 2 + 1 = 3 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[2];
    nfds_t n = 0;
    if (shared_->eventFd >= 0) fds[n++] = {shared_->eventFd, POLLIN, 0};
    const int endFd = watchEnd ? ProgramEndFd() : -1;
    if (endFd >= 0) fds[n++] = {endFd, POLLIN, 0};
    // Without a descriptor to watch, look again in short steps.
    if (shared_->eventFd < 0 || (watchEnd && endFd < 0)) left = std::min<long long>(left, 20);
    ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

// Registration takes the same mutex as Finish, so a callback is either registered before Finish
// runs or finds done set; no wake is lost. watcher_ keeps the id for Leave.
void NameLookup::OnDone(std::function<void()> wake) {
  if (!shared_) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->done) {
    lock.unlock();
    // Called after unlocking, on the caller's own thread.
    wake();
    return;
  }
  watcher_ = shared_->nextWatcher++;
  shared_->watchers.emplace_back(watcher_, std::move(wake));
}

std::vector<std::string> NameLookup::Addresses() const {
  if (!shared_) return {};
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->done ? shared_->addresses : std::vector<std::string>();
}

std::string NameLookup::Error() const {
  if (!shared_) return {};
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Empty until done, and empty when addresses were found.
  return shared_->error;
}

void NameLookup::Leave() {
  if (!shared_) return;
  if (watcher_) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto& w = shared_->watchers;
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& e) { return e.first == watcher_; }), w.end());
    watcher_ = 0;
  }
  // The lookup thread keeps its own reference, so dropping ours is all that leaving takes.
  shared_.reset();
}

// Accepts the bracketed form and a zone: "[fe80::1%eth0]" is checked as "fe80::1". The buffer is
// sized for IPv6 and so also holds IPv4.
bool IsNumericHost(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (const size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {

// Empty on any error or when the part is absent; libcurl's copy is freed.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return {};
  std::string out = value;
  curl_free(value);
  return out;
}

std::string WithoutBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool RouteOf(const std::string& url, const std::string& proxy, Route& out) {
  // Reset first so a failed call leaves no fields from an earlier route.
  out = Route();
  CURLU* u = curl_url();
  if (!u) return false;
  // As libcurl takes the address of a transfer.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    out.scheme = LowerAscii(UrlPart(u, CURLUPART_SCHEME, 0));
    out.host = WithoutBrackets(UrlPart(u, CURLUPART_HOST, CURLU_PUNYCODE));
    out.port = std::atoi(UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    // An address lacking a scheme, a host or a positive port is refused.
    ok = !out.scheme.empty() && !out.host.empty() && out.port > 0;
  }
  curl_url_cleanup(u);
  if (!ok || proxy.empty()) return ok;
  // As libcurl takes a proxy: any scheme it knows, the port 1080 when none is given (443 for an
  // https proxy).
  u = curl_url();
  if (!u) return false;
  ok = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    const std::string type = LowerAscii(UrlPart(u, CURLUPART_SCHEME, 0));
    out.proxy = proxy;
    // The proxy host is URL-decoded and IDN names are given their ASCII form.
    out.proxyHost = WithoutBrackets(UrlPart(u, CURLUPART_HOST, CURLU_URLDECODE | CURLU_PUNYCODE));
    const std::string port = UrlPart(u, CURLUPART_PORT, 0);
    out.proxyPort = !port.empty() ? std::atoi(port.c_str()) : type == "https" ? 443 : 1080;
    // SOCKS4 and SOCKS5 are given addresses; the others (socks4a, socks5h, http, https) take names.
    out.hostLookedUpHere = type == "socks4" || type == "socks" || type == "socks5";
    // Any other proxy scheme makes the route fail.
    ok = !out.proxyHost.empty() && out.proxyPort > 0 &&
         (out.hostLookedUpHere || type == "socks4a" || type == "socks5h" || type == "http" || type == "https");
  }
  curl_url_cleanup(u);
  return ok;
}

namespace {

// Whether `name` (an address's host, no brackets) falls under one pattern of a no_proxy list: a
// name and every name under it, or an address with an optional /bits.
bool ProxyExempt(const std::string& name, std::string token) {
  unsigned char v4[4], v6[16];
  const bool isV4 = ::inet_pton(AF_INET, name.c_str(), v4) == 1;
  // IPv6 is tried only when the name is not IPv4, so exactly one family is chosen.
  const bool isV6 = !isV4 && ::inet_pton(AF_INET6, name.c_str(), v6) == 1;
  if (!isV4 && !isV6) {
    std::string n = name;
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (!token.empty() && token.back() == '.') token.pop_back();
    if (!token.empty() && token.front() == '.') token.erase(0, 1);
    if (token.empty()) return false;
    n = LowerAscii(n);
    token = LowerAscii(token);
    if (token.size() == n.size()) return token == n;
    return token.size() < n.size() && n[n.size() - token.size() - 1] == '.' && n.compare(n.size() - token.size(), token.size(), token) == 0;
  }
  // An address token may carry /bits; without it, or with 0 or less, the whole address must match.
  int bits = -1;
  if (const size_t slash = token.find('/'); slash != std::string::npos) {
    bits = std::atoi(token.c_str() + slash + 1);
    token.resize(slash);
  }
  unsigned char want[16];
  const int family = isV4 ? AF_INET : AF_INET6;
  const int width = isV4 ? 32 : 128;
  // A token of the other family, or a name in it, never matches.
  if (::inet_pton(family, token.c_str(), want) != 1) return false;
  if (bits <= 0) bits = width;
  if (bits > width) return false;
  const unsigned char* have = isV4 ? v4 : v6;
  const int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(have, want, static_cast<size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (have[whole] & mask) == (want[whole] & mask);
}

const char* Env(const char* name) { return std::getenv(name); }

}  // namespace

std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host) {
  const char* noProxy = Env("no_proxy");
  // The upper-case form is read only when the lower-case one is unset.
  if (!noProxy) noProxy = Env("NO_PROXY");
  if (noProxy && *noProxy) {
    const std::string list = noProxy;
    // A lone "*" sends every address directly.
    if (list == "*") return {};
    size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
      const size_t from = i;
      while (i < list.size() && list[i] != ' ' && list[i] != '\t' && list[i] != ',') ++i;
      if (i > from && ProxyExempt(host, list.substr(from, i - from))) return {};
    }
  }
  // "<scheme>_proxy"; its upper-case form too, except for http (a CGI program finds the request's
  // Proxy header there); then all_proxy.
  const std::string lower = LowerAscii(scheme) + "_proxy";
  const char* value = Env(lower.c_str());
  if (!value && lower != "http_proxy") {
    std::string upper = lower;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    value = Env(upper.c_str());
  }
  // A variable that is set but empty is still taken, and the result is then "", a direct
  // connection.
  if (!value) value = Env("all_proxy");
  if (!value) value = Env("ALL_PROXY");
  return value ? std::string(value) : std::string();
}

std::vector<std::pair<std::string, int>> NamesToLookUp(const Route& route) {
  std::vector<std::pair<std::string, int>> names;
  if (!route.proxy.empty() && !IsNumericHost(route.proxyHost)) names.emplace_back(route.proxyHost, route.proxyPort);
  if ((route.proxy.empty() || route.hostLookedUpHere) && !IsNumericHost(route.host)) names.emplace_back(route.host, route.port);
  return names;
}

curl_slist* AppendResolveEntry(curl_slist* list, const std::string& name, int port, const std::vector<std::string>& addresses) {
  std::string entry = name + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
  curl_slist* longer = curl_slist_append(list, entry.c_str());
  // On failure the old list is freed, so the caller only ever holds the returned pointer.
  if (!longer) curl_slist_free_all(list);
  return longer;
}

}  // namespace omb::net
