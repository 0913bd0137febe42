// The download engine: one task thread per task drives every connection of the task through a
// libcurl multi handle, so that all events of a task come from that one thread, in order.
#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/net/download_internal.h"
#include "platform/net/name_lookup.h"
#include "platform/net/net_internal.h"
#include "platform/system/files.h"

namespace omb::net {
namespace {

constexpr std::int64_t kMinPiece = 16 * 1024;        // no first range is made smaller than this
constexpr std::int64_t kMinSteal = 128 * 1024;       // nor is a range taken over from another one
constexpr int kLoopStepMs = 50;                      // longest the task thread waits without a look
constexpr int kMaxFreeNames = 99;
constexpr std::int64_t kFloorCap = std::int64_t{256} << 20;  // the free space a file of unknown size leaves
constexpr std::int64_t kMaxGrowStep = std::int64_t{16} << 20;  // written at most between two looks at it
// A connection gathers what it receives and writes it in pieces of this size (and at the end of
// its range or of its attempt): libcurl hands the body over in blocks of at most 16 KiB, and a
// write per block costs more than the copy into the piece. A slow connection does not keep its
// bytes back for long: what has waited kHoldMs is written as it is, so progress shows as it comes.
constexpr size_t kWritePiece = 256 * 1024;
constexpr int kHoldMs = 50;
constexpr int kMaxRedirects = 10;

// The headers of every request: any type, and no coding but identity (only the file's own bytes
// are written, never a compressed form of them); plus `more` when not empty. Null when out of
// memory.
curl_slist* RequestHeaders(const std::string& more) {
  curl_slist* list = nullptr;
  for (const std::string& line : {std::string("Accept: */*"), std::string("Accept-Encoding: identity"), more}) {
    if (line.empty()) continue;
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

// Runs the transfer of one task on its thread.
class Engine {
 public:
  explicit Engine(DownloadTask* task) : task_(task) {}
  ~Engine();
  // Runs the task to its end and gives event 4's second argument.
  std::int64_t Run();

 private:
  enum class State { Running, Waiting, Finished };
  struct Conn {
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    State state = State::Waiting;
    std::int64_t pos = 0;   // written up to here (exclusive)
    std::int64_t end = -1;  // exclusive; -1 while unknown (stream to the end)
    // Bytes received for the positions from pos on and not written yet. Only what is written
    // counts: pos, the task's done length and event 16 move when the piece is written.
    std::unique_ptr<char[]> piece;
    size_t held = 0;
    Clock::time_point heldSince{};  // when the first of the held bytes came
    std::int64_t Reached() const { return pos + static_cast<std::int64_t>(held); }
    bool probe = false;     // this attempt learns the size
    int failures = 0;
    Clock::time_point retryAt{};
    // The attempt's watchdog: until its connection stands it may take the connect time-out and
    // the receive time-out; from then on the receive time-out since the last byte.
    Clock::time_point attemptStart{};
    Clock::time_point lastData{};
    bool connected = false;
    // The current attempt.
    std::int64_t reqStart = 0, reqEnd = -1;
    int status = 0;
    std::int64_t contentLength = -1;
    bool hasRange = false, rangeUnsatisfied = false;
    std::int64_t rangeFirst = -1, rangeLast = -1, rangeTotal = -1;
    bool chunked = false;   // the body comes in chunks: its Content-Length says nothing
    bool coded = false;     // a content or transfer coding other than identity (and chunked)
    std::string etag, lastModified;
    bool accepted = false, refused = false;
    std::int64_t answerEnd = -1;  // the position after the last byte the answer says it carries
    bool overlong = false;        // more bytes came than the answer said it carries
    bool overFtp = false;   // this attempt was redirected to an FTP address
    std::int64_t skip = 0;
    char error[CURL_ERROR_SIZE] = {};
    // Each request of the attempt: the first goes to the task's address, each redirect followed
    // (here, not by libcurl) makes another one. Its names are looked up here before libcurl gets
    // it, with their addresses (resolve), so libcurl never looks a name up itself.
    std::string requestUrl;
    bool requestHttp = false;  // the request goes to an http or https address
    int redirects = 0;
    bool redirected = false;   // the answer sends the attempt on; its body is not read
    NameLookup lookups[2];
    std::pair<std::string, int> lookupNames[2];
    int lookupCount = 0;       // lookups the request still waits for (it is not in libcurl yet)
    curl_slist* resolve = nullptr;
    // The headers of an answer must all have come within the receive time-out of the request.
    Clock::time_point sentAt{};
    bool headersDone = false;
  };

  std::int32_t Event(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3) {
    return task_->onEvent ? task_->onEvent(event, a1, a2, a3, task_) : 0;
  }
  std::int32_t ConnEvent(std::int32_t event, Conn& c, std::int64_t a2, std::int64_t a3) {
    return Event(event, reinterpret_cast<std::intptr_t>(&c), a2, static_cast<std::intptr_t>(a3));
  }
  void Status(const std::string& message) {
    if (task_->onStatus) task_->onStatus(message.c_str());
  }
  bool Http() const { return task_->address.scheme == Scheme::Http; }
  static bool RedirectedToFtp(Conn& c);

  Conn* NewConn();
  bool SetUpEasy(Conn& c);
  void StartAttempt(Conn& c);
  void Request(Conn& c);
  void Launch(Conn& c);
  void ResumeLookups();
  bool FollowRedirect(Conn& c);
  void AttemptEnded(Conn& c, CURLcode rc);
  void Failure(Conn& c);
  void Unwrite(Conn& c, std::int64_t to);
  void LearnValidator(const Conn& c);
  bool SameFile(const Conn& c) const;
  void RangeDone(Conn& c);
  bool Accept(Conn& c);
  bool Prepare(Conn& c);
  bool CreateFile();
  bool RoomFor(const Text& path);
  bool RoomToGrow(std::int64_t bytes);
  void DiscardIfIncomplete();
  void SplitRanges(Conn& first);
  void ApplySpeedLimit(Conn* fresh);
  void CheckQuiet(Clock::time_point looked);
  void CloseAll();
  bool Write(const char* data, size_t size, std::int64_t at);
  bool Flush(Conn& c);

  static size_t OnWrite(char* data, size_t size, size_t count, void* user);
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static int OnConnectionReady(void* user, char* remoteIp, char* localIp, int remotePort, int localPort);
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* user, void* socketp);
  static int OnTimer(CURLM* multi, long timeoutMs, void* user);
  bool SetUpWaiting();
  void Act(curl_socket_t s, int bits);

  DownloadTask* task_;
  CURLM* multi_ = nullptr;
  // The task thread waits in epoll for what libcurl asked to watch (OnSocket), for the wake-up
  // of a stop, and at most until libcurl's timer (OnTimer) runs out.
  int epoll_ = -1;
  int wake_ = -1;
  bool timerSet_ = false;
  Clock::time_point timerAt_{};
  curl_slist* headers_ = nullptr;       // every request
  curl_slist* rangeHeaders_ = nullptr;  // every request after the first answer, with If-Range
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> toStart_;
  std::deque<std::pair<std::int64_t, std::int64_t>> leftovers_;  // ranges given up by failed connections
  bool prepared_ = false;
  bool failed_ = false;
  bool rangesOk_ = false;
  std::int64_t total_ = -1;
  // What tells that a later answer is of the same file as the first one: its strong ETag, else
  // its Last-Modified. Without either, every attempt fetches the whole file from its start.
  enum class Validator { None, ETag, LastModified } validator_ = Validator::None;
  std::string validatorValue_;
  bool startOver_ = false;  // HTTP without a validator: a failed attempt gives up what it wrote
  int fd_ = -1;
  std::int64_t growBudget_ = 0;  // bytes a file of unknown size may still take before the next look
  int lastLive_ = 0;
  Text writtenPath_;
  bool overwrite_ = false;  // event 18 answered 2: the file in the way is written over
};

Engine::~Engine() {
  for (auto& c : conns_) {
    if (c->easy) {
      if (multi_) curl_multi_remove_handle(multi_, c->easy);
      curl_easy_cleanup(c->easy);
    }
    if (c->resolve) curl_slist_free_all(c->resolve);
  }
  if (multi_) curl_multi_cleanup(multi_);
  if (wake_ >= 0) {
    {
      std::lock_guard<std::mutex> lock(task_->wakeMutex);
      task_->wakeFd = -1;
    }
    ::close(wake_);
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (headers_) curl_slist_free_all(headers_);
  if (rangeHeaders_) curl_slist_free_all(rangeHeaders_);
  if (fd_ >= 0) ::close(fd_);
}

bool Engine::Write(const char* data, size_t size, std::int64_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// Writes the connection's gathered bytes at its position and counts them; false when the task
// ends here (a write error, the free-space floor, or a handler of event 16 stopped it).
bool Engine::Flush(Conn& c) {
  if (c.held == 0) return !failed_;
  const auto bytes = static_cast<std::int64_t>(c.held);
  c.held = 0;
  if (total_ < 0 && !RoomToGrow(bytes)) {
    failed_ = true;
    return false;
  }
  if (!Write(c.piece.get(), static_cast<size_t>(bytes), c.pos)) {
    failed_ = true;
    Status("write failed: " + std::string(std::strerror(errno)));
    return false;
  }
  c.pos += bytes;
  task_->done.fetch_add(bytes);
  ConnEvent(16, c, bytes, 0);
  return !failed_ && !task_->stop.load(std::memory_order_relaxed);
}

size_t Engine::OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto& c = *static_cast<Conn*>(user);
  Engine& e = *c.engine;
  c.lastData = Clock::now();
  c.connected = true;
  if (!e.Http()) return n;
  // After a redirect to FTP these are the FTP server's replies; the HTTP answer is over.
  if (c.overFtp || RedirectedToFtp(c)) {
    c.overFtp = true;
    return n;
  }
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  auto number = [](const std::string& s, size_t from, size_t& stop) -> std::int64_t {
    std::int64_t v = 0;
    size_t i = from;
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 18) v = v * 10 + (s[i++] - '0');
    stop = i;
    return i == first ? -1 : v;
  };
  size_t stop = 0;
  if (line.empty()) {
    // The end of a header block; an interim answer (1xx) is followed by another one.
    if (c.status >= 200) c.headersDone = true;
    return n;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a proxy's answer to CONNECT, or an interim one): forget the last
    // one's headers.
    c.headersDone = false;
    c.status = 0;
    c.contentLength = -1;
    c.hasRange = c.rangeUnsatisfied = false;
    c.rangeFirst = c.rangeLast = c.rangeTotal = -1;
    c.chunked = c.coded = false;
    c.etag.clear();
    c.lastModified.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) c.status = static_cast<int>(number(line, sp + 1, stop));
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  const std::string name = Lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // The codings of "Content-Encoding" or "Transfer-Encoding", in the order applied.
  auto codings = [](const std::string& v) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= v.size()) {
      size_t comma = v.find(',', from);
      if (comma == std::string::npos) comma = v.size();
      std::string item = Lower(v.substr(from, comma - from));
      const size_t semi = item.find(';');
      if (semi != std::string::npos) item.resize(semi);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
      if (!item.empty()) out.push_back(item);
      from = comma + 1;
    }
    return out;
  };
  if (name == "content-length") {
    c.contentLength = number(value, 0, stop);
    if (stop != value.size()) c.contentLength = -1;
  } else if (name == "transfer-encoding") {
    // libcurl takes chunks apart and nothing else: any other coding leaves coded bytes.
    for (const auto& coding : codings(value)) {
      c.chunked = coding == "chunked";
      if (coding != "chunked" && coding != "identity") c.coded = true;
    }
  } else if (name == "content-encoding") {
    for (const auto& coding : codings(value))
      if (coding != "identity") c.coded = true;
  } else if (name == "etag") {
    c.etag = value;
  } else if (name == "last-modified") {
    c.lastModified = value;
  } else if (name == "content-range") {
    // "bytes first-last/total", "bytes */total"; total may be "*".
    c.hasRange = true;
    if (Lower(value).rfind("bytes ", 0) != 0) return n;
    const std::string spec = value.substr(6);
    const size_t slash = spec.find('/');
    if (slash == std::string::npos) return n;
    const std::string span = spec.substr(0, slash), total = spec.substr(slash + 1);
    if (total != "*") {
      c.rangeTotal = number(total, 0, stop);
      if (stop != total.size()) c.rangeTotal = -1;
    }
    if (span == "*") {
      c.rangeUnsatisfied = true;
      return n;
    }
    const size_t dash = span.find('-');
    if (dash == std::string::npos) return n;
    c.rangeFirst = number(span.substr(0, dash), 0, stop);
    if (stop != dash) c.rangeFirst = -1;
    const std::string last = span.substr(dash + 1);
    c.rangeLast = number(last, 0, stop);
    if (stop != last.size()) c.rangeLast = -1;
  }
  return n;
}

// The first answer's strong ETag, else its Last-Modified: later ranges are asked for with it in
// If-Range, and their answers must carry it unchanged. A weak ETag cannot stand in If-Range.
void Engine::LearnValidator(const Conn& c) {
  startOver_ = false;
  validatorValue_.clear();
  validator_ = Validator::None;
  if (!c.etag.empty() && c.etag.rfind("W/", 0) != 0) {
    validator_ = Validator::ETag;
    validatorValue_ = c.etag;
  } else if (!c.lastModified.empty()) {
    validator_ = Validator::LastModified;
    validatorValue_ = c.lastModified;
  } else {
    startOver_ = true;
  }
}

bool Engine::SameFile(const Conn& c) const {
  switch (validator_) {
    case Validator::ETag: return c.etag == validatorValue_;
    case Validator::LastModified: return c.lastModified == validatorValue_;
    case Validator::None: break;
  }
  return true;
}

// Decides whether the response now arriving may be written, and learns the size from the first
// one. An answer that is not exactly what was asked for is never written.
bool Engine::Accept(Conn& c) {
  if (!Http()) return true;
  if (c.overFtp || RedirectedToFtp(c)) {
    // An HTTP address that led to an FTP file: FTP rules from here on. libcurl asks for the
    // range with REST and fails the attempt when the server cannot start there, so what comes
    // is the range asked for. The first connection learns the size as for an FTP address.
    c.overFtp = true;
    if (c.probe) {
      curl_off_t size = -1;
      if (curl_easy_getinfo(c.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK) size = -1;
      total_ = size >= 0 ? static_cast<std::int64_t>(size) : -1;
      rangesOk_ = total_ > 0;
    }
    return true;
  }
  // Only the file's own bytes are written: a coded body (gzip and the like) is not the file,
  // whatever it would unpack to.
  if (c.coded) return false;
  // A body in chunks ends with its last chunk: a Content-Length beside them says nothing.
  const std::int64_t length = c.chunked ? -1 : c.contentLength;
  if (c.status == 206) {
    if (!c.hasRange || c.rangeFirst != c.reqStart || c.rangeLast < c.rangeFirst) return false;
    c.answerEnd = c.rangeLast + 1;
    if (c.probe) {
      if (c.rangeTotal < 0 || c.rangeLast != c.rangeTotal - 1) return false;
      total_ = c.rangeTotal;
      LearnValidator(c);
      // Ranges from other answers are only put together with this one when they can be told to
      // be of the same file; otherwise one connection fetches the whole file.
      rangesOk_ = validator_ != Validator::None;
      return true;
    }
    if (c.reqEnd >= 0 && c.rangeLast != c.reqEnd - 1) return false;
    if (total_ >= 0 && c.rangeTotal != total_) return false;
    if (c.reqEnd < 0 && total_ >= 0 && c.rangeLast != total_ - 1) return false;
    return SameFile(c);
  }
  if (c.status == 200) {
    if (c.probe) {
      // The server does not do ranges: one connection fetches the whole file.
      total_ = length;
      c.answerEnd = total_;
      LearnValidator(c);
      rangesOk_ = false;
      return true;
    }
    // A 200 to a range request of a server that does ranges: it would not start where asked,
    // since If-Range found the file changed (or it would not tell).
    if (rangesOk_) return false;
    // A later attempt of a server without ranges gets the whole file again; the part already
    // written is read past when the answer is of the same file (without a validator every
    // attempt starts at 0, see Failure).
    if (total_ >= 0 && length >= 0 && length != total_) return false;
    if (!SameFile(c)) return false;
    c.answerEnd = total_;
    c.skip = c.reqStart;
    return true;
  }
  if (c.status == 416 && c.probe && c.rangeUnsatisfied && c.rangeTotal == 0) {
    total_ = 0;  // an empty file
    rangesOk_ = false;
    return true;
  }
  return false;
}

size_t Engine::OnWrite(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto& c = *static_cast<Conn*>(user);
  Engine& e = *c.engine;
  if (e.failed_ || e.task_->stop.load(std::memory_order_relaxed) || c.refused) return 0;
  c.lastData = Clock::now();
  c.connected = true;
  if (c.probe && !e.Http()) return n;  // libcurl's summary of an FTP size query, not file data
  // The body of an answer that sends the attempt elsewhere is not read (AttemptEnded follows it).
  if (c.redirected) return 0;
  if (!c.accepted && c.requestHttp && !c.overFtp && c.status >= 300 && c.status < 400 &&
      !RedirectTarget(c.easy, c.requestUrl).empty()) {
    c.redirected = true;
    return 0;
  }
  if (!c.accepted) {
    if (!e.Accept(c)) {
      c.refused = true;
      return 0;
    }
    c.accepted = true;
    if (!e.prepared_ && !e.Prepare(c)) return 0;
  }
  const char* p = data;
  size_t len = n;
  if (c.skip > 0) {
    const size_t s = static_cast<size_t>(std::min<std::int64_t>(c.skip, static_cast<std::int64_t>(len)));
    p += s;
    len -= s;
    c.skip -= static_cast<std::int64_t>(s);
    if (len == 0) return n;
  }
  size_t take = len;
  if (c.end >= 0) take = static_cast<size_t>(std::clamp<std::int64_t>(c.end - c.Reached(), 0, static_cast<std::int64_t>(len)));
  for (size_t left = take; left > 0;) {
    if (c.held == 0) c.heldSince = c.lastData;
    const size_t part = std::min(left, kWritePiece - c.held);
    std::memcpy(c.piece.get() + c.held, p, part);
    c.held += part;
    p += part;
    left -= part;
    if (c.held == kWritePiece && !e.Flush(c)) return 0;
  }
  if (c.end >= 0 && c.Reached() >= c.end) {
    // The range is complete. Bytes beyond the end of what the answer said it carries: the answer
    // is not what it claims, and nothing of it counts (AttemptEnded).
    if (take < len && c.answerEnd >= 0 && c.end >= c.answerEnd) {
      c.overlong = true;
      return 0;
    }
    if (!e.Flush(c)) return 0;
    // The rest of the answer belongs to a range that another connection has taken over (or, for
    // the first answer, to the ranges of the other connections): it is cut off here.
    if (take < len || c.reqEnd != c.end) return 0;
  }
  return n;
}

// libcurl calls this once the attempt's connection stands, a new one or one kept from an earlier
// request, right before the request goes out: the receive time-out runs from here.
int Engine::OnConnectionReady(void* user, char*, char*, int, int) {
  auto& c = *static_cast<Conn*>(user);
  c.connected = true;
  c.lastData = c.sentAt = Clock::now();
  c.headersDone = false;
  return CURL_PREREQFUNC_OK;
}

Engine::Conn* Engine::NewConn() {
  auto c = std::make_unique<Conn>();
  c->engine = this;
  conns_.push_back(std::move(c));
  return conns_.back().get();
}

bool Engine::SetUpEasy(Conn& c) {
  if (!c.piece) c.piece.reset(new (std::nothrow) char[kWritePiece]);
  if (!c.piece) return false;
  c.easy = curl_easy_init();
  if (!c.easy) return false;
  CURL* h = c.easy;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &c);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Engine::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Engine::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Engine::OnConnectionReady);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &c);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  // Redirects are followed here (FollowRedirect), so that every name is looked up here.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Should libcurl ever look a name up itself, giving the attempt up never waits for that lookup.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, task_->receiveBlock);
  // "" : direct, whatever the environment says; and no_proxy of the environment is not read either.
  curl_easy_setopt(h, CURLOPT_PROXY, task_->proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, net::kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  if (!task_->referer.empty()) curl_easy_setopt(h, CURLOPT_REFERER, task_->referer.c_str());
  if (task_->address.scheme == Scheme::Ftp) {
    curl_easy_setopt(h, CURLOPT_USERNAME, task_->ftpUser.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, task_->ftpPassword.c_str());
    curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, task_->textTransfer ? 1L : 0L);
  }
  return true;
}

