// The end of the program arriving inside a loop of its own that waits for the user: every file,
// colour and message dialog, the replace prompt inside the save dialog, the modal update window, a
// move loop, a delay that keeps the windows alive and the runtime's error box. Each is ended by
// SIGTERM, by SIGINT, by SIGHUP (the terminal that started the program closes) and by an end from
// another thread (the download's hand-over): the clean-up and
// the exit routine run once, nothing is freed twice (a sanitizer report would change the exit code)
// and the process ends with the code asked for. Each case runs in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QColorDialog>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/kit/kit.h"
#include "platform/system/thread.h"
#include "support/runtime_fixture.h"

using namespace omb;
using namespace omb::test;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

QJsonObject ControlJson(const char* type, const char* name, QRect place, QJsonObject props = {}) {
  props.insert("type", type);
  props.insert("name", name);
  props.insert("left", place.x());
  props.insert("top", place.y());
  props.insert("width", place.width());
  props.insert("height", place.height());
  return props;
}

// A main window with both file dialogs, a colour picker and a picture box.
void LoadMainWindow(const std::function<void()>& created) {
  const QJsonArray controls{
      ControlJson("CommonDlg", "open", {}, {{"kind", 0}, {"visible", false}}),
      ControlJson("CommonDlg", "save", {}, {{"kind", 1}, {"visible", false}}),
      ControlJson("ColorPicker", "picker", {20, 20, 40, 20}),
      ControlJson("PicBox", "box", {100, 60, 120, 80}),
  };
  UseSimpleForms();
  SetFormDataOverrideForTests(
      Form::MainWindow,
      FormJson("MainWindow", 400, 300, QJsonDocument(controls).toJson(QJsonDocument::Compact).toStdString()));
  InitRuntime();
  HandleEndSignals();
  // Every test form binds its created event to this name; only the main window's first one acts.
  static bool mainCreated = false;
  RegisterHandlers(std::vector<HandlerBinding>{{"OnCreated", [created](const EventArgs&) {
                                                  if (mainCreated) return;
                                                  mainCreated = true;
                                                  if (created) created();
                                                }}});
  SetExitCallback(CountingExitRoutine);
  LoadStartForm(Form::MainWindow);
}

// The windows a loop waits in, found the way a user sees them: the active modal window.
template <typename W>
bool ModalIs() {
  return qobject_cast<W*>(QApplication::activeModalWidget()) != nullptr;
}

// Where the end arrives.
struct Loop {
  const char* name;
  // Enters the loop; returns only if the loop ends, which it must not.
  std::function<void()> enter;
  // True once the program waits inside the loop.
  std::function<bool()> inside;
  // A runtime error is being reported: it ends the process with -1, without the exit routine.
  bool runtimeError = false;
  // Entered by the main window's created handler, before the window shows (the open dialog at start).
  bool atStart = false;
};

bool g_delaying = false;

const Loop kLoops[] = {
    {"OpenDialogAtStart", [] { OpenCommonDialog(Form::MainWindow, "open"); }, ModalIs<QFileDialog>, false, true},
    {"OpenDialog", [] { OpenCommonDialog(Form::MainWindow, "open"); }, ModalIs<QFileDialog>},
    {"SaveDialog", [] { OpenCommonDialog(Form::MainWindow, "save"); }, ModalIs<QFileDialog>},
    {"ReplacePrompt",
     [] {
       // The save dialog names a file that exists; its confirmation asks before replacing it.
       static QTemporaryDir dir;
       const QString existing = dir.path() + "/picture.JPG";
       QFile f(existing);
       if (!f.open(QIODevice::WriteOnly)) std::_Exit(3);
       f.close();
       WriteProperty(Form::MainWindow, "save", kPropPicture, Value(FromUtf8(existing.toStdString())));
       QTimer::singleShot(50, [] {
         if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) static_cast<QDialog*>(d)->accept();
       });
       OpenCommonDialog(Form::MainWindow, "save");
     },
     [] {
       auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
       return box && qobject_cast<QFileDialog*>(box->parentWidget());
     }},
    {"ColorDialog",
     [] {
       // "其它颜色..." of the picker's pop-up: the last item.
       SetColorDialogHookForTests({});
       QWidget* picker = FormWindowOf(Form::MainWindow)->control("picker")->widget();
       QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(10, 10));
       QWidget* popup = QApplication::activePopupWidget();
       if (!popup) std::_Exit(4);
       for (int i = 0; i < 6; ++i) QTest::keyClick(popup, Qt::Key_Down);
       QTest::keyClick(popup, Qt::Key_Return);
       QEventLoop().exec();  // the dialog opens from the pop-up's event; its loop runs inside this one
     },
     ModalIs<QColorDialog>},
    {"MessageBox", [] { ShowMessageBox(Form::MainWindow, FromUtf8("正文"), FromUtf8("标题")); },
     ModalIs<QMessageBox>},
    {"UpdateWindow", [] { LoadForm(Form::UpdateWindow, true); },
     [] { return IsFormAlive(Form::UpdateWindow) && QApplication::activeModalWidget() == FormWindowOf(Form::UpdateWindow); }},
    {"MoveLoop",
     [] { SendControlMessage(Form::MainWindow, "box", WM_NCLBUTTONDOWN, HTCAPTION, 0); },
     [] { return QWidget::mouseGrabber() != nullptr; }},
    {"DelayWithEvents",
     [] {
       g_delaying = true;
       DelayWithEvents(60000);
     },
     [] { return g_delaying; }},
    {"RuntimeErrorBox",
     [] {
       SetErrorBoxHookForTests([](const std::string& text) {
         QMessageBox box(QMessageBox::Critical, QString::fromUtf8("错误"), QString::fromStdString(text));
         box.exec();
       });
       ReportRuntimeError(4, "数组成员引用下标必须大于等于1");
     },
     ModalIs<QMessageBox>, true},
};

