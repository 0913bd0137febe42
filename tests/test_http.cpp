// HttpReadFile against a real server on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/http.h"
#include "platform/system/thread.h"
#include "tests/support/hanging_resolver.h"
#include "tests/support/http_test_server.h"

namespace omb {
namespace {

using test::HttpRoute;
using test::HttpTestServer;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }


class HttpReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    SetHttpTimeoutsForTests(5000, 1000);
  }
  void TearDown() override {
    SetHttpTimeoutsForTests(0, 0);
    SetHttpTotalTimeoutForTests(0);
  }
  Bytes Read(const std::string& path) { return HttpReadFile(Text(server_.Url(path))); }
  HttpTestServer server_;
};

std::string Binary(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

struct BodyCase {
  const char* name;
  HttpRoute route;
  std::string expected;
};

TEST_F(HttpReadTest, ReturnsTheBodyWhateverTheStatus) {
  const std::string page = "<html>\xD6\xD0\xCE\xC4 text</html>";
  const std::string withZero = std::string("ab\0cd\0", 6);
  const std::string big = Binary(300000);
  const BodyCase cases[] = {
      {"ok", {.body = page}, page},
      {"zero byte", {.body = withZero}, withZero},
      {"large", {.body = big}, big},
      {"empty", {.body = ""}, ""},
      {"404 page", {.body = "missing page", .status = 404}, "missing page"},
      {"500 page", {.body = "server broke", .status = 500}, "server broke"},
      {"no length", {.body = page, .omitContentLength = true}, page},
      {"cut", {.body = big, .cutAfter = 1000}, big.substr(0, 1000)},
      {"claims more", {.body = page, .lengthDelta = 50}, page},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/case/") + std::to_string(&c - cases);
    server_.Serve(path, c.route);
    EXPECT_EQ(AsString(Read(path)), c.expected) << c.name;
  }
}

// The set-up begun ahead on its own thread and reads at once from several threads: each read
// waits for the set-up and gets its page (ThreadSanitizer sees any use of libcurl beside it).
TEST_F(HttpReadTest, ReadsRightAfterTheSetUpBegunAheadWaitForIt) {
  server_.Serve("/ahead", {.body = "ready"});
  PrepareNetworking();
  std::vector<std::thread> readers;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      if (AsString(Read("/ahead")) == "ready") right.fetch_add(1);
    });
  PrepareNetworking();  // only the first call does anything
  for (auto& t : readers) t.join();
  EXPECT_EQ(right.load(), 4);
}

TEST_F(HttpReadTest, FollowsRedirects) {
  server_.Serve("/UploadFiles/001.html", {.body = "final page"});
  // The body of a redirect is never part of what is read.
  server_.Serve("/moved", {.body = "moved away", .redirectTo = "/UploadFiles/001.html", .redirectStatus = 301});
  server_.Serve("/again", {.redirectTo = server_.Url("/moved"), .redirectStatus = 302});
  EXPECT_EQ(AsString(Read("/again")), "final page");
  EXPECT_EQ(server_.RequestsFor("/UploadFiles/001.html").size(), 1u);
}

TEST_F(HttpReadTest, RefusesRedirectsToOtherProtocols) {
  char tmpl[] = "/tmp/ombrisk_http_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "local secret", 12), 12);
  close(fd);
  server_.Serve("/to-file", {.body = "redirect page", .redirectTo = std::string("file://") + tmpl});
  const std::string got = AsString(Read("/to-file"));
  EXPECT_EQ(got.find("local secret"), std::string::npos);
  unlink(tmpl);
}

TEST_F(HttpReadTest, EndlessRedirectsEnd) {
  server_.Serve("/loop", {.redirectTo = "/loop"});
  EXPECT_TRUE(Read("/loop").empty());
  EXPECT_LE(server_.RequestsFor("/loop").size(), 12u);
}

TEST_F(HttpReadTest, UnreachableHostGivesNothing) {
  const int port = test::ClosedPort();
  EXPECT_TRUE(HttpReadFile(Text("http://127.0.0.1:" + std::to_string(port) + "/Fennrow.asp")).empty());
  EXPECT_TRUE(HttpReadFile(Text("")).empty());
  EXPECT_TRUE(HttpReadFile(Text("not an address")).empty());
}

TEST_F(HttpReadTest, StallingServerEndsAfterTheNoDataTimeOut) {
  server_.Serve("/silent", {.body = "never", .stallBeforeHeaders = true});
  EXPECT_TRUE(Read("/silent").empty());
  const std::string big = Binary(100000);
  server_.Serve("/stops", {.body = big, .stallAfter = 5000});
  EXPECT_EQ(AsString(Read("/stops")), big.substr(0, 5000));
}