void Engine::StartAttempt(Conn& c) {
  c.status = 0;
  c.contentLength = -1;
  c.hasRange = c.rangeUnsatisfied = false;
  c.rangeFirst = c.rangeLast = c.rangeTotal = -1;
  c.accepted = c.refused = false;
  c.chunked = c.coded = false;
  c.etag.clear();
  c.lastModified.clear();
  c.answerEnd = -1;
  c.overlong = false;
  c.overFtp = false;
  c.skip = 0;
  c.connected = false;
  c.error[0] = 0;
  c.reqStart = c.pos;
  c.reqEnd = c.end;
  c.attemptStart = c.lastData = Clock::now();
  CURL* h = c.easy;
  std::string range;
  const bool ftpProbe = c.probe && !Http();
  curl_easy_setopt(h, CURLOPT_NOBODY, ftpProbe ? 1L : 0L);
  if (Http()) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (!ftpProbe) {
    if (c.reqEnd >= 0) {
      range = std::to_string(c.reqStart) + "-" + std::to_string(c.reqEnd - 1);
    } else if (Http() || c.reqStart > 0) {
      range = std::to_string(c.reqStart) + "-";
    }
  }
  curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, !c.probe && rangeHeaders_ ? rangeHeaders_ : headers_);
  c.state = State::Running;
  ApplySpeedLimit(&c);
  c.requestUrl = task_->url;
  c.redirects = 0;
  Request(c);
}

