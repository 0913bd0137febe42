// The real main window: its controls as designed, the start road and the overlay rows driven
// through the real widgets.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include "app/editor.h"
#include "platform/system/files.h"
#include "platform/system/thread.h"
#include "support/modal_script.h"
#include "support/runtime_fixture.h"
#include "update/update.h"

using namespace omb;
using namespace omb::test;

namespace {

constexpr Form kMain = Form::MainWindow;

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OMBRISK_SERVER_HOST", "127.0.0.1:9", 1);  // nothing listens there: the reads fail at once
    UseRealForms();
    InitRuntime();
    RegisterHandlers(EditorHandlers());
    RegisterHandlers(UpdateHandlers());
  }
  void TearDown() override {
    StopCounterThread();
    ResetRuntimeForTests();
    for (Text* t : {&OnlineCountText, &UpdatePageText, &LatestVersion, &UpdateNotes, &DownloadAddress}) FreeMemory(*t);
  }
  // Loads the window; the open dialog of its start is worked as a user works it: the picture's path
  // typed in (answer_), or Cancel.
  void Start() {
    ModalScript script;
    script.Then<QFileDialog>([this](QFileDialog* d) {
      opened_.push_back({d->acceptMode(), d->directory().absolutePath().toStdString()});
      if (answer_) TypeNameAndEnter(d, QString::fromStdString(ToUtf8(*answer_)));
      else ClickCancel(d);
    });
    LoadForm(kMain, false);
    ASSERT_TRUE(IsFormAlive(kMain));
  }
  static QWidget* W(const char* name) { return FindControl(kMain, name)->widget(); }
  static std::string Caption(const char* name) { return ToUtf8(ReadProperty(kMain, name, kPropCaption).AsText()); }
  static QPoint Pos(const char* name) {
    return {int(ReadProperty(kMain, name, kPropLeft).AsInt()), int(ReadProperty(kMain, name, kPropTop).AsInt())};
  }

  struct Opened {
    QFileDialog::AcceptMode mode;
    std::string directory;
  };
  std::optional<Text> answer_;
  std::vector<Opened> opened_;
};

Text WriteBmp(const QTemporaryDir& dir, QColor color) {
  QImage img(40, 30, QImage::Format_RGB32);
  img.fill(color);
  const QString path = dir.path() + "/图片.bmp";
  img.save(path, "BMP");
  return FromUtf8(path.toStdString());
}

}  // namespace

TEST_F(MainWindowTest, EveryControlIsThereWithItsTypeAndTheStackingOrder) {
  Start();
  FormWindow* w = FormWindowOf(kMain);
  EXPECT_EQ(w->controls().size(), 44u);
  EXPECT_EQ(w->size(), QSize(681, 659));
  const std::pair<const char*, const char*> types[] = {
      {"图片框1", "PicBox"},        {"外形框1", "ShapeBox"},   {"外形框11", "ShapeBox"},  {"透明标签6", "TransLabel"},
      {"编辑框EX1", "EditboxEx"},  {"标签EX1", "LabelEx"},    {"颜色选择器6", "ColorPicker"}, {"按钮EX1", "ButtonEx"},
      {"按钮EX2", "ButtonEx"},     {"标签EX11", "LabelEx"},   {"通用对话框1", "CommonDlg"}, {"通用对话框2", "CommonDlg"},
      {"窗口EX1", "WindowEx"}};
  for (auto [name, type] : types) {
    ASSERT_NE(w->control(name), nullptr) << name;
    EXPECT_EQ(w->control(name)->type(), type) << name;
  }
  // Among the box's children the sixth overlay lies on top, the first at the bottom.
  const QObjectList overlays = FindControl(kMain, "图片框1")->clientWidget()->children();
  std::vector<std::string> order;
  for (QObject* o : overlays)
    if (o->isWidgetType()) order.push_back(o->objectName().toStdString());
  EXPECT_EQ(order, (std::vector<std::string>{"透明标签1", "透明标签2", "透明标签3", "透明标签4", "透明标签5", "透明标签6"}));
  // Among the window's children: picker 6 above the box, the box above the handles, the handles
  // above pickers 5 to 1.
  auto z = [&](const char* name) { return w->children().indexOf(W(name)); };
  EXPECT_GT(z("颜色选择器6"), z("图片框1"));
  EXPECT_GT(z("图片框1"), z("外形框3"));
  EXPECT_GT(z("外形框4"), z("颜色选择器5"));
  EXPECT_FALSE(W("外形框11")->isVisible());
  // No control takes the focus with Tab.
  for (const auto& c : w->controls())
    if (c->widget()) EXPECT_FALSE(c->widget()->focusPolicy() & Qt::TabFocus) << c->name();
}

