// The skinned-control kit on the offscreen platform: forms built by the runtime from small
// descriptions, driven with simulated mouse, keyboard and input-method events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "platform/kit/kit.h"
#include "support/runtime_fixture.h"

using namespace omb;
using namespace omb::test;

namespace {

// One handler call as LoadForm records it: the control name and event number parsed back from the
// handler's name, plus the arguments the runtime passed.
struct Raised {
  std::string control;
  int event;
  EventArgs args;
};

// Builds one control description: the given props plus type, name, an empty parent, the geometry
// from place and visible set. Because QJsonObject::insert replaces existing keys, these always win
// over the same keys in props. Each number in events maps, as a decimal string, to a handler name.
// For example, name "btn" with the default {0} gives events {"0": "KitTest.btn.0"}.
QJsonObject ControlJson(const char* type, const char* name, QRect place, QJsonObject props,
                        std::vector<int> events = {0}) {
  props.insert("type", type);
  props.insert("name", QString::fromUtf8(name));
  props.insert("parent", "");
  props.insert("left", place.x());
  props.insert("top", place.y());
  props.insert("width", place.width());
  props.insert("height", place.height());
  props.insert("visible", true);
  QJsonObject ev;
  // Control name and event number are both encoded in the handler name, so LoadForm can bind every
  // handler without a separate table.
  for (int e : events) ev.insert(QString::number(e), QString("KitTest.%1.%2").arg(QString::fromUtf8(name)).arg(e));
  props.insert("events", ev);
  return props;
}

// Three skin paths, stem_0 to stem_2. The tests below use them as the normal, pointer-over and
// pressed looks, in that order.
QJsonArray SkinTriple(const char* stem) {
  QJsonArray a;
  for (int i = 0; i < 3; ++i) a.append(QString("skins/%1_%2.png").arg(stem).arg(i));
  return a;
}

// Base fixture: each test loads a main window from JSON descriptions and then inspects the raised_
// record of handler calls. Window grabs and property reads go through the runtime.
class KitTest : public ::testing::Test {
 protected:
  // Hooks are cleared and the runtime reset before real forms are restored, so no override, hook
  // or loaded form leaks into the next test.
  void TearDown() override {
    SetColorDialogHookForTests({});
    SetSystemMoveHookForTests({});
    ResetRuntimeForTests();
    UseRealForms();
  }

  // Loads the main window with these controls; events raised by them land in raised_.
  void LoadForm(const std::vector<QJsonObject>& controls, int width = 400, int height = 300) {
    // Controls are serialised to one compact JSON array, which becomes the control list inside the
    // main window's form description.
    QJsonArray array;
    for (const QJsonObject& c : controls) array.append(c);
    const std::string json = QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
    // Simple forms and the main-window override are both set before InitRuntime, so the runtime
    // starts with this test's description.
    UseSimpleForms();
    SetFormDataOverrideForTests(Form::MainWindow, FormJson("MainWindow", width, height, json));
    InitRuntime();
    std::vector<std::string> names{"OnCreated"};
    // OnCreated gets a handler that does nothing; only control events are recorded.
    std::vector<HandlerBinding> bindings{{"OnCreated", [](const EventArgs&) {}}};
    // The bindings below keep c_str() pointers into these strings, so every push_back happens in
    // the first loop, before any pointer is taken. The member vector keeps the strings alive after
    // RegisterHandlers.
    handlerNames_.clear();
    for (const QJsonObject& c : controls) {
      const QJsonObject ev = c.value("events").toObject();
      for (auto it = ev.begin(); it != ev.end(); ++it) {
        handlerNames_.push_back(it.value().toString().toStdString());
      }
    }
    for (const std::string& n : handlerNames_) {
      // "KitTest.<control>.<event>"
      const auto first = n.find('.'), last = n.rfind('.');
      // For "KitTest.btn.0", first is 7 and last is 11, so control is substr(8, 3) = "btn" and
      // event is 0. The outer dots are used, so a control name that itself holds dots stays whole.
      const std::string control = n.substr(first + 1, last - first - 1);
      const int event = std::stoi(n.substr(last + 1));
      // Each handler captures this, so the calls land in this fixture's raised_ in the order the
      // runtime raises them.
      bindings.push_back({n.c_str(), [this, control, event](const EventArgs& a) {
                            raised_.push_back({control, event, a});
                          }});
    }
    RegisterHandlers(bindings);
    // Qualified, because the fixture's own LoadForm hides the runtime function of that name.
    ASSERT_TRUE(omb::LoadForm(Form::MainWindow, false));
    // The window belongs to the runtime; the fixture only keeps a pointer to it.
    window_ = FormWindowOf(Form::MainWindow);
    ASSERT_NE(window_, nullptr);
    // Activating the window and waiting until it is exposed lets simulated input and grabs reach a
    // shown window.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  }

  // C returns null for an unknown name, and W passes that on as a null widget.
  Control* C(const char* name) { return window_->control(name); }
  QWidget* W(const char* name) {
    Control* c = C(name);
    return c ? c->widget() : nullptr;
  }

  // Counts recorded calls whose control and event both match; the bool adds as 0 or 1.
  int Count(const std::string& control, int event) const {
    int n = 0;
    for (const Raised& r : raised_) n += r.control == control && r.event == event;
    return n;
  }

  // Not owned. A test that closes the form sets it to null.
  FormWindow* window_ = nullptr;
  std::vector<Raised> raised_;
  std::vector<std::string> handlerNames_;
};

// Renders the widget offscreen with grab() and reads one pixel of the result, so the colour is the
// widget's own painting without the desktop behind it.
QColor PixelOf(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }

// ------------------------------------------------------------------------------------------------
// ButtonEx

TEST_F(KitTest, ButtonClickRaisesOnlyWhenReleasedOverTheButton) {
  QJsonObject props{{"caption", "OK"}, {"textColor", 0}};
  props.insert("skin", SkinTriple("button1"));
  LoadForm({ControlJson("ButtonEx", "btn", QRect(20, 50, 80, 20), props)});
  QWidget* b = W("btn");
  ASSERT_NE(b, nullptr);
  // The button takes no focus, so clicking it leaves keyboard focus where it was.
  EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);

  // (40, 10) is the middle of the 80×20 button.
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(40, 10));
  EXPECT_EQ(Count("btn", 0), 1);

  // Pressed on it, released elsewhere: nothing.
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(40, 10));
  // (200, 100) in button coordinates lies well outside the 80×20 button.
  QTest::mouseMove(b, QPoint(200, 100));
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(200, 100));
  EXPECT_EQ(Count("btn", 0), 1);

  // Pressed, dragged out and back in, released over it: a click.
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(40, 10));
  QTest::mouseMove(b, QPoint(200, 100));
  QTest::mouseMove(b, QPoint(30, 8));
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(30, 8));
  EXPECT_EQ(Count("btn", 0), 2);

  // The right button does nothing.
  QTest::mouseClick(b, Qt::RightButton, {}, QPoint(40, 10));
  EXPECT_EQ(Count("btn", 0), 2);
}

