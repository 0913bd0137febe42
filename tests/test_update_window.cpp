// The real update window: what its created handler writes (labels, task record, timer), what the
// label and the bar show at the timer's ticks as a download of the slot goes on, and its title
// button.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/net/download.h"
#include "platform/system/files.h"
#include "support/http_test_server.h"
#include "support/runtime_fixture.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;

namespace {

constexpr Form kUpdate = Form::UpdateWindow;

// Event 3 goes to the program's handler (it stores the total size); the end of the test's own
// tasks is only counted, never handed over.
std::int32_t SizeOnly(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void* task) {
  if (event == 3) return OnDownloadEvent(event, a1, a2, a3, task);
  return 0;
}

class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    UseRealForms();
    InitRuntime();
    RegisterHandlers(UpdateHandlers());
    InitDownloadTask();
    TotalSize.store(0.0);
    LatestVersion = FromUtf8("2.0.0");
    UpdateNotes = FromUtf8("修正了一些问题");
    // Not an address the download service takes: the window starts no download of its own.
    DownloadAddress = Text("gopher://127.0.0.1/Ombrisk.exe");
  }
  void TearDown() override {
    DestroyDownload(*DownloadObject);
    EXPECT_TRUE(WaitDownloadThreadsForTests(10000));
    RemoveFile(StalledPath());
    ResetRuntimeForTests();
    // A window closed by its button goes later; its timer must not outlive this test's forms.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ResetHandOverForTests();
    TotalSize.store(0.0);
    delete TaskRecord;
    delete DownloadObject;
    TaskRecord = nullptr;
    DownloadObject = nullptr;
    for (Text* t : {&OnlineCountText, &UpdatePageText, &LatestVersion, &UpdateNotes, &DownloadAddress}) FreeMemory(*t);
  }
  static std::string Caption(const char* name) { return ToUtf8(ReadProperty(kUpdate, name, kPropCaption).AsText()); }
  static Text StalledPath() {
    return FromUtf8(::testing::TempDir() + "update-window-stalled-" + std::to_string(getpid()) + ".bin");
  }
  static std::int64_t Bar() { return ReadProperty(kUpdate, "进度条EX1", kPropCaption).AsInt(); }

  // A download of the test's own in the slot, whose server stops sending after `sent` bytes of
  // `total`: the done length stays there.
  void StalledDownload(std::int64_t total, std::int64_t sent) {
    server_.Serve("/stalled.bin", {.body = std::string(static_cast<std::size_t>(total), 'u'), .stallAfter = sent});
    TaskParam p;
    p.Url = Text(server_.Url("/stalled.bin"));
    p.SavePath = StalledPath();
    RemoveFile(p.SavePath);
    p.Connections = 1;
    p.ReceiveTimeout = 60000;
    p.StopWait = 1000;
    p.EventCallback = SizeOnly;
    ASSERT_TRUE(AddDownloadTask(*DownloadObject, p));
  }

  HttpTestServer server_;
};

}  // namespace