TEST_F(HttpReadTest, KeepsOnlyTheFirstMebibyteOfALongBody) {
  const std::string big = Binary(3 * kHttpReadMaxBytes + 123);
  const std::string exact = big.substr(0, kHttpReadMaxBytes);
  const BodyCase cases[] = {
      {"exactly the limit", {.body = exact}, exact},
      {"one byte more", {.body = big.substr(0, kHttpReadMaxBytes + 1)}, exact},
      {"three times the limit", {.body = big}, exact},
      {"no length", {.body = big, .omitContentLength = true}, exact},
      {"error page", {.body = big, .status = 500}, exact},
      {"claims 1 TiB", {.body = big.substr(0, 1000), .claimedSize = std::int64_t{1} << 40}, big.substr(0, 1000)},
      {"endless", {.body = big.substr(0, 65536), .omitContentLength = true, .endless = true}, std::string()},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/long/") + std::to_string(&c - cases);
    server_.Serve(path, c.route);
    const std::string got = AsString(Read(path));
    if (c.route.endless) {
      // The same 64 KiB again and again: the first mebibyte of that stream.
      ASSERT_EQ(got.size(), kHttpReadMaxBytes) << c.name;
      for (size_t at = 0; at < got.size(); at += 65536) {
        EXPECT_TRUE(got.compare(at, 65536, c.route.body) == 0) << c.name << " at " << at;
      }
    } else {
      EXPECT_TRUE(got == c.expected) << c.name << ": " << got.size() << " bytes";
    }
  }
}

// Whatever the server does, one read ends once its whole time-out is over, with the bytes that
// came until then. The connect and no-data time-outs are left at their (longer) defaults here.
TEST_F(HttpReadTest, EveryReadEndsWithinItsWholeTimeOut) {
  SetHttpTimeoutsForTests(0, 0);
  SetHttpTotalTimeoutForTests(1000);
  const std::string page = Binary(4000);
  struct SlowCase {
    const char* name;
    HttpRoute route;
  };
  const SlowCase cases[] = {
      {"silent", {.body = page, .stallBeforeHeaders = true}},
      {"dripping", {.body = page, .bytesPerSecond = 2}},
      {"dripping without length", {.body = page, .omitContentLength = true, .bytesPerSecond = 2}},
      {"stops after a few bytes", {.body = page, .stallAfter = 10}},
      {"claims more, then stalls", {.body = page, .lengthDelta = 100000, .stallAfter = 100}},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/slow/") + std::to_string(&c - cases);
    server_.Serve(path, c.route);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = AsString(Read(path));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Far above the 1 s asked for, far below the 30 s of the no-data check.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_LT(got.size(), page.size()) << c.name;
    EXPECT_TRUE(page.compare(0, got.size(), got) == 0) << c.name << ": not the first bytes of the page";
  }
  SetHttpTotalTimeoutForTests(0);
}

