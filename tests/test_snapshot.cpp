// The capture of the picture box as a 24-bit BMP file.
#include <gtest/gtest.h>

#include <QImage>
#include <QBuffer>
#include <QTest>

#include "app/editor.h"
#include "platform/system/files.h"
#include "support/editor_form.h"
#include "support/picture_fixture.h"

using namespace omb;
using namespace omb::test;

namespace {

std::uint32_t LE(const Bytes& b, size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

// The colour of pixel (x, y), counted from the top-left, of a 24-bit bottom-up BMP.
QColor BmpPixel(const Bytes& b, int x, int y) {
  const int w = static_cast<int>(LE(b, 18, 4)), h = static_cast<int>(LE(b, 22, 4));
  const int row = ((24 * w + 31) / 32) * 4;
  const size_t at = 54 + static_cast<size_t>(h - 1 - y) * row + 3 * x;
  return QColor(b[at + 2], b[at + 1], b[at]);
}

int CountColor(const Bytes& b, QRect r, QColor c) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += BmpPixel(b, x, y) == c;
  return n;
}

Bytes BmpOfColor(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "BMP");
  return Bytes(out.begin(), out.end());
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadEditorForm();
    RegisterHandlers(EditorHandlers());
  }
  void TearDown() override { ResetRuntimeForTests(); }
};

}  // namespace

TEST_F(SnapshotTest, HeaderAndRowsFollowTheBmpLayoutForOddAndDefaultWidths) {
  struct Case {
    int w, h;
  };
  for (Case c : {Case{101, 50}, Case{552, 392}}) {
    WriteProperty(Form::MainWindow, "图片框1", kPropWidth, c.w);
    WriteProperty(Form::MainWindow, "图片框1", kPropHeight, c.h);
    const Bytes b = SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1"));
    const std::uint32_t row = ((24u * c.w + 31u) / 32u) * 4u;
    const std::uint32_t s = row * c.h;
    ASSERT_EQ(b.size(), 54u + s);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(LE(b, 2, 4), 54 + s);
    EXPECT_EQ(LE(b, 6, 4), 0u);
    EXPECT_EQ(LE(b, 10, 4), 54u);
    EXPECT_EQ(LE(b, 14, 4), 40u);
    EXPECT_EQ(LE(b, 18, 4), std::uint32_t(c.w));
    EXPECT_EQ(LE(b, 22, 4), std::uint32_t(c.h));
    EXPECT_EQ(LE(b, 26, 2), 1u);
    EXPECT_EQ(LE(b, 28, 2), 24u);
    EXPECT_EQ(LE(b, 30, 4), 0u);
    EXPECT_EQ(LE(b, 34, 4), s);
    for (int at : {38, 42, 46, 50}) EXPECT_EQ(LE(b, at, 4), 0u);
    if (c.w == 101) EXPECT_EQ(row, 304u);
  }
}

TEST_F(SnapshotTest, HoldsTheBorderTheStretchedPictureAndTheOverlayText) {
  // A red picture stretched over the box; the border is black; an overlay draws blue text.
  WriteProperty(Form::MainWindow, "图片框1", kPropPicture, BmpOfColor(4, 4, QColor(255, 0, 0)));
  WriteProperty(Form::MainWindow, "透明标签1", kPropVisible, 1);
  WriteProperty(Form::MainWindow, "透明标签1", kPropCaption, FromUtf8("█████"));
  WriteProperty(Form::MainWindow, "透明标签1", kPropTextColor, std::uint32_t{0x00FF0000});  // blue
  const Bytes b = SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1"));
  ASSERT_GT(b.size(), 54u);
  EXPECT_EQ(BmpPixel(b, 0, 0), QColor(0, 0, 0));
  EXPECT_EQ(BmpPixel(b, 551, 391), QColor(0, 0, 0));
  EXPECT_EQ(BmpPixel(b, 500, 380), QColor(255, 0, 0));
  // The overlay lies at (8, 15) in the client area, 200 x 30: its text shows there in blue.
  EXPECT_GT(CountColor(b, QRect(1 + 8, 1 + 15, 200, 30), QColor(0, 0, 255)), 20);
  EXPECT_EQ(CountColor(b, QRect(0, 50, 552, 342), QColor(0, 0, 255)), 0);
}