// The next request of an attempt (state Running): its names looked up first, if it needs any;
// libcurl gets it once their addresses are there (ResumeLookups).
void Engine::Request(Conn& c) {
  c.redirected = false;
  c.headersDone = false;
  c.lookupCount = 0;
  Route route;
  if (!RouteOf(c.requestUrl, task_->proxy, route)) {
    // Not an address libcurl takes: it says why.
    c.requestHttp = false;
    Launch(c);
    return;
  }
  c.requestHttp = route.scheme == "http" || route.scheme == "https";
  for (const auto& name : NamesToLookUp(route)) {
    const int i = c.lookupCount++;
    c.lookupNames[i] = name;
    c.lookups[i].Start(name.first);
    DownloadTask* task = task_;
    c.lookups[i].OnDone([task] { task->Wake(); });
    if (c.lookupCount == 2) break;
  }
  if (c.lookupCount == 0) Launch(c);
}

// Hands the request to libcurl, with the addresses that were looked up for it.
void Engine::Launch(Conn& c) {
  CURL* h = c.easy;
  curl_slist* entries = nullptr;
  for (int i = 0; i < c.lookupCount; ++i) {
    entries = AppendResolveEntry(entries, c.lookupNames[i].first, c.lookupNames[i].second, c.lookups[i].Addresses());
    c.lookups[i].Leave();
    if (!entries) break;
  }
  c.lookupCount = 0;
  curl_easy_setopt(h, CURLOPT_URL, c.requestUrl.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, entries);
  if (c.resolve) curl_slist_free_all(c.resolve);
  c.resolve = entries;
  // The connect time-out counts the lookup in.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.attemptStart).count();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, task_->connectMs - static_cast<long>(spent)));
  if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
    c.state = State::Waiting;
    Failure(c);
  }
}

