// The handle layout, and the move and sizing loops driven by real mouse events.
#include <gtest/gtest.h>

#include <QTimer>

#include "app/editor.h"
#include "support/editor_form.h"

using namespace omb;
using namespace omb::test;

namespace {

// Each test loads the editor form with the editor's event handlers, and the runtime is reset
// afterwards, so every test starts from the form's own layout rather than from what the previous
// test left.
class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadEditorForm();
    RegisterHandlers(EditorHandlers());
  }
  void TearDown() override { ResetRuntimeForTests(); }

  static QPoint Pos(const char* name) {
    return {static_cast<int>(ReadProperty(Form::MainWindow, name, kPropLeft).AsInt()),
            static_cast<int>(ReadProperty(Form::MainWindow, name, kPropTop).AsInt())};
  }
  static QRect BoxRect() {
    // Reads the box's properties 0 to 3 by number and builds the rectangle from them in that
    // order: left, top, width, height.
    auto r = [](int i) { return static_cast<int>(ReadProperty(Form::MainWindow, "图片框1", i).AsInt()); };
    return QRect(r(0), r(1), r(2), r(3));
  }
  static void SetBox(int l, int t, int w, int h) {
    WriteProperty(Form::MainWindow, "图片框1", kPropLeft, l);
    WriteProperty(Form::MainWindow, "图片框1", kPropTop, t);
    WriteProperty(Form::MainWindow, "图片框1", kPropWidth, w);
    WriteProperty(Form::MainWindow, "图片框1", kPropHeight, h);
  }
  static QWidget* Widget(const char* name) { return FindControl(Form::MainWindow, name)->widget(); }

  // Presses the left button on the control at pos, moves by delta in steps, releases.
  static void Drag(const char* name, QPoint pos, QPoint delta, bool escape = false) {
    QWidget* w = Widget(name);
    // The pointer moves over the window, which stays put while the control follows it.
    QWidget* window = w->window();
    // The moves and the release are sent to the window, so the press point is turned into window
    // coordinates once, before the control starts to move under it.
    const QPoint start = w->mapTo(window, pos);
    // Queued before the press because the press enters the move or sizing loop and does not return
    // until the release. The timer fires inside that loop. The steps are a quarter of delta each:
    // for (-40, 25) they pass (-10, 6), (-20, 12), (-30, 18) and end exactly on (-40, 25).
    QTimer::singleShot(0, [=] {
      for (int i = 1; i <= 4; ++i) QTest::mouseMove(window, start + delta * i / 4);
      if (escape) QTest::keyClick(window, Qt::Key_Escape);
      QTest::mouseRelease(window, Qt::LeftButton, {}, start + delta);
    });
    QTest::mousePress(w, Qt::LeftButton, {}, pos);
  }
};

}  // namespace

// The expected tops fit (2 * top + height - handle height) / 2 truncated toward zero. For top -31,
// height 41 and a handle of 8 this gives -29 / 2 = -14, where flooring would give -15. For height
// 391 it gives 879 / 2 = 439.
TEST_F(HandlesTest, LayoutFollowsTheFormulasWithTruncationTowardZero) {
  struct Case {
    QRect box;
    QSize handle7;  // the right-middle handle's own size
    std::map<std::string, QPoint> expect;
  };
  const Case cases[] = {
      {{24, 248, 552, 392}, {8, 8},
       {{"外形框1", {576, 640}}, {"外形框7", {576, 440}}, {"外形框6", {576, 240}}, {"外形框8", {292, 640}},
        {"外形框3", {16, 640}}, {"外形框4", {16, 436}}, {"外形框2", {16, 240}}, {"外形框5", {292, 240}}}},
      {{24, 248, 551, 392}, {8, 8}, {{"外形框8", {291, 640}}, {"外形框5", {291, 240}}}},
      {{24, 248, 552, 391}, {8, 8}, {{"外形框7", {576, 439}}, {"外形框4", {16, 435}}}},
      {{24, -31, 552, 41}, {8, 8}, {{"外形框7", {576, -14}}, {"外形框4", {16, -18}}, {"外形框5", {292, -39}}, {"外形框2", {16, -39}}, {"外形框6", {576, -39}}}},
      {{3, 248, 552, 392}, {8, 8}, {{"外形框3", {-5, 640}}, {"外形框4", {-5, 436}}, {"外形框2", {-5, 240}}}},
      // A handle of another size is placed with its own size: top = 248 + 196 - 6 / 2.
      {{24, 248, 552, 392}, {10, 6}, {{"外形框7", {576, 441}}, {"外形框1", {576, 640}}}},
  };
  // Each case writes the box and handle 7's size before laying out, so the 10x6 handle of the last
  // case does not leak into the others.
  for (const Case& c : cases) {
    SetBox(c.box.x(), c.box.y(), c.box.width(), c.box.height());
    WriteProperty(Form::MainWindow, "外形框7", kPropWidth, c.handle7.width());
    WriteProperty(Form::MainWindow, "外形框7", kPropHeight, c.handle7.height());
    LayoutHandles();
    for (const auto& [name, pos] : c.expect) EXPECT_EQ(Pos(name.c_str()), pos) << name << " for box " << c.box.x() << "," << c.box.y() << " " << c.box.width() << "x" << c.box.height();
  }
}

