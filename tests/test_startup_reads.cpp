// The start-up page reads against a real server: the count, the notice's three texts, and pages
// that fail in every way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/net/http.h"
#include "platform/system/thread.h"
#include "support/http_test_server.h"
#include "support/runtime_fixture.h"
#include "tools/notice_cipher.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;

namespace {

class StartupReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    setenv("OMBRISK_SERVER_HOST", ("127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
  }
  void TearDown() override {
    StopCounterThread();
    SetHttpTimeoutsForTests(0, 0);
    SetHttpTotalTimeoutForTests(0);
    for (Text* t : {&OnlineCountText, &UpdatePageText, &LatestVersion, &UpdateNotes, &DownloadAddress}) FreeMemory(*t);
    unsetenv("OMBRISK_SERVER_HOST");
  }
  // A second start-up read in one test: the counter of the first stops before its text changes.
  static void ReadAgain() {
    StopCounterThread();
    ReadStartupPages();
  }
  static std::string Notice(const std::string& utf8) { return tools::EncipherToHex(FromUtf8(utf8), Text()); }

  HttpTestServer server_;
};

}  // namespace

TEST_F(StartupReadsTest, TheCountAndTheThreeTextsOfTheNotice) {
  server_.Serve("/Fennrow.asp", {.body = "123\r\n"});
  server_.Serve("/UploadFiles/001.html",
                {.body = Notice("x[下载地址]http://h/Ombrisk.exe[尾3][最新版本]2.0.1[尾1][更新内容]修正\n多处问题[尾2]y")});
  ReadStartupPages();
  EXPECT_EQ(OnlineCountText, Text("123\r\n"));
  EXPECT_EQ(ToUtf8(LatestVersion), "2.0.1");
  EXPECT_EQ(ToUtf8(UpdateNotes), "修正\n多处问题");
  EXPECT_EQ(ToUtf8(DownloadAddress), "http://h/Ombrisk.exe");
  // Both requests as the server saw them.
  for (const char* path : {"/Fennrow.asp", "/UploadFiles/001.html"}) {
    const auto seen = server_.RequestsFor(path);
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].version, "HTTP/1.0");
    EXPECT_EQ(seen[0].Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
    EXPECT_EQ(seen[0].Header("Accept"), "*/*");
  }
}

TEST_F(StartupReadsTest, AZeroByteEndsTheCountAndAnErrorPageIsUsedAsItCame) {
  server_.Serve("/Fennrow.asp", {.body = std::string("123\0" "456", 7)});
  server_.Serve("/UploadFiles/001.html", {.body = "<html>Not Found</html>", .status = 404});
  ReadStartupPages();
  EXPECT_EQ(OnlineCountText, Text("123"));
  EXPECT_TRUE(LatestVersion.empty());
  EXPECT_TRUE(UpdateNotes.empty());
  EXPECT_TRUE(DownloadAddress.empty());

  server_.Serve("/Fennrow.asp", {.body = "<html>404</html>", .status = 404});
  ReadAgain();
  EXPECT_EQ(OnlineCountText, Text("<html>404</html>"));
}

TEST_F(StartupReadsTest, ACutConnectionGivesTheBytesSoFarAndAnUnreachableServerNothing) {
  server_.Serve("/Fennrow.asp", {.body = "98765", .cutAfter = 3});
  const std::string notice = Notice("[最新版本]3.0[尾1]");
  server_.Serve("/UploadFiles/001.html", {.body = notice, .cutAfter = static_cast<std::int64_t>(notice.size() / 2)});
  ReadStartupPages();
  EXPECT_EQ(OnlineCountText, Text("987"));
  EXPECT_TRUE(LatestVersion.empty());  // half a notice holds no end marker

  setenv("OMBRISK_SERVER_HOST", "127.0.0.1:9", 1);  // nothing listens there
  ReadAgain();
  EXPECT_TRUE(OnlineCountText.empty());
  EXPECT_TRUE(LatestVersion.empty() && UpdateNotes.empty() && DownloadAddress.empty());
}

TEST_F(StartupReadsTest, AServerThatNeverAnswersDoesNotHangTheStart) {
  SetHttpTimeoutsForTests(2000, 1000);
  server_.Serve("/Fennrow.asp", {.body = "1", .stallBeforeHeaders = true});
  server_.Serve("/UploadFiles/001.html", {.body = Notice("[最新版本]2[尾1]")});
  ReadStartupPages();
  EXPECT_TRUE(OnlineCountText.empty());
  EXPECT_EQ(ToUtf8(LatestVersion), "2");
}

TEST_F(StartupReadsTest, PagesLongerThanTheLimitGiveTheirFirstMebibyte) {
  server_.Serve("/Fennrow.asp", {.body = std::string(3 * kHttpReadMaxBytes, '7')});
  // A notice followed by megabytes of more cipher text: its texts stand in the first mebibyte.
  std::string notice = Notice("[最新版本]2.5[尾1][下载地址]http://h/Ombrisk.exe[尾3]");
  while (notice.size() < 3 * kHttpReadMaxBytes) notice += "41,";
  server_.Serve("/UploadFiles/001.html", {.body = notice});
  ReadStartupPages();
  EXPECT_EQ(OnlineCountText.size(), kHttpReadMaxBytes);
  EXPECT_EQ(ToUtf8(LatestVersion), "2.5");
  EXPECT_EQ(ToUtf8(DownloadAddress), "http://h/Ombrisk.exe");
}

TEST_F(StartupReadsTest, DrippingPagesHoldTheStartOnlyForTheirTimeOut) {
  // Only the whole-read time-out (1 s here) can end these reads: bytes keep coming.
  SetHttpTotalTimeoutForTests(1000);
  const std::string count = "1234567890123456789012345678901234567890";
  server_.Serve("/Fennrow.asp", {.body = count, .bytesPerSecond = 2});
  server_.Serve("/UploadFiles/001.html", {.body = Notice("[最新版本]2[尾1]"), .bytesPerSecond = 2});
  const auto t0 = std::chrono::steady_clock::now();
  ReadStartupPages();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));  // two reads of 1 s
  EXPECT_LT(OnlineCountText.size(), count.size());
  EXPECT_EQ(count.compare(0, OnlineCountText.size(), OnlineCountText.bytes()), 0);
  EXPECT_TRUE(LatestVersion.empty());  // the notice never arrived whole
}