// Requests whose lookups have all answered go to libcurl; a name not found fails the attempt, as
// does a lookup without an answer within the connect time-out.
void Engine::ResumeLookups() {
  const auto now = Clock::now();
  for (size_t i = 0; i < conns_.size() && !failed_ && !task_->stop; ++i) {
    Conn& c = *conns_[i];
    if (c.state != State::Running || c.lookupCount == 0) continue;
    bool all = true;
    std::string missing;
    for (int k = 0; k < c.lookupCount; ++k) {
      if (!c.lookups[k].Done()) {
        all = false;
      } else if (c.lookups[k].Addresses().empty() && missing.empty()) {
        missing = c.lookups[k].Error();
      }
    }
    if (!missing.empty() || (!all && now - c.attemptStart >= std::chrono::milliseconds(task_->connectMs))) {
      if (!missing.empty()) {
        std::snprintf(c.error, sizeof c.error, "%s", missing.c_str());
      } else {
        std::snprintf(c.error, sizeof c.error, "no answer to the name lookup within %ld ms", task_->connectMs);
      }
      for (int k = 0; k < c.lookupCount; ++k) c.lookups[k].Leave();
      c.lookupCount = 0;
      AttemptEnded(c, CURLE_COULDNT_RESOLVE_HOST);
    } else if (all) {
      Launch(c);
    }
  }
}

