// Where the keyboard goes in the real main window. The user clicks into edit box 1 and types; then
// clicks a control that takes no keyboard, or works a dialog or another window to its close; then
// types on. What was typed after is in the edit box too. The keys are sent as the window system
// sends them: to the window that has the keyboard, which hands them to its focused control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QWindow>
#include <functional>

#include "app/editor.h"
#include "platform/kit/kit.h"
#include "platform/system/files.h"
#include "support/modal_script.h"
#include "support/runtime_fixture.h"

using namespace omb;
using namespace omb::test;

namespace {

constexpr Form kMain = Form::MainWindow;

// The window that has the keyboard now; nullptr when no window of the program has it.
QWindow* KeyboardWindow() {
  QWindow* w = QGuiApplication::focusWindow();
  return w && w->isVisible() ? w : nullptr;
}

// Types the text where the keyboard's input goes now. Nothing is typed while no window of the
// program has the keyboard.
void TypeAtKeyboard(const char* text) {
  for (const char* c = text; *c; ++c)
    if (QWindow* w = KeyboardWindow()) QTest::keyClick(w, *c);
}

void PressAtKeyboard(Qt::Key key) {
  if (QWindow* w = KeyboardWindow()) QTest::keyClick(w, key);
}

QWidget* W(Form form, const char* name) { return FindControl(form, name)->widget(); }

// Mouse actions as the window system delivers them: to the window, at a point of the widget.
QWindow* WindowOf(QWidget* widget) { return widget->window()->windowHandle(); }
QPoint InWindow(QWidget* widget, QPoint pos) { return widget->mapTo(widget->window(), pos); }

// A click: the press and the release at the same place. A control that follows the mouse from
// its press (a drag) gets the release inside its own loop.
void ClickAt(QWidget* widget, QPoint pos) {
  QPointer<QWindow> window = WindowOf(widget);
  const QPoint at = InWindow(widget, pos);
  QTimer::singleShot(0, [window, at] {
    if (window) QTest::mouseRelease(window, Qt::LeftButton, {}, at);
  });
  QTest::mousePress(window, Qt::LeftButton, {}, at);
  QCoreApplication::processEvents();
}

void ClickCentre(QWidget* widget) { ClickAt(widget, widget->rect().center()); }

// The colour picker's pop-up, opened by a click on the picker; it stays open for the choice.
QWidget* OpenPickerPopup(const char* picker) {
  QWidget* p = W(Form::MainWindow, picker);
  QTest::mousePress(WindowOf(p), Qt::LeftButton, {}, InWindow(p, p->rect().center()));
  QTest::mouseRelease(WindowOf(p), Qt::LeftButton, {}, InWindow(p, p->rect().center()));
  return QApplication::activePopupWidget();
}

// A click on an entry of the open pop-up.
void ClickInPopup(QWidget* popup, QPoint pos) { QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, pos); }

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    cwd_ = QDir::currentPath();  // a confirmed dialog makes the chosen folder the current one
    UseRealForms();
    InitRuntime();
    RegisterHandlers(EditorHandlers());
    // The editor's start-up and the update window's own work are not under test here.
    const auto nothing = [](const EventArgs&) {};
    RegisterHandlers(std::vector<HandlerBinding>{{"OnMainWindowCreated", nothing},
                                                 {"OnUpdateWindowCreated", nothing},
                                                 {"OnUpdateTimer", nothing},
                                                 {"OnUpdateFrameEvent0", nothing}});
    SetColorDialogHookForTests({});
    SetSystemMoveHookForTests([](QWindow&) { return true; });
    LoadStartForm(kMain);
    ASSERT_TRUE(QTest::qWaitForWindowActive(FormWindowOf(kMain)));
    edit_ = qobject_cast<QLineEdit*>(W(kMain, "编辑框EX1"));
    ASSERT_NE(edit_, nullptr);
  }
  void TearDown() override {
    SetSystemMoveHookForTests({});
    SetWriteFailureForTests(-1);
    ResetRuntimeForTests();
    QDir::setCurrent(cwd_);
  }

 public:
  QString Native(const char* name) const { return dir_.path() + "/" + QString::fromUtf8(name); }

  // Once the windows have settled after an action: the activation has come back to the main window.
  static void Settle() {
    WaitFor([] { return !QApplication::activeModalWidget() && KeyboardWindow() == FormWindowOf(kMain)->windowHandle(); },
            2000);
    QTest::qWait(20);
  }

 protected:
  QTemporaryDir dir_;
  QString cwd_;
  QLineEdit* edit_ = nullptr;
};

