// The real main window: its controls as designed, the start road and the overlay rows driven
// through the real widgets.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPaintEvent>
#include <QTemporaryDir>
#include <QTimer>

#include "app/editor.h"
#include "platform/files.h"
#include "platform/thread.h"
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
    SetFileDialogHookForTests([this](const FileDialogRequest& r) {
      requests_.push_back(r);
      return answer_;
    });
  }
  void TearDown() override {
    SetFileDialogHookForTests(nullptr);
    StopCounterThread();
    ResetRuntimeForTests();
    for (Text* t : {&OnlineCountText, &UpdatePageText, &LatestVersion, &UpdateNotes, &DownloadAddress}) FreeMemory(*t);
  }
  void Start() {
    LoadForm(kMain, false);
    ASSERT_TRUE(IsFormAlive(kMain));
  }
  static QWidget* W(const char* name) { return FindControl(kMain, name)->widget(); }
  static std::string Caption(const char* name) { return ToUtf8(ReadProperty(kMain, name, kPropCaption).AsText()); }
  static QPoint Pos(const char* name) {
    return {int(ReadProperty(kMain, name, kPropLeft).AsInt()), int(ReadProperty(kMain, name, kPropTop).AsInt())};
  }

  std::optional<Text> answer_;
  std::vector<FileDialogRequest> requests_;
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
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].kind, 0);
  EXPECT_EQ(requests_[0].initialDir, GetRunDirectory());
  EXPECT_FALSE(ReadProperty(kMain, "图片框1", kPropPicture).AsBytes().empty());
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
  const auto paints = [](int row) { return ReadProperty(kMain, "透明标签" + std::to_string(row), 9).AsInt(); };
  const auto before1 = paints(1);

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

  EXPECT_EQ(paints(1), before1);
  ASSERT_FALSE(spy.region.isEmpty());
  EXPECT_TRUE(QRegion(W("透明标签3")->geometry()).contains(spy.region.boundingRect()));
  client->removeEventFilter(&spy);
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