// An answer that sends the attempt elsewhere (a 3xx with a Location): the next request goes
// there, within kMaxRedirects and to http, https and ftp addresses only. True when it has been
// made; false when the answer is no redirect, or one that is not followed (c.error says why).
bool Engine::FollowRedirect(Conn& c) {
  if (!c.requestHttp || c.overFtp || c.status < 300 || c.status >= 400) return false;
  const std::string target = RedirectTarget(c.easy, c.requestUrl);
  if (target.empty()) return false;
  const std::string scheme = Lower(target.substr(0, target.find(':')));
  if (c.redirects >= kMaxRedirects) {
    std::snprintf(c.error, sizeof c.error, "more than %d redirects", kMaxRedirects);
    return false;
  }
  if (scheme != "http" && scheme != "https" && scheme != "ftp") {
    std::snprintf(c.error, sizeof c.error, "a redirect to a protocol not taken: %s", scheme.c_str());
    return false;
  }
  ++c.redirects;
  c.requestUrl = target;
  c.status = 0;
  c.accepted = c.refused = false;
  c.connected = false;
  c.error[0] = 0;
  c.attemptStart = c.lastData = Clock::now();
  c.state = State::Running;
  Request(c);
  return true;
}

// The task's limit, shared evenly among the connections transferring now.
void Engine::ApplySpeedLimit(Conn* fresh) {
  if (task_->speedLimit <= 0) return;
  int live = 0;
  for (auto& c : conns_) live += c->state == State::Running;
  if (live == 0) return;
  const curl_off_t each = std::max<curl_off_t>(1, task_->speedLimit / live);
  if (live == lastLive_ && fresh) {
    curl_easy_setopt(fresh->easy, CURLOPT_MAX_RECV_SPEED_LARGE, each);
    return;
  }
  lastLive_ = live;
  for (auto& c : conns_)
    if (c->state == State::Running) curl_easy_setopt(c->easy, CURLOPT_MAX_RECV_SPEED_LARGE, each);
}

// The local path, event 18, the file at its full size, event 3, and the ranges of the connections.
bool Engine::Prepare(Conn& first) {
  prepared_ = true;
  first.probe = false;
  if (validator_ != Validator::None) {
    rangeHeaders_ = RequestHeaders("If-Range: " + validatorValue_);
    if (!rangeHeaders_) {
      failed_ = true;
      return false;
    }
  }
  Text path = task_->savePath;
  if (path.empty() || path.bytes().back() == '/') {
    std::string name = task_->remoteName;
    if (name.empty()) name = "index.html";
    path = Text(path.bytes() + name);
  }
  std::int64_t existing = 0;
  if (PathExists(path, &existing)) {
    const std::int32_t answer = Event(18, static_cast<std::intptr_t>(existing), std::max<std::int64_t>(total_, 0), 0);
    if (answer == 0) {
      bool found = false;
      for (int i = 1; i <= kMaxFreeNames && !found; ++i) {
        const Text candidate = NumberedName(path, i);
        if (!PathExists(candidate, nullptr)) {
          path = candidate;
          found = true;
        }
      }
      if (!found) {
        Status("no free file name");
        failed_ = true;
        return false;
      }
    } else if (answer != 2) {
      failed_ = true;  // 1: given up; anything else: refused
      return false;
    } else {
      overwrite_ = true;
    }
  }
  if (!RoomFor(path)) {
    failed_ = true;
    return false;
  }
  writtenPath_ = path;
  if (!CreateFile()) {
    failed_ = true;
    return false;
  }
  if (task_->fileCreatedHook) task_->fileCreatedHook();
  Event(3, reinterpret_cast<std::intptr_t>(task_), std::max<std::int64_t>(total_, 0),
        reinterpret_cast<std::intptr_t>(writtenPath_.c_str()));
  if (failed_ || task_->stop) return false;
  SplitRanges(first);
  return true;
}

