// The end of the program while an update downloads, by ExitProgram or by SIGTERM or SIGINT: the
// clean-up's exit routine stops the task, and the task's hand-over, which comes on the task's
// thread after the task has stopped, still removes the partial file before the process ends. Runs
// in a child process (a death test), since both the clean-up and the hand-over end the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/net/download.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/system/files.h"
#include "platform/text/text.h"
#include "support/http_test_server.h"
#include "support/runtime_fixture.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;
namespace fs = std::filesystem;

namespace {

constexpr char kDirVariable[] = "OMBRISK_E2E_CLEANUP_DIR";

// A task whose end comes late: its thread delivers event 4 well after its connections closed, as
// it may when closing them takes long.
std::int32_t SlowEndingCallback(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void* task) {
  if (event == 4) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return DownloadCallback(event, a1, a2, a3, task);
}

// The parent makes the directory and hands it to the child through the environment.
std::string SharedDirectory() {
  if (const char* dir = std::getenv(kDirVariable); dir && *dir) return dir;
  std::string tmpl = "/tmp/ombrisk-e2e-cleanup-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  setenv(kDirVariable, tmpl.c_str(), 1);
  return tmpl;
}

// In the child: a download that never completes, running, with the exit routine registered.
void StartADownloadThatNeverCompletes(const std::string& dir, const std::string& url) {
  SetCleanupFirstStep(StopCounterThread);
  SetExitCallback(ReleaseGlobals);
  InitDownloadTask();
  TaskParam& p = *TaskRecord;
  p.Flags = 4096;
  p.Url = Text(url);
  p.SavePath = FromUtf8(dir + "/Ombrisk.exe");
  p.StopWait = 1000;
  p.Connections = 10;
  p.ConnectTimeout = 5000;
  p.ReceiveTimeout = 10000;
  p.ReceiveBlock = 10240;
  p.EventCallback = SlowEndingCallback;
  if (!AddUpdateDownloadTask(p)) std::_Exit(3);
  if (!WaitFor([&] { return GetDoneLength(*DownloadObject) > 0; }, 10000)) std::_Exit(4);
}

// In the child: the download, then the end of the program on the UI thread.
void DownloadThenEndTheProgram(const std::string& dir, const std::string& url) {
  StartADownloadThatNeverCompletes(dir, url);
  ExitProgram(0);
}

// In the child: the download, then the signal, while the UI thread takes its events.
void DownloadThenSignal(const std::string& dir, const std::string& url, int signal) {
  HandleEndSignals();
  StartADownloadThatNeverCompletes(dir, url);
  ::kill(::getpid(), signal);
  QEventLoop loop;
  QTimer::singleShot(20000, &loop, [] { std::_Exit(5); });  // the signal was not taken
  loop.exec();
  std::_Exit(6);
}

class E2eCleanupDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = SharedDirectory();
    ASSERT_FALSE(dir_.empty());
    partial_ = dir_ + "/Ombrisk.exe";
    std::error_code ec;
    fs::remove(partial_, ec);
    ASSERT_TRUE(server_.ok());
    // A part of the file arrives, then nothing more.
    server_.Serve("/update/Ombrisk.exe", {.body = std::string(512 * 1024, 'u'), .stallAfter = 4096});
  }
  void TearDown() override {
    unsetenv(kDirVariable);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Url() { return server_.Url("/update/Ombrisk.exe"); }

  std::string dir_, partial_;
  HttpTestServer server_;
};

}  // namespace

TEST_F(E2eCleanupDeathTest, EndDuringADownloadRemovesThePartialFile) {
  EXPECT_EXIT(DownloadThenEndTheProgram(dir_, Url()), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(partial_)) << "the partial download was left behind";
}

// SIGTERM and SIGINT end the program the normal way: the clean-up and its exit routine, which stops
// the download, whose hand-over removes the partial file; the exit code is the normal end's.
TEST_F(E2eCleanupDeathTest, SigtermOrSigintDuringADownloadRunsTheCleanUp) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EXIT(DownloadThenSignal(dir_, Url(), signal), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(partial_)) << "the partial download was left behind";
  }
}
