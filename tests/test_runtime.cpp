// The runtime's start, end rule, exit routine, ExitProgram and runtime errors. Every case that
// ends the process runs in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>

#include "platform/system/files.h"

#include "support/runtime_fixture.h"
#include "support/memory_requests.h"
#include "support/sanitizers.h"

using namespace omb;
using namespace omb::test;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds the exact message the runtime must print when an allocation of the given byte count
// fails. The count is written in decimal, so a request of 2^60 bytes appears as
// 1152921504606846976.
std::string OutOfMemoryMessage(std::int64_t bytes) {
  return "错误信息：分配 " + std::to_string(bytes) + " 字节内存失败!\n";
}

// Passes only when the output holds "EXIT-ROUTINE 1" and not "EXIT-ROUTINE 2". The tests use it to
// check that the routine set with SetExitCallback ran exactly once.
auto RanOnce() { return AllOf(HasSubstr("EXIT-ROUTINE 1"), Not(HasSubstr("EXIT-ROUTINE 2"))); }

// The program's road in a child process: start form, loop, clean-up.
void StartAndRun(const std::function<void()>& afterStart) {
  UseSimpleForms();
  InitRuntime();
  RegisterHandlers(std::vector<HandlerBinding>{{"OnCreated", [](const EventArgs&) {}}});
  SetExitCallback(CountingExitRoutine);
  LoadStartForm(Form::MainWindow);
  // The callback is queued with zero delay, so it runs only after RunMessageLoop has started
  // taking events, with the start form already loaded.
  QTimer::singleShot(0, afterStart);
  RunMessageLoop();
  // This is printed only if RunMessageLoop returns. Tests in which ExitProgram ends the process
  // from inside the loop require this mark to be absent.
  std::fprintf(stderr, "LOOP-ENDED\n");
  // The test that closes the only window expects both LOOP-ENDED and one run of the exit routine,
  // so the routine runs on this path.
  RunCleanupAndExit(0);
}

}  // namespace

TEST(RuntimeEnd, ClosingTheOnlyWindowEndsWithZeroAndRunsTheExitRoutineOnce) {
  // Destroying the only window from inside the loop must let RunMessageLoop return, so LOOP-ENDED
  // appears and the code is 0.
  EXPECT_EXIT(StartAndRun([] { DestroyForm(Form::MainWindow); }), ::testing::ExitedWithCode(0),
              AllOf(RanOnce(), HasSubstr("LOOP-ENDED")));
}

TEST(RuntimeEnd, TheLastWindowEndsTheProgramWhicheverItIs) {
  // Main closed first while the second window is open: the program goes on until it closes too.
  EXPECT_EXIT(StartAndRun([] {
                // The false argument gives a non-modal load, as the modal test's use of true shows
                // by contrast.
                LoadForm(Form::SecondWindow, false);
                DestroyForm(Form::MainWindow);
                // Fifty milliseconds later the process must still be running with the second
                // window alive, printing STILL-RUNNING 1. Only closing that window ends the
                // program.
                QTimer::singleShot(50, [] {
                  std::fprintf(stderr, "STILL-RUNNING %d\n", IsFormAlive(Form::SecondWindow) ? 1 : 0);
                  DestroyForm(Form::SecondWindow);
                });
              }),
              ::testing::ExitedWithCode(0), AllOf(HasSubstr("STILL-RUNNING 1"), RanOnce()));
  // The second window closed first: nothing ends until the main window closes.
  EXPECT_EXIT(StartAndRun([] {
                LoadForm(Form::SecondWindow, false);
                DestroyForm(Form::SecondWindow);
                QTimer::singleShot(50, [] {
                  std::fprintf(stderr, "STILL-RUNNING %d\n", IsFormAlive(Form::MainWindow) ? 1 : 0);
                  // close() takes the window's own close path instead of DestroyForm, so the end
                  // rule is also checked for a user-style close.
                  FormWindowOf(Form::MainWindow)->close();  // as Esc or the window manager would
                });
              }),
              ::testing::ExitedWithCode(0), AllOf(HasSubstr("STILL-RUNNING 1"), RanOnce()));
}