TEST_F(KitTest, ButtonShowsItsThreeSkinStates) {
  QJsonObject props{{"caption", ""}};
  props.insert("skin", SkinTriple("button1"));
  LoadForm({ControlJson("ButtonEx", "btn", QRect(20, 50, 80, 20), props)});
  QWidget* b = W("btn");
  const QPoint probe(4, 10);  // inside the body, clear of the caption

  // Moving onto the button and then off it gives a known starting state, whatever the pointer did
  // before loading.
  QTest::mouseMove(b, QPoint(40, 10));
  QTest::mouseMove(window_, QPoint(300, 250));
  const QColor normal = PixelOf(b, probe);
  EXPECT_GT(normal.green(), 170);  // the green gradient
  EXPECT_GT(normal.red(), 120);

  QTest::mouseMove(b, QPoint(40, 10));
  // The exact colour equals pixel (40, 10) of the button1_1 skin, which KitSkins checks, so the
  // over look is that picture drawn unscaled.
  EXPECT_EQ(PixelOf(b, probe), QColor(76, 105, 1));  // pointer over

  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(40, 10));
  const QColor pressed = PixelOf(b, probe);
  EXPECT_GT(pressed.red(), 235);
  EXPECT_GT(pressed.blue(), 235);

  // Held but the pointer outside: drawn normal, not pressed.
  QTest::mouseMove(b, QPoint(200, 100));
  // The normal colour read before is compared exactly, so the held-outside look must be the same
  // picture as the unhovered one.
  EXPECT_EQ(PixelOf(b, probe), normal);
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(200, 100));
}

TEST_F(KitTest, ButtonCaptionIsReadAndWritten) {
  QJsonObject props{{"caption", QString::fromUtf8("确定")}};
  props.insert("skin", SkinTriple("button2"));
  LoadForm({ControlJson("ButtonEx", "btn", QRect(20, 50, 175, 30), props)});
  // Whatever the pointer did before, it has left the button.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(W("btn"), &leave);
  // The caption is read and written through the runtime's property interface, not through the
  // widget.
  EXPECT_EQ(ReadProperty(Form::MainWindow, "btn", kPropCaption).AsText(), FromUtf8("确定"));
  WriteProperty(Form::MainWindow, "btn", kPropCaption, Value(FromUtf8("取消")));
  EXPECT_EQ(ReadProperty(Form::MainWindow, "btn", kPropCaption).AsText(), FromUtf8("取消"));
  // The coral skin of the second button style.
  EXPECT_EQ(PixelOf(W("btn"), QPoint(10, 15)), QColor(255, 103, 102));
}

// ------------------------------------------------------------------------------------------------
// EditboxEx

class KitEditTest : public KitTest {
 protected:
  // The editor starts with "ab", has focus and has the cursor at the end, without a selection, so
  // typing appends. Every test in this fixture starts from that state.
  void SetUp() override {
    LoadForm({ControlJson("EditboxEx", "edit", QRect(20, 50, 200, 22), QJsonObject{{"text", "ab"}})});
    edit_ = qobject_cast<QLineEdit*>(W("edit"));
    ASSERT_NE(edit_, nullptr);
    edit_->setFocus();
    edit_->end(false);
  }
  // Reads the text back through the runtime's caption property and converts it from UTF-8, so the
  // check covers the runtime's view as well as the widget's.
  QString Content() const { return QString::fromStdString(ToUtf8(ReadProperty(Form::MainWindow, "edit", kPropCaption).AsText())); }
  int Events() const { return Count("edit", 0); }

  QLineEdit* edit_ = nullptr;
};

// Only user edits raise event 0: the text from the description and a property write both leave the
// count at zero.
TEST_F(KitEditTest, DesignTextAndPropertyWritesRaiseNothing) {
  EXPECT_EQ(Content(), "ab");
  // ClickFocus: the editor takes focus from a click but not from Tab.
  EXPECT_EQ(edit_->focusPolicy(), Qt::ClickFocus);
  WriteProperty(Form::MainWindow, "edit", kPropCaption, Value(FromUtf8("新的内容")));
  EXPECT_EQ(Content(), QString::fromUtf8("新的内容"));
  EXPECT_EQ(Events(), 0);
}

// The steps run in order on the same editor, and each starts from the content the previous one
// left. An event is raised only when a user action really changes the text. For example, the
// preedit-only step, cut with nothing selected, and pasting the identical text all raise nothing.
TEST_F(KitEditTest, EveryUserChangeRaisesOneEvent) {
  struct Step {
    const char* what;
    std::function<void(QLineEdit*)> act;
    const char* expected;  // content after the step
    int events;            // events raised by the step
  };
  const std::vector<Step> steps = {
      {"type a character", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_C); }, "abc", 1},
      {"input method commit",
       [](QLineEdit* e) {
         QInputMethodEvent ime;
         ime.setCommitString(QString::fromUtf8("中文"));
         QApplication::sendEvent(e, &ime);
       },
       "abc中文", 1},
      {"input method preedit only",
       [](QLineEdit* e) {
         // A preedit string alone is only shown, not committed. The empty event sent next clears
         // it, so the content is left as it was.
         QInputMethodEvent ime(QStringLiteral("zh"), {});
         QApplication::sendEvent(e, &ime);
         QInputMethodEvent clear;
         QApplication::sendEvent(e, &clear);
       },
       "abc中文", 0},
      {"backspace", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Backspace); }, "abc中", 1},
      {"move home", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Home); }, "abc中", 0},
      {"backspace at the start", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Backspace); }, "abc中", 0},
      {"delete", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Delete); }, "bc中", 1},
      {"select all", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::SelectAll); }, "bc中", 0},
      {"copy", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::Copy); }, "bc中", 0},
      {"cut", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::Cut); }, "", 1},
      {"cut with nothing selected", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::Cut); }, "", 0},
      {"paste", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::Paste); }, "bc中", 1},
      {"undo", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::Undo); }, "", 1},
      {"redo", [](QLineEdit* e) { QTest::keySequence(e, QKeySequence::Redo); }, "bc中", 1},
      {"paste over the same text",
       [](QLineEdit* e) {
         // Selecting all and pasting the same text replaces it with equal content, which counts as
         // no change.
         e->selectAll();
         QApplication::clipboard()->setText(QString::fromUtf8("bc中"));
         QTest::keySequence(e, QKeySequence::Paste);
       },
       "bc中", 0},
  };
  for (const Step& s : steps) {
    // Counts are taken per step as a difference, so one misbehaving step does not shift the
    // expectations of the rest.
    const int before = Events();
    s.act(edit_);
    EXPECT_EQ(Content(), QString::fromUtf8(s.expected)) << s.what;
    EXPECT_EQ(Events() - before, s.events) << s.what;
  }
}

// The editor does not consume Escape. The key reaches the form, which closes, and the editor
// raises nothing.
TEST_F(KitEditTest, EscapeIsLeftToTheFormWhichCloses) {
  QTest::keyClick(edit_, Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([] { return !IsFormAlive(Form::MainWindow); }));
  EXPECT_EQ(Events(), 0);
  // The form is gone, so the stale pointer is dropped.
  window_ = nullptr;
}

// ------------------------------------------------------------------------------------------------
// ProgressbarEx