TEST_F(UpdateWindowTest, TheCreatedHandlerWritesTheLabelsTheTaskRecordAndStartsTheTimer) {
  Download* download = DownloadObject;
  TaskParam before = *TaskRecord;
  LoadForm(kUpdate, false);
  ASSERT_TRUE(IsFormAlive(kUpdate));
  EXPECT_EQ(Caption("标签EX2"), "最新版本号:v2.0.0");
  EXPECT_EQ(Caption("标签EX3"), "修正了一些问题");
  // Before the first tick: the design values.
  EXPECT_EQ(Caption("标签EX1"), "正在更新. . .0%");
  EXPECT_EQ(Bar(), 30);
  EXPECT_EQ(ReadProperty(kUpdate, "时钟1", kPropCaption).AsInt(), 200);

  const TaskParam& p = *TaskRecord;
  EXPECT_EQ(p.Flags, 4096);
  EXPECT_EQ(p.Url, DownloadAddress);
  EXPECT_EQ(p.StopWait, 1000);
  EXPECT_EQ(p.Connections, 10);
  EXPECT_EQ(p.SavePath, GetRunDirectory() + Text("/Ombrisk.exe"));
  EXPECT_EQ(p.ConnectTimeout, 5000);
  EXPECT_EQ(p.SendTimeout, 5000);
  EXPECT_EQ(p.ReceiveTimeout, 10000);
  EXPECT_EQ(p.ReceiveBlock, 10240);
  EXPECT_EQ(p.EventCallback, &DownloadCallback);
  // The other ten fields keep their values.
  EXPECT_EQ(p.FtpUser, before.FtpUser);
  EXPECT_EQ(p.FtpPassword, before.FtpPassword);
  EXPECT_EQ(p.SpeedLimit, before.SpeedLimit);
  EXPECT_EQ(p.SendBlock, before.SendBlock);
  EXPECT_EQ(p.StatusCallback, before.StatusCallback);
  EXPECT_EQ(p.RemoteName, before.RemoteName);
  EXPECT_EQ(p.TransferType, before.TransferType);
  EXPECT_EQ(p.BinaryExtensions, before.BinaryExtensions);
  EXPECT_EQ(p.Proxy, before.Proxy);
  EXPECT_EQ(p.Referer, before.Referer);
  // The address was refused: nothing runs, and the window stays as it is.
  EXPECT_EQ(download->slot.load(), nullptr);
}

TEST_F(UpdateWindowTest, EachTickShowsTheFlooredPercentAndTheBarOfTheSlotsDownload) {
  LoadForm(kUpdate, false);
  ASSERT_TRUE(IsFormAlive(kUpdate));
  // No size yet: 0 without dividing.
  EXPECT_TRUE(WaitFor([] { return Bar() == 0; })) << "no tick came";
  EXPECT_EQ(Caption("标签EX1"), "正在更新. . .0%");

  struct Case {
    std::int64_t total, sent;
    const char* label;
    std::int64_t bar;
  };
  const Case cases[] = {
      {100, 29, "正在更新. . .29%", 29},
      {1000000, 123456, "正在更新. . .12%", 12},
      {1000000, 999960, "正在更新. . .99%", 100},  // the bar reaches 100 within 0.005 of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(StalledDownload(c.total, c.sent));
    EXPECT_TRUE(WaitFor([&] { return Caption("标签EX1") == c.label && Bar() == c.bar; }, 20000))
        << "label " << Caption("标签EX1") << ", bar " << Bar();
    EXPECT_EQ(TotalSize.load(), static_cast<double>(c.total));
    DestroyDownload(*DownloadObject);
    ASSERT_TRUE(WaitDownloadThreadsForTests(10000));
  }
  // The slot is empty again: the next tick shows 0 done.
  EXPECT_TRUE(WaitFor([] { return Caption("标签EX1") == "正在更新. . .0%" && Bar() == 0; }));
}

TEST_F(UpdateWindowTest, TheTitleButtonClosesTheWindowAndTheDownloadGoesOn) {
  LoadForm(kUpdate, false);
  ASSERT_TRUE(IsFormAlive(kUpdate));
  ASSERT_NO_FATAL_FAILURE(StalledDownload(100, 50));
  ASSERT_TRUE(WaitFor([] { return GetDoneLength(*DownloadObject) == 50; }));
  for (int number : {0, 2, 3}) {
    Control* frame = FindControl(kUpdate, "窗口EX1");
    ASSERT_NE(frame, nullptr) << "the window closed before button " << number;
    frame->Raise(0, EventArgs{number});
    QTest::qWait(20);
    EXPECT_TRUE(IsFormAlive(kUpdate)) << "button " << number << " closed the window";
  }
  FindControl(kUpdate, "窗口EX1")->Raise(0, EventArgs{1});
  EXPECT_TRUE(IsFormAlive(kUpdate)) << "closed before the handler returned";
  EXPECT_TRUE(WaitFor([] { return !IsFormAlive(kUpdate); })) << "button 1 left the window open";
  EXPECT_NE(DownloadObject->slot.load(), nullptr) << "the download stopped with the window";
  EXPECT_EQ(GetDoneLength(*DownloadObject), 50);
}