TEST(RuntimeEnd, ExitProgramOnTheUiThreadRunsTheCleanUpOnce) {
  // ExitProgram runs the clean-up and ends the process itself, so RunMessageLoop never returns and
  // LOOP-ENDED must be absent.
  EXPECT_EXIT(StartAndRun([] { ExitProgram(0); }), ::testing::ExitedWithCode(0),
              AllOf(RanOnce(), Not(HasSubstr("LOOP-ENDED"))));
}

TEST(RuntimeEnd, ExitProgramFromAnotherThreadIsHandedToTheUiThread) {
  EXPECT_EXIT(StartAndRun([] {
                // The thread is detached because ExitProgram must not return to it. The request is
                // handed to the UI thread, and the process ends before CALLER-RESUMED can print.
                std::thread([] {
                  ExitProgram(0);
                  std::fprintf(stderr, "CALLER-RESUMED\n");
                }).detach();
              }),
              ::testing::ExitedWithCode(0), AllOf(RanOnce(), Not(HasSubstr("CALLER-RESUMED"))));
}

TEST(RuntimeEnd, ExitProgramFromAnotherThreadDuringTheCleanUpEndsWithoutASecondOne) {
  EXPECT_EXIT(
      {
        UseSimpleForms();
        InitRuntime();
        RegisterHandlers(std::vector<HandlerBinding>{{"OnCreated", [](const EventArgs&) {}}});
        SetExitCallback([] {
          CountingExitRoutine();
          // A download thread asks to end the program while the clean-up is under way.
          std::thread([] { ExitProgram(0); }).join();
          std::fprintf(stderr, "NOT-REACHED\n");
        });
        LoadStartForm(Form::MainWindow);
        QTimer::singleShot(0, [] { DestroyForm(Form::MainWindow); });
        RunMessageLoop();
        RunCleanupAndExit(0);
      },
      ::testing::ExitedWithCode(0), AllOf(RanOnce(), Not(HasSubstr("NOT-REACHED"))));
}

TEST(RuntimeErrors, ARuntimeErrorEndsWithMinusOneWithoutTheExitRoutine) {
  // A runtime error exits with -1, which the parent sees as 255 because only the low eight bits of
  // the status survive. The exit routine is not run.
  EXPECT_EXIT(StartAndRun([] { ReportRuntimeError(4, "数组成员引用下标必须大于等于1"); }),
              ::testing::ExitedWithCode(255),
              AllOf(HasSubstr("运行时出错!\n\n错误代码：4\n\n错误信息：数组成员引用下标必须大于等于1\n"),
                    Not(HasSubstr("EXIT-ROUTINE"))));
}

TEST(RuntimeErrors, AnAllocationThatCannotBeMadeReportsTheSizeAskedFor) {
  // Each entry asks in its own way for more bytes than can be had, and the message must carry the
  // exact count asked for.
  for (const MemoryRequest& c : kRequestsBeyondMemory) {
    // Entries marked needsOwnAllocator are skipped when kOwnAllocator is false.
    if (c.needsOwnAllocator && !kOwnAllocator) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          UseSimpleForms();
          InitRuntime();
          c.ask(c.bytes);
          std::fprintf(stderr, "SURVIVED\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(255),
        AllOf(HasSubstr("运行时出错!\n\n错误信息："), HasSubstr(OutOfMemoryMessage(c.bytes)), Not(HasSubstr("SURVIVED"))));
  }
  // A request within the room already there, or of nothing, asks for nothing.
  Bytes b(100, 7);
  // Zero, negative and smaller-than-size requests must all leave the 100 bytes and their values
  // untouched.
  ReserveMemory(b, 0);
  ReserveMemory(b, -5);
  ReserveMemory(b, 50);
  EXPECT_EQ(b, Bytes(100, 7));
  // A growing list takes at least twice its room at a time.
  b.shrink_to_fit();
  // One byte beyond the 100 held must at least double the room, so capacity reaches at least 200.
  ReserveMore(b, 1);
  EXPECT_GE(b.capacity(), 200u);
  const std::size_t room = b.capacity();
  // Asking for exactly the spare room already there must not reallocate, so capacity stays
  // unchanged.
  ReserveMore(b, room - b.size());
  EXPECT_EQ(b.capacity(), room);
  EXPECT_EQ(b, Bytes(100, 7));
  Text t = FromUtf8("文字");
  // Reserving on the text's byte store must keep its UTF-8 content intact.
  ReserveMemory(t.bytes(), 1000);
  EXPECT_GE(t.bytes().capacity(), 1000u);
  EXPECT_EQ(ToUtf8(t), "文字");
}

