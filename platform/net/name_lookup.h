// Name lookups that never hold anyone up, and the addresses they find handed to libcurl, so that
// libcurl itself never looks a name up (its resolver thread would be waited for whenever a
// transfer is given up, however long the system's resolver takes). Only platform/net/ includes
// this header.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace omb::net {

// One lookup of a host name. The system's resolver runs on a detached thread of its own; whoever
// waits for the answer waits with a deadline of its own (and, if asked, the program's end
// request), and whoever gives up simply leaves: the thread finishes by itself, in its own time,
// and holds nobody. Lookups of the same name that overlap share one thread; an answer that found
// addresses is used again for kLookupKeptMs. At most kMaxLookupThreads names are looked up at
// once; beyond that a lookup fails at once.
class NameLookup {
 public:
  NameLookup() = default;
  ~NameLookup() { Leave(); }
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Looks the name up (joins a lookup of it under way, or takes a recent answer); leaves any
  // lookup this object followed before.
  void Start(const std::string& host);
  bool Started() const { return shared_ != nullptr; }
  // The answer is there (addresses or a failure).
  bool Done() const;
  // Waits until the answer is there, the deadline has passed or (watchEnd) the program has been
  // asked to end; Done().
  bool Wait(std::chrono::steady_clock::time_point deadline, bool watchEnd) const;
  // Calls `wake` once the answer is there, on the lookup's thread (at once, here, when it is
  // there already); never after Leave or Start has returned.
  void OnDone(std::function<void()> wake);
  // When Done: the addresses found, numeric ("192.0.2.1", "[2001:db8::1]"), in the order the
  // resolver gave them; empty when the name was not found.
  std::vector<std::string> Addresses() const;
  // When Done without addresses: why.
  std::string Error() const;
  // Stops following the lookup (it finishes by itself).
  void Leave();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t watcher_ = 0;
};

inline constexpr int kMaxLookupThreads = 32;
inline constexpr long kLookupKeptMs = 60000;

// A host as an address names it, without brackets: true when it is a numeric IPv4 or IPv6
// address, which needs no lookup.
bool IsNumericHost(const std::string& host);

// Where one request of a transfer goes, as libcurl will take it: the host and port of the
// address, and of the proxy when one is used; and which of the names libcurl would have to look
// up (the proxy's, and the address's own unless the proxy takes names).
struct Route {
  std::string scheme;      // lower case: "http", "https", "ftp" ...
  std::string host;        // as libcurl names it (IDN names in their ASCII form), no brackets
  int port = 0;
  std::string proxy;       // the proxy as libcurl is to be given it; "" for a direct connection
  std::string proxyHost;   // no brackets
  int proxyPort = 0;
  bool hostLookedUpHere = true;  // false behind a proxy that takes the name itself
};

// Works out the route of an address through `proxy` ("" for none; anything libcurl takes as
// CURLOPT_PROXY). False for an address or proxy that libcurl would refuse anyway.
bool RouteOf(const std::string& url, const std::string& proxy, Route& out);

// The proxy that libcurl would take from the environment for this address (http_proxy, HTTPS_PROXY,
// all_proxy ..., with no_proxy), or "" for a direct connection.
std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host);

// The names of a route that need a lookup: (name, port) pairs as CURLOPT_RESOLVE keys them.
std::vector<std::pair<std::string, int>> NamesToLookUp(const Route& route);

// A CURLOPT_RESOLVE entry, "name:port:addr,addr..."; appended to `list` (null when out of memory,
// the old list then freed).
curl_slist* AppendResolveEntry(curl_slist* list, const std::string& name, int port,
                               const std::vector<std::string>& addresses);

}  // namespace omb::net