struct Case {
  const char* what;
  std::function<void(KeyboardTest&)> act;
};

// Runs each case from a clean edit box 1 that the user has clicked into and typed "ab" in; after
// the case, "cd" typed at the keyboard must land there too.
void RunCases(KeyboardTest& test, QLineEdit* edit, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteProperty(kMain, "编辑框EX1", kPropCaption, Text());
    ClickCentre(edit);  // the user clicks into the box
    ASSERT_TRUE(edit->hasFocus());
    TypeAtKeyboard("ab");
    ASSERT_EQ(edit->text().toStdString(), "ab");
    c.act(test);
    KeyboardTest::Settle();
    TypeAtKeyboard("cd");
    EXPECT_EQ(edit->text().toStdString(), "abcd");
    EXPECT_EQ(ToUtf8(ReadProperty(kMain, "编辑框EX1", kPropCaption).AsText()), "abcd");
  }
}

}  // namespace

// A click on a control that takes no keyboard leaves it in the edit box.
TEST_F(KeyboardTest, AClickOnAControlThatTakesNoKeyboardLeavesItInTheEditBox) {
  RunCases(*this, edit_,
           {
               {"the label 文字1:", [](KeyboardTest&) { ClickCentre(W(kMain, "标签EX1")); }},
               {"a hint label", [](KeyboardTest&) { ClickCentre(W(kMain, "标签EX9")); }},
               {"the window's face beside the controls", [](KeyboardTest&) { ClickAt(FormWindowOf(kMain), {660, 400}); }},
               {"the picture box", [](KeyboardTest&) { ClickAt(W(kMain, "图片框1"), {400, 380}); }},
               {"a text overlay", [](KeyboardTest&) { ClickCentre(W(kMain, "透明标签1")); }},
               {"a handle", [](KeyboardTest&) { ClickCentre(W(kMain, "外形框1")); }},
               {"the title strip", [](KeyboardTest&) { ClickAt(W(kMain, "窗口EX1"), {300, 12}); }},
               {"a skinned button, released outside it",
                [](KeyboardTest&) {
                  QWidget* b = W(kMain, "按钮EX1");
                  QTest::mousePress(WindowOf(b), Qt::LeftButton, {}, InWindow(b, b->rect().center()));
                  QTest::mouseRelease(WindowOf(b), Qt::LeftButton, {}, InWindow(b, QPoint(-20, 10)));
                }},
               {"a colour picker, its pop-up closed with Esc",
                [](KeyboardTest&) {
                  ASSERT_NE(OpenPickerPopup("颜色选择器1"), nullptr);
                  PressAtKeyboard(Qt::Key_Escape);
                  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
                }},
               {"a colour picker, a colour chosen in its pop-up",
                [](KeyboardTest&) {
                  QWidget* popup = OpenPickerPopup("颜色选择器1");
                  ASSERT_NE(popup, nullptr);
                  ClickInPopup(popup, QPoint(4 + 9, 4 + 9));  // the first swatch
                  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
                }},
           });
}

