// The download engine against real servers on 127.0.0.1: the in-process HTTP test server, and
// vsftpd for FTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/download.h"
#include "tests/support/file_rights.h"
#include "tests/support/hanging_resolver.h"
#include "tests/support/http_test_server.h"

namespace omb {
namespace {

namespace fs = std::filesystem;
using test::HttpRoute;
using test::HttpTestServer;
using test::StrongEtag;

// Content without zero bytes, so that a byte never written (a zero of the reserved file) can be
// told from a written one.
std::string Content(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(1 + (x >> 24) % 255);
  }
  return s;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}


struct Ev {
  int event;
  std::intptr_t a1;
  std::int64_t a2;
  std::intptr_t a3;
  std::thread::id thread;
  std::string path;    // event 3
  std::int64_t done;   // GetDoneLength during event 4
};

// Records every event of the running task. The engine calls a plain function, so the recorder
// of the running test is reached through a global.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Ev> events;
  int ended = 0;
  std::int32_t answer18 = 0;
  Download* download = nullptr;
  // Event 4 waits here until released, when blockEnd is set.
  bool blockEnd = false;
  bool released = false;
  // When set: at every event 16 the bytes it reports must be in the file already, at the
  // connection's position (its range's start, event 6 or 7, plus what its events 16 reported
  // since), equal to these; the done length must be just what the events 16 reported; and event
  // 8 or 9 must name the position so reached. Needs a task whose bytes are never taken back.
  const std::string* source = nullptr;
  std::string file;
  std::map<std::intptr_t, std::int64_t> at;
  std::int64_t reported = 0;
  std::vector<std::string> wrong;

  void CheckWritten(const Ev& e) {
    if (e.event == 3) file = e.path;
    if (e.event == 6 || e.event == 7) at[e.a1] = e.a2;
    if ((e.event == 8 || e.event == 9) && at.count(e.a1) && at[e.a1] != e.a2)
      wrong.push_back("event " + std::to_string(e.event) + " at " + std::to_string(e.a2) + ", reported up to " +
                      std::to_string(at[e.a1]));
    if (e.event != 16) return;
    if (!at.count(e.a1)) {
      wrong.push_back("bytes of a connection without a range");
      return;
    }
    const std::int64_t from = at[e.a1];
    at[e.a1] += e.a2;
    reported += e.a2;
    if (GetDoneLength(*download) != reported)
      wrong.push_back("done " + std::to_string(GetDoneLength(*download)) + " after events 16 of " + std::to_string(reported));
    std::string got(static_cast<size_t>(e.a2), '\0');
    const int fd = ::open(file.c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, got.data(), got.size(), from);
    if (fd >= 0) ::close(fd);
    if (n != e.a2 || from + e.a2 > static_cast<std::int64_t>(source->size()) ||
        got != source->substr(static_cast<size_t>(from), static_cast<size_t>(e.a2)))
      wrong.push_back(std::to_string(e.a2) + " bytes at " + std::to_string(from) + " reported, not in the file");
  }

  std::vector<Ev> Of(int event) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Ev> out;
    for (const auto& e : events)
      if (e.event == event) out.push_back(e);
    return out;
  }
  bool WaitEnd(int ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended > 0; });
  }
};
Recorder* g_rec = nullptr;

void OnStatus(const char* m) {
  if (getenv("OMBRISK_NET_DEBUG")) fprintf(stderr, "status: %s\n", m);
}

std::int32_t OnEvent(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void*) {
  Recorder& r = *g_rec;
  Ev e{event, a1, a2, a3, std::this_thread::get_id(), {}, 0};
  if (event == 3 && a3) e.path = reinterpret_cast<const char*>(a3);
  if (event == 4) e.done = GetDoneLength(*r.download);
  std::unique_lock<std::mutex> lock(r.mu);
  if (r.source) r.CheckWritten(e);
  r.events.push_back(e);
  if (event == 18) return r.answer18;
  if (event == 4) {
    ++r.ended;
    r.cv.notify_all();
    if (r.blockEnd) r.cv.wait_for(lock, std::chrono::seconds(20), [&] { return r.released; });
  }
  return 0;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    SetDownloadRetryForTests(10, 40);
    char tmpl[] = "/tmp/ombrisk_dl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rec_.download = &download_;
    g_rec = &rec_;
  }
  void TearDown() override {
    DestroyDownload(download_);
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.released = true;
      rec_.cv.notify_all();
    }
    EXPECT_TRUE(WaitDownloadThreadsForTests(20000));
    g_rec = nullptr;
    SetDownloadRetryForTests(-1, -1);
    std::error_code ec;
    if (!getenv("OMBRISK_NET_KEEP")) fs::remove_all(dir_, ec);
  }

  TaskParam Param(const std::string& url, const std::string& file = "out.bin", int connections = 1) {
    TaskParam p;
    p.Flags = 0x1000;
    p.Url = Text(url);
    p.SavePath = Text((dir_ / file).string());
    p.Connections = connections;
    p.ConnectTimeout = 5000;
    p.ReceiveTimeout = 3000;
    p.StopWait = 2000;
    p.ReceiveBlock = 20480;
    p.EventCallback = &OnEvent;
    p.StatusCallback = &OnStatus;
    return p;
  }

  // Runs a task to its end (bounded) and checks what every task must do.
  void Run(const TaskParam& p) {
    ASSERT_TRUE(AddDownloadTask(download_, p));
    ASSERT_TRUE(rec_.WaitEnd(60000)) << "no event 4";
    ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
    CheckOrder();
  }

  // Runs one case of a table to its end with a recorder of its own, so that nothing of an earlier
  // case can count, then hands its events to rec_ and checks what every task must do.
  // With `source`, every event 16 is checked against the file (Recorder::source).
  void RunCase(const TaskParam& p, int limitMs, std::int32_t answer18 = 0, const std::string* source = nullptr) {
    Recorder fresh;
    fresh.download = &download_;
    fresh.answer18 = answer18;
    fresh.source = source;
    g_rec = &fresh;
    const bool added = AddDownloadTask(download_, p);
    const bool ended = added && fresh.WaitEnd(limitMs);
    const bool joined = WaitDownloadThreadsForTests(10000);
    g_rec = &rec_;
    ASSERT_TRUE(added);
    ASSERT_TRUE(ended) << "no event 4";
    ASSERT_TRUE(joined);
    std::swap(rec_.events, fresh.events);
    if (!fresh.wrong.empty()) ADD_FAILURE() << fresh.wrong.size() << " wrong events 16, the first: " << fresh.wrong[0];
    CheckOrder();
  }

  void CheckOrder() {
    std::lock_guard<std::mutex> lock(rec_.mu);
    ASSERT_FALSE(rec_.events.empty());
    int fours = 0;
    for (const auto& e : rec_.events) fours += e.event == 4;
    EXPECT_EQ(fours, 1);
    EXPECT_EQ(rec_.events.back().event, 4);
    const auto taskThread = rec_.events.back().thread;
    bool sized = false;
    for (const auto& e : rec_.events) {
      if (e.event != 18) {
        EXPECT_EQ(e.thread, taskThread) << "event " << e.event;
      }
      if (e.event == 3) sized = true;
      if (e.event == 16) {
        EXPECT_TRUE(sized) << "bytes before the file was made";
        EXPECT_GT(e.a2, 0);
      }
      if (e.event == 6 || e.event == 7) {
        EXPECT_LE(e.a2, e.a3);
      }
    }
    EXPECT_EQ(download_.slot.load(), nullptr);
  }

  std::int64_t Sum16() {
    std::int64_t sum = 0;
    for (const auto& e : rec_.Of(16)) sum += e.a2;
    return sum;
  }

  // After a failure: event 4 carried fewer bytes than the source, and whatever file exists holds
  // only source bytes at their places (or zeros never written), never more than the source.
  // Beyond the source there may only be zeros, when the server claimed a larger size.
  void CheckFailed(const std::string& source, const fs::path& file, const std::string& label) {
    auto ends = rec_.Of(4);
    ASSERT_EQ(ends.size(), 1u) << label;
    EXPECT_LT(ends[0].done, static_cast<std::int64_t>(source.size()) + 1) << label;
    EXPECT_FALSE(ends[0].a2 > 0 && ends[0].done == ends[0].a2) << label << ": reported complete";
    if (fs::exists(file)) {
      const std::string got = ReadAll(file);
      EXPECT_LE(got.size(), std::max<size_t>(source.size(), static_cast<size_t>(ends[0].a2))) << label;
      size_t bad = 0;
      for (size_t i = 0; i < got.size(); ++i) bad += got[i] != 0 && (i >= source.size() || got[i] != source[i]);
      EXPECT_EQ(bad, 0u) << label;
    }
  }

  HttpTestServer server_;
  Download download_;
  Recorder rec_;
  fs::path dir_;
};