TEST_F(KitTest, ProgressPositionIsClampedToTheMaximum) {
  // The position is read and written through kPropCaption and the maximum through property 9, as
  // the checks below show.
  QJsonObject props{{"position", 30}, {"maximum", 100}, {"track", "skins/progress_track.png"}};
  QJsonArray fill;
  // Frame names are zero-padded to two digits: progress_fill_00 to progress_fill_19.
  for (int i = 0; i < 20; ++i) fill.append(QString("skins/progress_fill_%1.png").arg(i, 2, 10, QChar('0')));
  props.insert("fill", fill);
  LoadForm({ControlJson("ProgressbarEx", "bar", QRect(20, 50, 320, 16), props)});
  EXPECT_EQ(ReadProperty(Form::MainWindow, "bar", kPropCaption).AsInt(), 30);
  EXPECT_EQ(ReadProperty(Form::MainWindow, "bar", 9).AsInt(), 100);

  // Each pair is (written, read back): the position is clamped into [0, maximum]. For example, 101
  // and 1000000 read as 100, and -1 and -500 read as 0.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0}, {55, 55}, {100, 100}, {101, 100}, {1000000, 100}, {-1, 0}, {-500, 0}, {7, 7}};
  for (auto [written, read] : cases) {
    WriteProperty(Form::MainWindow, "bar", kPropCaption, Value(written));
    EXPECT_EQ(ReadProperty(Form::MainWindow, "bar", kPropCaption).AsInt(), read) << written;
  }
  // A smaller maximum takes the position along.
  WriteProperty(Form::MainWindow, "bar", kPropCaption, Value(80));
  // Lowering the maximum to 50 pulls the current position of 80 down to 50. Later writes are
  // clamped to the new maximum, so 70 reads back as 50.
  WriteProperty(Form::MainWindow, "bar", 9, Value(50));
  EXPECT_EQ(ReadProperty(Form::MainWindow, "bar", kPropCaption).AsInt(), 50);
  WriteProperty(Form::MainWindow, "bar", kPropCaption, Value(70));
  EXPECT_EQ(ReadProperty(Form::MainWindow, "bar", kPropCaption).AsInt(), 50);
}

TEST_F(KitTest, ProgressFillsThePartDoneAndAnimates) {
  QJsonObject props{{"position", 50}, {"maximum", 100}, {"track", "skins/progress_track.png"}};
  QJsonArray fill;
  for (int i = 0; i < 20; ++i) fill.append(QString("skins/progress_fill_%1.png").arg(i, 2, 10, QChar('0')));
  props.insert("fill", fill);
  // With position 50 of 100 on a 200-pixel bar, the fill covers x below 100. x = 50 samples the
  // fill and x = 150 samples the track.
  LoadForm({ControlJson("ProgressbarEx", "bar", QRect(20, 50, 200, 10), props)});
  QWidget* bar = W("bar");
  // The first grab is kept so that a later grab can show the fill frames changing over time
  // without further input.
  const QImage first = bar->grab().toImage();
  // Opaque fill on the left half, only the faint track on the right.
  EXPECT_EQ(first.pixelColor(50, 5).alpha(), 255);
  EXPECT_LT(first.pixelColor(150, 5).alpha(), 80);
  // The stripes move on.
  EXPECT_TRUE(WaitFor([&] { return bar->grab().toImage() != first; }));
}

// ------------------------------------------------------------------------------------------------
// LabelEx

TEST_F(KitTest, LabelPlacesItsTextAsAligned) {
  // For align, align / 3 picks the column (left, centre, right) and align % 3 picks the row (top,
  // middle, bottom), as the checks below use them.
  struct Case {
    int align;
    bool left, right, top, bottom;  // where text pixels may be (thirds of the label)
  };
  const std::vector<Case> cases = {
      {0, true, false, true, false}, {1, true, false, false, false}, {2, true, false, false, true},
      {4, false, false, false, false}, {6, false, true, true, false}, {8, false, true, false, true},
  };
  std::vector<QJsonObject> controls;
  for (const Case& c : cases) {
    const std::string name = "label" + std::to_string(c.align);
    // Labels are stacked 45 pixels apart, each 42 high, so they never overlap. Text colour
    // 0x0000FF draws red, so red above 128 with green below 100 finds the text pixels.
    controls.push_back(ControlJson("LabelEx", name.c_str(), QRect(10, 10 + 45 * int(controls.size()), 300, 42),
                                   QJsonObject{{"caption", "XX"}, {"align", c.align}, {"textColor", 0x0000FF}}));
  }
  LoadForm(controls, 400, 300);
  for (const Case& c : cases) {
    const std::string name = "label" + std::to_string(c.align);
    QWidget* w = W(name.c_str());
    ASSERT_NE(w, nullptr);
    const QImage image = w->grab().toImage();
    // box grows to the bounding rectangle of every pixel that passes the colour test.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor p = image.pixelColor(x, y);
        if (p.alpha() > 128 && p.red() > 128 && p.green() < 100) box |= QRect(x, y, 1, 1);
      }
    ASSERT_FALSE(box.isEmpty()) << name;
    // w3 is a third of the width: 100 for a 300-pixel label. Centred text must lie entirely
    // between 100 and 200.
    const int w3 = image.width() / 3;
    // Horizontal.
    if (c.align / 3 == 0) {
      EXPECT_LT(box.right(), w3) << name;
    }
    if (c.align / 3 == 1) {
      EXPECT_TRUE(box.left() > w3 && box.right() < 2 * w3) << name;
    }
    if (c.align / 3 == 2) {
      EXPECT_GT(box.left(), 2 * w3) << name;
    }
    // Vertical.
    if (c.align % 3 == 0) {
      EXPECT_LT(box.bottom(), image.height() / 2) << name;
    }
    if (c.align % 3 == 1) {
      // For a 42-pixel label, middle text must start below row 5 and end above row 36.
      EXPECT_TRUE(box.top() > 5 && box.bottom() < image.height() - 6) << name;
    }
    if (c.align % 3 == 2) {
      // Bottom text must start below row 17, that is 42 / 2 − 4.
      EXPECT_GT(box.top(), image.height() / 2 - 4) << name;
    }
  }
}

// The caption starts empty and reads back as an empty Text.
TEST_F(KitTest, LabelCaptionAndTransparentGround) {
  LoadForm({ControlJson("LabelEx", "label", QRect(10, 10, 120, 40), QJsonObject{{"caption", ""}})});
  EXPECT_EQ(ReadProperty(Form::MainWindow, "label", kPropCaption).AsText(), Text());
  WriteProperty(Form::MainWindow, "label", kPropCaption, Value(FromUtf8("正在更新. . .50%")));
  EXPECT_EQ(ReadProperty(Form::MainWindow, "label", kPropCaption).AsText(), FromUtf8("正在更新. . .50%"));
  // Nothing but the text is painted: the corners stay clear.
  const QImage image = W("label")->grab().toImage();
  // Opposite corners of the 120×40 label have alpha 0, so no background is painted behind the
  // text.
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(image.pixelColor(119, 39).alpha(), 0);
}