TEST_F(SnapshotTest, AnOverlayPartlyOutsideTheBoxIsCutAtTheBoxEdge) {
  WriteProperty(Form::MainWindow, "图片框1", kPropPicture, BmpOfColor(4, 4, QColor(0, 255, 0)));
  WriteProperty(Form::MainWindow, "透明标签1", kPropVisible, 1);
  WriteProperty(Form::MainWindow, "透明标签1", kPropCaption, FromUtf8("████████████████"));
  WriteProperty(Form::MainWindow, "透明标签1", kPropTextColor, std::uint32_t{0x000000FF});  // red
  WriteProperty(Form::MainWindow, "透明标签1", kPropLeft, 450);  // 200 wide: half of it beyond the box
  const Bytes b = SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1"));
  ASSERT_EQ(LE(b, 18, 4), 552u);
  EXPECT_GT(CountColor(b, QRect(451, 16, 100, 30), QColor(255, 0, 0)), 20);  // the part inside
  for (int y = 16; y < 46; ++y) EXPECT_EQ(BmpPixel(b, 551, y), QColor(0, 0, 0));  // the border stays
}

TEST_F(SnapshotTest, ABoxPartlyOutsideTheWindowShowsItsOwnContentThere) {
  // The window is 681 x 659: dragged 200 pixels left and down past the bottom, a third of the
  // box lies outside it on two sides.
  WriteProperty(Form::MainWindow, "图片框1", kPropPicture, BmpOfColor(4, 4, QColor(0, 0, 255)));
  WriteProperty(Form::MainWindow, "图片框1", kPropLeft, -200);
  WriteProperty(Form::MainWindow, "图片框1", kPropTop, 400);
  const Bytes b = SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1"));
  ASSERT_EQ(LE(b, 18, 4), 552u);
  ASSERT_EQ(LE(b, 22, 4), 392u);
  for (const QPoint p : {QPoint(10, 10), QPoint(100, 300), QPoint(300, 200), QPoint(540, 380)})
    EXPECT_EQ(BmpPixel(b, p.x(), p.y()), QColor(0, 0, 255)) << p.x() << "," << p.y();
  EXPECT_EQ(BmpPixel(b, 0, 100), QColor(0, 0, 0));    // the border, outside the window too
  EXPECT_EQ(BmpPixel(b, 300, 391), QColor(0, 0, 0));
}

TEST_F(SnapshotTest, AHandleThatIsNoLongerAWindowGivesNoBytes) {
  const auto handle = GetWindowHandle(Form::MainWindow, "图片框1");
  EXPECT_EQ(GetWindowHandle(Form::MainWindow, "no such control"), 0u);
  ResetRuntimeForTests();
  EXPECT_TRUE(SnapshotWindow(handle).empty());
  EXPECT_TRUE(SnapshotWindow(12345).empty());
}

TEST_F(SnapshotTest, AnAnimatedGifPlaysInTheBoxAndEachFormatOrNoneShows) {
  auto centre = [] {
    const Bytes b = SnapshotWindow(GetWindowHandle(Form::MainWindow, "图片框1"));
    return BmpPixel(b, 276, 380);
  };
  const std::string dir = OMBRISK_TEST_DATA "/picture/";
  WriteProperty(Form::MainWindow, "图片框1", kPropPicture, ReadFileBytes(FromUtf8(dir + "gif89a_animated.gif")));
  const QColor first = centre();
  EXPECT_TRUE(WaitFor([&] { return centre() != first; }, 3000));  // the next frame shows by itself
  // A picture built in parts, with no looping extension, plays once and stays on its last frame.
  WriteProperty(Form::MainWindow, "图片框1", kPropPicture, MakeGif(16, 16, {0, 1, 2}));
  EXPECT_TRUE(WaitFor([&] { return centre() == QColor(0, 0, 255); }, 3000));
  for (int i = 0; i < 8; ++i) {  // a loop would show red or green within any 300 ms
    QTest::qWait(75);
    EXPECT_EQ(centre(), QColor(0, 0, 255)) << i;
  }
  // Every format the box knows shows a picture; the rest leave the button-face background.
  for (const char* name : {"jpeg_color.jpg", "bmp_rle8.bmp", "ico_png.ico", "cur_bmp.cur", "gif87a.gif", "pcx_8bit.pcx"}) {
    WriteProperty(Form::MainWindow, "图片框1", kPropPicture, ReadFileBytes(FromUtf8(dir + name)));
    EXPECT_NE(centre(), QColor(240, 240, 240)) << name;
  }
  for (const char* name : {"png.png", "text.txt", "empty.bin", "five_bytes.jpg"}) {
    WriteProperty(Form::MainWindow, "图片框1", kPropPicture, ReadFileBytes(FromUtf8(dir + name)));
    EXPECT_EQ(centre(), QColor(240, 240, 240)) << name;
  }
}