TEST_F(MainWindowTest, TheStartRoadWithAPictureAndWithACancel) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  answer_ = WriteBmp(dir, Qt::green);
  RegisterHandlers(std::vector<HandlerBinding>{{"OnMainWindowCreated", [](const EventArgs&) {
                                                  EXPECT_FALSE(FormWindowOf(kMain)->isVisible());
                                                  OnMainWindowCreated();
                                                }}});
  Start();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].mode, QFileDialog::AcceptOpen);
  EXPECT_EQ(opened_[0].directory, ToUtf8(GetRunDirectory()));
  // The box holds the file's bytes, handed over whole.
  const Bytes file = ReadFileBytes(*answer_);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(ReadProperty(kMain, "图片框1", kPropPicture).AsBytes(), file);
  for (int row = 1; row <= 6; ++row) {
    const std::string n = "透明标签" + std::to_string(row);
    EXPECT_TRUE(W(n.c_str())->isVisible());
    EXPECT_EQ(Caption(n.c_str()), "请输入文字" + std::to_string(row));
  }
  EXPECT_EQ(Pos("外形框1"), QPoint(576, 640));
  EXPECT_EQ(Pos("外形框4"), QPoint(16, 436));
  EXPECT_EQ(ToUtf8(ReadProperty(kMain, kFormItself, kPropCaption).AsText()), "图文编辑器");
  EXPECT_EQ(Caption("按钮EX2"), "精美插画");
  EXPECT_TRUE(WaitFor([] { return Caption("标签EX11") == "当前软件在线人数:"; }));

  // Cancelled: the box stays empty and the start goes on.
  TearDown();
  SetUp();
  answer_ = std::nullopt;
  RegisterHandlers(std::vector<HandlerBinding>{{"OnMainWindowCreated", [](const EventArgs&) { OnMainWindowCreated(); }}});
  Start();
  EXPECT_EQ(opened_.size(), 2u);
  EXPECT_TRUE(ReadProperty(kMain, "图片框1", kPropPicture).AsBytes().empty());
  EXPECT_TRUE(W("透明标签6")->isVisible());
  EXPECT_EQ(Pos("外形框5"), QPoint(292, 240));
}

TEST_F(MainWindowTest, EditBoxesFeedTheirOverlaysAndRedrawOnlyThatOverlay) {
  Start();
  for (int row = 1; row <= 6; ++row) WriteProperty(kMain, "透明标签" + std::to_string(row), kPropVisible, 1);
  auto* edit = qobject_cast<QLineEdit*>(W("编辑框EX3"));
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  QTest::qWait(10);

  // What the box repaints while the user types: only the third overlay's rectangle.
  struct PaintSpy : QObject {
    QRegion region;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(e)->region();
      return false;
    }
  } spy;
  QWidget* client = FindControl(kMain, "图片框1")->clientWidget();
  client->installEventFilter(&spy);
  // How often the overlays are drawn meanwhile: the third at every change, the first never.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      paints += e->type() == QEvent::Paint;
      return false;
    }
  } first, third;
  W("透明标签1")->installEventFilter(&first);
  W("透明标签3")->installEventFilter(&third);

  edit->selectAll();
  QTest::keyClicks(edit, "Hello");
  EXPECT_EQ(Caption("透明标签3"), "Hello");
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(Caption("透明标签3"), "Hell");
  QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);  // undo
  EXPECT_EQ(Caption("透明标签3"), "Hello");
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("你好"));
  QCoreApplication::sendEvent(edit, &commit);
  EXPECT_EQ(Caption("透明标签3"), "Hello你好");
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  EXPECT_EQ(Caption("透明标签3"), "");  // an empty box empties the overlay

  EXPECT_EQ(first.paints, 0);
  EXPECT_GE(third.paints, 5);
  ASSERT_FALSE(spy.region.isEmpty());
  EXPECT_TRUE(QRegion(W("透明标签3")->geometry()).contains(spy.region.boundingRect()));
  client->removeEventFilter(&spy);
  W("透明标签1")->removeEventFilter(&first);
  W("透明标签3")->removeEventFilter(&third);
}