TEST_F(KitTest, LabelWrapsLongTextInsideItself) {
  const QString text = QString::fromUtf8("这是一段很长的说明文字，它在标签里会折成好几行才能放得下。");
  LoadForm({ControlJson("LabelEx", "wrapped", QRect(10, 10, 100, 80), QJsonObject{{"caption", text}, {"align", 1}}),
            ControlJson("LabelEx", "single", QRect(10, 100, 100, 80),
                        QJsonObject{{"caption", text}, {"align", 1}, {"wrap", false}})});
  // Counts the rows that contain any pixel with alpha above 128, which is the vertical extent of
  // the text.
  auto rowsWithInk = [](QWidget* w) {
    const QImage image = w->grab().toImage();
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
      bool ink = false;
      for (int x = 0; x < image.width() && !ink; ++x) ink = image.pixelColor(x, y).alpha() > 128;
      rows += ink;
    }
    return rows;
  };
  // The wrapped label must use more than twice the rows of the single-line one with the same text.
  EXPECT_GT(rowsWithInk(W("wrapped")), 2 * rowsWithInk(W("single")));
}

// ------------------------------------------------------------------------------------------------
// ColorPicker

class KitPickerTest : public KitTest {
 protected:
  // The colour goes into JSON as a double, which holds every 32-bit value exactly.
  void Load(bool allowTransparent, std::uint32_t color = 0) {
    LoadForm({ControlJson("ColorPicker", "picker", QRect(20, 50, 40, 20),
                          QJsonObject{{"color", double(color)}, {"allowTransparent", allowTransparent}})});
  }
  // Clicks inside the picker and returns the active pop-up, or null if none opened.
  QWidget* OpenPopup() {
    QTest::mouseClick(W("picker"), Qt::LeftButton, {}, QPoint(10, 10));
    QWidget* popup = QApplication::activePopupWidget();
    if (popup) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(popup));
    }
    return popup;
  }
  // The centre of the swatch that shows this colour in the pop-up.
  static QPoint FindSwatch(QWidget* popup, QColor color) {
    // Scans row by row, keeping one pixel clear of the border, for a pixel of the exact colour
    // whose neighbour 3 pixels down and right matches too. A lone stray pixel therefore does not
    // count, and the point returned is that neighbour, inside the swatch.
    const QImage image = popup->grab().toImage();
    for (int y = 1; y < image.height() - 1; ++y)
      for (int x = 1; x < image.width() - 1; ++x)
        if (image.pixelColor(x, y) == color && image.pixelColor(x + 3, y + 3) == color) return QPoint(x + 3, y + 3);
    // (-1, -1) means no swatch of that colour was found.
    return QPoint(-1, -1);
  }
  // The colour is read through kPropCaption and cast to 32 bits, so values with the top byte set,
  // such as 0xFF000000, compare as unsigned.
  std::uint32_t Color() const {
    return static_cast<std::uint32_t>(ReadProperty(Form::MainWindow, "picker", kPropCaption).AsInt());
  }
  int Events() const { return Count("picker", 0); }
};

TEST_F(KitPickerTest, ClickingAPresetConfirmsItEvenWhenItIsTheSameColour) {
  Load(false, 0x000000);
  QWidget* popup = OpenPopup();
  ASSERT_NE(popup, nullptr);
  // Pure red on screen is stored as 0x0000FF, so in the stored value red is the low byte.
  const QPoint red = FindSwatch(popup, QColor(255, 0, 0));
  ASSERT_NE(red, QPoint(-1, -1));
  // Hovering changes nothing.
  QTest::mouseMove(popup, red);
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(Color(), 0u);
  QTest::mouseClick(popup, Qt::LeftButton, {}, red);
  EXPECT_FALSE(popup->isVisible());
  // A click confirms: the pop-up closes, the colour is stored and one event is raised.
  EXPECT_EQ(Color(), 0x0000FFu);
  EXPECT_EQ(Events(), 1);

  // The same colour again is a confirmation too.
  popup = OpenPopup();
  ASSERT_NE(popup, nullptr);
  // Clicking the colour that is already current still raises event 0.
  QTest::mouseClick(popup, Qt::LeftButton, {}, FindSwatch(popup, QColor(255, 0, 0)));
  EXPECT_EQ(Color(), 0x0000FFu);
  EXPECT_EQ(Events(), 2);
}

