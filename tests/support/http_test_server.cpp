/*
 * Serves the test routes over real loopback TCP, one thread per connection. AcceptLoop polls the
 * listening socket in short steps, records the peak of client-open connections and starts Handle
 * for each accepted socket; Handle calls Answer once per request until it returns false, then
 * closes the socket and marks the Connection finished so that Reap can join its thread. Answer
 * reads and records the request, picks the route under mu_, and builds the status line, headers
 * and body, applying the route's misbehaviours in a fixed order. Routes, per-path answer counts,
 * recorded requests and the connection list are shared under mu_, while stop_, open_ and peak_ are
 * atomics read without it.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace omb::test {

namespace {

// Besides bounding each wait, an idle accept step of this length is also when finished connection
// threads get joined.
constexpr int kStepMs = 20;  // the longest a wait runs before it looks at the shutdown flag

// Folds only ASCII 'A'..'Z' by adding 32, so "Content-LENGTH" equals "content-length"; other bytes
// must match exactly, and different lengths fail at once.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Drops spaces and tabs at both ends and a '\r' at the end only; " bytes=0-9\r" becomes
// "bytes=0-9".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Statuses without a listed phrase get "Status", so the status line keeps three parts.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `total` bytes. Returns false for
// anything else (then the whole body is served). `satisfiable` is false when the range lies
// beyond the body.
bool ParseRange(const std::string& value, std::int64_t total, std::int64_t& first, std::int64_t& last,
                bool& satisfiable) {
  // With total 100: "bytes=10-19" gives 10..19, "bytes=-30" gives 70..99, "bytes=-200" gives
  // 0..99, "bytes=90-200" gives 90..99, and "bytes=150-" gives first 150 with satisfiable false,
  // which Answer turns into 416.
  const std::string v = Trim(value);
  if (v.rfind("bytes=", 0) != 0) return false;
  const std::string spec = v.substr(6);
  // A list of ranges is not parsed at all; the whole body goes out with 200.
  if (spec.find(',') != std::string::npos) return false;
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return false;
  const std::string a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  auto number = [](const std::string& s, std::int64_t& out) {
    // At most 18 digits keeps the value below 10^18, so out * 10 + digit cannot overflow int64.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  std::int64_t x = 0, y = 0;
  if (a.empty()) {
    // "bytes=-0" asks for no bytes and is treated as no range.
    if (!number(b, y) || y == 0) return false;
    first = std::max<std::int64_t>(0, total - y);
    last = total - 1;
  } else {
    if (!number(a, x)) return false;
    first = x;
    if (b.empty()) {
      last = total - 1;
    } else {
      // An end before the start, as in "bytes=20-10", is not a range; the body is served whole.
      if (!number(b, y) || y < x) return false;
      last = std::min(y, total - 1);
    }
  }
  satisfiable = first < total;
  return true;
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  // windowBits 15 + 16 makes zlib write a gzip header and trailer rather than the zlib wrapper; on
  // failure the coded body is empty.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound is large enough for the whole input, so one deflate call with Z_FINISH completes,
  // and total_out gives the real size to keep.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string StrongEtag(std::string_view body) {
  // 64-bit FNV-1a over the bytes, printed as 16 hex digits inside quotes; the quotes without "W/"
  // make it a strong tag, and equal bodies get equal tags.
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (char c : body) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

namespace {

// A route as it is kept: shared by the answers (no copy of the body per request), its ETag (and
// that of the routes it switches to) worked out once.
std::shared_ptr<const HttpRoute> Prepared(HttpRoute route) {
  // An etag already set, "" included, is kept; Answer dereferences etag without a check and relies
  // on this. The `then` route is copied and prepared too, so a switched answer has its own tag.
  if (!route.etag) route.etag = StrongEtag(route.body);
  if (route.then) route.then = Prepared(*route.then);
  return std::make_shared<const HttpRoute>(std::move(route));
}

}  // namespace

// Owned by connections_ until Reap moves it out; the thread holds only a raw pointer. closing is
// set before the fd is closed so AcceptLoop stops polling a number the kernel may hand out again;
// finished is set last and tells Reap the thread can be joined.
struct HttpTestServer::Connection {
  int fd = -1;
  std::thread thread;
  bool closing = false;  // under mu_: fd is being closed and may be reused
  std::atomic<bool> finished{false};
};

// Returns the first match only; an empty result cannot tell a missing header from an empty one,
// which is what HasHeader is for.
std::string HttpRequestSeen::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualNoCase(k, name)) return v;
  return {};
}

bool HttpRequestSeen::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualNoCase(k, name)) return true;
  return false;
}

// Port 0 lets the kernel choose and getsockname reads the choice back. On any failure listenFd_
// stays -1, ok() is false and no thread starts.
HttpTestServer::HttpTestServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  // stop_ comes first and the accept thread is joined before Reap(true), so no connection can be
  // added while the rest are joined.
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  // Every connection thread looks at stop_ at least every kStepMs and then closes its socket.
  Reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpTestServer::Serve(const std::string& path, HttpRoute route) {
  // The route is prepared (hashed) before the lock is taken, so the hashing does not hold up
  // connection threads.
  auto prepared = Prepared(std::move(route));
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(prepared);
  // Serving a path again restarts its answer count, so switchAt and cutResponses count from the
  // new route.
  responsesServed_[path] = 0;
}

void HttpTestServer::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // The answer count is left as it is; a later Serve resets it.
  routes_.erase(path);
}

std::vector<HttpRequestSeen> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<HttpRequestSeen> HttpTestServer::RequestsFor(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HttpRequestSeen> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void HttpTestServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void HttpTestServer::Reap(bool all) {
  std::vector<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::partition(connections_.begin(), connections_.end(),
                             [all](const std::unique_ptr<Connection>& c) { return !all && !c->finished; });
    for (auto j = it; j != connections_.end(); ++j) done.push_back(std::move(*j));
    connections_.erase(it, connections_.end());
  }
  // Joined after mu_ is released: running threads take mu_ in Answer and in finish, so joining
  // them under the lock could wait forever.
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void HttpTestServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kStepMs) <= 0) {
      // A time-out or poll error just reaps and goes round, which is where stop_ is seen again.
      Reap(false);
      continue;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection* raw = c.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The client's view: a connection that it has closed already is not open, even when its
      // thread here has not noticed yet (the kernel has, so a later connect can't overtake it).
      int live = 1;
      for (const auto& other : connections_) {
        if (other->closing) continue;
        pollfd q{other->fd, POLLRDHUP, 0};
        if (::poll(&q, 1, 0) == 1 && (q.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
        ++live;
      }
      // Raises peak_ only upward; a failed compare_exchange_weak reloads `seen`, and the loop ends
      // once peak_ is at least `live`.
      int seen = peak_.load();
      while (live > seen && !peak_.compare_exchange_weak(seen, live)) {
      }
      connections_.push_back(std::move(c));
      // The thread is started while mu_ is held, so finish in Handle, which needs mu_, cannot mark
      // the connection finished before raw->thread is assigned and Reap never joins an empty
      // thread.
      raw->thread = std::thread([this, raw] { Handle(raw); });
    }
  }
}

bool HttpTestServer::SendAll(int fd, const char* data, std::size_t size) {
  // Partial sends advance data and size; false on stop_, a poll or send error, or a hang-up.
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  while (size > 0) {
    if (stop_) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, kStepMs);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Keeps a connection open without sending, until the client closes it or the server stops.
void HttpTestServer::HoldOpen(int fd) {
  // Whatever the client sends is read and dropped; it returns on end of stream, an error, a
  // hang-up or stop_.
  char sink[4096];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kStepMs);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
}

void HttpTestServer::Handle(Connection* c) {
  const int fd = c->fd;
  // open_ rises when the thread begins, not at accept, and falls in finish after the close.
  ++open_;

  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_ together with the close, so AcceptLoop's scan, which holds mu_, never polls
      // a closed or reused fd.
      c->closing = true;
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    --open_;
    c->finished = true;
  };

  // A kept-alive connection carries one request after the other; `pending` holds what was read
  // past the last request's head.
  std::string pending;
  // onConnection runs 0, 1, 2 ... for the requests read on this socket, which is what reusedSilent
  // and reusedStallAfter look at.
  for (int onConnection = 0;; ++onConnection) {
    if (!Answer(fd, onConnection, pending)) break;
  }
  finish();
}

// Reads one request on the connection and answers it. False when the connection is to be closed.
bool HttpTestServer::Answer(int fd, int onConnection, std::string& pending) {
  // Read the request head.
  std::string head = std::move(pending);
  // The moved-from string is cleared explicitly so that its state after the move does not matter.
  pending.clear();
  auto start = std::chrono::steady_clock::now();
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Gives up, and the connection closes, after more than 64 KiB of head or 10 s without a
    // complete head.
    if (stop_ || head.size() > 65536 || std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kStepMs);
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) head.append(buf, static_cast<size_t>(n));
  }
  // Bytes after the blank line stay in pending and begin the next request's head.
  pending = head.substr(head.find("\r\n\r\n") + 4);
  head.resize(head.find("\r\n\r\n"));

  HttpRequestSeen req;
  req.onConnection = onConnection;
  {
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // Split at the first and last space: "GET /a?x=1 HTTP/1.1" gives GET, /a?x=1 and HTTP/1.1, and
    // path /a. With fewer than two spaces all three stay empty and the path is "".
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 != std::string::npos && s2 != s1) {
      req.method = line.substr(0, s1);
      req.target = line.substr(s1 + 1, s2 - s1 - 1);
      req.version = line.substr(s2 + 1);
    }
    req.path = req.target.substr(0, req.target.find('?'));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      // Lines without a colon are dropped; names keep their case and values are trimmed.
      if (colon != std::string::npos) req.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
      pos = e + 2;
    }
  }

  std::shared_ptr<const HttpRoute> chosen;
  int responseNumber = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any answer is chosen, so requests that are stalled or get 404 still show in
    // Requests().
    requests_.push_back(req);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) {
      chosen = it->second;
      // The 0-based number of this answer on this path since Serve, shared by all connections.
      responseNumber = responsesServed_[req.path]++;
    }
  }
  if (!chosen) {
    // Built once and shared; initialisation of a function-local static is thread-safe.
    static const auto* notFound = new std::shared_ptr<const HttpRoute>(
        Prepared({.body = "<html><body>404 Not Found</body></html>", .contentType = "text/html", .status = 404}));
    chosen = *notFound;
  }
  // With switchAt 2, answers 0 and 1 use the route and answers 2 on use `then`; `then`'s own
  // `then` is not followed.
  if (chosen->then && chosen->switchAt >= 0 && responseNumber >= chosen->switchAt) chosen = chosen->then;
  const HttpRoute& route = *chosen;
  // Any version other than HTTP/1.0, an empty one included, is answered as HTTP/1.1.
  const std::string version = req.version == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";
  const bool reused = onConnection > 0;
  // Returning false after HoldOpen closes the connection once the client leaves or the server
  // stops.
  if (route.stallBeforeHeaders || (reused && route.reusedSilent)) {
    HoldOpen(fd);
    return false;
  }
  if (route.headerLineEveryMs > 0) {
    // Each line comes well within any receive time-out, and the header block never ends.
    std::string line = (req.version == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1") + std::string(" 200 OK\r\n");
    // Sends the status line, then "X-Drip-0: 0", "X-Drip-1: 1" ... one per period; between lines
    // it reads and drops client data so that a closed client ends the loop.
    for (int i = 0; SendAll(fd, line.data(), line.size()); ++i) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(route.headerLineEveryMs);
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kStepMs) > 0) {
          char sink[512];
          const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;  // the client went
        }
      }
      if (stop_) return false;
      line = "X-Drip-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    return false;
  }
  // Kept alive only where the length tells the body's end.
  const bool keepAlive = route.keepAlive && !route.omitContentLength && !route.endless && version == "HTTP/1.1";

  const std::string& etag = *route.etag;
  // If-Range: the range is served only while the validator named is the route's own.
  bool rangeHolds = true;
  if (req.HasHeader("If-Range") && !route.ignoreIfRange) {
    const std::string named = req.Header("If-Range");
    // A value beginning with '"' is compared with the ETag; any other value, a weak "W/" tag
    // included, only with a non-empty lastModified, so an empty If-Range never holds.
    rangeHolds = !named.empty() && named[0] == '"' ? named == etag : !route.lastModified.empty() && named == route.lastModified;
  }

  int status = 200;
  std::string extra;
  std::string_view body = route.body;
  std::int64_t answerStart = 0;  // where in the body the answer starts
  // A claimedSize of 1000 with a 100-byte body makes Content-Range say "/1000" while at most 100
  // bytes exist to send.
  const auto total = route.claimedSize >= 0 ? route.claimedSize : static_cast<std::int64_t>(route.body.size());
  std::int64_t claimedLength = route.claimedSize;  // the Content-Length of a lying answer
  // A redirect wins over a fixed status, and both win over Range, which is looked at only when
  // neither is set.
  if (!route.redirectTo.empty()) {
    status = route.redirectStatus;
    extra += "Location: " + route.redirectTo + "\r\n";
  } else if (route.status != 0) {
    status = route.status;
  } else if (req.HasHeader("Range") && !route.ignoreRange && rangeHolds) {
    std::int64_t first = 0, last = 0;
    bool satisfiable = false;
    if (ParseRange(req.Header("Range"), total, first, last, satisfiable)) {
      if (!satisfiable) {
        status = 416;
        body = {};
        extra += "Content-Range: bytes */" + std::to_string(total) + "\r\n";
      } else {
        status = 206;
        const auto from = static_cast<size_t>(std::min<std::int64_t>(first, static_cast<std::int64_t>(body.size())));
        answerStart = first;
        // Body 100 bytes, "bytes=10-19": from 10, ten bytes sent, "Content-Range: bytes
        // 10-19/100".
        body = body.substr(from, static_cast<size_t>(last - first + 1));
        if (route.bodyShift > 0) {
          // With bodyShift 5 the same range sends bytes 5..19 (15 bytes) under a header still
          // naming 10-19; with -3 it sends 10..16.
          const auto early = static_cast<size_t>(std::max<std::int64_t>(0, first - route.bodyShift));
          body = std::string_view(route.body).substr(early, static_cast<size_t>(last + 1) - early);
        } else if (route.bodyShift < 0) {
          body = body.substr(0, static_cast<size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(body.size()) + route.bodyShift)));
        }
        if (route.claimedSize >= 0) claimedLength = last - first + 1;
        extra += "Content-Range: bytes " + std::to_string(first + route.contentRangeShift) + "-" +
                 std::to_string(last + route.contentRangeShift) + "/" + std::to_string(total) + "\r\n";
      }
    }
  }
  if (status == 200 || status == 206) {
    extra += "Accept-Ranges: bytes\r\n";
    if (!etag.empty()) extra += "ETag: " + etag + "\r\n";
    if (!route.lastModified.empty()) extra += "Last-Modified: " + route.lastModified + "\r\n";
  }
  if (!route.redirectTo.empty()) body = route.body;
  // Only 200 and 206 use claimedSize for Content-Length; other statuses count the bytes in `body`.
  if (status != 200 && status != 206) claimedLength = -1;
  std::string coded;
  // The range is cut first and then compressed, so Content-Length and chunk sizes count compressed
  // bytes.
  if (route.gzipContent || route.gzipTransfer) {
    coded = Gzip(body);
    body = coded;
    extra += route.gzipTransfer ? "Transfer-Encoding: gzip, chunked\r\n" : "Content-Encoding: gzip\r\n";
  }
  const bool chunked = route.chunked || route.gzipTransfer;
  if (route.chunked && !route.gzipTransfer) extra += "Transfer-Encoding: chunked\r\n";

  std::string response = version + " " + std::to_string(status) + " " + Reason(status) + "\r\n";
  response += keepAlive ? "Server: OmbriskTest\r\n" : "Server: OmbriskTest\r\nConnection: close\r\n";
  response += "Content-Type: " + route.contentType + "\r\n";
  // Body 100 bytes with lengthDelta 10 claims 110 while 100 are sent; -10 claims 90.
  if (!route.omitContentLength)
    response += "Content-Length: " +
                std::to_string((claimedLength >= 0 ? claimedLength : static_cast<std::int64_t>(body.size())) + route.lengthDelta) +
                "\r\n";
  response += extra + route.extraHeaders + "\r\n";
  if (!SendAll(fd, response.data(), response.size())) return false;
  // HEAD gets the headers a GET would, with no body.
  if (req.method == "HEAD") return keepAlive;

  std::int64_t toSend = static_cast<std::int64_t>(body.size());
  // cutAfter 65536 with cutResponses 1 cuts only answer 0 of the path; later answers are whole.
  bool cut = route.cutAfter >= 0 && (route.cutResponses < 0 || responseNumber < route.cutResponses);
  if (cut) toSend = std::min(toSend, route.cutAfter);
  const std::int64_t stallAfter = reused && route.reusedStallAfter >= 0 ? route.reusedStallAfter : route.stallAfter;
  // A stallAfter at or beyond what would be sent has no effect.
  bool stall = stallAfter >= 0 && stallAfter < toSend;
  if (stall) toSend = stallAfter;

  // An endless answer sends its body again and again until the client goes.
  const bool forever = route.endless && !stall && !cut && !body.empty();
  if (forever) toSend = std::numeric_limits<std::int64_t>::max();
  auto sendStream = [&](std::int64_t from, std::int64_t n) {
    while (n > 0) {
      // Positions wrap around the body, so an endless answer of a 100-byte body sends position 250
      // from offset 50; each piece stops at the body's end and becomes its own chunk when chunked.
      const auto at = static_cast<size_t>(from % static_cast<std::int64_t>(body.size()));
      const size_t k = static_cast<size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(body.size() - at)));
      if (chunked) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", k);
        if (!SendAll(fd, size, std::strlen(size))) return false;
      }
      if (!SendAll(fd, body.data() + at, k)) return false;
      if (chunked && !SendAll(fd, "\r\n", 2)) return false;
      from += static_cast<std::int64_t>(k);
      n -= static_cast<std::int64_t>(k);
    }
    return true;
  };
  std::int64_t sent = 0;
  // Answers starting before slowFrom are not limited: with slowFrom 1000, a request from 0 goes at
  // full speed and one from 1000 is throttled.
  if (route.bytesPerSecond <= 0 || answerStart < route.slowFrom) {
    while (sent < toSend && !stop_) {
      // At most 1 MiB per step, so stop_ is checked between steps of a long or endless body.
      const std::int64_t n = std::min<std::int64_t>(toSend - sent, 1 << 20);
      if (!sendStream(sent, n)) break;
      sent += n;
    }
  } else {
    // Sends in 10 ms slices, each as large as the rate allows since the start.
    auto t0 = std::chrono::steady_clock::now();
    while (sent < toSend && !stop_) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // At 1000 bytes/s, 0.25 s in, allowed is 251; with 200 sent, 51 bytes go now, otherwise it
      // sleeps 10 ms.
      std::int64_t allowed = static_cast<std::int64_t>(elapsed * static_cast<double>(route.bytesPerSecond)) + 1;
      std::int64_t n = std::min(toSend - sent, allowed - sent);
      if (n > 0) {
        if (!sendStream(sent, n)) break;
        sent += n;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  bool sentAll = sent == toSend;
  // The closing zero chunk goes only after a complete, uncut, unstalled body, so a cut chunked
  // answer never ends properly.
  if (chunked && sentAll && !cut && !stall) sentAll = SendAll(fd, "0\r\n\r\n", 5);
  if (stall) {
    HoldOpen(fd);
    return false;
  }
  // The connection is reused only for a whole, uncut answer on a keep-alive route.
  return keepAlive && sentAll && !cut && !stop_;
}

int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free port; after close nothing listens there until
  // something binds it again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace omb::test