// When a dialog, a prompt, a message box or another window that the program opened closes, the
// keyboard comes back to the edit box.
TEST_F(KeyboardTest, WhenAWindowThatTheProgramOpenedClosesTheKeyboardComesBackToTheEditBox) {
  ASSERT_TRUE(WriteFileBytes(FromUtf8(Native("old.bmp").toStdString()), Bytes(10, 7)));
  // "保存图片", the save dialog worked by the script.
  const auto save = [](std::size_t steps, const std::function<void(ModalScript&)>& script) {
    ModalScript s;
    script(s);
    ClickCentre(W(kMain, "按钮EX1"));
    EXPECT_EQ(s.started(), steps);
    EXPECT_FALSE(s.unexpected());
  };
  RunCases(
      *this, edit_,
      {
          {"the save dialog, cancelled",
           [&](KeyboardTest&) { save(1, [](ModalScript& s) { s.Then<QFileDialog>([](QFileDialog* d) { ClickCancel(d); }); }); }},
          {"the save dialog, closed with Esc",
           [&](KeyboardTest&) {
             save(1, [](ModalScript& s) { s.Then<QFileDialog>([](QFileDialog*) { PressAtKeyboard(Qt::Key_Escape); }); });
           }},
          {"the replace prompt answered No, then the save dialog cancelled",
           [&](KeyboardTest& t) {
             save(3, [&](ModalScript& s) {
               s.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, t.Native("old.bmp")); })
                   .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::No); })
                   .Then<QFileDialog>([](QFileDialog* d) {
                     // Back in the dialog, the keyboard is in its name box again.
                     EXPECT_TRUE(WaitFor([&] { return KeyboardWindow() == d->windowHandle(); }, 2000));
                     TypeAtKeyboard("z");
                     EXPECT_TRUE(FileNameEdit(d)->text().endsWith("old.bmpz")) << FileNameEdit(d)->text().toStdString();
                     ClickCancel(d);
                   });
             });
           }},
          {"the replace prompt answered Yes: saved",
           [&](KeyboardTest& t) {
             save(2, [&](ModalScript& s) {
               s.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, t.Native("old.bmp")); })
                   .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Yes); });
             });
             EXPECT_GT(ReadFileBytes(FromUtf8(t.Native("old.bmp").toStdString())).size(), 10u);
           }},
          {"the message box of a save that failed",
           [&](KeyboardTest& t) {
             SetWriteFailureForTests(0);
             save(2, [&](ModalScript& s) {
               s.Then<QFileDialog>([&](QFileDialog* d) { TypeNameAndEnter(d, t.Native("new.bmp")); })
                   .Then<QMessageBox>([](QMessageBox* box) { ClickButton(box, QMessageBox::Ok); });
             });
             SetWriteFailureForTests(-1);
           }},
          {"the colour dialog, cancelled",
           [](KeyboardTest&) {
             ModalScript s;
             s.Then<QColorDialog>([](QColorDialog* d) { d->reject(); });
             QWidget* popup = OpenPickerPopup("颜色选择器1");
             ASSERT_NE(popup, nullptr);
             // "其它颜色...", the last entry.
             ClickInPopup(popup, QPoint(popup->width() / 2, popup->height() - 4 - 11));
             EXPECT_TRUE(WaitFor([&] { return s.AllStarted() && !QApplication::activeModalWidget(); }));
           }},
          {"the second window, closed with Esc",
           [](KeyboardTest&) {
             ClickCentre(W(kMain, "按钮EX2"));
             ASSERT_TRUE(IsFormAlive(Form::SecondWindow));
             ASSERT_TRUE(WaitFor([] { return KeyboardWindow() == FormWindowOf(Form::SecondWindow)->windowHandle(); }));
             PressAtKeyboard(Qt::Key_Escape);
             EXPECT_FALSE(IsFormAlive(Form::SecondWindow));
           }},
          {"the second window, closed with its close button",
           [](KeyboardTest&) {
             ClickCentre(W(kMain, "按钮EX2"));
             ASSERT_TRUE(IsFormAlive(Form::SecondWindow));
             QWidget* strip = W(Form::SecondWindow, "窗口EX1");
             ClickAt(strip, QPoint(strip->width() - 4 - 12, strip->height() / 2));
             EXPECT_TRUE(WaitFor([] { return !IsFormAlive(Form::SecondWindow); }));
           }},
          {"the update window, closed with Esc",
           [](KeyboardTest&) {
             ModalScript s;
             s.Then<FormWindow>([](FormWindow* w) {
               EXPECT_TRUE(WaitFor([&] { return KeyboardWindow() == w->windowHandle(); }, 2000));
               PressAtKeyboard(Qt::Key_Escape);
             });
             LoadForm(Form::UpdateWindow, true);
             EXPECT_EQ(s.started(), 1u);
             EXPECT_FALSE(IsFormAlive(Form::UpdateWindow));
           }},
      });
}

// A window that the program opens while the user works in another program, and that closes in
// its own time, takes nothing back: the keyboard stays where the user is.
TEST_F(KeyboardTest, AWindowThatClosesWithoutTheActivationTakesNothingBack) {
  ClickCentre(W(kMain, "按钮EX2"));
  FormWindow* second = FormWindowOf(Form::SecondWindow);
  ASSERT_TRUE(WaitFor([&] { return KeyboardWindow() == second->windowHandle(); }));
  // The main window gets the activation back from the window system; then the second one closes.
  FormWindowOf(kMain)->activateWindow();
  ASSERT_TRUE(WaitFor([] { return KeyboardWindow() == FormWindowOf(kMain)->windowHandle(); }));
  QWidget other(nullptr, Qt::Window);  // stands for the other program's window
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  DestroyForm(Form::SecondWindow);
  EXPECT_TRUE(WaitFor([] { return !IsFormAlive(Form::SecondWindow); }));
  QTest::qWait(50);
  EXPECT_EQ(QApplication::activeWindow(), &other);
}