// The mouse as a window system delivers it: the press goes to the form's window, and once the
// pop-up is open it holds the grab, so every later move and release goes to the pop-up's window,
// in the pop-up's coordinates (also where the pointer is outside it).
TEST_F(KitPickerTest, ThePressOpensThePopupAndALaterClickDecides) {
  // The dialog hook always answers 0x0A0B0C, so the "other colours" case has a known result
  // without a real dialog.
  Load(false, 0x123456);
  SetColorDialogHookForTests([](std::uint32_t) { return std::optional<std::uint32_t>(0x0A0B0Cu); });
  QWidget* picker = W("picker");
  // Sends input straight to the pop-up's QWindow, the way a window system delivers it while the
  // pop-up holds the grab.
  struct Gesture {
    QWidget* popup;
    QPoint onButton;  // the picker's button, in the pop-up's coordinates
    void Move(QPoint at) const { QTest::mouseMove(popup->windowHandle(), at); }
    void Release(QPoint at) const { QTest::mouseRelease(popup->windowHandle(), Qt::LeftButton, {}, at); }
    void Click(QPoint at) const { QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, at); }
    QPoint Red() const { return FindSwatch(popup, QColor(255, 0, 0)); }
    // 40 pixels beyond the pop-up's bottom-right corner, so outside it in any direction that
    // matters here.
    QPoint Outside() const { return QPoint(popup->width() + 40, popup->height() + 40); }
    // The bottom centre, 10 pixels up, where the "other colours" entry lies.
    QPoint Other() const { return QPoint(popup->width() / 2, popup->height() - 10); }
  };
  struct Case {
    const char* what;
    std::function<void(const Gesture&)> rest;
    std::uint32_t color;
    int events;
  };
  // The release of the opening press picks nothing, not even over an entry: the pop-up may have
  // opened under the pointer, where the entry was never seen. The pop-up stays open for a click.
  const auto releaseOnEntryPicksNothing = [](const Gesture& g, QPoint entry) {
    // The pop-up may lie under the pointer, so the pointer is first moved onto the entry before
    // the release.
    g.Move(entry);
    g.Release(entry);
    EXPECT_TRUE(g.popup->isVisible());
    EXPECT_EQ(ReadProperty(Form::MainWindow, "picker", kPropCaption).AsInt(), 0x123456);
  };
  // What follows the press on the picker's button.
  const std::vector<Case> cases = {
      {"drag onto a preset and release there, then click it",
       [&](const Gesture& g) {
         releaseOnEntryPicksNothing(g, g.Red());
         g.Click(g.Red());
       },
       0x0000FFu, 1},
      {"release where the pop-up lies over the press, then click outside",
       [&](const Gesture& g) {
         releaseOnEntryPicksNothing(g, g.Red());
         g.Click(g.Outside());
       },
       0x123456u, 0},
      {"release on the button, then click a preset",
       [](const Gesture& g) {
         g.Release(g.onButton);
         EXPECT_TRUE(g.popup->isVisible());
         g.Move(g.Red());
         g.Click(g.Red());
       },
       0x0000FFu, 1},
      {"drag onto the other colours entry and release there, then click it", [&](const Gesture& g) {
         releaseOnEntryPicksNothing(g, g.Other());
         g.Click(g.Other());
       },
       0x0A0B0Cu, 1},
      {"drag outside and release there", [](const Gesture& g) {
         g.Move(g.Red());
         g.Move(g.Outside());
         g.Release(g.Outside());
       },
       0x123456u, 0},
      {"release on the button, then click outside", [](const Gesture& g) {
         g.Release(g.onButton);
         g.Click(g.Outside());
       },
       0x123456u, 0},
      {"release on the button, then click the button again", [](const Gesture& g) {
         g.Release(g.onButton);
         g.Click(g.onButton);
       },
       0x123456u, 0},
  };
  // Every case starts from the same colour and an empty record, with the button pressed over the
  // picker.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteProperty(Form::MainWindow, "picker", kPropCaption, Value(std::int64_t{0x123456}));
    raised_.clear();
    // The press goes to the form's window, in form coordinates mapped from the picker's point (10,
    // 10).
    QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, picker->mapTo(window_, QPoint(10, 10)));
    QWidget* popup = QApplication::activePopupWidget();
    // The pop-up must already exist while the press is still held, before any release.
    ASSERT_NE(popup, nullptr);  // open while the button is still held
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    EXPECT_EQ(Events(), 0);
    // The picker's point is mapped through global coordinates into the pop-up, because the two
    // widgets share no parent.
    const Gesture g{popup, popup->mapFromGlobal(picker->mapToGlobal(QPoint(10, 10)))};
    c.rest(g);
    // Waited for, because a choice made through the dialog hook may arrive after the click has
    // returned.
    EXPECT_TRUE(WaitFor([&] { return Events() == c.events && Color() == c.color; }));
    EXPECT_FALSE(popup->isVisible());
    // Remaining events are processed, so a late second event would still be caught by the check
    // that follows.
    QCoreApplication::processEvents();
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(KitPickerTest, KeyboardMovesTheHighlightAndConfirms) {
  struct Case {
    std::vector<Qt::Key> keys;
    std::uint32_t expected;
  };
  // From black (the first preset): Right is dark grey, Down the first colour of the next row...
  const std::vector<Case> cases = {
      {{Qt::Key_Right, Qt::Key_Return}, 0x404040u},
      {{Qt::Key_Down, Qt::Key_Space}, 0x00FFFFu},  // yellow
      {{Qt::Key_Down, Qt::Key_Right, Qt::Key_Enter}, 0x008080u},  // olive
      {{Qt::Key_Left, Qt::Key_Up, Qt::Key_Return}, 0x000000u},  // stays on black
  };
  // The cases start from black, the first preset, and the colour is reset to 0 before each one.
  Load(false, 0);
  for (const Case& c : cases) {
    WriteProperty(Form::MainWindow, "picker", kPropCaption, Value(0));
    const int before = Events();
    QWidget* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    // Each key list ends with Return, Space or Enter, and that key confirms the highlighted entry.
    // Left and Up from black leave the highlight in place instead of wrapping round.
    for (Qt::Key k : c.keys) QTest::keyClick(popup, k);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(Color(), c.expected);
    EXPECT_EQ(Events() - before, 1);
  }
}

// Every way of cancelling closes the pop-up, keeps 0x123456 and raises nothing. The pop-up is
// reopened for each case.
TEST_F(KitPickerTest, CancellingChangesNothingAndRaisesNothing) {
  Load(false, 0x123456);
  struct Case {
    const char* what;
    std::function<void(QWidget*)> cancel;
  };
  const std::vector<Case> cases = {
      {"escape", [](QWidget* p) { QTest::keyClick(p, Qt::Key_Escape); }},
      {"release outside", [](QWidget* p) { QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(p->width() + 30, -20)); }},
      {"press inside, release outside",
       [](QWidget* p) {
         QTest::mousePress(p, Qt::LeftButton, {}, QPoint(10, 10));
         QTest::mouseMove(p, QPoint(-30, -30));
         QTest::mouseRelease(p, Qt::LeftButton, {}, QPoint(-30, -30));
       }},
      {"application deactivated",
       [](QWidget*) {
         // A state-change event sent to the application makes it look inactive, without focus
         // actually moving anywhere.
         QApplicationStateChangeEvent e(Qt::ApplicationInactive);
         QCoreApplication::sendEvent(qApp, &e);
       }},
  };
  // The colour is never reset inside this loop, so each case also proves that the cases before it
  // changed nothing.
  for (const Case& c : cases) {
    QWidget* popup = OpenPopup();
    ASSERT_NE(popup, nullptr) << c.what;
    c.cancel(popup);
    EXPECT_FALSE(popup->isVisible()) << c.what;
    EXPECT_EQ(Color(), 0x123456u) << c.what;
    EXPECT_EQ(Events(), 0) << c.what;
  }
}

TEST_F(KitPickerTest, OtherColoursOpensTheDialogWithTheCurrentColour) {
  Load(false, 0x00FF00);
  std::vector<std::uint32_t> asked;
  std::optional<std::uint32_t> answer = 0x336699u;
  // The hook records the colour the dialog was opened with and returns answer. std::nullopt stands
  // for cancelling the dialog.
  SetColorDialogHookForTests([&](std::uint32_t current) {
    asked.push_back(current);
    return answer;
  });
  // "其它颜色..." is the last entry, right under the grid: four rows down from the first preset.
  auto chooseOther = [&] {
    // chooseOther opens the pop-up, moves down to the entry under the grid and confirms it with
    // Return.
    QWidget* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    for (int i = 0; i < 6; ++i) QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    EXPECT_FALSE(popup->isVisible());
  };
  chooseOther();
  // The dialog is reached after the pop-up closes, so the test waits until the hook has been
  // called.
  ASSERT_TRUE(WaitFor([&] { return !asked.empty(); }));
  // The dialog starts from the picker's current colour.
  EXPECT_EQ(asked.back(), 0x00FF00u);
  EXPECT_EQ(Color(), 0x336699u);
  EXPECT_EQ(Events(), 1);

  // OK with the same colour raises again.
  chooseOther();
  ASSERT_TRUE(WaitFor([&] { return asked.size() == 2; }));
  // The second time, the dialog starts from 0x336699, the colour the first dialog returned.
  EXPECT_EQ(asked.back(), 0x336699u);
  EXPECT_EQ(Events(), 2);

  // Cancel in the dialog: nothing.
  answer = std::nullopt;
  // With the hook answering nullopt, the dialog is treated as cancelled: colour and event count
  // stay as they were.
  chooseOther();
  ASSERT_TRUE(WaitFor([&] { return asked.size() == 3; }));
  // Any event that arrives late is delivered before the checks.
  QCoreApplication::processEvents();
  EXPECT_EQ(Color(), 0x336699u);
  EXPECT_EQ(Events(), 2);

  // The entry can be clicked too: it lies along the bottom of the pop-up.
  answer = 0x000080u;
  QWidget* popup = OpenPopup();
  ASSERT_NE(popup, nullptr);
  // A click at the bottom centre reaches the same entry as the keyboard.
  QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(popup->width() / 2, popup->height() - 10));
  ASSERT_TRUE(WaitFor([&] { return asked.size() == 4; }));
  EXPECT_EQ(Color(), 0x000080u);
  EXPECT_EQ(Events(), 3);
}