struct GoodCase {
  const char* name;
  HttpRoute route;
  int connections;
};

TEST_F(DownloadTest, EndsWithTheSourceBytes) {
  const std::string src = Content(1234567);
  std::vector<GoodCase> cases;
  for (int n = 1; n <= 10; ++n) cases.push_back({"plain", {.body = src}, n});
  for (int n : {1, 3, 10}) cases.push_back({"cut every 100000 bytes", {.body = src, .cutAfter = 100000}, n});
  // A connection writes in pieces of 256 KiB: these cuts come in the middle of an attempt's second piece.
  for (int n : {1, 3}) cases.push_back({"cut every 300000 bytes", {.body = src, .cutAfter = 300000}, n});
  cases.push_back({"ignores ranges", {.body = src, .ignoreRange = true}, 6});
  cases.push_back({"ignores ranges, cut twice", {.body = src, .ignoreRange = true, .cutAfter = 400000, .cutResponses = 2}, 6});
  cases.push_back({"no length", {.body = src, .ignoreRange = true, .omitContentLength = true}, 4});
  cases.push_back({"slow connections", {.body = src, .bytesPerSecond = 3000000}, 4});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.connections));
    const std::string path = "/files/" + std::to_string(i) + "/Ombrisk.exe";
    server_.Serve(path, c.route);
    server_.ClearRequests();
    // The server closes the last case's connections on its own threads; count from when they are gone.
    for (int wait = 0; wait < 400 && server_.OpenConnections() > 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_.ResetPeakConnections();
    const fs::path out = dir_ / ("case" + std::to_string(i) + ".bin");
    TaskParam p = Param(server_.Url(path), out.filename().string(), c.connections);
    ASSERT_NO_FATAL_FAILURE(RunCase(p, 60000, 0, &src));
    EXPECT_TRUE(ReadAll(out) == src) << "file differs";
    auto threes = rec_.Of(3), fours = rec_.Of(4);
    ASSERT_EQ(threes.size(), 1u);
    EXPECT_EQ(threes[0].path, out.string());
    EXPECT_EQ(threes[0].a2, c.route.omitContentLength ? 0 : static_cast<std::int64_t>(src.size()));
    EXPECT_EQ(fours[0].a2, static_cast<std::int64_t>(src.size()));
    EXPECT_EQ(fours[0].done, static_cast<std::int64_t>(src.size()));
    EXPECT_EQ(Sum16(), static_cast<std::int64_t>(src.size()));
    const size_t started = rec_.Of(5).size();
    EXPECT_EQ(rec_.Of(8).size() + rec_.Of(9).size(), started);
    EXPECT_LE(server_.PeakConnections(), c.connections);
    if (c.route.ignoreRange) {
      EXPECT_EQ(started, 1u);
    } else {
      EXPECT_EQ(started, static_cast<size_t>(c.connections));
    }
    for (const auto& r : server_.RequestsFor(path)) {
      EXPECT_EQ(r.Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
      EXPECT_EQ(r.Header("Referer"), server_.Url("/files/" + std::to_string(i) + "/"));
      EXPECT_EQ(r.Header("Range").rfind("bytes=", 0), 0u);
    }
    rec_.events.clear();
  }
}