enum class Ender { Sigterm, Sigint, Sighup, OtherThread };

void End(Ender ender) {
  std::fprintf(stderr, "ENDING\n");
  switch (ender) {
    case Ender::Sigterm: ::kill(::getpid(), SIGTERM); break;
    case Ender::Sigint: ::kill(::getpid(), SIGINT); break;
    case Ender::Sighup: ::kill(::getpid(), SIGHUP); break;
    case Ender::OtherThread:
      std::thread([] {
        ExitProgram(0);
        std::fprintf(stderr, "CALLER-RESUMED\n");
      }).detach();
      break;
  }
}

// In the child: the loop entered, the end sent once the program waits inside it.
void EndInside(const Loop& loop, Ender ender) {
  // Watches from the start on: the loop may be entered before the window shows.
  auto* watch = new QTimer();
  QObject::connect(watch, &QTimer::timeout, [watch, &loop, ender] {
    if (!loop.inside()) return;
    watch->stop();
    End(ender);
  });
  watch->start(10);
  // As started from a terminal: the hang-up not ignored, whatever this test run was started under.
  ::signal(SIGHUP, SIG_DFL);
  QTimer::singleShot(30000, [] { std::_Exit(5); });  // the end never came
  auto enter = [&loop] {
    loop.enter();
    std::fprintf(stderr, "LOOP-RETURNED\n");
  };
  LoadMainWindow(loop.atStart ? std::function<void()>(enter) : std::function<void()>());
  if (!loop.atStart) QTimer::singleShot(0, enter);
  RunMessageLoop();
  std::fprintf(stderr, "MAIN-LOOP-ENDED\n");
  std::_Exit(6);
}

class EndInsideLoops : public ::testing::TestWithParam<std::tuple<int, Ender>> {};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, Ender>>& info) {
  const char* enders[] = {"Sigterm", "Sigint", "Sighup", "OtherThread"};
  return std::string(kLoops[std::get<0>(info.param)].name) + "_" + enders[int(std::get<1>(info.param))];
}

}  // namespace

TEST_P(EndInsideLoops, RunsTheCleanUpOnceAndEndsWithTheCode) {
  const Loop& loop = kLoops[std::get<0>(GetParam())];
  const Ender ender = std::get<1>(GetParam());
  const auto healthy = AllOf(HasSubstr("ENDING"), Not(HasSubstr("LOOP-RETURNED")), Not(HasSubstr("MAIN-LOOP-ENDED")),
                             Not(HasSubstr("CALLER-RESUMED")), Not(HasSubstr("Sanitizer")),
                             Not(HasSubstr("runtime error:")), Not(HasSubstr("double free")));
  if (loop.runtimeError) {
    // The error decides the end: -1, and the exit routine never runs.
    EXPECT_EXIT(EndInside(loop, ender), ::testing::ExitedWithCode(255),
                AllOf(healthy, HasSubstr("运行时出错!"), Not(HasSubstr("EXIT-ROUTINE"))));
  } else {
    EXPECT_EXIT(EndInside(loop, ender), ::testing::ExitedWithCode(0),
                AllOf(healthy, HasSubstr("EXIT-ROUTINE 1"), Not(HasSubstr("EXIT-ROUTINE 2"))));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLoop, EndInsideLoops,
                         ::testing::Combine(::testing::Range(0, int(std::size(kLoops))),
                                            ::testing::Values(Ender::Sigterm, Ender::Sigint, Ender::Sighup,
                                                              Ender::OtherThread)),
                         CaseName);

// Started to outlive its terminal (nohup: the hang-up ignored from the start), the program keeps
// running through a hang-up.
void HangUpIgnoredFromTheStart() {
  ::signal(SIGHUP, SIG_IGN);
  LoadMainWindow({});
  QTimer::singleShot(0, [] {
    std::fprintf(stderr, "ENDING\n");
    ::kill(::getpid(), SIGHUP);
  });
  QTimer::singleShot(500, [] { std::_Exit(7); });  // still running after the hang-up
  RunMessageLoop();
  std::_Exit(6);
}

TEST(EndSignals, AHangUpIgnoredFromTheStartLeavesTheProgramRunning) {
  EXPECT_EXIT(HangUpIgnoredFromTheStart(), ::testing::ExitedWithCode(7),
              AllOf(HasSubstr("ENDING"), Not(HasSubstr("EXIT-ROUTINE"))));
}