TEST_F(KitPickerTest, TransparentEntryOnlyWhenAllowed) {
  SetColorDialogHookForTests([](std::uint32_t) { return std::optional<std::uint32_t>(0x010203u); });
  // Without transparency the entry under the grid is "其它颜色...": the dialog answers.
  Load(false, 0);
  QWidget* popup = OpenPopup();
  ASSERT_NE(popup, nullptr);
  const int heightWithout = popup->height();
  // Four Down presses from black reach the first entry under the grid.
  for (int i = 0; i < 4; ++i) QTest::keyClick(popup, Qt::Key_Down);
  QTest::keyClick(popup, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Events() == 1; }));
  EXPECT_EQ(Color(), 0x010203u);
  // The runtime is reset so the same test can load the form again, with allowTransparent this
  // time.
  ResetRuntimeForTests();
  raised_.clear();

  // With it, the first entry under the grid gives 0xFF000000, and the pop-up is one entry taller.
  Load(true, 0);
  // Property 9 reads 1 here, matching allowTransparent in the description, and 0 in the test
  // below.
  EXPECT_EQ(ReadProperty(Form::MainWindow, "picker", 9).AsInt(), 1);
  popup = OpenPopup();
  ASSERT_NE(popup, nullptr);
  // The extra entry makes the pop-up taller than the one without transparency.
  EXPECT_GT(popup->height(), heightWithout);
  for (int i = 0; i < 4; ++i) QTest::keyClick(popup, Qt::Key_Down);
  QTest::keyClick(popup, Qt::Key_Return);
  // Transparency is taken at once from the pop-up, with no dialog involved.
  EXPECT_EQ(Color(), 0xFF000000u);
  EXPECT_EQ(Events(), 1);
}

TEST_F(KitPickerTest, ColourPropertyIsReadAndWritten) {
  Load(false, 0x0000FF);
  EXPECT_EQ(Color(), 0x0000FFu);
  EXPECT_EQ(ReadProperty(Form::MainWindow, "picker", 9).AsInt(), 0);
  WriteProperty(Form::MainWindow, "picker", kPropCaption, Value(std::int64_t{0xABCDEF}));
  EXPECT_EQ(Color(), 0xABCDEFu);
  // Property 9 also accepts a bool write, which reads back as 1.
  WriteProperty(Form::MainWindow, "picker", 9, Value(true));
  EXPECT_EQ(ReadProperty(Form::MainWindow, "picker", 9).AsInt(), 1);
  EXPECT_EQ(Events(), 0);
}

// ------------------------------------------------------------------------------------------------
// WindowEx

class KitFrameTest : public KitTest {
 protected:
  // Each form gets one WindowEx strip with a background picture and two title buttons, minimise
  // then close. Events 0 and 10 are bound, and the other tests count them.
  void Load(int mode = 0, const char* background = "skins/main_frame_bg.png", int width = 540, int height = 580) {
    QJsonObject props{{"mode", mode}, {"background", background}};
    QJsonArray buttons;
    buttons.append(SkinTriple("title_min"));
    buttons.append(SkinTriple("title_close"));
    props.insert("buttons", buttons);
    // The place given here is not kept: the strip sits at the top of the form, as
    // TheStripSpansTheTopOfTheForm checks.
    LoadForm({ControlJson("WindowEx", "frame", QRect(0, -24, 659, 70), props, {0, 10})}, width, height);
    strip_ = W("frame");
    ASSERT_NE(strip_, nullptr);
  }
  // Centres of the title-bar buttons, found where the strip paints opaque pixels.
  std::vector<QPoint> ButtonCentres() const {
    // Only the title buttons are expected to paint opaque pixels on the strip, so runs of inked
    // columns mark the buttons.
    const QImage image = strip_->grab().toImage();
    std::vector<QPoint> centres;
    int start = -1;
    // The loop runs one column past the image, where ink is always false, so a button touching the
    // right edge still gets its run closed.
    for (int x = 0; x <= image.width(); ++x) {
      bool ink = false;
      // A column counts as inked if any pixel in it has alpha above 0.
      for (int y = 0; x < image.width() && y < image.height() && !ink; ++y) ink = image.pixelColor(x, y).alpha() > 0;
      if (ink && start < 0) start = x;
      if (!ink && start >= 0) {
        // A run from column 500 to 524 gives centre x = (500 + 524) / 2 = 512, at half the strip's
        // height.
        centres.push_back(QPoint((start + x - 1) / 2, image.height() / 2));
        start = -1;
      }
    }
    return centres;
  }
  QWidget* strip_ = nullptr;
};

TEST_F(KitFrameTest, TheStripSpansTheTopOfTheForm) {
  Load();
  // The strip spans the form's full width and kTitleStripHeight, whatever place the description
  // gave it.
  EXPECT_EQ(strip_->geometry(), QRect(0, 0, 540, kTitleStripHeight));
  const auto centres = ButtonCentres();
  ASSERT_EQ(centres.size(), 2u);
  EXPECT_LT(centres[0].x(), centres[1].x());  // button 1 left of button 2
  // The last button's centre lies within 30 pixels of the 540-pixel form's right edge.
  EXPECT_GT(centres[1].x(), 540 - 30);        // the last at the right edge
}

TEST_F(KitFrameTest, PressOnATitleButtonRaisesItsNumber) {
  Load();
  const auto centres = ButtonCentres();
  ASSERT_EQ(centres.size(), 2u);
  for (int k = 1; k <= 2; ++k) {
    raised_.clear();
    // Event 0 is raised on the press itself, and the release adds nothing.
    QTest::mousePress(strip_, Qt::LeftButton, {}, centres[std::size_t(k - 1)]);
    ASSERT_EQ(Count("frame", 0), 1) << k;  // at the press already
    // a1 carries the 1-based number of the button, counted from the left.
    EXPECT_EQ(raised_.front().args.a1, k);
    QTest::mouseRelease(strip_, Qt::LeftButton, {}, centres[std::size_t(k - 1)]);
    EXPECT_EQ(Count("frame", 0), 1) << k;
  }
  // The pressed look: the close cross turns dark red while held.
  const QPoint close = centres[1];
  QTest::mousePress(strip_, Qt::LeftButton, {}, close);
  const QImage held = strip_->grab().toImage();
  QTest::mouseRelease(strip_, Qt::LeftButton, {}, close);
  // The 11×11 area round the close button's centre is searched for the exact pressed colour (102,
  // 0, 0), the colour of the title_close_2 skin.
  bool darkRed = false;
  for (int dy = -5; dy <= 5; ++dy)
    for (int dx = -5; dx <= 5; ++dx) darkRed = darkRed || held.pixelColor(close + QPoint(dx, dy)) == QColor(102, 0, 0);
  EXPECT_TRUE(darkRed);
}