// Once the program is asked to end (a signal), a read that waits on the server returns at once
// with what came until then, and a read begun afterwards asks the server nothing. In a child
// process: the request, once made, stays.
TEST_F(HttpReadTest, AnEndRequestCutsAReadShortAtOnce) {
  const std::string page = Binary(4000);
  server_.Serve("/dripping", {.body = page, .bytesPerSecond = 4});
  server_.Serve("/silent", {.body = page, .stallBeforeHeaders = true});
  EXPECT_EXIT(
      {
        SetHttpTimeoutsForTests(0, 0);  // the long defaults: only the end request ends these reads
        if (!PrepareProgramEnd()) std::_Exit(3);
        std::thread asker([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          RequestProgramEnd();
        });
        const auto t0 = std::chrono::steady_clock::now();
        const std::string got = AsString(Read("/dripping"));
        const auto took = std::chrono::steady_clock::now() - t0;
        asker.join();
        const std::string after = AsString(Read("/silent"));
        const bool prefix = !got.empty() && got.size() < page.size() && page.compare(0, got.size(), got) == 0;
        std::fprintf(stderr, "took %lld ms, %zu bytes, prefix %d, later read %zu bytes, asked %zu times\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                     got.size(), prefix, after.size(), server_.RequestsFor("/silent").size());
        // The request comes at 1.5 s; the read would go on for 15 s by itself.
        const bool ok = took < std::chrono::seconds(6) && prefix && after.empty() && server_.RequestsFor("/silent").empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Names are looked up within the read's whole time-out: a name that the system's resolver never
// answers (a name server that takes the question and stays silent) ends the read when that time
// is up, with nothing, whether it is the address's own name, a redirect's or the proxy's; names
// that are answered are read as ever, and the request names the host as the address does.
TEST_F(HttpReadTest, ALookupThatIsNeverAnsweredEndsWithTheRead) {
  test::HangingResolver resolver;
  if (!resolver.available()) GTEST_SKIP() << resolver.why();
  const std::string port = ":" + std::to_string(server_.port());
  const std::string local = std::string("http://") + test::HangingResolver::kLocalName + port;
  const std::string hanging = std::string("http://") + test::HangingResolver::kHangingName + port;
  server_.Serve("/page", {.body = "the page"});
  server_.Serve("/to-local", {.redirectTo = local + "/page"});
  server_.Serve("/to-hanging", {.redirectTo = hanging + "/page"});
  // Through a proxy (this server) the request line carries the whole address.
  server_.Serve(hanging + "/page", {.body = "through the proxy"});
  struct LookupCase {
    const char* name;
    std::string url;
    const char* httpProxy;
    const char* noProxy;
    std::string expected;
    bool hangs;
  };
  const LookupCase cases[] = {
      {"a name the hosts file knows", local + "/page", nullptr, nullptr, "the page", false},
      {"a redirect to such a name", server_.Url("/to-local"), nullptr, nullptr, "the page", false},
      {"a name never answered", hanging + "/page", nullptr, nullptr, "", true},
      {"a redirect to a name never answered", server_.Url("/to-hanging"), nullptr, nullptr, "", true},
      {"a proxy whose name is never answered", local + "/page", "http://proxy.ombrisk-hang.test:3128", nullptr, "", true},
      {"a name the proxy is not used for", local + "/page", "http://proxy.ombrisk-hang.test:3128",
       test::HangingResolver::kLocalName, "the page", false},
      {"the name of the address left to the proxy", hanging + "/page", local.c_str(), nullptr, "through the proxy", false},
  };
  constexpr long kTotalMs = 2000;
  SetHttpTotalTimeoutForTests(kTotalMs);
  ASSERT_TRUE(resolver.RunInside([&] {
    for (const auto& c : cases) {
      if (c.httpProxy) setenv("http_proxy", c.httpProxy, 1);
      if (c.noProxy) setenv("no_proxy", c.noProxy, 1);
      server_.ClearRequests();
      const auto t0 = std::chrono::steady_clock::now();
      const std::string got = AsString(HttpReadFile(Text(c.url)));
      const auto took = std::chrono::steady_clock::now() - t0;
      unsetenv("http_proxy");
      unsetenv("no_proxy");
      std::printf("%s: %lld ms\n", c.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      EXPECT_EQ(got, c.expected) << c.name;
      // Ends when its whole time-out is up, lookup counted (the lookup alone would take minutes).
      EXPECT_LT(took, std::chrono::milliseconds(kTotalMs + 5000)) << c.name;
      if (c.hangs) {
        EXPECT_GE(took, std::chrono::milliseconds(kTotalMs - 100)) << c.name;
      }
      if (c.expected == "the page") {
        const auto seen = server_.RequestsFor("/page");
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].Header("Host"), test::HangingResolver::kLocalName + port) << c.name;
      }
    }
  })) << resolver.why();
}

// An end request cuts a read short at once while it waits for a lookup that is never answered.
// In a child process: the request, once made, stays.
TEST_F(HttpReadTest, AnEndRequestCutsALookupShortAtOnce) {
  test::HangingResolver probe;
  if (!probe.available()) GTEST_SKIP() << probe.why();
  EXPECT_EXIT(
      {
        test::HangingResolver resolver;
        if (!PrepareProgramEnd()) std::_Exit(3);
        long long tookMs = -1;
        std::string got = "not read";
        const bool inside = resolver.RunInside([&] {
          std::thread asker([&] {
            for (int i = 0; i < 500 && resolver.Questions() == 0; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            RequestProgramEnd();
          });
          const auto t0 = std::chrono::steady_clock::now();
          got = AsString(HttpReadFile(Text(std::string("http://") + test::HangingResolver::kHangingName + "/Fennrow.asp")));
          const auto asked = std::chrono::steady_clock::now();
          asker.join();
          tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(asked - t0).count();
        });
        std::fprintf(stderr, "inside %d, questions %d, took %lld ms, %zu bytes\n", inside, resolver.Questions(), tookMs,
                     got.size());
        // The end comes 0.3 s after the question; the read would wait 15 s by itself.
        const bool ok = inside && resolver.Questions() > 0 && tookMs >= 0 && tookMs < 3000 && got.empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpReadTest, SendsTheProgramsRequestHeaders) {
  server_.Serve("/Fennrow.asp", {.body = "1"});
  ASSERT_EQ(AsString(Read("/Fennrow.asp?v=1")), "1");
  const auto seen = server_.RequestsFor("/Fennrow.asp");
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.target, "/Fennrow.asp?v=1");
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpReadTest, ManyThreadsAtOnce) {
  const std::string body = Binary(20000);
  server_.Serve("/shared", {.body = body});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (AsString(Read("/shared")) == body) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace omb
