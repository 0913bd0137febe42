// The hand-over at the end of the download: what it decides from what it knows of the file, and
// what it then does to the files of a run directory: the file announced by event 3 is opened once
// and the bytes checked are the bytes started, a link or another file at the name is left alone.
// The files are downloaded by the download service from a test server, event 3 going to the
// program's handler, so the file the hand-over takes as its own is the one the service made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/download.h"
#include "platform/system/files.h"
#include "support/e2e_driver.h"
#include "support/http_test_server.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;
using namespace omb::test::e2e;
namespace fs = std::filesystem;

namespace {

const char* Name(HandOverAction a) {
  switch (a) {
    case HandOverAction::Start: return "start";
    case HandOverAction::Remove: return "remove";
    case HandOverAction::Nothing: return "nothing";
  }
  return "?";
}

TEST(HandOverDecision, StartsOnlyACompleteSignedFileOfItsOwnAndRemovesOnlyItsOwn) {
  // Every combination of the four facts.
  for (int bits = 0; bits < 16; ++bits) {
    HandOverFacts f;
    f.complete = bits & 1;
    f.createdByDownload = bits & 2;
    f.runningProgram = bits & 4;
    f.signatureValid = bits & 8;
    HandOverAction expected = HandOverAction::Nothing;
    if (f.createdByDownload && !f.runningProgram)
      expected = f.complete && f.signatureValid ? HandOverAction::Start : HandOverAction::Remove;
    EXPECT_STREQ(Name(DecideHandOver(f)), Name(expected))
        << "complete " << f.complete << ", created by the download " << f.createdByDownload << ", running program "
        << f.runningProgram << ", signature valid " << f.signatureValid;
  }
}

// What the planted files and the downloads leave behind.
std::string g_marks;
std::string g_swapFrom, g_swapTo;

void SwapInUnsigned() { ASSERT_EQ(std::rename(g_swapFrom.c_str(), g_swapTo.c_str()), 0); }

// Event 3 goes to the program's handler; the task's end is only noted (the program's own handler
// of event 4 would hand over and end the process).
std::atomic<bool> g_ended{false};
std::int32_t AnnounceOnly(std::int32_t event, std::intptr_t a1, std::int64_t a2, std::intptr_t a3, void* task) {
  if (event == 3) return OnDownloadEvent(event, a1, a2, a3, task);
  if (event == 4) g_ended.store(true);
  return 0;
}

class HandOverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("ombrisk-handover-files");
    ASSERT_FALSE(files_->path().empty());
    g_marks = *files_ / "marks";
    fs::create_directory(g_marks);
    const std::string makeCert = std::string(OMBRISK_SOURCE_DIR) + "/tests/support/sign_make_cert.sh";
    ASSERT_EQ(RunShell(ShellQuote(makeCert) + " " + ShellQuote(*files_ / "cert.pem") + " " +
                       ShellQuote(*files_ / "key.pem")),
              0);
    // Each program leaves its own mark when it starts.
    for (const char* who : {"signed", "unsigned", "other"})
      ASSERT_TRUE(WriteFile(*files_ / (std::string(who) + ".program"),
                            "#!/bin/sh\necho started > " + ShellQuote(g_marks + "/" + who) + "\nexit 0\n", 0644));
    for (const char* who : {"signed", "other"}) {
      const std::string tool = std::string(OMBRISK_SOURCE_DIR) + "/tools/sign-update.sh";
      ASSERT_EQ(RunShell(ShellQuote(tool) + " " + ShellQuote(*files_ / (std::string(who) + ".program")) + " " +
                         ShellQuote(*files_ / "cert.pem") + " " + ShellQuote(*files_ / "key.pem") + " " +
                         ShellQuote(*files_ / who)),
                0);
    }
    fs::copy_file(*files_ / "unsigned.program", *files_ / "unsigned");
  }
  static void TearDownTestSuite() { files_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_FALSE(run_.path().empty());
    ASSERT_FALSE(outside_.path().empty());
    for (const char* who : {"signed", "unsigned", "other"}) fs::remove(g_marks + "/" + who);
    setenv("OMBRISK_PUBLISHER_CERT", (*files_ / "cert.pem").c_str(), 1);
    ResetHandOverForTests();
  }
  void TearDown() override {
    SetHandOverCheckedHookForTests(nullptr);
    SetDownloadFileCreatedHookForTests(nullptr);
    ResetHandOverForTests();
    TotalSize.store(0.0);
    unsetenv("OMBRISK_PUBLISHER_CERT");
  }

  // One case of a table: the set-up again, with both folders empty.
  void StartAfresh() {
    SetUp();
    fs::remove_all(run_.path());
    fs::remove_all(outside_.path());
    fs::create_directory(run_.path());
    fs::create_directory(outside_.path());
  }

  // Downloads the body into the run directory as Ombrisk.exe, to the task's end; the path.
  std::string Download(const char* body) {
    const std::string path = run_ / "Ombrisk.exe";
    const std::string route = std::string("/") + body;
    server_.Serve(route, {.body = Source(body)});
    TaskParam p;
    p.Flags = 4096;
    p.Url = Text(server_.Url(route));
    p.SavePath = FromNativePath(path);
    p.Connections = 1;
    p.ConnectTimeout = 5000;
    p.ReceiveTimeout = 10000;
    p.StopWait = 1000;
    p.EventCallback = AnnounceOnly;
    g_ended.store(false);
    EXPECT_TRUE(AddDownloadTask(slot_, p));
    EXPECT_TRUE(WaitDownloadThreadsForTests(20000));
    EXPECT_TRUE(g_ended.load());
    return path;
  }
  static std::string Source(const char* body) { return ReadFile(*files_ / body); }
  static bool Marked(const char* who) { return fs::exists(g_marks + "/" + who); }
  static bool WaitMarked(const char* who) {
    return WaitUntil([&] { return Marked(who); }, std::chrono::milliseconds(10000));
  }

  static std::unique_ptr<TempDir> files_;
  TempDir run_{"ombrisk-handover-run"};
  TempDir outside_{"ombrisk-handover-outside"};
  HttpTestServer server_;
  omb::Download slot_;  // the download object of these tests
};

