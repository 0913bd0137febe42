// The frame buttons and the second window, through the real forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>

#include "app/editor.h"
#include "support/runtime_fixture.h"

using namespace omb;
using namespace omb::test;
using ::testing::HasSubstr;

namespace {

// Counts runs of the second window's created handler. SetUp sets it to zero, and the second test
// reads it to tell a newly created window from a restored one.
int g_secondCreated = 0;

// Each test starts with the real forms, the editor's handlers, the two created handlers from the
// test, and the main window already loaded.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRealForms();
    InitRuntime();
    RegisterHandlers(EditorHandlers());
    // The editor's start-up is not under test here.
    RegisterHandlers(std::vector<HandlerBinding>{
        {"OnMainWindowCreated", [](const EventArgs&) {}},
        {"OnSecondWindowCreated", [](const EventArgs&) { ++g_secondCreated; }}});
    g_secondCreated = 0;
    LoadForm(Form::MainWindow, false);
  }
  void TearDown() override { ResetRuntimeForTests(); }
  // The title button's number is passed as the argument of event 0 on the form's 窗口EX1 control.
  static void PressTitleButton(Form form, int number) { FindControl(form, "窗口EX1")->Raise(0, EventArgs{number}); }
};

}  // namespace

TEST_F(WindowsTest, TheFirstTitleButtonMinimisesAndAnyOtherClosesTheMainWindow) {
  PressTitleButton(Form::MainWindow, 1);
  // Button 1 minimises the window: the form's window-state property reads 2, and the window
  // reports itself minimised.
  EXPECT_EQ(ReadProperty(Form::MainWindow, kFormItself, kPropWindowState).AsInt(), 2);
  EXPECT_TRUE(FormWindowOf(Form::MainWindow)->isMinimized());
  for (int number : {2, 3, 0}) {
    // A close destroys the form, so it is loaded again before the next number is tried.
    if (!IsFormAlive(Form::MainWindow)) LoadForm(Form::MainWindow, false);
    PressTitleButton(Form::MainWindow, number);
    EXPECT_TRUE(IsFormAlive(Form::MainWindow));  // closes after the handler has returned
    // Closing happens later, so WaitFor polls until the form is gone; the number in the message
    // shows which button failed.
    EXPECT_TRUE(WaitFor([] { return !IsFormAlive(Form::MainWindow); })) << number;
  }
}

TEST_F(WindowsTest, TheSecondWindowOpensOnceIsRestoredAndClosesOnlyWithItsButton) {
  FindControl(Form::MainWindow, "按钮EX2")->Raise(0);
  ASSERT_TRUE(IsFormAlive(Form::SecondWindow));
  FormWindow* second = FormWindowOf(Form::SecondWindow);
  EXPECT_EQ(second->size(), QSize(380, 406));
  second->showMinimized();
  // A second click while the second window is minimised restores that same window and creates no
  // new one, so the created count stays at 1.
  FindControl(Form::MainWindow, "按钮EX2")->Raise(0);
  EXPECT_EQ(FormWindowOf(Form::SecondWindow), second);
  EXPECT_FALSE(second->isMinimized());
  EXPECT_EQ(g_secondCreated, 1);
  PressTitleButton(Form::SecondWindow, 2);  // not its button
  QTest::qWait(20);
  EXPECT_TRUE(IsFormAlive(Form::SecondWindow));
  // Button 1 only schedules the close, so the click right after it still runs before the window is
  // gone.
  PressTitleButton(Form::SecondWindow, 1);
  // A click before the close is carried out closes it at once and opens a new one.
  FindControl(Form::MainWindow, "按钮EX2")->Raise(0);
  // The created handler ran a second time, so a new window has replaced the one waiting to close.
  EXPECT_EQ(g_secondCreated, 2);
  EXPECT_TRUE(IsFormAlive(Form::SecondWindow));
  // Esc closes it like its button.
  QTest::keyClick(FormWindowOf(Form::SecondWindow), Qt::Key_Escape);
  // Unlike the title button, Esc closes the window at once, so no wait is needed.
  EXPECT_FALSE(IsFormAlive(Form::SecondWindow));
  EXPECT_TRUE(IsFormAlive(Form::MainWindow));
}

TEST(WindowsEnd, TheProgramEndsWhenTheLastOfTheTwoWindowsCloses) {
  // Runs inside a death-test child. It opens both windows and closes one of them. After 50 ms it
  // prints whether the other is still alive and then closes that one too, so the message loop has
  // to end on its own.
  auto run = [](bool mainFirst) {
    UseRealForms();
    InitRuntime();
    RegisterHandlers(EditorHandlers());
    RegisterHandlers(std::vector<HandlerBinding>{{"OnMainWindowCreated", [](const EventArgs&) {}}});
    SetExitCallback([] { std::fprintf(stderr, "EXIT-ROUTINE\n"); });
    LoadStartForm(Form::MainWindow);
    QTimer::singleShot(0, [mainFirst] {
      FindControl(Form::MainWindow, "按钮EX2")->Raise(0);
      // The main window closes with button 2 and the second window with button 1, the closing
      // buttons used in the tests above.
      if (mainFirst) FindControl(Form::MainWindow, "窗口EX1")->Raise(0, EventArgs{2});
      else FindControl(Form::SecondWindow, "窗口EX1")->Raise(0, EventArgs{1});
      QTimer::singleShot(50, [mainFirst] {
        std::fprintf(stderr, "ALIVE %d\n", IsFormAlive(mainFirst ? Form::SecondWindow : Form::MainWindow) ? 1 : 0);
        if (mainFirst) FindControl(Form::SecondWindow, "窗口EX1")->Raise(0, EventArgs{1});
        else FindControl(Form::MainWindow, "窗口EX1")->Raise(0, EventArgs{2});
      });
    });
    RunMessageLoop();
    // This line is reached only if RunMessageLoop returns after the last window closes; the exit
    // callback's EXIT-ROUTINE line and exit code 0 are what the matchers check.
    RunCleanupAndExit(0);
  };
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), ::testing::AllOf(HasSubstr("ALIVE 1"), HasSubstr("EXIT-ROUTINE")));
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), ::testing::AllOf(HasSubstr("ALIVE 1"), HasSubstr("EXIT-ROUTINE")));
}
