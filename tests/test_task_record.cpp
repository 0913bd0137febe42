// The download object and its task record: defaults, and what the exit routine releases.
#include <gtest/gtest.h>

#include "platform/net/download.h"
#include "platform/system/settings.h"
#include "support/http_test_server.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;

TEST(TaskRecord, InitDownloadTaskWritesTheDefaultsAndAnEmptySlot) {
  InitDownloadTask();
  ASSERT_NE(DownloadObject, nullptr);
  ASSERT_NE(TaskRecord, nullptr);
  const TaskParam& p = *TaskRecord;
  EXPECT_EQ(DownloadObject->slot.load(), nullptr);
  EXPECT_EQ(p.Flags, 1);
  EXPECT_TRUE(p.Url.empty());
  EXPECT_TRUE(p.SavePath.empty());
  EXPECT_EQ(p.FtpUser, Text("anonymous"));
  EXPECT_EQ(p.FtpPassword, DefaultFtpPassword());
  EXPECT_EQ(TextLength(p.FtpPassword), 17);
  EXPECT_EQ(p.Connections, 1);
  EXPECT_EQ(p.SpeedLimit, 0);
  EXPECT_EQ(p.ConnectTimeout, 20000);
  EXPECT_EQ(p.SendTimeout, 20000);
  EXPECT_EQ(p.ReceiveTimeout, 20000);
  EXPECT_EQ(p.StopWait, 1000);
  EXPECT_EQ(p.ReceiveBlock, 20480);
  EXPECT_EQ(p.SendBlock, 1024);
  EXPECT_EQ(p.StatusCallback, nullptr);
  EXPECT_EQ(p.EventCallback, nullptr);
  EXPECT_TRUE(p.RemoteName.empty());
  EXPECT_EQ(p.TransferType, 1);
  EXPECT_EQ(p.BinaryExtensions, Text(".exe|.rar|.zip|.gif|.jpg|.mp3|.rm"));
  EXPECT_TRUE(p.Proxy.empty());
  EXPECT_TRUE(p.Referer.empty());
  // The exit routine with no task: the texts, the slot and the record are released.
  LatestVersion = Text("2.0");
  ReleaseGlobals();
  EXPECT_TRUE(LatestVersion.empty());
  EXPECT_EQ(DownloadObject, nullptr);
  EXPECT_EQ(TaskRecord, nullptr);
}

namespace {
std::atomic<int> g_endEvents{0};
std::int32_t CountEnd(std::int32_t event, std::intptr_t, std::int64_t, std::intptr_t, void*) {
  if (event == 4) ++g_endEvents;
  return 0;
}
}  // namespace

TEST(TaskRecord, TheExitRoutineStopsARunningDownloadAndKeepsTheObjects) {
  HttpTestServer server;
  ASSERT_TRUE(server.ok());
  server.Serve("/slow.bin", {.body = std::string(4 << 20, 'x'), .bytesPerSecond = 64 * 1024});
  const std::string dir = ::testing::TempDir();
  InitDownloadTask();
  TaskParam& p = *TaskRecord;
  p.Url = Text(server.Url("/slow.bin"));
  p.SavePath = FromUtf8(dir + "/task-record-slow.bin");
  p.EventCallback = CountEnd;
  p.Connections = 2;
  Download* download = DownloadObject;
  TaskParam* record = TaskRecord;
  ASSERT_TRUE(AddDownloadTask(*download, p));
  EXPECT_FALSE(AddDownloadTask(*download, p));  // one task at a time
  ReleaseGlobals();
  // A task was started: the slot is emptied, the objects stay for the task's thread.
  EXPECT_EQ(DownloadObject, download);
  EXPECT_EQ(TaskRecord, record);
  EXPECT_EQ(download->slot.load(), nullptr);
  EXPECT_EQ(GetDoneLength(*download), 0);
  EXPECT_TRUE(WaitDownloadThreadsForTests(10000));
  EXPECT_EQ(g_endEvents.load(), 1);  // the end event still comes, once
  std::remove((dir + "/task-record-slow.bin").c_str());
  delete record;
  delete download;
  DownloadObject = nullptr;
  TaskRecord = nullptr;
}