std::unique_ptr<TempDir> HandOverTest::files_;

TEST_F(HandOverTest, AFileSwappedInAfterTheCheckIsNeverStartedAndTheCheckedOneIs) {
  const std::string path = Download("signed");
  g_swapFrom = outside_ / "planted";
  g_swapTo = path;
  ASSERT_TRUE(WriteFile(g_swapFrom, Source("unsigned"), 0755));
  SetHandOverCheckedHookForTests(SwapInUnsigned);
  EXPECT_STREQ(Name(HandOverDownloadedFile(true)), "start");
  EXPECT_TRUE(WaitMarked("signed")) << "the checked update was not started";
  EXPECT_FALSE(Marked("unsigned")) << "the file swapped in after the check was started";
}

TEST_F(HandOverTest, OnlyTheFileThisDownloadCreatedIsStartedOrRemoved) {
  enum class Then { Nothing, OtherFileAtTheName, LinkToAFileOutside, DanglingLink, NameRemoved };
  struct Case {
    const char* what;
    const char* body;
    bool complete;
    Then then;
    const char* action;
    const char* started;  // the mark that must show, or nullptr
  };
  const Case cases[] = {
      {"complete and signed", "signed", true, Then::Nothing, "start", "signed"},
      {"unsigned", "unsigned", true, Then::Nothing, "remove", nullptr},
      {"incomplete", "signed", false, Then::Nothing, "remove", nullptr},
      {"signed, another signed file put at the name", "signed", true, Then::OtherFileAtTheName, "nothing", nullptr},
      {"unsigned, another file put at the name", "unsigned", true, Then::OtherFileAtTheName, "nothing", nullptr},
      {"signed, a link to a signed file outside put at the name", "signed", true, Then::LinkToAFileOutside, "nothing",
       nullptr},
      {"incomplete, a link to a file outside put at the name", "signed", false, Then::LinkToAFileOutside, "nothing",
       nullptr},
      {"unsigned, a dangling link put at the name", "unsigned", true, Then::DanglingLink, "nothing", nullptr},
      {"the name removed", "signed", true, Then::NameRemoved, "nothing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    const std::string path = Download(c.body);
    const std::string target = outside_ / "target";
    std::string expectedAtName;  // what the name holds afterwards (read through a link), "" when gone
    switch (c.then) {
      case Then::Nothing: expectedAtName = c.started ? Source(c.body) : ""; break;
      case Then::OtherFileAtTheName:
        ASSERT_TRUE(WriteFile(outside_ / "other", Source("other"), 0755));
        ASSERT_EQ(std::rename((outside_ / "other").c_str(), path.c_str()), 0);
        expectedAtName = Source("other");
        break;
      case Then::LinkToAFileOutside:
        ASSERT_TRUE(WriteFile(target, Source("other"), 0755));
        fs::remove(path);
        fs::create_symlink(target, path);
        expectedAtName = Source("other");
        break;
      case Then::DanglingLink:
        fs::remove(path);
        fs::create_symlink(target, path);
        break;
      case Then::NameRemoved: fs::remove(path); break;
    }
    EXPECT_STREQ(Name(HandOverDownloadedFile(c.complete)), c.action);
    if (c.started) {
      EXPECT_TRUE(WaitMarked(c.started)) << "not started";
    }
    for (const char* who : {"signed", "unsigned", "other"})
      if (!c.started || std::string(who) != c.started) {
        EXPECT_FALSE(Marked(who)) << who << " was started";
      }
    EXPECT_EQ(ReadFile(path), expectedAtName);
    if (c.then == Then::LinkToAFileOutside || c.then == Then::DanglingLink) {
      EXPECT_TRUE(fs::is_symlink(path)) << "the link was removed";
      EXPECT_EQ(fs::exists(target), c.then == Then::LinkToAFileOutside) << "the file outside was touched";
    }
    TearDown();
  }
}

// Another file put at the name after the download's engine made its file and before it announces
// it: the engine's own file is the download, however the name is taken meanwhile. The file at the
// name is neither started nor removed; the download's file, no longer named, is not started either.
TEST_F(HandOverTest, AFileSwappedInBeforeEvent3IsNotTakenAsTheDownload) {
  struct Case {
    const char* what;
    const char* swappedIn;
  };
  for (const Case c : {Case{"a file signed by the publisher", "other"}, Case{"an unsigned file", "unsigned"}}) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    g_swapFrom = outside_ / "planted";
    g_swapTo = run_ / "Ombrisk.exe";
    ASSERT_TRUE(WriteFile(g_swapFrom, Source(c.swappedIn), 0755));
    SetDownloadFileCreatedHookForTests(SwapInUnsigned);
    const std::string path = Download("signed");
    SetDownloadFileCreatedHookForTests(nullptr);
    ASSERT_FALSE(fs::exists(g_swapFrom)) << "nothing was swapped in";

    EXPECT_STREQ(Name(HandOverDownloadedFile(true)), "nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a start would show within this time
    for (const char* who : {"signed", "unsigned", "other"}) {
      EXPECT_FALSE(Marked(who)) << who << " was started";
    }
    EXPECT_EQ(ReadFile(path), Source(c.swappedIn)) << "the file at the name was changed or removed";
    TearDown();
  }
}

}  // namespace