TEST_F(DownloadTest, EmptyFileAndRedirect) {
  server_.Serve("/empty.txt", {.body = ""});
  Run(Param(server_.Url("/empty.txt"), "empty.txt", 4));
  EXPECT_TRUE(fs::exists(dir_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
  ASSERT_EQ(rec_.Of(3).size(), 1u);
  EXPECT_EQ(rec_.Of(4)[0].a2, 0);
}

TEST_F(DownloadTest, FollowsARedirect) {
  const std::string src = Content(300000, 2);
  server_.Serve("/real.bin", {.body = src});
  server_.Serve("/old.bin", {.redirectTo = "/real.bin", .redirectStatus = 301});
  Run(Param(server_.Url("/old.bin"), "r.bin", 3));
  EXPECT_TRUE(ReadAll(dir_ / "r.bin") == src);
}

TEST_F(DownloadTest, GoesThroughTheProxy) {
  const std::string src = Content(200000, 3);
  // Through a proxy the request line carries the whole address.
  server_.Serve("http://download.invalid/pkg/tool.exe", {.body = src});
  TaskParam p = Param("http://download.invalid/pkg/tool.exe", "tool.exe", 2);
  p.Proxy = Text("127.0.0.1:" + std::to_string(server_.port()));
  Run(p);
  EXPECT_TRUE(ReadAll(dir_ / "tool.exe") == src);
}

TEST_F(DownloadTest, SpeedLimitedTaskCompletes) {
  const std::string src = Content(400000, 4);
  server_.Serve("/limited.bin", {.body = src});
  TaskParam p = Param(server_.Url("/limited.bin"), "limited.bin", 4);
  p.SpeedLimit = 2000000;
  Run(p);
  EXPECT_TRUE(ReadAll(dir_ / "limited.bin") == src);
}

struct BadCase {
  const char* name;
  HttpRoute route;
};

TEST_F(DownloadTest, HostileServersFailCleanly) {
  SetDownloadRetryForTests(10, 3);
  const std::string src = Content(500000, 5);
  char tmpl[] = "/tmp/ombrisk_secret_XXXXXX";
  const int sfd = mkstemp(tmpl);
  ASSERT_GE(sfd, 0);
  ASSERT_EQ(write(sfd, "local secret", 12), 12);
  close(sfd);
  const std::vector<BadCase> cases = {
      {"404", {.body = "<html>not here</html>", .status = 404}},
      {"500", {.body = "<html>broken</html>", .status = 500}},
      {"claims longer", {.body = src, .ignoreRange = true, .lengthDelta = 5000}},
      {"claims shorter", {.body = src, .lengthDelta = -300000}},
      {"wrong Content-Range", {.body = src, .contentRangeShift = 1}},
      {"Content-Range shifted back", {.body = src, .contentRangeShift = -1}},
      {"never answers", {.body = src, .stallBeforeHeaders = true}},
      {"stops sending", {.body = src, .stallAfter = 10000}},
      {"redirect to a local file", {.body = "moved", .redirectTo = std::string("file://") + tmpl}},
      {"redirect to an unknown path", {.redirectTo = "/nothing/here"}},
      {"headers that drip", {.body = src, .headerLineEveryMs = 100}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/bad/" + std::to_string(i);
    server_.Serve(path, c.route);
    const fs::path out = dir_ / ("bad" + std::to_string(i) + ".bin");
    TaskParam p = Param(server_.Url(path), out.filename().string(), 3);
    p.ReceiveTimeout = 400;
    ASSERT_NO_FATAL_FAILURE(RunCase(p, 60000));
    CheckFailed(src, out, c.name);
    if (fs::exists(out)) {
      EXPECT_EQ(ReadAll(out).find("local secret"), std::string::npos);
    }
    rec_.events.clear();
  }
  unlink(tmpl);
}

// Headers that come one line at a time, each well within the receive time-out, never finish:
// the attempt fails once the receive time-out since its request is up, and is tried again like any
// attempt that timed out, until the connection gives up.
TEST_F(DownloadTest, HeadersThatDripFailEachAttemptInTime) {
  SetDownloadRetryForTests(10, 2);
  server_.Serve("/drip.exe", {.body = Content(100000, 21), .headerLineEveryMs = 100});
  TaskParam p = Param(server_.Url("/drip.exe"), "drip.exe", 3);
  p.ReceiveTimeout = 600;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Run(p));
  const auto took = std::chrono::steady_clock::now() - t0;
  // Three attempts of 0.6 s each, far less than the margin; without the bound it never ends.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(server_.RequestsFor("/drip.exe").size(), 3u);
  EXPECT_EQ(rec_.Of(9).size(), 1u);
  EXPECT_TRUE(rec_.Of(3).empty());
  EXPECT_EQ(rec_.Of(4)[0].a2, 0);
  EXPECT_FALSE(fs::exists(dir_ / "drip.exe"));
}

// Name lookups that the system's resolver never answers (a name server that takes the question and
// stays silent): every attempt fails within the connect time-out, lookup counted, and is tried
// again like a connection that does not stand; the task ends once its connection gives up, and a
// stop during a lookup waits for nothing. Names that are answered are fetched as ever.
TEST_F(DownloadTest, ALookupThatIsNeverAnsweredFailsEachAttemptInTime) {
  test::HangingResolver resolver;
  if (!resolver.available()) GTEST_SKIP() << resolver.why();
  const std::string src = Content(600000, 22);
  const std::string port = ":" + std::to_string(server_.port());
  const std::string local = std::string("http://") + test::HangingResolver::kLocalName + port;
  const std::string hanging = std::string("http://") + test::HangingResolver::kHangingName + port;
  server_.Serve("/Ombrisk.exe", {.body = src});
  server_.Serve("/to-local.exe", {.redirectTo = local + "/Ombrisk.exe"});
  server_.Serve("/to-hanging.exe", {.redirectTo = hanging + "/Ombrisk.exe"});
  struct LookupCase {
    const char* name;
    std::string url;
    std::string proxy;
    bool completes;
  };
  const LookupCase cases[] = {
      {"a name the hosts file knows", local + "/Ombrisk.exe", "", true},
      {"a redirect to such a name", server_.Url("/to-local.exe"), "", true},
      {"a name never answered", hanging + "/Ombrisk.exe", "", false},
      {"a redirect to a name never answered", server_.Url("/to-hanging.exe"), "", false},
      {"a proxy whose name is never answered", server_.Url("/Ombrisk.exe"), std::string("proxy.ombrisk-hang.test") + port, false},
  };
  SetDownloadRetryForTests(10, 2);
  ASSERT_TRUE(resolver.RunInside([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.name);
      const fs::path out = dir_ / ("named" + std::to_string(i) + ".exe");
      TaskParam p = Param(c.url, out.filename().string(), 4);
      p.ConnectTimeout = 800;
      p.ReceiveTimeout = 3000;
      p.Proxy = Text(c.proxy);
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_NO_FATAL_FAILURE(RunCase(p, 60000));
      const auto took = std::chrono::steady_clock::now() - t0;
      if (c.completes) {
        EXPECT_TRUE(ReadAll(out) == src) << "file differs";
        EXPECT_EQ(rec_.Of(4)[0].done, static_cast<std::int64_t>(src.size()));
      } else {
        // Three attempts of 0.8 s each; the lookup alone would take minutes.
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(rec_.Of(9).size(), 1u);
        EXPECT_TRUE(rec_.Of(3).empty());
        EXPECT_EQ(rec_.Of(4)[0].a2, 0);
        EXPECT_FALSE(fs::exists(out));
      }
      rec_.events.clear();
    }
    // A stop while the lookup waits (its own time-out a minute): the stop and the task's end wait
    // for nothing.
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.ended = 0;
    }
    const int asked = resolver.Questions();
    TaskParam p = Param("http://stop.ombrisk-hang.test" + port + "/Ombrisk.exe", "stopped.exe", 4);
    p.ConnectTimeout = 60000;
    ASSERT_TRUE(AddDownloadTask(download_, p));
    for (int i = 0; i < 500 && resolver.Questions() == asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(resolver.Questions(), asked) << "the name was never asked for";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    DestroyDownload(download_);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_TRUE(rec_.WaitEnd(2000)) << "no event 4 soon after the stop";
    EXPECT_TRUE(WaitDownloadThreadsForTests(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    CheckOrder();
  })) << resolver.why();
}

// Connections are kept alive and used again for the next range. Every attempt is bounded by the
// receive time-out, on a used connection as on a new one, before its answer as in the middle of
// its body, and then tried again like any failed attempt. Here four connections share the file:
// the two ranges of its first half come at once, the two of its second half slowly, so that a
// connection done early takes over half of a slow range on a connection the server has answered
// once already. The fast ranges are done within a fraction of a second even on a busy machine,
// while each slow range (1 MiB at 400 kB/s) keeps enough left to be taken over for about two
// seconds: the takeover, and with it the used connection, does not depend on how soon the task
// thread gets to run.
TEST_F(DownloadTest, ASilentUsedConnectionIsTimedOut) {
  const std::string src = Content(4 << 20, 16);
  const std::int64_t half = static_cast<std::int64_t>(src.size() / 2);
  const std::int64_t slowRate = 400000;
  const BadCase cases[] = {
      {"a later request on a connection is never answered",
       {.body = src, .bytesPerSecond = slowRate, .slowFrom = half, .keepAlive = true, .reusedSilent = true}},
      {"a later answer on a connection stops in the middle of its body",
       {.body = src, .bytesPerSecond = slowRate, .slowFrom = half, .keepAlive = true, .reusedStallAfter = 100000}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/kept/" + std::to_string(i) + "/Ombrisk.exe";
    server_.Serve(path, c.route);
    const fs::path out = dir_ / ("kept" + std::to_string(i) + ".bin");
    TaskParam p = Param(server_.Url(path), out.filename().string(), 4);
    p.ReceiveTimeout = 500;
    ASSERT_NO_FATAL_FAILURE(RunCase(p, 60000, 0, &src));
    EXPECT_TRUE(ReadAll(out) == src) << "file differs";
    EXPECT_EQ(rec_.Of(4)[0].done, static_cast<std::int64_t>(src.size()));
    EXPECT_TRUE(rec_.Of(9).empty());
    int used = 0;
    for (const auto& r : server_.RequestsFor(path)) used += r.onConnection > 0;
    EXPECT_GT(used, 0) << "no request came on a used connection";
    rec_.events.clear();
  }
}

// One file, not a mix of several: only the file's own bytes (no coding but identity), as many as
// really came (not as many as a header says), and later ranges only from the file the first
// answer came from (If-Range with its strong ETag or Last-Modified; a 200 or another validator
// fails the attempt; without a validator each attempt fetches the whole file from its start).
// Each server either gives one whole consistent file or fails the task, which removes the file.
TEST_F(DownloadTest, OneFileNotAMix) {
  SetDownloadRetryForTests(10, 3);
  const std::string src = Content(1000000, 18), other = Content(1000000, 19), shorter = Content(200000, 20);
  const std::string mon = "Mon, 01 Jan 2024 00:00:00 GMT", tue = "Tue, 02 Jan 2024 00:00:00 GMT";
  const std::string* const kSource = &src;
  const std::string* const kOther = &other;
  const std::string* const kFails = nullptr;
  auto then = [](HttpRoute r) { return std::make_shared<const HttpRoute>(std::move(r)); };
  struct OneFileCase {
    const char* name;
    HttpRoute route;
    const std::string* outcome;  // the file it ends with, or none: it fails
    std::string ifRange;  // what later range requests carry in If-Range ("" none)
  };
  const OneFileCase cases[] = {
      {"changed after the first answer", {.body = src, .switchAt = 1, .then = then({.body = other})}, kFails, StrongEtag(src)},
      {"changed after the first answer, If-Range not heeded",
       {.body = src, .switchAt = 1, .then = then({.body = other, .ignoreIfRange = true})}, kFails, StrongEtag(src)},
      {"changed, Last-Modified only",
       {.body = src, .etag = "", .lastModified = mon, .switchAt = 1, .then = then({.body = other, .etag = "", .lastModified = tue})},
       kFails, mon},
      {"changed, Last-Modified only, If-Range not heeded",
       {.body = src, .etag = "", .lastModified = mon, .switchAt = 1,
        .then = then({.body = other, .etag = "", .lastModified = tue, .ignoreIfRange = true})},
       kFails, mon},
      {"changed, weak ETag and Last-Modified",
       {.body = src, .etag = "W/\"1\"", .lastModified = mon, .switchAt = 1,
        .then = then({.body = other, .etag = "W/\"1\"", .lastModified = tue, .ignoreIfRange = true})},
       kFails, mon},
      {"changed, weak ETag only", {.body = src, .etag = "W/\"1\"", .switchAt = 1, .then = then({.body = other, .etag = "W/\"1\""})},
       kSource, ""},
      {"changed, no validator", {.body = src, .etag = "", .switchAt = 1, .then = then({.body = other, .etag = ""})}, kSource, ""},
      {"changed after a first answer cut short, no validator",
       {.body = src, .cutAfter = 300000, .etag = "", .switchAt = 1, .then = then({.body = other, .etag = ""})}, kOther, ""},
      {"no ranges, no length, no validator, changed to a shorter file after a first answer cut short",
       {.body = src, .ignoreRange = true, .cutAfter = 300000, .etag = "", .chunked = true, .switchAt = 1,
        .then = then({.body = shorter, .ignoreRange = true, .etag = "", .chunked = true})},
       &shorter, ""},
      {"no ranges, changed after a first answer cut short",
       {.body = src, .ignoreRange = true, .cutAfter = 300000, .switchAt = 1, .then = then({.body = other, .ignoreRange = true})},
       kFails, StrongEtag(src)},
      {"no ranges, cut short, same file", {.body = src, .ignoreRange = true, .cutAfter = 300000, .cutResponses = 1}, kSource,
       StrongEtag(src)},
      {"chunked, Content-Length 300000 short", {.body = src, .ignoreRange = true, .lengthDelta = -300000, .chunked = true},
       kSource, ""},
      {"chunked, Content-Length 5000 long", {.body = src, .ignoreRange = true, .lengthDelta = 5000, .chunked = true}, kSource, ""},
      {"chunked ranges, Content-Length 1000 short", {.body = src, .lengthDelta = -1000, .chunked = true}, kSource, StrongEtag(src)},
      {"gzip-coded answers", {.body = src, .gzipContent = true}, kFails, ""},
      {"gzip-coded range bodies after the first",
       {.body = src, .switchAt = 1, .then = then({.body = src, .gzipContent = true})}, kFails, StrongEtag(src)},
      {"gzip transfer coding", {.body = src, .gzipTransfer = true}, kFails, ""},
      {"range bodies that start early", {.body = src, .omitContentLength = true, .bodyShift = 1000}, kFails, StrongEtag(src)},
      {"range bodies that end early", {.body = src, .chunked = true, .bodyShift = -1000}, kFails, StrongEtag(src)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/one/" + std::to_string(i) + "/Ombrisk.exe";
    server_.Serve(path, c.route);
    const fs::path out = dir_ / ("one" + std::to_string(i) + ".bin");
    ASSERT_NO_FATAL_FAILURE(RunCase(Param(server_.Url(path), out.filename().string(), 4), 60000));
    const auto end = rec_.Of(4)[0];
    const bool complete = end.a2 > 0 && end.done == end.a2;
    if (!c.outcome) {
      EXPECT_FALSE(complete) << "reported complete";
      EXPECT_FALSE(fs::exists(out)) << "the file stayed";
    } else {
      EXPECT_TRUE(complete) << "not complete: " << end.done << " of " << end.a2;
      EXPECT_TRUE(ReadAll(out) == *c.outcome) << "file differs";
    }
    const auto requests = server_.RequestsFor(path);
    ASSERT_FALSE(requests.empty());
    for (size_t r = 0; r < requests.size(); ++r) {
      EXPECT_EQ(requests[r].Header("Accept-Encoding"), "identity");
      if (r == 0) {
        EXPECT_FALSE(requests[r].HasHeader("If-Range"));
      } else if (!c.ifRange.empty()) {
        // The first request may have been tried again before any answer was taken.
        if (requests[r].Header("Range") != "bytes=0-") {
          EXPECT_EQ(requests[r].Header("If-Range"), c.ifRange) << r;
        }
      } else {
        EXPECT_FALSE(requests[r].HasHeader("If-Range")) << r;
      }
    }
    rec_.events.clear();
  }
}

TEST_F(DownloadTest, UnreachableHostFails) {
  SetDownloadRetryForTests(10, 2);
  Run(Param("http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/Ombrisk.exe", "u.bin", 2));
  EXPECT_TRUE(rec_.Of(3).empty());
  EXPECT_EQ(rec_.Of(9).size(), 1u);
  EXPECT_EQ(rec_.Of(4)[0].a2, 0);
  EXPECT_FALSE(fs::exists(dir_ / "u.bin"));
}

TEST_F(DownloadTest, AWriteErrorFailsTheTask) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string src = Content(300000, 6);
  server_.Serve("/full.bin", {.body = src});
  rec_.answer18 = 2;  // "/dev/full" is in the way: write over it
  TaskParam p = Param(server_.Url("/full.bin"), "x", 2);
  p.SavePath = Text("/dev/full");
  Run(p);
  ASSERT_EQ(rec_.Of(18).size(), 1u);
  EXPECT_LT(rec_.Of(4)[0].done, static_cast<std::int64_t>(src.size()));
  EXPECT_TRUE(rec_.Of(16).empty());
}

TEST_F(DownloadTest, AFullDiskFailsTheTask) {
  const fs::path mnt = dir_ / "small";
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  const std::string src = Content(1000000, 7);
  server_.Serve("/big.bin", {.body = src});
  TaskParam p = Param(server_.Url("/big.bin"), "small/big.bin", 3);
  Run(p);
  CheckFailed(src, mnt / "big.bin", "tmpfs");
  EXPECT_TRUE(rec_.Of(16).empty());
  ::umount2(mnt.c_str(), MNT_DETACH);
}

std::int64_t FreeBytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// A server may name any size. The engine reserves it only when the file system can spare it,
// and a task that does not get its file gives the space back.
TEST_F(DownloadTest, AClaimedSizeIsNoReservation) {
  const fs::path mnt = dir_ / "small";
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  SetDownloadRetryForTests(10, 3);
  const std::int64_t freeBefore = FreeBytes(mnt);
  ASSERT_GT(freeBefore, 7 << 20);
  const std::string sent = Content(1000, 14);
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  struct ClaimCase {
    const char* name;
    HttpRoute route;
    bool fits;  // the claim is no more than the free space: the file is made, then given up
  };
  const ClaimCase cases[] = {
      {"1 TiB in Content-Range", {.body = sent, .claimedSize = kTiB}, false},
      {"1 TiB in the Content-Length of a 200", {.body = sent, .ignoreRange = true, .claimedSize = kTiB}, false},
      {"one byte more than the disk", {.body = sent, .claimedSize = freeBefore + 1}, false},
      {"5 MiB in Content-Range, 1000 bytes sent", {.body = sent, .claimedSize = 5 << 20}, true},
      {"5 MiB in the Content-Length of a 200", {.body = sent, .ignoreRange = true, .claimedSize = 5 << 20}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/claim/" + std::to_string(i);
    server_.Serve(path, c.route);
    const fs::path out = mnt / ("claim" + std::to_string(i) + ".bin");
    ASSERT_NO_FATAL_FAILURE(RunCase(Param(server_.Url(path), "small/" + out.filename().string(), 3), 30000));
    EXPECT_EQ(rec_.Of(3).size(), c.fits ? 1u : 0u);
    if (!c.fits) {
      EXPECT_EQ(server_.RequestsFor(path).size(), 1u) << "ended at once";
      EXPECT_TRUE(rec_.Of(16).empty());
    }
    EXPECT_LE(rec_.Of(4)[0].done, static_cast<std::int64_t>(sent.size()));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_GE(FreeBytes(mnt), freeBefore - (64 << 10)) << "space still reserved";
    rec_.events.clear();
  }
  // A body without end and without a size: the task fails before the disk is full (see
  // AnUnknownSizeLeavesTheFloorFree), and the file goes with it.
  server_.Serve("/claim/endless", {.body = sent, .ignoreRange = true, .omitContentLength = true, .endless = true});
  Run(Param(server_.Url("/claim/endless"), "small/endless.bin", 3));
  ASSERT_EQ(rec_.Of(3).size(), 1u);
  EXPECT_EQ(rec_.Of(3)[0].a2, 0);
  EXPECT_EQ(rec_.Of(4)[0].a2, 0);
  EXPECT_FALSE(fs::exists(mnt / "endless.bin"));
  EXPECT_GE(FreeBytes(mnt), freeBefore - (64 << 10));
  rec_.events.clear();
  rec_.ended = 0;
  // A stopped task gives its space back too.
  server_.Serve("/claim/stalls", {.body = sent, .stallAfter = 500, .claimedSize = 6 << 20});
  ASSERT_TRUE(AddDownloadTask(download_, Param(server_.Url("/claim/stalls"), "small/stalls.bin", 2)));
  for (int i = 0; i < 500 && GetDoneLength(download_) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(GetDoneLength(download_), 0);
  EXPECT_LT(FreeBytes(mnt), freeBefore - (5 << 20));  // reserved while it runs
  DestroyDownload(download_);
  ASSERT_TRUE(rec_.WaitEnd(10000));
  ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
  EXPECT_FALSE(fs::exists(mnt / "stalls.bin"));
  EXPECT_GE(FreeBytes(mnt), freeBefore - (64 << 10));
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// A body without a size that never ends: nothing was reserved for it, and the task fails before
// the file system's free space falls under the smaller of a tenth of its size and 256 MiB.
TEST_F(DownloadTest, AnUnknownSizeLeavesTheFloorFree) {
  const fs::path mnt = dir_ / "small";
  fs::create_directory(mnt);
  omb::test::SmallFileSystem tmpfs(mnt.string(), "8m");
  if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << tmpfs.error();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
  const std::int64_t size = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
  const std::int64_t floor = std::min<std::int64_t>(size / 10, std::int64_t{256} << 20);
  const std::int64_t freeBefore = FreeBytes(mnt);
  ASSERT_GT(freeBefore, floor + (4 << 20));
  server_.Serve("/endless", {.body = Content(100000, 17), .ignoreRange = true, .omitContentLength = true,
                              .bytesPerSecond = 20000000, .endless = true});
  // The free space, sampled from the start of the task to its end.
  std::atomic<bool> ended{false};
  std::atomic<std::int64_t> lowest{freeBefore};
  std::atomic<int> samples{0};
  std::thread sampler([&] {
    while (!ended.load()) {
      const std::int64_t now = FreeBytes(mnt);
      if (now < lowest.load()) lowest = now;
      ++samples;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  RunCase(Param(server_.Url("/endless"), "small/endless.bin", 10), 60000);
  ended = true;
  sampler.join();
  if (HasFatalFailure()) return;
  EXPECT_GE(lowest.load(), floor) << "the free space fell under the floor";
  EXPECT_GT(samples.load(), 10);
  ASSERT_EQ(rec_.Of(3).size(), 1u);
  EXPECT_EQ(rec_.Of(3)[0].a2, 0);
  EXPECT_EQ(rec_.Of(4)[0].a2, 0);
  // It wrote until it came near the floor, not less.
  EXPECT_GT(rec_.Of(4)[0].done, (freeBefore - floor) / 2);
  EXPECT_FALSE(fs::exists(mnt / "endless.bin"));
  EXPECT_GE(FreeBytes(mnt), freeBefore - (64 << 10));
}

TEST_F(DownloadTest, AFailingPathFailsTheTask) {
  server_.Serve("/f.bin", {.body = Content(1000, 8)});
  Run(Param(server_.Url("/f.bin"), "no/such/dir/f.bin", 1));
  EXPECT_TRUE(rec_.Of(3).empty());
  EXPECT_TRUE(rec_.Of(16).empty());
}

// Event 18's answers and the free-name rule.
struct ExistingCase {
  const char* name;
  std::int32_t answer;
  int taken;            // "Ombrisk(1).exe" ... "Ombrisk(taken).exe" exist already
  const char* expected; // the file written, or nullptr when nothing is
};

TEST_F(DownloadTest, AFileInTheWay) {
  const std::string src = Content(250000, 9);
  server_.Serve("/UploadFiles/Ombrisk.exe", {.body = src});
  const ExistingCase cases[] = {
      {"new name", 0, 0, "Ombrisk(1).exe"},
      {"sixth name", 0, 5, "Ombrisk(6).exe"},
      {"last name", 0, 98, "Ombrisk(99).exe"},
      {"no name left", 0, 99, nullptr},
      {"give up", 1, 0, nullptr},
      {"overwrite", 2, 0, "Ombrisk.exe"},
      {"unknown answer", 5, 0, nullptr},
      {"negative answer", -1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir_ / c.name;
    fs::create_directories(d);
    const std::string old = "the old file";
    std::ofstream(d / "Ombrisk.exe", std::ios::binary) << old;
    for (int i = 1; i <= c.taken; ++i) std::ofstream(d / ("Ombrisk(" + std::to_string(i) + ").exe")) << "x";
    TaskParam p = Param(server_.Url("/UploadFiles/Ombrisk.exe"), "", 2);
    p.SavePath = Text(d.string() + "/");  // the name comes from the address
    ASSERT_NO_FATAL_FAILURE(RunCase(p, 30000, c.answer));
    auto asked = rec_.Of(18);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].a1, static_cast<std::intptr_t>(old.size()));
    EXPECT_EQ(asked[0].a2, static_cast<std::int64_t>(src.size()));
    if (c.expected) {
      ASSERT_EQ(rec_.Of(3).size(), 1u);
      EXPECT_EQ(rec_.Of(3)[0].path, (d / c.expected).string());
      EXPECT_TRUE(ReadAll(d / c.expected) == src);
      if (c.answer != 2) {
        EXPECT_EQ(ReadAll(d / "Ombrisk.exe"), old);
      }
    } else {
      EXPECT_TRUE(rec_.Of(3).empty());
      EXPECT_TRUE(rec_.Of(16).empty());
      EXPECT_EQ(ReadAll(d / "Ombrisk.exe"), old);
      EXPECT_FALSE(fs::exists(d / "Ombrisk(100).exe"));
      EXPECT_LT(rec_.Of(4)[0].done, static_cast<std::int64_t>(src.size()));
    }
    rec_.events.clear();
  }
}

// A link at the save path, or at a free name, is in the way like a file: the download never
// writes through it, and the file it leads to, inside or outside the directory, stays as it was.
TEST_F(DownloadTest, ALinkIsAFileInTheWayAndIsNeverWrittenThrough) {
  const std::string src = Content(120000, 11);
  server_.Serve("/UploadFiles/Ombrisk.exe", {.body = src});
  struct LinkCase {
    const char* name;
    bool targetExists;     // the link leads to an existing file outside, or nowhere
    bool freeNameLinked;   // "Ombrisk(1).exe" is such a link too
    std::int32_t answer;
    const char* expected;  // the file written, or nullptr when nothing is
  };
  const LinkCase cases[] = {
      {"dangling link", false, false, 0, "Ombrisk(1).exe"},
      {"link to a file outside", true, false, 0, "Ombrisk(1).exe"},
      {"dangling link at the free name too", false, true, 0, "Ombrisk(2).exe"},
      {"link at the free name to a file outside", true, true, 0, "Ombrisk(2).exe"},
      {"dangling link, overwrite", false, false, 2, nullptr},
      {"link to a file outside, overwrite", true, false, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir_ / c.name;
    const fs::path outside = dir_ / (std::string(c.name) + " outside");
    fs::create_directories(d);
    fs::create_directories(outside);
    const std::string old = "the file outside";
    if (c.targetExists) std::ofstream(outside / "target", std::ios::binary) << old;
    fs::create_symlink(outside / "target", d / "Ombrisk.exe");
    if (c.freeNameLinked) fs::create_symlink(outside / "target", d / "Ombrisk(1).exe");
    TaskParam p = Param(server_.Url("/UploadFiles/Ombrisk.exe"), "", 2);
    p.SavePath = Text((d / "Ombrisk.exe").string());
    ASSERT_NO_FATAL_FAILURE(RunCase(p, 30000, c.answer));
    EXPECT_EQ(rec_.Of(18).size(), 1u) << "the link was not seen as in the way";
    if (c.expected) {
      ASSERT_EQ(rec_.Of(3).size(), 1u);
      EXPECT_EQ(rec_.Of(3)[0].path, (d / c.expected).string());
      EXPECT_FALSE(fs::is_symlink(d / c.expected));
      EXPECT_TRUE(ReadAll(d / c.expected) == src);
    } else {
      EXPECT_TRUE(rec_.Of(3).empty());
      EXPECT_TRUE(rec_.Of(16).empty());
    }
    EXPECT_TRUE(fs::is_symlink(d / "Ombrisk.exe"));
    if (c.targetExists) {
      EXPECT_EQ(ReadAll(outside / "target"), old) << "written through the link";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "target"))) << "created through the link";
    }
    rec_.events.clear();
  }
}

TEST_F(DownloadTest, FreeNameGoesBeforeTheFirstDotOfTheName) {
  const std::string src = Content(30000, 10);
  server_.Serve("/a.tar.gz", {.body = src});
  fs::create_directory(dir_ / "v1.0");
  std::ofstream(dir_ / "v1.0" / "a.tar.gz") << "old";
  TaskParam p = Param(server_.Url("/a.tar.gz"), "v1.0/a.tar.gz", 1);
  Run(p);
  EXPECT_TRUE(ReadAll(dir_ / "v1.0" / "a(1).tar.gz") == src);
}

// What a connection has received is written and counted within a moment, even while its piece
// is far from full and its answer goes on (here: stalls, with a receive time-out far away), so
// that progress shows as the bytes come.
TEST_F(DownloadTest, ReceivedBytesAreWrittenWhileTheAnswerStalls) {
  const std::string src = Content(2000000, 21);
  constexpr std::int64_t kSent = 5000;
  server_.Serve("/stalls.bin", {.body = src, .stallAfter = kSent});
  TaskParam p = Param(server_.Url("/stalls.bin"), "stalls.bin", 3);
  p.ReceiveTimeout = 60000;
  rec_.source = &src;
  ASSERT_TRUE(AddDownloadTask(download_, p));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (GetDoneLength(download_) < 3 * kSent && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(GetDoneLength(download_), 3 * kSent);
  const std::string got = ReadAll(dir_ / "stalls.bin");
  const auto starts = rec_.Of(6);
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& start : starts) {
    const auto at = static_cast<size_t>(start.a2);
    EXPECT_TRUE(got.substr(at, kSent) == src.substr(at, kSent)) << "the bytes from " << at << " are not in the file";
  }
  DestroyDownload(download_);
  ASSERT_TRUE(rec_.WaitEnd(10000));
  ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
  CheckOrder();
  EXPECT_EQ(rec_.Of(4)[0].a2, 3 * kSent);
  EXPECT_EQ(Sum16(), 3 * kSent);
  std::lock_guard<std::mutex> lock(rec_.mu);
  for (const auto& w : rec_.wrong) ADD_FAILURE() << w;
}

TEST_F(DownloadTest, StopDuringATransfer) {
  const std::string src = Content(3000000, 11);
  server_.Serve("/slow.bin", {.body = src, .bytesPerSecond = 200000});
  TaskParam p = Param(server_.Url("/slow.bin"), "slow.bin", 3);
  ASSERT_TRUE(AddDownloadTask(download_, p));
  // A second task is refused while this one runs.
  EXPECT_FALSE(AddDownloadTask(download_, Param(server_.Url("/slow.bin"), "other.bin", 1)));
  for (int i = 0; i < 500 && GetDoneLength(download_) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(GetDoneLength(download_), 0);
  DestroyDownload(download_);
  EXPECT_EQ(download_.slot.load(), nullptr);
  EXPECT_EQ(GetDoneLength(download_), 0);
  ASSERT_TRUE(rec_.WaitEnd(10000));
  ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
  CheckOrder();
  auto ends = rec_.Of(4);
  EXPECT_GT(ends[0].a2, 0);
  EXPECT_LT(ends[0].a2, static_cast<std::int64_t>(src.size()));
  EXPECT_EQ(ends[0].a2, Sum16());
  EXPECT_FALSE(fs::exists(dir_ / "other.bin"));
  // Nothing more happens once event 4 has come.
  const size_t count = rec_.events.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec_.events.size(), count);
}

// A task whose connections wait for bytes that never come is stopped at once: the stop wakes
// the task thread's wait, and its connections end long before the stop wait is up.
TEST_F(DownloadTest, AStopEndsAWaitingTaskAtOnce) {
  server_.Serve("/silent.bin", {.body = Content(100000, 13), .stallBeforeHeaders = true});
  TaskParam p = Param(server_.Url("/silent.bin"), "silent.bin", 1);
  p.ReceiveTimeout = 60000;
  p.StopWait = 20000;
  ASSERT_TRUE(AddDownloadTask(download_, p));
  for (int i = 0; i < 500 && server_.RequestsFor("/silent.bin").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(server_.RequestsFor("/silent.bin").empty());
  const auto t0 = std::chrono::steady_clock::now();
  DestroyDownload(download_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(rec_.WaitEnd(10000));
  ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
  EXPECT_EQ(rec_.Of(4).size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "silent.bin"));
}

TEST_F(DownloadTest, StopOnAnEmptySlotDoesNothing) {
  DestroyDownload(download_);
  EXPECT_EQ(GetDoneLength(download_), 0);
  EXPECT_TRUE(rec_.events.empty());
}

TEST_F(DownloadTest, EndHandlerThatNeverReturnsDoesNotBlockTheCleanUp) {
  const std::string src = Content(100000, 12);
  server_.Serve("/u.exe", {.body = src});
  rec_.blockEnd = true;
  ASSERT_TRUE(AddDownloadTask(download_, Param(server_.Url("/u.exe"), "u.exe", 2)));
  ASSERT_TRUE(rec_.WaitEnd(30000));
  // Event 4 is still running: the task is still in the slot and still answers.
  EXPECT_EQ(GetDoneLength(download_), static_cast<std::int64_t>(src.size()));
  EXPECT_FALSE(AddDownloadTask(download_, Param(server_.Url("/u.exe"), "v.exe", 1)));
  // The file is complete and closed while event 4 runs.
  EXPECT_TRUE(ReadAll(dir_ / "u.exe") == src);
  const auto t0 = std::chrono::steady_clock::now();
  DestroyDownload(download_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(download_.slot.load(), nullptr);
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    rec_.released = true;
    rec_.cv.notify_all();
  }
  ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
  EXPECT_EQ(rec_.Of(4).size(), 1u);
}

TEST_F(DownloadTest, RefusedAddressesSendNoEvents) {
  const char* refused[] = {"", "127.0.0.1/file.exe", "gopher://127.0.0.1/x", "https://127.0.0.1/x",
                           "http:///file.exe", "http://:8080/file.exe", "ftp://", "http://127.0.0.1:99999/x",
                           "file:///etc/passwd", "://127.0.0.1/x"};
  for (const char* url : refused) {
    EXPECT_FALSE(AddDownloadTask(download_, Param(url))) << url;
    EXPECT_EQ(download_.slot.load(), nullptr);
  }
  EXPECT_TRUE(WaitDownloadThreadsForTests(0));
  EXPECT_TRUE(rec_.events.empty());
}

TEST_F(DownloadTest, StreamingSchemesEndAtOnce) {
  for (const char* url : {"mms://127.0.0.1/live", "MMST://127.0.0.1:1755/a.asf", "rtsp://127.0.0.1/x"}) {
    rec_.events.clear();
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.ended = 0;
    }
    ASSERT_TRUE(AddDownloadTask(download_, Param(url))) << url;
    ASSERT_TRUE(rec_.WaitEnd(10000));
    ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
    ASSERT_EQ(rec_.events.size(), 1u) << url;
    EXPECT_EQ(rec_.events[0].event, 4);
    EXPECT_EQ(rec_.events[0].a2, 0);
  }
}

// --- FTP, from a vsftpd started for the test.

class Vsftpd {
 public:
  explicit Vsftpd(const fs::path& dir) {
    const char* binary = "/usr/sbin/vsftpd";
    if (access(binary, X_OK) != 0) return;
    root_ = dir / "ftproot";
    fs::create_directories(root_);
    fs::create_directories(dir / "empty");
    chmod(root_.c_str(), 0755);
    // The port: one the system hands out, closed again just before vsftpd takes it.
    port_ = test::ClosedPort();
    const int pasv = test::ClosedPort();
    const fs::path conf = dir / "vsftpd.conf";
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
                        << "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\n"
                           "write_enable=NO\nanon_root=" << root_.string()
                        << "\nsecure_chroot_dir=" << (dir / "empty").string()
                        << "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << pasv
                        << "\npasv_max_port=" << pasv + 20
                        << "\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
                           "isolate=NO\nisolate_network=NO\nxferlog_enable=NO\nmax_clients=50\nmax_per_ip=50\n"
                           "use_localtime=NO\nconnect_from_port_20=NO\n";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(binary, binary, conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it takes connections.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Vsftpd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  bool ready() const { return ready_; }
  std::string Url(const std::string& name) const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  fs::path root() const { return root_; }

 private:
  fs::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(DownloadTest, FtpDownload) {
  Vsftpd ftp(dir_);
  if (!ftp.ready()) GTEST_SKIP() << "vsftpd could not be started";
  const std::string src = Content(1500000, 13);
  std::ofstream(ftp.root() / "Ombrisk.exe", std::ios::binary) << src;
  std::ofstream(ftp.root() / "notes.txt", std::ios::binary) << "line one\nline two\n";
  chmod((ftp.root() / "Ombrisk.exe").c_str(), 0644);
  chmod((ftp.root() / "notes.txt").c_str(), 0644);
  struct FtpCase {
    const char* name;
    std::string url;
    std::string remoteName;
    int transferType;
    int connections;
    std::string expected;
  };
  const FtpCase cases[] = {
      {"one connection", ftp.Url("Ombrisk.exe"), "", 1, 1, src},
      {"five connections", ftp.Url("Ombrisk.exe"), "", 1, 5, src},
      {"another remote name", ftp.Url("whatever.bin"), "Ombrisk.exe", 3, 3, src},
      {"text by extension", ftp.Url("notes.txt"), "", 3, 2, "line one\nline two\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / ("ftp" + std::to_string(i));
    TaskParam p = Param(c.url, out.filename().string(), c.connections);
    p.RemoteName = Text(c.remoteName);
    p.TransferType = c.transferType;
    p.BinaryExtensions = Text(".exe|.rar|.zip");
    ASSERT_NO_FATAL_FAILURE(RunCase(p, 60000));
    EXPECT_TRUE(ReadAll(out) == c.expected);
    EXPECT_EQ(rec_.Of(4)[0].done, static_cast<std::int64_t>(c.expected.size()));
    rec_.events.clear();
  }
  // A missing remote file fails.
  SetDownloadRetryForTests(10, 2);
  Run(Param(ftp.Url("missing.bin"), "missing.bin", 2));
  EXPECT_TRUE(rec_.Of(16).empty());
  EXPECT_EQ(rec_.Of(4)[0].done, 0);
}

// An http address that redirects to an FTP file: the transfer goes on over FTP, with ranges.
TEST_F(DownloadTest, ARedirectToFtpIsFollowed) {
  Vsftpd ftp(dir_);
  if (!ftp.ready()) GTEST_SKIP() << "vsftpd could not be started";
  const std::string src = Content(1500000, 15);
  std::ofstream(ftp.root() / "Ombrisk.exe", std::ios::binary) << src;
  std::ofstream(ftp.root() / "empty.bin", std::ios::binary) << "";
  chmod((ftp.root() / "Ombrisk.exe").c_str(), 0644);
  chmod((ftp.root() / "empty.bin").c_str(), 0644);
  server_.Serve("/UploadFiles/Ombrisk.exe", {.redirectTo = ftp.Url("Ombrisk.exe")});
  server_.Serve("/moved/Ombrisk.exe", {.body = "moved", .redirectTo = ftp.Url("Ombrisk.exe"), .redirectStatus = 301});
  server_.Serve("/empty.bin", {.redirectTo = ftp.Url("empty.bin")});
  struct RedirectCase {
    const char* name;
    std::string path;
    int connections;
    std::string expected;
  };
  const RedirectCase cases[] = {
      {"302, one connection", "/UploadFiles/Ombrisk.exe", 1, src},
      {"302, ten connections", "/UploadFiles/Ombrisk.exe", 10, src},
      {"301 with a body, three connections", "/moved/Ombrisk.exe", 3, src},
      {"an empty file", "/empty.bin", 4, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / ("via_ftp" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(RunCase(Param(server_.Url(c.path), out.filename().string(), c.connections), 60000));
    EXPECT_TRUE(ReadAll(out) == c.expected) << ReadAll(out).size() << " bytes";
    ASSERT_EQ(rec_.Of(3).size(), 1u);
    EXPECT_EQ(rec_.Of(3)[0].a2, static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(rec_.Of(4)[0].a2, static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(rec_.Of(4)[0].done, static_cast<std::int64_t>(c.expected.size()));
    EXPECT_TRUE(rec_.Of(9).empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(rec_.Of(5).size(), static_cast<size_t>(c.connections)) << "the file is fetched in ranges";
    }
    rec_.events.clear();
  }
  // A redirect to an FTP file that is not there fails, and leaves no file.
  SetDownloadRetryForTests(10, 2);
  server_.Serve("/gone.bin", {.redirectTo = ftp.Url("gone.bin")});
  Run(Param(server_.Url("/gone.bin"), "gone.bin", 2));
  EXPECT_TRUE(rec_.Of(16).empty());
  EXPECT_EQ(rec_.Of(4)[0].done, 0);
  EXPECT_FALSE(fs::exists(dir_ / "gone.bin"));
}

}  // namespace
}  // namespace omb