bool Engine::CreateFile() {
  const std::string native = ToNativePath(writtenPath_);
  // A new file, never one that appeared at the name meanwhile and never through a link; only an
  // explicit overwrite opens the file in the way (still not through a link).
  fd_ = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite_ ? O_TRUNC : O_EXCL), 0644);
  if (fd_ < 0) {
    Status("cannot create " + native + ": " + std::strerror(errno));
    return false;
  }
  // The file made here is the one this descriptor names, whatever the name stands for by now.
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const FileIdentity made{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (total_ > 0) {
    // Reserve the whole size now, so a full disk shows at once; where the file system cannot
    // reserve, the file is only made that long.
    int rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(total_));
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) rc = ::ftruncate(fd_, static_cast<off_t>(total_));
    if (rc != 0) {
      Status("cannot size " + native + ": " + std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
      RemoveFileIfSame(writtenPath_, made);  // only the file made here
      return false;
    }
  }
  task_->file = made;
  return true;
}

bool Engine::RedirectedToFtp(Conn& c) {
  char* url = nullptr;
  if (curl_easy_getinfo(c.easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return false;
  return ::strncasecmp(url, "ftp://", 6) == 0;
}

// A claimed size is only reserved when the file system has that much to spare: a server that
// names a size larger than the free space ends the task before any file is made. A file about
// to be overwritten gives its blocks back first, so they count as free.
bool Engine::RoomFor(const Text& path) {
  if (total_ <= 0) return true;
  const std::string native = ToNativePath(path);
  const size_t slash = native.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native.substr(0, slash);
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0 || fs.f_frsize == 0) return true;  // no answer: the reservation itself tells
  const std::uint64_t unit = fs.f_frsize;
  std::uint64_t spare = fs.f_bavail;
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)) spare += static_cast<std::uint64_t>(st.st_blocks) * 512 / unit;
  const std::uint64_t needed = (static_cast<std::uint64_t>(total_) + unit - 1) / unit;
  if (needed <= spare) return true;
  Status("the announced size " + std::to_string(total_) + " is more than the free space of " + dir);
  return false;
}

// While the size is unknown nothing is reserved: the file grows as the data comes, and it may not
// take the file system's last free space. The task fails before the free space would fall under
// the smaller of a tenth of the file system and kFloorCap. Each look at the free space allows
// half of what is left above that floor (at most kMaxGrowStep) to be written before the next
// one, so that the checks stay rare and a file system that others fill meanwhile is seen in time;
// a block more than the bytes is kept back, since the file's last block may be started anew.
bool Engine::RoomToGrow(std::int64_t bytes) {
  if (bytes <= growBudget_) {
    growBudget_ -= bytes;
    return true;
  }
  struct statvfs fs {};
  if (::fstatvfs(fd_, &fs) != 0 || fs.f_frsize == 0) {
    growBudget_ = kMaxGrowStep;  // no answer: as for a reservation, the write itself tells
    return true;
  }
  const auto unit = static_cast<std::int64_t>(fs.f_frsize);
  const std::int64_t size = static_cast<std::int64_t>(fs.f_blocks) * unit;
  const std::int64_t free = static_cast<std::int64_t>(fs.f_bavail) * unit;
  const std::int64_t floor = std::min(size / 10, kFloorCap);
  const std::int64_t spare = free - floor - unit;
  if (bytes > spare) {
    Status("the size is unknown and the free space of the file system is down to " + std::to_string(free) +
           " bytes; at least " + std::to_string(floor) + " stay free");
    growBudget_ = 0;
    return false;
  }
  growBudget_ = std::max(bytes, std::min(spare / 2, kMaxGrowStep)) - bytes;
  return true;
}

