// The end of the program while an update downloads, by ExitProgram or by SIGTERM, SIGINT or SIGHUP:
// the clean-up's exit routine stops the task, and the task's hand-over, which comes on the task's
// thread after the task has stopped, still removes the partial file before the process ends; an
// end that comes once every byte has arrived leaves the hand-over to start the verified update.
// Runs in a child process (a death test), since both the clean-up and the hand-over end the
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/download.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/system/files.h"
#include "platform/text/text.h"
#include "support/e2e_driver.h"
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

// In the child: the update's download, with the program's clean-up and exit routine registered.
void StartTheDownload(const std::string& dir, const std::string& url, DownloadEventCallback callback) {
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
  p.EventCallback = callback;
  if (!AddUpdateDownloadTask(p)) std::_Exit(3);
}

// In the child: a download that never completes, running.
void StartADownloadThatNeverCompletes(const std::string& dir, const std::string& url) {
  StartTheDownload(dir, url, SlowEndingCallback);
  if (!WaitFor([&] { return GetDoneLength(*DownloadObject) > 0; }, 10000)) std::_Exit(4);
}

// In the child: the download, then the end of the program on the UI thread.
void DownloadThenEndTheProgram(const std::string& dir, const std::string& url) {
  StartADownloadThatNeverCompletes(dir, url);
  ExitProgram(0);
}

// In the child: the download, then the signal, while the UI thread takes its events.
void DownloadThenSignal(const std::string& dir, const std::string& url, int signal) {
  ::signal(SIGHUP, SIG_DFL);  // as started from a terminal, whatever this test run was started under
  HandleEndSignals();
  StartADownloadThatNeverCompletes(dir, url);
  ::kill(::getpid(), signal);
  QEventLoop loop;
  QTimer::singleShot(20000, &loop, [] { std::_Exit(5); });  // the signal was not taken
  loop.exec();
  std::_Exit(6);
}

// When SIGTERM comes, counted from the download's completion.
enum class Moment {
  BeforeTheLastByte,       // every byte but the last has arrived; the last never comes
  AsTheLastByteIsWritten,  // from the task's thread, as the last bytes are reported
  IntoTheHandOver,         // the task's end (event 4), and the given time into its hand-over
};

Moment g_moment = Moment::BeforeTheLastByte;
int g_endDelayMs = 0;
std::atomic<bool> g_endSent{false};