// No control has a tab stop: Tab and Shift+Tab leave the focus in the edit box, so typing goes on
// there. The keys go where the user's keys go: to the active window's focus.
TEST_F(MainWindowTest, TabMovesNoFocusAndTypingGoesOnInTheEditBox) {
  Start();
  FormWindow* w = FormWindowOf(kMain);
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  auto* edit = qobject_cast<QLineEdit*>(W("编辑框EX1"));
  ASSERT_NE(edit, nullptr);
  QTest::mouseClick(edit, Qt::LeftButton);  // the user clicks into the box
  ASSERT_TRUE(edit->hasFocus());
  QWidget* const toFocus = nullptr;
  struct Case {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  for (Case c : {Case{"Tab", Qt::Key_Tab, Qt::NoModifier}, Case{"Shift+Tab", Qt::Key_Tab, Qt::ShiftModifier},
                 Case{"Backtab", Qt::Key_Backtab, Qt::ShiftModifier}}) {
    SCOPED_TRACE(c.what);
    edit->selectAll();
    QTest::keyClick(toFocus, Qt::Key_Delete);
    QTest::keyClicks(toFocus, "abc");
    QTest::keyClick(toFocus, c.key, c.modifiers);
    EXPECT_EQ(QApplication::focusWidget(), edit);
    QTest::keyClicks(toFocus, "xyz");
    EXPECT_EQ(edit->text().toStdString(), "abcxyz");
    EXPECT_EQ(Caption("透明标签1"), "abcxyz");
  }
}

TEST_F(MainWindowTest, PickersColourTheirOverlaysAndOverlaysDragWithinTheBox) {
  Start();
  WriteProperty(kMain, "颜色选择器2", kPropCaption, std::uint32_t{0x0000FF00});
  FindControl(kMain, "颜色选择器2")->Raise(0);  // a confirmed choice
  EXPECT_EQ(ReadProperty(kMain, "透明标签2", kPropTextColor).AsInt(), 0x0000FF00);
  EXPECT_EQ(ReadProperty(kMain, "透明标签1", kPropTextColor).AsInt(), 0);

  // A drag of overlay 4 moves only that overlay, also partly out of the box; the handles stay.
  WriteProperty(kMain, "透明标签4", kPropVisible, 1);
  LayoutHandles();
  const QPoint handle = Pos("外形框1");
  QWidget* overlay = W("透明标签4");
  QWidget* window = overlay->window();
  const QPoint start = overlay->mapTo(window, QPoint(100, 10));
  QTimer::singleShot(0, [=] {
    QTest::mouseMove(window, start + QPoint(200, 5));
    QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(300, 10));
  });
  QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(100, 10));
  EXPECT_EQ(Pos("透明标签4"), QPoint(8 + 300, 216 + 10));
  EXPECT_EQ(Pos("外形框1"), handle);
  EXPECT_EQ(Pos("透明标签5"), QPoint(8, 264));
}

namespace {

// The overlay drawn on its own into a picture of the given width filled with the background: only
// what the overlay paints shows; everywhere else the background stays.
QImage RenderOverlay(QWidget* overlay, int width, QColor background) {
  QImage image(width, overlay->height(), QImage::Format_RGB32);
  image.fill(background);
  const QSize design = overlay->size();
  overlay->resize(width, design.height());
  overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  overlay->resize(design);
  return image;
}

// The bounding rectangle of the pixels that differ from the background.
QRect InkBox(const QImage& image, QColor background) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) != background) box |= QRect(x, y, 1, 1);
  return box;
}

QRect DiffBox(const QImage& a, const QImage& b) {
  QRect box;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixelColor(x, y) != b.pixelColor(x, y)) box |= QRect(x, y, 1, 1);
  return box;
}

}  // namespace