// Event 10 reports moves over the strip outside the buttons. a1 packs x + y × 65536, so (100, 15)
// gives 983140. a2 is 0 when no button is held.
TEST_F(KitFrameTest, MovesOverTheStripRaiseTenOutsideTheButtons) {
  Load();
  const auto centres = ButtonCentres();
  ASSERT_EQ(centres.size(), 2u);
  QTest::mouseMove(strip_, QPoint(100, 15));
  QTest::mouseMove(strip_, QPoint(101, 17));
  // Both moves count, even though the second one is only a pixel or two from the first.
  ASSERT_EQ(Count("frame", 10), 2);
  EXPECT_EQ(raised_[0].args.a1, 100 + 15 * 65536);
  EXPECT_EQ(raised_[0].args.a2, 0);
  EXPECT_EQ(raised_[1].args.a1, 101 + 17 * 65536);
  // Moves over the button centres raise no event 10.
  QTest::mouseMove(strip_, centres[0]);
  QTest::mouseMove(strip_, centres[1]);
  EXPECT_EQ(Count("frame", 10), 2);
  // Leaving the buttons reports moves again.
  QTest::mouseMove(strip_, QPoint(50, 5));
  EXPECT_EQ(Count("frame", 10), 3);
  EXPECT_EQ(Count("frame", 0), 0);
}

TEST_F(KitFrameTest, DraggingTheStripMovesTheWindow) {
  Load();
  const QPoint start = window_->pos();
  QTest::mousePress(strip_, Qt::LeftButton, {}, QPoint(100, 15));
  // The window moves by the pointer's offset from the press: (160 − 100, 20 − 15) = (60, 5).
  QTest::mouseMove(strip_, QPoint(160, 20));
  EXPECT_TRUE(WaitFor([&] { return window_->pos() == start + QPoint(60, 5); }));
  // The held button shows in the move events.
  ASSERT_GE(Count("frame", 10), 1);
  // a2 is 1 while the left button is held during a move.
  EXPECT_EQ(raised_.back().args.a2, 1);
  QTest::mouseRelease(strip_, Qt::LeftButton, {}, QPoint(100, 15));
  const QPoint after = window_->pos();
  // After the release, moves over the strip no longer move the window.
  QTest::mouseMove(strip_, QPoint(10, 10));
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->pos(), after);
}

// On a press outside the buttons, the strip first offers the move to the system hook. If the hook
// accepts, the strip leaves the window where it is; otherwise it moves the window itself,
// following the pointer.
TEST_F(KitFrameTest, TheWindowSystemMovesTheWindowWhereItCanAndTheStripWhereItCannot) {
  struct Case {
    const char* what;
    bool systemMoves;
    QPoint moved;  // how far the strip itself moves the window
  };
  const std::vector<Case> cases = {
      {"a window manager or Wayland takes the move over", true, QPoint(0, 0)},
      {"no window manager: the strip follows the pointer", false, QPoint(60, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load();
    std::vector<QWindow*> asked;
    // The hook records the QWindow it was asked to move and answers as the case says.
    SetSystemMoveHookForTests([&](QWindow& w) {
      asked.push_back(&w);
      return c.systemMoves;
    });
    const auto centres = ButtonCentres();
    ASSERT_EQ(centres.size(), 2u);
    // A title-bar button is no grip.
    QTest::mousePress(strip_, Qt::LeftButton, {}, centres[0]);
    // A press and release on a title button never asks the hook.
    QTest::mouseRelease(strip_, Qt::LeftButton, {}, centres[0]);
    EXPECT_TRUE(asked.empty());
    raised_.clear();

    const QPoint start = window_->pos();
    // A press on empty strip asks the hook exactly once, and for the form's own window handle.
    QTest::mousePress(strip_, Qt::LeftButton, {}, QPoint(100, 15));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], window_->windowHandle());
    QTest::mouseMove(strip_, QPoint(160, 20));
    QTest::mouseRelease(strip_, Qt::LeftButton, {}, QPoint(160, 20));
    EXPECT_TRUE(WaitFor([&] { return window_->pos() == start + c.moved; }));
    QCoreApplication::processEvents();
    // Checked again after processing events, so a late move would also be seen.
    EXPECT_EQ(window_->pos(), start + c.moved);
    // Movement over the strip is reported either way.
    ASSERT_EQ(Count("frame", 10), 1);
    EXPECT_EQ(raised_.back().args.a1, 160 + 20 * 65536);
    // Hook and runtime are reset at the end of each case, because the next case loads the form
    // again.
    SetSystemMoveHookForTests({});
    ResetRuntimeForTests();
    raised_.clear();
  }
}

TEST_F(KitFrameTest, MainBackgroundIsStretchedOverTheForm) {
  Load(0, "skins/main_frame_bg.png", 540, 580);
  const QImage form = window_->grab().toImage();
  // The form here is the picture's own size, 540×580. Row 100 falls in the blue band and row 400
  // in the grey part, matching the skin's colours in KitSkins.
  EXPECT_EQ(form.pixelColor(5, 100), QColor(0, 183, 238));
  EXPECT_EQ(form.pixelColor(5, 400), QColor(233, 229, 229));
}

TEST_F(KitFrameTest, SecondWindowPictureFitsTheDrawingOnALightBackdrop) {
  // The second window's 640×960 picture is shown on a 380×406 form in mode 2.
  Load(2, "skins/second_frame.png", 380, 406);
  const QImage form = window_->grab().toImage();
  // Backdrop at the sides, the drawing's black strokes and white shapes in the middle.
  const QColor side = form.pixelColor(3, 300);
  // The sides show a light backdrop.
  EXPECT_GT(side.lightness(), 220);
  bool black = false;
  // Some near-black stroke must appear in the middle columns, 100 to 279.
  for (int y = 0; y < form.height() && !black; ++y)
    for (int x = 100; x < 280 && !black; ++x) black = form.pixelColor(x, y).lightness() < 40;
  EXPECT_TRUE(black);
}

TEST_F(KitFrameTest, CaptionIsPaintedAndFollowsTheForm) {
  Load();
  const QImage before = strip_->grab().toImage();
  // Setting the caption repaints the strip, so its grab changes.
  window_->setCaption(FromUtf8("自动更新"));
  const QImage after = strip_->grab().toImage();
  EXPECT_NE(before, after);
  bool ink = false;
  // The caption's text is looked for in the strip's leftmost 80 columns.
  for (int x = 0; x < 80 && !ink; ++x)
    for (int y = 0; y < kTitleStripHeight && !ink; ++y) ink = after.pixelColor(x, y).alpha() > 128;
  EXPECT_TRUE(ink);
}

// ------------------------------------------------------------------------------------------------
// The program's own forms