// The box starts at its loaded place (24, 248). A press inside it, dragged by (-40, 25), moves it
// to (-16, 273) at the same size. Handle 1 then sits at its bottom-right corner, (536, 665).
TEST_F(HandlesTest, DraggingTheBoxMovesItAndItsOverlaysThenLaysTheHandlesOut) {
  LayoutHandles();
  // The overlay is made visible so that it takes part in the move. Its stored position is relative
  // to the box, so an unchanged value means it moved with the box.
  WriteProperty(Form::MainWindow, "透明标签1", kPropVisible, 1);
  const QPoint overlayBefore = Pos("透明标签1");
  Drag("图片框1", {300, 20}, {-40, 25});
  EXPECT_EQ(BoxRect(), QRect(-16, 273, 552, 392));
  EXPECT_EQ(Pos("透明标签1"), overlayBefore);  // relative to the box: carried along
  EXPECT_EQ(Pos("外形框1"), QPoint(-16 + 552, 273 + 392));
}

TEST_F(HandlesTest, EachHandleResizesFromItsEdgeAndTheOppositeEdgesStay) {
  struct Case {
    const char* handle;
    QPoint delta;
    QRect expect;
  };
  // For example, handle 2 dragged by (10, 20) gives left 34, top 268, width 542 and height 372, so
  // the right edge stays at 576 and the bottom at 640.
  const Case cases[] = {
      {"外形框1", {10, 20}, {24, 248, 562, 412}},  {"外形框2", {10, 20}, {34, 268, 542, 372}},
      {"外形框3", {10, 20}, {34, 248, 542, 412}},  {"外形框4", {-10, 20}, {14, 248, 562, 392}},
      {"外形框5", {10, -20}, {24, 228, 552, 412}}, {"外形框6", {10, 20}, {24, 268, 562, 372}},
      {"外形框7", {-30, 20}, {24, 248, 522, 392}}, {"外形框8", {10, -30}, {24, 248, 552, 362}},
  };
  for (const Case& c : cases) {
    // Every drag changes the box, so each case restores it and lays the handles out again before
    // pressing.
    SetBox(24, 248, 552, 392);
    LayoutHandles();
    Drag(c.handle, {4, 4}, c.delta);
    EXPECT_EQ(BoxRect(), c.expect) << c.handle;
    // The handles follow the new rectangle once the button is up.
    EXPECT_EQ(Pos("外形框1"), QPoint(c.expect.right() + 1, c.expect.bottom() + 1)) << c.handle;
  }
}

TEST_F(HandlesTest, ResizingFromTheLeftCarriesTheOverlaysAndFromTheRightLeavesThem) {
  SetBox(24, 248, 552, 392);
  const QPoint overlayInBox = Pos("透明标签2");
  const QPoint onWindowBefore = Widget("透明标签2")->mapTo(Widget("图片框1")->window(), QPoint());
  // Moving the left edge by -20 shifts the box's origin. The overlay keeps its place within the
  // box, so on the window it moves 20 to the left.
  Drag("外形框4", {4, 4}, {-20, 0});  // left edge
  EXPECT_EQ(Pos("透明标签2"), overlayInBox);
  EXPECT_EQ(Widget("透明标签2")->mapTo(Widget("图片框1")->window(), QPoint()), onWindowBefore - QPoint(20, 0));
  const QPoint onWindow = Widget("透明标签2")->mapTo(Widget("图片框1")->window(), QPoint());
  Drag("外形框7", {4, 4}, {-50, 0});  // right edge
  EXPECT_EQ(Widget("透明标签2")->mapTo(Widget("图片框1")->window(), QPoint()), onWindow);
}

TEST_F(HandlesTest, PressWithoutMovingEscapeDoubleClickAndRightPressChangeNothing) {
  SetBox(24, 248, 552, 392);
  LayoutHandles();
  const QRect before = BoxRect();
  // A press and release at the same point, then a cancelled resize. Escape must restore both the
  // rectangle and handle 1's place at (576, 640).
  Drag("图片框1", {50, 50}, {0, 0});
  EXPECT_EQ(BoxRect(), before);
  Drag("外形框1", {4, 4}, {30, 30}, /*escape=*/true);  // Escape cancels and restores
  EXPECT_EQ(BoxRect(), before);
  EXPECT_EQ(Pos("外形框1"), QPoint(576, 640));
  // A right press and a double click's second press start no loop (they would block here).
  QTest::mousePress(Widget("图片框1"), Qt::RightButton, {}, {50, 50});
  QTest::mouseRelease(Widget("图片框1"), Qt::RightButton, {}, {50, 50});
  QTest::mouseDClick(Widget("外形框1"), Qt::LeftButton, {}, {4, 4});  // press, release, double click, release
  EXPECT_EQ(BoxRect(), before);
}

// Handle 1 is dragged far up and to the left past the box's top-left corner. The size stops at 2x2
// and the top-left corner does not move.
TEST_F(HandlesTest, TheBoxNeverShrinksBelowItsBorder) {
  SetBox(24, 248, 552, 392);
  Drag("外形框1", {4, 4}, {-2000, -2000});
  EXPECT_EQ(BoxRect().size(), QSize(2, 2));
  EXPECT_EQ(BoxRect().topLeft(), QPoint(24, 248));
}