TEST_F(MainWindowTest, AnOverlayDrawsOneCentredLineInThePickedColourOverWhatLiesBeneath) {
  Start();
  QWidget* overlay = W("透明标签1");
  const QColor ground(230, 230, 230);
  const int width = overlay->width();
  // Text as plain text in the overlay's font, centred, with no ampersand processing.
  const auto plain = [&](const QString& s) {
    QImage image(width, overlay->height(), QImage::Format_RGB32);
    image.fill(ground);
    QPainter p(&image);
    p.setFont(overlay->font());
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, width, overlay->height()), Qt::AlignCenter | Qt::TextSingleLine, s);
    return image;
  };
  const auto draw = [&](const char* caption, int w) {
    WriteProperty(kMain, "透明标签1", kPropCaption, FromUtf8(caption));
    return RenderOverlay(overlay, w, ground);
  };
  const std::string wide(60, 'W');
  struct Case {
    const char* what;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"an empty caption draws nothing",
       [&] { EXPECT_TRUE(InkBox(draw("", width), ground).isNull()); }},
      {"a short caption is one line in the middle",
       [&] {
         const QImage image = draw("Ombrisk", width);
         EXPECT_EQ(image, plain("Ombrisk"));
         const QRect ink = InkBox(image, ground);
         ASSERT_FALSE(ink.isNull());
         EXPECT_LE(std::abs((ink.left() + ink.right()) - (width - 1)), 4);
         EXPECT_GT(ink.top(), 0);
         EXPECT_LT(ink.bottom(), overlay->height() - 1);
       }},
      {"a caption wider than the overlay keeps its line and loses both ends",
       [&] {
         const QImage narrow = draw(wide.c_str(), width);
         const QImage whole = draw(wide.c_str(), 4000);
         const QRect all = InkBox(whole, ground);
         ASSERT_GT(all.left(), 0);  // the whole line fits in the wide picture...
         ASSERT_LT(all.right(), 4000 - 1);
         ASSERT_GT(all.width(), width);  // ...and not in the overlay
         // The overlay shows the middle of the whole line, on the same rows.
         EXPECT_EQ(narrow, whole.copy((4000 - width) / 2, 0, width, overlay->height()));
         const QRect ink = InkBox(narrow, ground);
         EXPECT_EQ(ink.left(), 0);
         EXPECT_EQ(ink.right(), width - 1);
         EXPECT_EQ(ink.top(), all.top());
         EXPECT_EQ(ink.bottom(), all.bottom());
       }},
      {"an ampersand is not drawn and underlines the next character",
       [&] {
         const QImage marked = draw("&Ombrisk", width);
         const QImage bare = draw("Ombrisk", width);
         // Only a thin stroke under the first letter differs.
         const QRect diff = DiffBox(marked, bare);
         ASSERT_FALSE(diff.isNull());
         EXPECT_LE(diff.height(), 4);
         const QRect ink = InkBox(bare, ground);
         EXPECT_GE(diff.top(), ink.bottom() - 10);
         const int o = QFontMetrics(overlay->font()).horizontalAdvance('O');
         EXPECT_LE(std::abs(diff.left() - ink.left()), 4);
         EXPECT_GE(diff.width(), o / 2);
         EXPECT_LE(diff.width(), o + 4);
       }},
      {"two ampersands draw one",
       [&] {
         EXPECT_EQ(draw("A&&B", width), plain("A&B"));
         EXPECT_EQ(draw("&&", width), plain("&"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }

  // The colour that the row's picker confirms (0x00BBGGRR) is the colour of the strokes; every other
  // pixel of the overlay is a blend of it with the background, or the background itself.
  WriteProperty(kMain, "颜色选择器1", kPropCaption, std::uint32_t{0x00336699});
  FindControl(kMain, "颜色选择器1")->Raise(0);
  const QColor ink(0x99, 0x66, 0x33);
  const QImage image = draw("Ombrisk", width);
  int strokes = 0;
  bool between = true;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      strokes += c == ink;
      between = between && c.red() >= ink.red() && c.red() <= ground.red() && c.green() >= ink.green() &&
                c.green() <= ground.green() && c.blue() >= ink.blue() && c.blue() <= ground.blue();
    }
  EXPECT_GT(strokes, 50);
  EXPECT_TRUE(between);
}