// A task that did not get its whole file gives back what it reserved: the file is emptied
// through our own descriptor and removed, as long as the path still names that very file.
void Engine::DiscardIfIncomplete() {
  if (fd_ < 0) return;
  if (prepared_ && !failed_ && total_ >= 0 && task_->done.load() == total_) return;
  struct stat mine {};
  if (::fstat(fd_, &mine) != 0 || !S_ISREG(mine.st_mode)) return;
  const std::string native = ToNativePath(writtenPath_);
  struct stat there {};
  if (::lstat(native.c_str(), &there) == 0 && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
    ::unlink(native.c_str());
  if (::ftruncate(fd_, 0) != 0) Status("cannot empty " + native + ": " + std::strerror(errno));
  ::close(fd_);
  fd_ = -1;
}

void Engine::SplitRanges(Conn& first) {
  if (!rangesOk_ || total_ <= 0) {
    first.end = total_;  // the whole file, or to the end of an unknown size (-1)
    ConnEvent(6, first, 0, std::max<std::int64_t>(total_, 0));
    return;
  }
  const std::int64_t pieces = std::clamp<std::int64_t>(total_ / kMinPiece, 1, task_->connections);
  const std::int64_t piece = total_ / pieces;
  first.end = pieces == 1 ? total_ : piece;
  ConnEvent(6, first, 0, first.end);
  for (std::int64_t i = 1; i < pieces; ++i) {
    Conn* c = NewConn();
    c->pos = i * piece;
    c->end = i == pieces - 1 ? total_ : (i + 1) * piece;
    task_->running.fetch_add(1);
    toStart_.push_back(c);
  }
}

void Engine::Failure(Conn& c) {
  if (c.refused) {
    Status("answer refused: status " + std::to_string(c.status));
  } else if (c.error[0]) {
    Status(c.error);
  }
  // Nothing tells whether the next answer is of the same file as this one: what was written goes,
  // and a file of unknown size starts empty again (it is as long as what its last answer wrote).
  if (startOver_ && c.pos > 0) {
    Unwrite(c, 0);
    struct stat st {};
    if (total_ < 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
      Status("cannot empty the file: " + std::string(std::strerror(errno)));
      failed_ = true;
    }
  }
  ++c.failures;
  if (c.failures > task_->maxRetries) {
    c.state = State::Finished;
    if (rangesOk_ && c.end > c.pos) leftovers_.emplace_back(c.pos, c.end);
    ConnEvent(9, c, c.pos, 0);
    task_->running.fetch_sub(1);
    return;
  }
  c.state = State::Waiting;
  c.retryAt = Clock::now() + std::chrono::milliseconds(task_->retryWaitMs);
}

// Gives up the bytes an attempt wrote from `to` on: they count as never received.
void Engine::Unwrite(Conn& c, std::int64_t to) {
  if (c.pos <= to) return;
  task_->done.fetch_sub(c.pos - to);
  c.pos = to;
}

void Engine::RangeDone(Conn& c) {
  if (rangesOk_) {
    if (!leftovers_.empty()) {
      auto [from, to] = leftovers_.front();
      leftovers_.pop_front();
      c.pos = from;
      c.end = to;
      ConnEvent(7, c, c.pos, c.end);
      StartAttempt(c);
      return;
    }
    Conn* victim = nullptr;
    for (auto& o : conns_) {
      if (o.get() == &c || o->state == State::Finished || o->end < 0) continue;
      if (!victim || o->end - o->Reached() > victim->end - victim->Reached()) victim = o.get();
    }
    // What the other connection has received counts as fetched, written or not.
    if (victim && victim->end - victim->Reached() >= 2 * kMinSteal) {
      const std::int64_t mid = victim->Reached() + (victim->end - victim->Reached()) / 2;
      c.pos = mid;
      c.end = victim->end;
      victim->end = mid;
      ConnEvent(7, c, c.pos, c.end);
      StartAttempt(c);
      return;
    }
  }
  c.state = State::Finished;
  ConnEvent(8, c, c.pos, 0);
  task_->running.fetch_sub(1);
}

void Engine::AttemptEnded(Conn& c, CURLcode rc) {
  curl_multi_remove_handle(multi_, c.easy);
  c.state = State::Waiting;
  if (failed_ || task_->stop) return;
  if (FollowRedirect(c)) return;
  if (c.probe && !Http()) {
    curl_off_t size = -1;
    if (rc == CURLE_OK && curl_easy_getinfo(c.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK) {
      total_ = task_->textTransfer ? -1 : size;
      rangesOk_ = total_ > 0;
      if (!Prepare(c)) return;
      if (total_ == 0) {
        RangeDone(c);
        return;
      }
      StartAttempt(c);
      return;
    }
    Failure(c);
    return;
  }
  // A first answer without a body (an empty file) is judged here.
  if (c.probe && !prepared_ && rc == CURLE_OK && !c.refused) {
    if (!Accept(c)) {
      Failure(c);
      return;
    }
    c.accepted = true;
    if (!Prepare(c)) return;
  }
  if (!prepared_) {
    Failure(c);
    return;
  }
  // The bytes that came are believed over the headers that came with them: an answer whose body
  // is longer than it said, or that ended properly before it carried all it said, is not the
  // range asked for, and what it wrote counts as never received; what it still held is dropped.
  // Otherwise what the attempt received is written before anything else is decided, so that a
  // retry goes on from there and a body of unknown length ends at its last byte.
  if (c.overlong) {
    c.held = 0;
    Status("the answer is longer than it says");
    Unwrite(c, c.reqStart);
    Failure(c);
  } else if (c.end >= 0 && c.Reached() >= c.end) {
    if (!Flush(c)) return;
    RangeDone(c);
  } else if (c.end < 0 && rc == CURLE_OK && c.accepted && c.skip == 0) {
    if (!Flush(c)) return;
    total_ = c.pos;  // a body of unknown length has ended
    c.end = c.pos;
    RangeDone(c);
  } else {
    if (rc == CURLE_OK && c.accepted && Http() && !c.overFtp) {
      c.held = 0;
      Status("the answer ended short of what it says");
      Unwrite(c, c.reqStart);
    } else if (startOver_) {
      c.held = 0;  // Failure gives up all that this connection wrote
    } else if (!Flush(c)) {
      return;
    }
    Failure(c);
  }
}

// Every attempt is bounded here, whatever libcurl's own time-outs cover: its connect time-out
// does not apply to a connection kept from an earlier request, and nothing of libcurl's ends a
// transfer that merely goes quiet. An attempt fails when no byte has come for the receive
// time-out since its connection stood (or since the last byte), or when its connection has not
// stood within the connect time-out and the receive time-out together. Time counts up to `looked`,
// when the last wait told which sockets had bytes waiting, each of which was then read: a round
// that takes long on a busy machine does not count against the connections it reaches late.
void Engine::CheckQuiet(Clock::time_point looked) {
  const auto receive = std::chrono::milliseconds(task_->receiveMs);
  const auto connect = std::chrono::milliseconds(task_->connectMs);
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn* c = conns_[i].get();
    if (c->state != State::Running) continue;
    if (c->connected ? looked - c->lastData > receive : looked - c->attemptStart > connect + receive) {
      std::snprintf(c->error, sizeof c->error, c->connected ? "no data for %ld ms" : "no connection after %ld ms",
                    c->connected ? task_->receiveMs : task_->connectMs + task_->receiveMs);
      AttemptEnded(*c, CURLE_OPERATION_TIMEDOUT);
    } else if (c->connected && c->requestHttp && !c->overFtp && !c->headersDone && looked - c->sentAt > receive) {
      // Header lines that come one by one, each before the receive time-out, do not hold it off.
      std::snprintf(c->error, sizeof c->error, "the answer's headers not complete after %ld ms", task_->receiveMs);
      AttemptEnded(*c, CURLE_OPERATION_TIMEDOUT);
    }
  }
}

void Engine::CloseAll() {
  for (auto& c : conns_) {
    if (c->state == State::Running) curl_multi_remove_handle(multi_, c->easy);
    c->state = State::Finished;
  }
  toStart_.clear();
  task_->running.store(0);
}

// libcurl names the sockets to watch and what for; they are watched in the task thread's epoll.
int Engine::OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto& e = *static_cast<Engine*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(e.epoll_, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // A socket libcurl names again changes what it is watched for.
  if (::epoll_ctl(e.epoll_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT &&
      ::epoll_ctl(e.epoll_, EPOLL_CTL_ADD, s, &ev) != 0) {
    // Not watched: the attempt on it hears nothing and ends by the receive time-out (CheckQuiet).
    return -1;
  }
  return 0;
}

// When libcurl next wants to be called whatever its sockets do: -1 never, 0 at once.
int Engine::OnTimer(CURLM*, long timeoutMs, void* user) {
  auto& e = *static_cast<Engine*>(user);
  e.timerSet_ = timeoutMs >= 0;
  if (e.timerSet_) e.timerAt_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

bool Engine::SetUpWaiting() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  std::lock_guard<std::mutex> lock(task_->wakeMutex);
  task_->wakeFd = wake_;
  return true;
}

// Lets libcurl act on one socket (or on its timer, CURL_SOCKET_TIMEOUT), then takes the attempts
// that have ended.
void Engine::Act(curl_socket_t s, int bits) {
  int active = 0;
  curl_multi_socket_action(multi_, s, bits, &active);
  int left = 0;
  while (!failed_ && !task_->stop) {
    CURLMsg* msg = curl_multi_info_read(multi_, &left);
    if (!msg) break;
    if (msg->msg != CURLMSG_DONE) continue;
    Conn* c = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
    if (c && c->state == State::Running) AttemptEnded(*c, msg->data.result);
  }
}

// The task thread's loop. A connection is read when its socket is ready, once per readiness
// (one receive of at most ReceiveBlock bytes), so no receive is preceded by a look of its own.
std::int64_t Engine::Run() {
  const auto& addr = task_->address;
  if (addr.scheme == Scheme::Mms || addr.scheme == Scheme::Rtsp) {
    Status("no transfer over " + addr.schemeName + " is possible here");
    task_->running.store(0);
    return 0;
  }
  multi_ = curl_multi_init();
  headers_ = RequestHeaders(std::string());
  if (!multi_ || !headers_ || !SetUpWaiting()) {
    task_->running.store(0);
    return 0;
  }
  Conn* first = NewConn();
  first->probe = true;
  if (!SetUpEasy(*first)) {
    task_->running.store(0);
    return 0;
  }
  ConnEvent(5, *first, 0, 0);
  StartAttempt(*first);

  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  auto looked = Clock::now();
  while (!failed_ && !task_->stop && task_->running.load() > 0) {
    if (timerSet_ && Clock::now() >= timerAt_) {
      timerSet_ = false;
      Act(CURL_SOCKET_TIMEOUT, 0);
    }
    if (failed_ || task_->stop) break;
    CheckQuiet(looked);
    ResumeLookups();
    const auto now = Clock::now();
    const auto hold = std::chrono::milliseconds(kHoldMs);
    for (size_t i = 0; i < conns_.size() && !failed_ && !task_->stop; ++i) {
      Conn* c = conns_[i].get();
      if (c->state == State::Running && c->held > 0 && now - c->heldSince >= hold) Flush(*c);
    }
    if (failed_ || task_->stop) break;
    // New connections, and connections whose wait before a retry is over.
    std::vector<Conn*> starting;
    starting.swap(toStart_);
    for (Conn* c : starting) {
      if (!SetUpEasy(*c)) {
        c->state = State::Finished;
        if (c->end > c->pos) leftovers_.emplace_back(c->pos, c->end);
        ConnEvent(9, *c, c->pos, 0);
        task_->running.fetch_sub(1);
        continue;
      }
      ConnEvent(5, *c, 0, 0);
      ConnEvent(6, *c, c->pos, c->end);
      StartAttempt(*c);
    }
    int waitMs = kLoopStepMs;
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn* c = conns_[i].get();
      if (c->state == State::Running && c->held > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->heldSince + hold - now).count();
        waitMs = std::clamp<int>(static_cast<int>(ms) + 1, 1, waitMs);
      }
      if (c->state != State::Waiting || !c->easy) continue;
      if (c->retryAt <= now) {
        StartAttempt(*c);
      } else {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->retryAt - now).count();
        waitMs = std::min<int>(waitMs, static_cast<int>(ms) + 1);
      }
    }
    if (failed_ || task_->stop || task_->running.load() == 0) break;
    if (!toStart_.empty()) continue;
    ApplySpeedLimit(nullptr);
    if (timerSet_) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timerAt_ - Clock::now()).count();
      // Rounded up: a wait that ends just short of the timer would only come back at once.
      waitMs = std::clamp<int>(static_cast<int>(ms) + (timerAt_ > Clock::now() ? 1 : 0), 0, waitMs);
    }
    const int n = ::epoll_wait(epoll_, events, kMaxEvents, waitMs);
    // Every socket with bytes waiting now is among those told (unless the list was full): up to
    // here a connection not told of has had nothing to read.
    if (n < kMaxEvents) looked = Clock::now();
    for (int i = 0; i < n && !failed_ && !task_->stop; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
        continue;
      }
      const std::uint32_t ev = events[i].events;
      int bits = 0;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= CURL_CSELECT_IN;
      if (ev & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (ev & EPOLLERR) bits |= CURL_CSELECT_ERR;
      Act(fd, bits);
    }
  }
  CloseAll();
  DiscardIfIncomplete();
  return prepared_ && total_ > 0 ? total_ : 0;
}

}  // namespace

std::int64_t RunEngine(DownloadTask* task) {
  Engine engine(task);
  return engine.Run();
}

}  // namespace omb::net