void SendTheEnd(int delayMs) {
  if (g_endSent.exchange(true)) return;
  if (delayMs == 0) {
    ::kill(::getpid(), SIGTERM);
    return;
  }
  std::thread([delayMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

// The program's own event handler, with the end sent at the case's moment.
std::int32_t EndAroundTheCompletion(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3,
                                    void* task) {
  const double total = TotalSize.load();
  if (g_moment == Moment::AsTheLastByteIsWritten && event == 16 && total > 0 &&
      static_cast<double>(GetTaskDoneLength(task)) >= total)
    SendTheEnd(0);
  if (g_moment == Moment::IntoTheHandOver && event == 4) SendTheEnd(g_endDelayMs);
  return DownloadCallback(event, a1, a2, a3, task);
}

// In the child: the update downloaded, SIGTERM at the moment, the UI thread taking its events.
void DownloadWithTheEndAt(const std::string& dir, const std::string& url, Moment moment, int delayMs,
                          std::int64_t size) {
  ::signal(SIGHUP, SIG_DFL);
  HandleEndSignals();
  g_moment = moment;
  g_endDelayMs = delayMs;
  StartTheDownload(dir, url, EndAroundTheCompletion);
  if (moment == Moment::BeforeTheLastByte) {
    if (!WaitFor([&] { return GetDoneLength(*DownloadObject) >= size - 1; }, 10000)) std::_Exit(4);
    SendTheEnd(0);
  }
  QEventLoop loop;
  QTimer::singleShot(20000, &loop, [] { std::_Exit(5); });  // the end never came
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

// SIGTERM, SIGINT and SIGHUP end the program the normal way: the clean-up and its exit routine,
// which stops the download, whose hand-over removes the partial file; the exit code is the normal
// end's.
TEST_F(E2eCleanupDeathTest, AnEndSignalDuringADownloadRunsTheCleanUp) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EXIT(DownloadThenSignal(dir_, Url(), signal), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(partial_)) << "the partial download was left behind";
  }
}

// SIGTERM at moments around the download's completion: once every byte has arrived the hand-over
// decides as it would without the end (a verified update is started and kept), and the program
// then ends the normal way; before that, the partial file is removed and nothing starts.
TEST_F(E2eCleanupDeathTest, AnEndAroundTheDownloadsCompletionLeavesTheDecisionToTheHandOver) {
  // Each death test's child runs this body again up to its case: it finds the update made, holds
  // no turn and checks nothing.
  constexpr char kParentVariable[] = "OMBRISK_E2E_CLEANUP_PARENT";
  const bool child = std::getenv(kParentVariable) != nullptr;
  // The hand-over ends every process named Ombrisk.exe before it starts an update: runs of the
  // end-to-end update suite, whose program may carry that name, take turns with this test.
  std::unique_ptr<e2e::FileLock> turn;
  if (!child) {
    turn = std::make_unique<e2e::FileLock>("/tmp/ombrisk-e2e-update.lock", std::chrono::seconds(240));
    ASSERT_TRUE(turn->ok());
    setenv(kParentVariable, "1", 1);
  }
  const std::string keys = dir_ + "/keys";
  const std::string cert = keys + "/cert.pem", key = keys + "/key.pem";
  const std::string started = keys + "/started";
  if (!child) {
    fs::create_directory(keys);
    const std::string makeCert = std::string(OMBRISK_SOURCE_DIR) + "/tests/support/sign_make_cert.sh";
    ASSERT_EQ(e2e::RunShell(e2e::ShellQuote(makeCert) + " " + e2e::ShellQuote(cert) + " " + e2e::ShellQuote(key)), 0);
    const std::string program = "#!/bin/sh\necho started > " + e2e::ShellQuote(started) + "\nexit 0\n";
    ASSERT_TRUE(e2e::WriteFile(keys + "/program", program, 0755));
    ASSERT_EQ(e2e::RunShell(e2e::ShellQuote(std::string(OMBRISK_SOURCE_DIR) + "/tools/sign-update.sh") + " " +
                            e2e::ShellQuote(keys + "/program") + " " + e2e::ShellQuote(cert) + " " +
                            e2e::ShellQuote(key) + " " + e2e::ShellQuote(keys + "/signed")),
              0);
  }
  const std::string update = e2e::ReadFile(keys + "/signed");
  ASSERT_FALSE(update.empty());
  const auto size = static_cast<std::int64_t>(update.size());
  server_.Serve("/update/signed", {.body = update});
  server_.Serve("/update/stalled", {.body = update, .stallAfter = size - 1});
  setenv("OMBRISK_PUBLISHER_CERT", cert.c_str(), 1);

  struct Case {
    const char* what;
    Moment moment;
    int delayMs;
    bool started;
  };
  const Case cases[] = {
      {"before the last byte", Moment::BeforeTheLastByte, 0, false},
      {"as the last byte is written", Moment::AsTheLastByteIsWritten, 0, true},
      {"as the task ends", Moment::IntoTheHandOver, 0, true},
      {"100 ms into the hand-over", Moment::IntoTheHandOver, 100, true},
      {"250 ms into the hand-over", Moment::IntoTheHandOver, 250, true},
      {"400 ms into the hand-over", Moment::IntoTheHandOver, 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(started, ec);
    fs::remove(partial_, ec);
    const std::string url = server_.Url(c.moment == Moment::BeforeTheLastByte ? "/update/stalled" : "/update/signed");
    EXPECT_EXIT(DownloadWithTheEndAt(dir_, url, c.moment, c.delayMs, size), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("Sanitizer")));
    if (child) continue;
    if (c.started) {
      EXPECT_TRUE(e2e::WaitUntil([&] { return fs::exists(started); }, std::chrono::seconds(10)))
          << "the complete, verified update was not started";
      EXPECT_TRUE(e2e::ReadFile(partial_) == update) << "the started update was not kept as it came";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a start would show within this time
      EXPECT_FALSE(fs::exists(started)) << "an incomplete update was started";
      EXPECT_FALSE(fs::exists(partial_)) << "the partial download was left behind";
    }
  }
  unsetenv("OMBRISK_PUBLISHER_CERT");
  unsetenv(kParentVariable);
}