TEST(RuntimeErrors, AFileTooLargeForMemoryReportsItsSize) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator ends the process itself";
  // A sparse file of 2^60 bytes, where a file system holds one (tmpfs does).
  constexpr std::int64_t kSize = std::int64_t{1} << 60;
  std::optional<QTemporaryDir> dir;
  std::string path;
  // The system temporary folder is tried first, then /dev/shm. The first folder where ftruncate to
  // the full size succeeds is kept; path is cleared after each failure, so an empty path means
  // none worked.
  for (const QString& base : {QDir::tempPath(), QStringLiteral("/dev/shm")}) {
    dir.emplace(base + "/ombrisk-XXXXXX");
    if (!dir->isValid()) continue;
    path = (dir->path() + "/huge.bin").toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, kSize) == 0;
    // The descriptor is closed whether or not ftruncate succeeded.
    if (fd >= 0) ::close(fd);
    if (made) break;
    path.clear();
  }
  if (path.empty()) GTEST_SKIP() << "no file system here holds a file of 2^60 bytes";
  // Reading the whole file must fail on its allocation and report the file's size as the count
  // asked for.
  EXPECT_EXIT(
      {
        UseSimpleForms();
        InitRuntime();
        const Bytes bytes = ReadFileBytes(FromNativePath(path));
        std::fprintf(stderr, "SURVIVED %zu\n", bytes.size());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), AllOf(HasSubstr(OutOfMemoryMessage(kSize)), Not(HasSubstr("SURVIVED"))));
}

TEST(RuntimeErrors, AStartFormThatCannotBeCreatedNeverRunsTheLoop) {
  // The form data names a control type the runtime does not know, so the start form cannot be
  // created. The message has no error-code line, and neither the loop nor the exit routine runs.
  EXPECT_EXIT(
      {
        UseSimpleForms();
        SetFormDataOverrideForTests(
            Form::MainWindow,
            FormJson("MainWindow", 300, 200, R"([{"type":"NoSuchControl","name":"x","left":0,"top":0,"width":1,"height":1}])"));
        InitRuntime();
        SetExitCallback(CountingExitRoutine);
        LoadStartForm(Form::MainWindow);
        RunMessageLoop();
        std::fprintf(stderr, "LOOP-RAN\n");
        RunCleanupAndExit(0);
      },
      ::testing::ExitedWithCode(255),
      AllOf(HasSubstr("错误信息：载入启动窗口失败"), Not(HasSubstr("错误代码：")), Not(HasSubstr("LOOP-RAN")),
            Not(HasSubstr("EXIT-ROUTINE"))));
}

