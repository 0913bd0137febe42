// A small HTTP/1.x server for tests, listening on 127.0.0.1 on a port the system picks.
//
// It serves registered paths from memory, honours single Range requests ("bytes=a-b", "bytes=a-",
// "bytes=-n") with 206 and Content-Range (and If-Range), gives 200 and 206 answers a strong ETag
// made from the body, answers HEAD without a body and any unknown path with 404. Unless a route keeps it alive, every response ends with "Connection: close" and the
// connection is closed. Each path can be told to misbehave (see HttpRoute), and every request
// seen is recorded for checks.
//
// It runs on threads of its own (one accepting, one per connection); every wait inside it is cut
// into short steps that watch for the shutdown, so the destructor returns within about a tenth
// of a second even while responses stall. The routes may be changed while it runs.
//
//   omb::test::HttpTestServer server;
//   server.Serve("/Fennrow.asp", {.body = "..."});
//   server.Serve("/big.bin", {.body = data, .cutAfter = 65536});
//   HttpReadFile(Text(server.Url("/Fennrow.asp")));
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace omb::test {

// How one path is answered. The defaults serve `body` correctly.
struct HttpRoute {
  std::string body{};                              // the content (or the error page with status)
  std::string contentType = "application/octet-stream";
  int status = 0;                                  // non-zero: always this status with `body`
  std::string redirectTo{};                        // non-empty: answer redirectStatus, Location: this
  int redirectStatus = 302;                        // 301, 302, 303, 307 ...
  bool ignoreRange = false;                        // answer 200 with the whole body to a Range request
  std::int64_t cutAfter = -1;                      // close after this many body bytes of a response
  int cutResponses = -1;                           // only the first n responses are cut; -1 all
  std::int64_t lengthDelta = 0;                    // Content-Length claims this many bytes more (or
                                                   // fewer, negative) than are sent
  bool omitContentLength = false;                  // no Content-Length: the close ends the body
  std::int64_t contentRangeShift = 0;              // Content-Range names positions shifted by this
  bool stallBeforeHeaders = false;                 // read the request, then never answer
  std::int64_t headerLineEveryMs = 0;              // > 0: the status line, then one more header
                                                   // line every this many ms; the headers never end
  std::int64_t stallAfter = -1;                    // send this many body bytes, then nothing more
  std::int64_t bytesPerSecond = 0;                 // rate limit of each connection; 0 none
  std::int64_t slowFrom = 0;                       // the limit holds for answers that start at
                                                   // this position of the body or later
  std::int64_t claimedSize = -1;                   // >= 0: Content-Range and Content-Length speak
                                                   // of a file of this size; only `body` is sent
  bool endless = false;                            // after the body, send it again and again until
                                                   // the client goes (at bytesPerSecond, if set)
  std::string extraHeaders{};                      // raw lines, each ending in "\r\n"
  // HTTP/1.1 persistent connections: the answer leaves the connection open (no "Connection:
  // close") and the next request on it is read and answered, as long as the body's end is told
  // by its length. The two below change how a request after the first on a connection is met.
  bool keepAlive = false;
  bool reusedSilent = false;                       // read, never answered
  std::int64_t reusedStallAfter = -1;              // this many body bytes, then nothing more
  // Validators of 200 and 206 answers, and If-Range: a Range request whose If-Range names
  // another ETag (or Last-Modified) than the route's gets the whole body with 200. A weak ETag
  // never matches.
  std::optional<std::string> etag{};               // not set: StrongEtag(body); "": none; else as is
  std::string lastModified{};                      // sent when not empty
  bool ignoreIfRange = false;                      // ranges are served whatever If-Range says
  // How the body travels.
  bool chunked = false;                            // in chunks ("Transfer-Encoding: chunked"); a
                                                   // Content-Length is still sent unless omitted
  bool gzipContent = false;                        // gzip-compressed, "Content-Encoding: gzip"
  bool gzipTransfer = false;                       // gzip-compressed, "Transfer-Encoding: gzip, chunked"
  std::int64_t bodyShift = 0;                      // a 206's body starts this many bytes before the
                                                   // range it names (negative: ends that many early)
  // From the switchAt-th answer of this path on (counting from 0), `then` answers instead: the
  // file changes while it is fetched.
  int switchAt = -1;
  std::shared_ptr<const HttpRoute> then{};
};

// The strong ETag the server gives a body by default.
std::string StrongEtag(std::string_view body);

// One request as the server read it.
struct HttpRequestSeen {
  std::string method;   // "GET", "HEAD" ...
  std::string target;   // as sent, query included
  std::string path;     // target without the query
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  int onConnection = 0; // how many requests came before it on the same connection
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  // The value of the first header of that name (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpTestServer {
 public:
  HttpTestServer();   // listens at once; ok() tells whether it could
  ~HttpTestServer();  // closes everything and joins its threads
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string Url(std::string_view path) const;

  // Adds or replaces the answer of a path ("/dir/file.ext", compared without the query).
  void Serve(const std::string& path, HttpRoute route);
  void Remove(const std::string& path);

  // Every request read so far, in the order they arrived; those of one path.
  std::vector<HttpRequestSeen> Requests() const;
  std::vector<HttpRequestSeen> RequestsFor(std::string_view path) const;
  void ClearRequests();

  // Connections open now (until their thread here closes them), and the most that the clients
  // ever had open at once (counted at each new connection, leaving out those whose client has
  // closed its end already).
  int OpenConnections() const { return open_.load(); }
  int PeakConnections() const { return peak_.load(); }
  void ResetPeakConnections() { peak_ = open_.load(); }

 private:
  struct Connection;
  void AcceptLoop();
  void Handle(Connection* c);
  bool Answer(int fd, int onConnection, std::string& pending);
  bool SendAll(int fd, const char* data, std::size_t size);
  void HoldOpen(int fd);
  void Reap(bool all);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const HttpRoute>> routes_;
  std::map<std::string, int> responsesServed_;
  std::vector<HttpRequestSeen> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptThread_;
};

// A port on 127.0.0.1 that nothing listens on: bound, then closed again.
int ClosedPort();

}  // namespace omb::test