TEST_F(KitTest, TheProgramsFormsBuildEveryKitControl) {
  // Files are loaded by index and cast to Form, so this order must follow the Form values in
  // sequence.
  const char* files[kFormCount] = {"mainwindow.json", "secondwindow.json", "updatewindow.json"};
  for (int i = 0; i < kFormCount; ++i) {
    QFile file(QStringLiteral(OMBRISK_SOURCE_DIR "/forms/") + files[i]);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << files[i];
    // The real form descriptions are read from the source tree and replace the built-in data.
    SetFormDataOverrideForTests(static_cast<Form>(i), file.readAll().toStdString());
  }
  // The runtime starts once, then each of the three forms is loaded from its override.
  InitRuntime();
  for (Form f : {Form::MainWindow, Form::SecondWindow, Form::UpdateWindow}) {
    ASSERT_TRUE(omb::LoadForm(f, false));
    FormWindow* w = FormWindowOf(f);
    ASSERT_NE(w, nullptr);
    // Every control record produced exactly one control, and each one can be found by name.
    EXPECT_EQ(w->controls().size(), w->record().controls.size());
    for (const ControlRecord& r : w->record().controls) {
      Control* c = w->control(r.name);
      ASSERT_NE(c, nullptr) << r.name;
      if (r.type == "WindowEx") {
        // In the real forms too, every WindowEx strip spans the form's width at the top.
        EXPECT_EQ(c->widget()->geometry(), QRect(0, 0, w->width(), kTitleStripHeight));
      }
    }
  }
}

TEST(KitFont, DefaultFontIsTwelvePixelsAndCoversChinese) {
  const QFont f = KitDefaultFont();
  EXPECT_EQ(f.pixelSize(), 12);
  // U+4E2D must be covered by the font itself.
  EXPECT_TRUE(QFontMetrics(f).inFont(QChar(0x4E2D)));  // 中
}

TEST(KitCreate, UnknownTypesAreNotTheKits) {
  FormRecord form;
  form.width = 100;
  form.height = 100;
  // A window is built straight from a bare FormRecord, without starting the runtime.
  FormWindow window(Form::MainWindow, form);
  ControlRecord r;
  r.type = "PicBox";
  r.name = "x";
  // CreateKitControl returns null for both of these types rather than creating a control.
  EXPECT_EQ(CreateKitControl(window, r, &window), nullptr);
  r.type = "NoSuchThing";
  EXPECT_EQ(CreateKitControl(window, r, &window), nullptr);
}

}  // namespace

namespace {

// The skin pictures in the resources: sizes and the colours the forms rely on.
TEST(KitSkins, PicturesHaveTheirSizesAndColours) {
  // The expected pixel size of each skin picture, by file stem.
  struct Size {
    std::string path;
    int width, height;
  };
  // The two frame pictures of the second window share one size, so they can be compared pixel by
  // pixel below.
  std::vector<Size> sizes = {
      {"main_frame_bg", 540, 580}, {"update_frame_bg", 1920, 1080}, {"second_frame", 640, 960},
      {"second_base", 640, 960},   {"progress_track", 210, 10},
  };
  // The three title-button sets each have three 25×25 state pictures.
  for (const char* stem : {"title_min", "title_close", "title_close2"})
    for (int i = 0; i < 3; ++i) sizes.push_back({std::string(stem) + "_" + std::to_string(i), 25, 25});
  for (int i = 0; i < 3; ++i) {
    sizes.push_back({"button1_" + std::to_string(i), 80, 20});
    sizes.push_back({"button2_" + std::to_string(i), 175, 30});
  }
  // The twenty fill frames are 140×9, with the same zero-padded names the progress tests use.
  for (int i = 0; i < 20; ++i)
    sizes.push_back({QString("progress_fill_%1").arg(i, 2, 10, QChar('0')).toStdString(), 140, 9});
  for (const Size& s : sizes) {
    // Pictures are loaded from the :/forms/skins resource path.
    const QImage image = LoadSkin(QString(":/forms/skins/%1.png").arg(QString::fromStdString(s.path)));
    EXPECT_EQ(image.size(), QSize(s.width, s.height)) << s.path;
  }

  // The main background is blue down to row 201 and grey from row 202, across the full width.
  const QImage main = LoadSkin(":/forms/skins/main_frame_bg.png");
  EXPECT_EQ(main.pixelColor(0, 0), QColor(0, 183, 238));
  EXPECT_EQ(main.pixelColor(539, 201), QColor(0, 183, 238));
  EXPECT_EQ(main.pixelColor(0, 202), QColor(233, 229, 229));
  EXPECT_EQ(main.pixelColor(539, 579), QColor(233, 229, 229));

  // The minimise button's pointer-over picture has exact grey pixels, with transparent pixels
  // right next to them.
  const QImage minOver = LoadSkin(":/forms/skins/title_min_1.png");
  EXPECT_EQ(minOver.pixelColor(7, 11), QColor(102, 102, 102));
  EXPECT_EQ(minOver.pixelColor(17, 13), QColor(102, 102, 102));
  EXPECT_EQ(minOver.pixelColor(6, 11).alpha(), 0);
  EXPECT_EQ(minOver.pixelColor(7, 14).alpha(), 0);

  // The pressed close picture is opaque dark red at its centre and transparent near the corner and
  // to the right.
  const QImage closePressed = LoadSkin(":/forms/skins/title_close_2.png");
  EXPECT_EQ(closePressed.pixelColor(12, 12).rgb(), QColor(102, 0, 0).rgb());
  EXPECT_EQ(closePressed.pixelColor(12, 12).alpha(), 255);
  EXPECT_EQ(closePressed.pixelColor(3, 3).alpha(), 0);
  EXPECT_EQ(closePressed.pixelColor(20, 12).alpha(), 0);

  // The normal button1 picture is transparent along its top and bottom rows.
  const QImage button = LoadSkin(":/forms/skins/button1_0.png");
  for (int x = 0; x < 80; ++x) {
    EXPECT_EQ(button.pixelColor(x, 0).alpha(), 0);
    EXPECT_EQ(button.pixelColor(x, 19).alpha(), 0);
  }
  // These colours are the ones the button tests compare against.
  EXPECT_EQ(LoadSkin(":/forms/skins/button1_1.png").pixelColor(40, 10), QColor(76, 105, 1));
  EXPECT_EQ(LoadSkin(":/forms/skins/button2_1.png").pixelColor(80, 28), QColor(229, 0, 79));
  EXPECT_EQ(LoadSkin(":/forms/skins/button2_2.png").pixelColor(80, 10), QColor(255, 76, 75));

  // The drawing and its base differ, but only in small areas.
  const QImage frame = LoadSkin(":/forms/skins/second_frame.png");
  const QImage base = LoadSkin(":/forms/skins/second_base.png");
  // differing counts the pixels where the drawing and its base do not match.
  int differing = 0;
  for (int y = 0; y < 960; ++y)
    for (int x = 0; x < 640; ++x) differing += frame.pixel(x, y) != base.pixel(x, y);
  EXPECT_GT(differing, 0);
  // Fewer than 5% may differ: 640 × 960 / 20 = 30720 pixels.
  EXPECT_LT(differing, 640 * 960 / 20);

  // Consecutive frames of the fill differ.
  for (int i = 0; i < 20; ++i) {
    const QImage a = LoadSkin(QString(":/forms/skins/progress_fill_%1.png").arg(i, 2, 10, QChar('0')));
    // (i + 1) % 20 wraps, so frame 19 is also compared with frame 00 and the animation loop has no
    // repeated frame at the seam.
    const QImage b = LoadSkin(QString(":/forms/skins/progress_fill_%1.png").arg((i + 1) % 20, 2, 10, QChar('0')));
    EXPECT_NE(a, b) << i;
  }
}

}  // namespace