TEST(RuntimeErrors, MissingOrMalformedFormDataIsTheFormDataError) {
  // The cases are empty text, cut-off JSON, an array, an object with width only, a control without
  // a name, and a control whose parent names no control.
  const char* kBad[] = {"", "{", "[]", R"({"width":10})", R"({"width":10,"height":10,"controls":[{"type":"PicBox"}]})",
                        R"({"width":10,"height":10,"controls":[{"type":"PicBox","name":"a","parent":"nobody"}]})"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    // Only SecondWindow's data is bad, yet InitRuntime already fails. So form data is checked
    // before program code runs, not when the form loads.
    EXPECT_EXIT(
        {
          UseSimpleForms();
          SetFormDataOverrideForTests(Form::SecondWindow, std::string(bad));
          InitRuntime();
          std::fprintf(stderr, "PROGRAM-CODE-RAN\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(255),
        AllOf(HasSubstr("错误信息：载入窗口模板数据段出错!"), Not(HasSubstr("PROGRAM-CODE-RAN"))));
  }
}

TEST(RuntimeForms, FormsAreCentredFixedAndCreatedBeforeTheyShow) {
  UseSimpleForms();
  InitRuntime();
  // Starting at true makes the check fail if OnCreated never runs.
  bool visibleInCreated = true;
  RegisterHandlers(std::vector<HandlerBinding>{
      {"OnCreated", [&](const EventArgs&) { visibleInCreated = FormWindowOf(Form::MainWindow)->isVisible(); }}});
  LoadForm(Form::MainWindow, false);
  FormWindow* w = FormWindowOf(Form::MainWindow);
  ASSERT_NE(w, nullptr);
  // The window was still hidden while OnCreated ran, and is shown once LoadForm returns.
  EXPECT_FALSE(visibleInCreated);
  EXPECT_TRUE(w->isVisible());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The 300 by 200 form is centred on the primary screen; on a 1920 by 1080 screen that is (810,
  // 440).
  EXPECT_EQ(w->pos(), QPoint((screen.width() - 300) / 2, (screen.height() - 200) / 2));
  // Equal minimum and maximum sizes leave the window fixed in size.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  // A second load only brings it forward.
  EXPECT_TRUE(LoadForm(Form::MainWindow, false));
  EXPECT_EQ(FormWindowOf(Form::MainWindow), w);
  // Esc closes it at once.
  QTest::keyClick(w, Qt::Key_Escape);
  // Esc closes the form before keyClick returns, whereas a DestroyForm close waits for the loop.
  EXPECT_FALSE(IsFormAlive(Form::MainWindow));
  // Clears runtime state so the next test in this process starts fresh.
  ResetRuntimeForTests();
}

TEST(RuntimeForms, DestroyFormClosesAfterTheHandlerAndALoadCarriesOutAPendingClose) {
  UseSimpleForms();
  InitRuntime();
  int created = 0;
  RegisterHandlers(std::vector<HandlerBinding>{{"OnCreated", [&](const EventArgs&) { ++created; }}});
  LoadForm(Form::SecondWindow, false);
  FormWindow* first = FormWindowOf(Form::SecondWindow);
  DestroyForm(Form::SecondWindow);
  EXPECT_TRUE(IsFormAlive(Form::SecondWindow));  // still there until the loop takes the request
  LoadForm(Form::SecondWindow, false);            // the pending close first, then a new window
  // OnCreated ran for both the first and the replacement window.
  EXPECT_EQ(created, 2);
  EXPECT_NE(FormWindowOf(Form::SecondWindow), nullptr);
  EXPECT_NE(FormWindowOf(Form::SecondWindow), first);
  // Lets the event loop run, so a stale close request would be carried out now.
  QTest::qWait(20);
  EXPECT_TRUE(IsFormAlive(Form::SecondWindow));  // the old request does not close the new window
  DestroyForm(Form::SecondWindow);
  // WaitFor keeps the loop turning until the close is carried out.
  EXPECT_TRUE(WaitFor([] { return !IsFormAlive(Form::SecondWindow); }));
  ResetRuntimeForTests();
}

TEST(RuntimeForms, AModalFormDisablesTheOthersAndRestoresTheirState) {
  UseSimpleForms();
  InitRuntime();
  RegisterHandlers(std::vector<HandlerBinding>{{"OnCreated", [](const EventArgs&) {}}});
  LoadForm(Form::MainWindow, false);
  LoadForm(Form::SecondWindow, false);
  FormWindowOf(Form::SecondWindow)->setEnabled(false);  // disabled before: stays disabled after
  bool mainEnabledDuring = true;
  // The timer is queued before the modal LoadForm below, which does not return until the modal
  // form closes. The timer therefore fires while the modal form is up.
  QTimer::singleShot(20, [&] {
    mainEnabledDuring = FormWindowOf(Form::MainWindow)->isEnabled();
    // Modal for the whole program, without a parent form; the other forms are not modal.
    FormWindow* modal = FormWindowOf(Form::UpdateWindow);
    EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(modal->parentWidget(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), modal);
    EXPECT_EQ(FormWindowOf(Form::SecondWindow)->windowModality(), Qt::NonModal);
    EXPECT_TRUE(LoadForm(Form::UpdateWindow, true));  // already loaded: only brought forward
    // Closing the modal form is what lets the LoadForm call below return.
    DestroyForm(Form::UpdateWindow);
  });
  LoadForm(Form::UpdateWindow, true);
  // The main window was disabled while the modal form was up, and is enabled again afterwards.
  EXPECT_FALSE(mainEnabledDuring);
  EXPECT_TRUE(FormWindowOf(Form::MainWindow)->isEnabled());
  // SecondWindow keeps the disabled state it had before the modal form opened.
  EXPECT_FALSE(FormWindowOf(Form::SecondWindow)->isEnabled());
  ResetRuntimeForTests();
}
