// Picture decoding: every format from its fixture, the no-picture cases, broken and hostile files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <string>

#include "platform/picture/picture.h"
#include "tests/support/picture_fixture.h"

namespace omb {
namespace {

Bytes Fixture(const std::string& name) { return test::PictureFixture(name); }
using test::MakeGif;

// The straight (not premultiplied) colour at x, y.
QRgb At(const QImage& image, int x, int y) { return qUnpremultiply(image.pixel(x, y)); }

::testing::AssertionResult Near(QRgb actual, QRgb expected, int tolerance) {
  // Differences are taken per channel, alpha included, and the check fails as soon as any one of
  // the four exceeds the tolerance; a tolerance of 0 demands an exact match, while lossy formats
  // pass larger values such as 24 or 40.
  const int d[4] = {qRed(actual) - qRed(expected), qGreen(actual) - qGreen(expected),
                    qBlue(actual) - qBlue(expected), qAlpha(actual) - qAlpha(expected)};
  for (int v : d) {
    if (std::abs(v) > tolerance) {
      return ::testing::AssertionFailure()
             << "got rgba(" << qRed(actual) << "," << qGreen(actual) << "," << qBlue(actual) << ","
             << qAlpha(actual) << ") want rgba(" << qRed(expected) << "," << qGreen(expected) << ","
             << qBlue(expected) << "," << qAlpha(expected) << ") within " << tolerance;
    }
  }
  return ::testing::AssertionSuccess();
}

// Values are in QRgb's alpha-red-green-blue order. A fully transparent pixel in a premultiplied
// image is always 0x00000000 whatever its colour, which is why tests compare raw pixel() results
// with kClear directly.
constexpr QRgb kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF,
               kBlack = 0xFF000000, kClear = 0x00000000;

struct StillCase {
  const char* file;
  int width, height;
  // Largest allowed per-channel difference, handed to Near for every quadrant of this fixture.
  int tolerance;
  // Colours at (4,4), (27,4), (4,27) and (27,27): the four quadrants of the 32 x 32 fixtures.
  QRgb quadrants[4];
};

// Every entry is a 32 x 32 still, so each one must decode to a single frame with no delays.
const StillCase kStillCases[] = {
    {"bmp_1bit.bmp", 32, 32, 0, {kBlack, kWhite, kBlack, kWhite}},
    {"bmp_4bit.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_8bit.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_8bit_bigpalette.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_8bit_topdown.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_16bit_555.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_16bit_565.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_16bit_v4_565.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_24bit.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_32bit.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_32bit_v5_alpha.bmp", 32, 32, 1, {kRed, 0x8000FF00, kBlue, 0x80FFFFFF}},
    {"bmp_os2_24bit.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_os2_8bit.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_rle8.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_rle8_delta.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"bmp_rle4.bmp", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    // The 8-bit 32 x 32 entry wins over the 4-bit one of the same size and the 16 x 16 one.
    {"ico_bmp.ico", 32, 32, 0, {kRed, kGreen, kBlue, kClear}},
    {"ico_32bit.ico", 32, 32, 0, {kRed, kGreen, kBlue, kClear}},
    {"cur_bmp.cur", 32, 32, 0, {kRed, kGreen, kBlue, kClear}},
    {"gif87a.gif", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"gif89a_interlaced.gif", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"pcx_8bit.pcx", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"pcx_8bit_grey.pcx", 32, 32, 0, {0xFF000000, 0xFF010101, 0xFF020202, 0xFF030303}},
    {"pcx_24bit.pcx", 32, 32, 0, {kRed, kGreen, kBlue, kWhite}},
    {"pcx_1bit.pcx", 32, 32, 0, {kBlack, kWhite, kBlack, kWhite}},
    {"jpeg_color.jpg", 32, 32, 24, {kRed, kGreen, kBlue, kWhite}},
    {"jpeg_progressive.jpg", 32, 32, 24, {kRed, kGreen, kBlue, kWhite}},
    {"jpeg_cmyk.jpg", 32, 32, 40, {kRed, kGreen, kBlue, kWhite}},
    // Grey levels of the four colours (ITU-R BT.601 luma).
    {"jpeg_grey.jpg", 32, 32, 8, {0xFF4C4C4C, 0xFF969696, 0xFF1D1D1D, kWhite}},
};

class PictureStill : public ::testing::TestWithParam<StillCase> {};

// A still must yield exactly one frame and an empty delay list. When no target size is given, the
// decoded size and fullSize must both equal the header's size.
TEST_P(PictureStill, DecodesSizeAndPixels) {
  const StillCase& c = GetParam();
  auto picture = DecodePicture(Fixture(c.file));
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->frames.size(), 1u);
  EXPECT_TRUE(picture->delaysMs.empty());
  const QImage& image = picture->frames[0];
  EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(image.size(), QSize(c.width, c.height));
  EXPECT_EQ(picture->fullSize, QSize(c.width, c.height));
  // Points sit four pixels inside each corner, away from quadrant edges where lossy codecs blur
  // colours together.
  const QPoint points[4] = {{4, 4}, {27, 4}, {4, 27}, {27, 27}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Near(At(image, points[i].x(), points[i].y()), c.quadrants[i], c.tolerance))
        << c.file << " at " << points[i].x() << "," << points[i].y();
  }
}

// Test names may hold only letters, digits and underscores, so every other character of the file
// name is replaced, turning "bmp_1bit.bmp" into "bmp_1bit_bmp".
INSTANTIATE_TEST_SUITE_P(Formats, PictureStill, ::testing::ValuesIn(kStillCases),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           // The cast to unsigned char keeps isalnum defined for bytes above 127,
                           // which would be negative as plain char.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Pixels that the RLE data never writes keep alpha 0, so the rows the delta escape jumps over stay
// transparent instead of taking a palette colour.
TEST(PictureDecode, RleSkippedRowsStayTransparent) {
  auto picture = DecodePicture(Fixture("bmp_rle8_delta.bmp"));
  ASSERT_NE(picture, nullptr);
  const QImage& image = picture->frames[0];
  EXPECT_EQ(qAlpha(image.pixel(4, 31)), 0);
  EXPECT_EQ(qAlpha(image.pixel(4, 30)), 0);
  EXPECT_EQ(At(image, 4, 29), kBlue);
  EXPECT_EQ(At(image, 2, 0), kRed);  // from the absolute run
}

TEST(PictureDecode, IconWithPngEntryTakesTheLargerPng) {
  auto picture = DecodePicture(Fixture("ico_png.ico"));
  ASSERT_NE(picture, nullptr);
  const QImage& image = picture->frames[0];
  EXPECT_EQ(image.size(), QSize(48, 40));
  EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(At(image, 4, 4), kBlue);
  // The PNG entry's own transparency survives the conversion to premultiplied ARGB32.
  EXPECT_EQ(qAlpha(image.pixel(40, 30)), 0);
}

// Every frame is composed onto the full 32 x 32 canvas, and delays are reported in milliseconds,
// one per frame.
TEST(PictureDecode, AnimatedGifComposesFullFrames) {
  auto picture = DecodePicture(Fixture("gif89a_animated.gif"));
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->frames.size(), 3u);
  EXPECT_EQ(picture->delaysMs, (std::vector<int>{500, 100, 70}));
  for (const QImage& f : picture->frames) EXPECT_EQ(f.size(), QSize(32, 32));
  // Frame 1: the quadrants.
  EXPECT_EQ(At(picture->frames[0], 4, 4), kRed);
  EXPECT_EQ(At(picture->frames[0], 27, 27), kWhite);
  // Frame 2: the first one was cleared ("restore background"); a red square with a transparent
  // middle sits at (4,4), interlaced.
  const QImage& second = picture->frames[1];
  EXPECT_EQ(At(second, 4, 4), kRed);
  EXPECT_EQ(At(second, 11, 11), kRed);
  // Raw pixel() is compared here because a transparent premultiplied pixel is exactly zero.
  EXPECT_EQ(second.pixel(7, 7), kClear);
  EXPECT_EQ(second.pixel(27, 27), kClear);
  EXPECT_EQ(second.pixel(12, 12), kClear);
  // Frame 3: the square is gone again ("restore previous"), a dark green 2x2 from a local palette.
  const QImage& third = picture->frames[2];
  EXPECT_EQ(At(third, 0, 0), 0xFF008000u);
  EXPECT_EQ(At(third, 1, 1), 0xFF008000u);
  EXPECT_EQ(third.pixel(4, 4), kClear);
  EXPECT_EQ(third.pixel(2, 2), kClear);
}

TEST(PictureDecode, GifFromAnotherEncoder) {
  auto picture = DecodePicture(Fixture("gif_imagemagick.gif"));
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->frames.size(), 2u);
  EXPECT_EQ(picture->delaysMs, (std::vector<int>{200, 200}));
  EXPECT_EQ(picture->frames[0].size(), QSize(20, 10));
  EXPECT_EQ(At(picture->frames[0], 10, 5), kRed);
  EXPECT_EQ(At(picture->frames[1], 19, 9), kBlue);
}

// useful is the box the caller wants covered; decoded is the size the JPEG decoder is expected to
// produce for it.
struct ScaleCase {
  QSize useful;
  QSize decoded;
};

class PictureJpegScale : public ::testing::TestWithParam<ScaleCase> {};

// The expected sizes follow the rule that the smallest scale among 1/8, 1/4, 1/2 and 1/1 still
// covering the box is chosen. For 10 x 6, 1/8 gives 8 x 6, which is too narrow, so 1/4 gives 16 x
// 12. For 16 x 13, 1/4 gives 12 rows, too few, so the result is 32 x 24. For 1 x 1 the result
// never drops below 8 x 6. An empty box, or one larger than the picture, gives the full 64 x 48.
TEST_P(PictureJpegScale, DecodesSmallerWhenItStillCovers) {
  auto picture = DecodePicture(Fixture("jpeg_64x48.jpg"), GetParam().useful);
  ASSERT_NE(picture, nullptr);
  // fullSize always reports the header's size, whatever scale was decoded.
  EXPECT_EQ(picture->fullSize, QSize(64, 48));
  const QImage& image = picture->frames[0];
  EXPECT_EQ(image.size(), GetParam().decoded);
  const int w = image.width(), h = image.height();
  // Probing one eighth in from two opposite corners lands inside the red and white quadrants at
  // every scale; at 8 x 6 that is pixel (1,0) and pixel (6,5).
  EXPECT_TRUE(Near(At(image, w / 8, h / 8), kRed, 40));
  EXPECT_TRUE(Near(At(image, w - 1 - w / 8, h - 1 - h / 8), kWhite, 40));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PictureJpegScale,
                         ::testing::Values(ScaleCase{QSize(), QSize(64, 48)},
                                           ScaleCase{QSize(8, 6), QSize(8, 6)},
                                           ScaleCase{QSize(1, 1), QSize(8, 6)},
                                           ScaleCase{QSize(10, 6), QSize(16, 12)},
                                           ScaleCase{QSize(16, 13), QSize(32, 24)},
                                           ScaleCase{QSize(32, 24), QSize(32, 24)},
                                           ScaleCase{QSize(33, 20), QSize(64, 48)},
                                           ScaleCase{QSize(1920, 1080), QSize(64, 48)}));

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(PictureDecode, NoPictureCases) {
  // Each input, from a known but unsupported format to a header that only starts like a supported
  // one, must give null rather than a picture.
  const Bytes cases[] = {
      Fixture("png.png"),
      Fixture("text.txt"),
      Fixture("empty.bin"),
      Fixture("five_bytes.jpg"),
      Bytes{},
      Bytes{0xFF, 0xD8, 0xFF},
      FromString("BMxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
      Bytes{0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6},       // an icon with no images
      Bytes{0, 0, 3, 0, 1, 0, 1, 2, 3, 4, 5, 6},       // type 3 is neither icon nor cursor
      FromString("GIF89a\x10\x00\x10\x00\x00\x00\x00\x3b"),  // no image at all
      FromString("GIF88a\x10\x00\x10\x00\x00\x00\x00\x3b"),
  };
  // The index is streamed with a failure so the offending input can be found.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(DecodePicture(cases[i]), nullptr) << i;
}

// Each copy changes a single header byte, the version at offset 1, the encoding at offset 2 or the
// plane count at offset 65, and that change alone must stop the file from being recognised.
TEST(PictureDecode, PcxRecognitionFollowsTheHeader) {
  Bytes pcx8 = Fixture("pcx_8bit.pcx");
  // The 128-byte header must be present before bytes inside it are overwritten.
  ASSERT_GT(pcx8.size(), 128u);
  Bytes v6 = pcx8;
  v6[1] = 6;  // an unknown version
  EXPECT_EQ(DecodePicture(v6), nullptr);
  Bytes noRle = pcx8;
  noRle[2] = 0;
  EXPECT_EQ(DecodePicture(noRle), nullptr);
  Bytes mono = Fixture("pcx_1bit.pcx");
  Bytes mono5 = mono;
  mono5[1] = 5;  // 1 bit per pixel is only known from version 3 files
  EXPECT_EQ(DecodePicture(mono5), nullptr);
  Bytes fourPlanes = mono;
  fourPlanes[65] = 4;
  EXPECT_EQ(DecodePicture(fourPlanes), nullptr);
}

// Writes little-endian, as the BMP, GIF and PCX headers store their fields; the caller must make
// sure four bytes exist at at.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Sets the size in the first SOF marker of a JPEG file.
Bytes JpegWithSize(Bytes b, int width, int height) {
  // Starts after the two-byte start marker and looks for a baseline (C0) or progressive (C2) frame
  // header. After marker, length and precision come height and width as big-endian 16-bit values
  // at offsets 5 to 8, so i + 9 < size keeps all of them in range.
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
      b[i + 5] = static_cast<std::uint8_t>(height >> 8);
      b[i + 6] = static_cast<std::uint8_t>(height);
      b[i + 7] = static_cast<std::uint8_t>(width >> 8);
      b[i + 8] = static_cast<std::uint8_t>(width);
      return b;
    }
  }
  // Flags the test as failed but still returns the unchanged bytes, so the calling test can go on.
  ADD_FAILURE() << "no SOF marker";
  return b;
}

// Offsets 18 and 22 are the width and height of the 54-byte BMP header, offsets 6 and 8 the GIF
// screen size, and 8 and 10 the PCX size fields. Every one of these must be refused before any
// pixel memory is allocated.
TEST(PictureDecode, HugeClaimedSizesAreRefused) {
  std::vector<std::pair<const char*, Bytes>> cases;
  Bytes bmp = Fixture("bmp_24bit.bmp");
  Bytes b1 = bmp;
  Put32(b1, 18, 0x7FFFFFFF);  // a side the format allows, more pixels than any frame may have
  cases.emplace_back("bmp wide", b1);
  Bytes b2 = bmp;
  Put32(b2, 18, 30000);
  Put32(b2, 22, 30000);  // each side fine, 900 megapixels not
  cases.emplace_back("bmp area", b2);
  Bytes b3 = bmp;
  Put32(b3, 22, 0x80000000u);  // the most negative height
  cases.emplace_back("bmp int min", b3);
  Bytes b4 = bmp;
  Put32(b4, 18, 0xFFFFFFF0u);
  cases.emplace_back("bmp negative width", b4);
  Bytes gif = Fixture("gif87a.gif");
  Put16(gif, 6, 65535);
  Put16(gif, 8, 65535);
  cases.emplace_back("gif", gif);
  Bytes pcx = Fixture("pcx_8bit.pcx");
  Put16(pcx, 8, 65535);
  Put16(pcx, 10, 65535);
  cases.emplace_back("pcx", pcx);
  cases.emplace_back("jpeg", JpegWithSize(Fixture("jpeg_color.jpg"), 65000, 65000));
  cases.emplace_back("jpeg wide", JpegWithSize(Fixture("jpeg_color.jpg"), 65000, 8000));
  for (auto& [name, bytes] : cases) EXPECT_EQ(DecodePicture(bytes), nullptr) << name;
  // The same JPEG header is fine when a 1/8 scale is enough: 5000 x 5000 pixels are decoded.
  auto scaled = DecodePicture(JpegWithSize(Fixture("jpeg_color.jpg"), 40000, 40000), QSize(800, 600));
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->frames[0].size(), QSize(5000, 5000));
  EXPECT_EQ(scaled->fullSize, QSize(40000, 40000));
}

// plays counts whole runs: a looping count of n gives n + 1 plays, 0 means for ever, and a GIF
// without a recognised looping extension plays once.
TEST(PictureDecode, AnimationsPlayAsOftenAsTheirLoopingExtensionSays) {
  struct Case {
    const char* what;
    Bytes gif;
    int plays;  // 0: for ever
  };
  const Case cases[] = {
      {"no looping extension: once", MakeGif(8, 8, {0, 1, 2}), 1},
      {"count 0: for ever", MakeGif(8, 8, {0, 1, 2}, 0), 0},
      {"count 1: once more", MakeGif(8, 8, {0, 1}, 1), 2},
      {"count 3", MakeGif(8, 8, {0, 1}, 3), 4},
      {"the older identifier", MakeGif(8, 8, {0, 1}, 2, "ANIMEXTS1.0"), 3},
      {"an unknown application", MakeGif(8, 8, {0, 1}, 0, "XMP DataXMP"), 1},
      {"the largest count", MakeGif(8, 8, {0, 1}, 65535), 65536},
  };
  for (const Case& c : cases) {
    auto picture = DecodePicture(c.gif);
    ASSERT_NE(picture, nullptr) << c.what;
    // Animated results must always carry one delay per frame.
    EXPECT_EQ(picture->frames.size(), picture->delaysMs.size()) << c.what;
    EXPECT_EQ(picture->plays, c.plays) << c.what;
  }
  // The fixtures from real encoders loop for ever, as their extension says.
  EXPECT_EQ(DecodePicture(Fixture("gif89a_animated.gif"))->plays, 0);
  EXPECT_EQ(DecodePicture(Fixture("gif_imagemagick.gif"))->plays, 0);
  // The last frame of a picture built in parts holds every part.
  auto parts = DecodePicture(MakeGif(8, 8, {0, 1, 2}));
  EXPECT_EQ(At(parts->frames.back(), 4, 4), kBlue);
}

TEST(PictureDecode, LongThinPicturesAreShownUpToTheirFormatsSides) {
  // 65535 is the largest side a GIF's 16-bit fields can hold, and each of these sizes has few
  // pixels, so none may be refused for its length alone.
  for (const QSize size : {QSize(65535, 1), QSize(1, 65535), QSize(40000, 3)}) {
    auto picture = DecodePicture(MakeGif(size.width(), size.height(), {1}));
    ASSERT_NE(picture, nullptr) << size.width() << "x" << size.height();
    EXPECT_EQ(picture->frames[0].size(), size);
    EXPECT_EQ(At(picture->frames[0], size.width() - 1, size.height() - 1), kGreen);
    // And it stretches to a box's size.
    const QImage shown = StretchImage(picture->frames[0], QSize(472, 344));
    ASSERT_EQ(shown.size(), QSize(472, 344));
    EXPECT_EQ(At(shown, 471, 343), kGreen);
  }
  Bytes bmp = Fixture("bmp_24bit.bmp");
  // 100000 x 32 is 3.2 megapixels, so only the area limit applies, not a cap on one side.
  Put32(bmp, 18, 100000);  // longer than the screen, far fewer pixels than a frame may have
  auto wide = DecodePicture(bmp);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->frames[0].size(), QSize(100000, 32));
}

TEST(PictureDecode, TruncatedBmpKeepsTheRowsItHas) {
  Bytes bmp = Fixture("bmp_24bit.bmp");
  // 32 pixels of 3 bytes make 96 bytes, already a multiple of 4, so rows carry no padding.
  const std::size_t stride = 32 * 3;
  // BMP rows run bottom up, so 20 whole rows fill y = 31 down to y = 12. The extra 7 bytes hold
  // two whole pixels (6 bytes) plus one stray byte, giving x = 0 and 1 of y = 11.
  bmp.resize(54 + stride * 20 + 7);  // 20 whole rows (bottom up) and a few bytes of the next
  auto picture = DecodePicture(bmp);
  ASSERT_NE(picture, nullptr);
  const QImage& image = picture->frames[0];
  EXPECT_EQ(image.size(), QSize(32, 32));
  EXPECT_EQ(At(image, 4, 31), kBlue);
  EXPECT_EQ(At(image, 27, 12), kGreen);  // the 20th row from the bottom
  EXPECT_EQ(At(image, 1, 11), kRed);     // two pixels of the 21st
  EXPECT_EQ(image.pixel(2, 11), kClear);
  EXPECT_EQ(image.pixel(4, 4), kClear);
}

TEST(PictureDecode, TruncatedJpegGivesThePartThatDecoded) {
  Bytes jpeg = Fixture("jpeg_64x48.jpg");
  std::size_t scan = 0;
  // The loop keeps the last FF DA start-of-scan marker, so the cut always falls inside coded
  // picture data, past every header.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scan = i;
  }
  ASSERT_GT(scan, 0u);
  jpeg.resize(scan + (jpeg.size() - scan) / 2);  // half of the coded picture
  auto picture = DecodePicture(jpeg);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->frames[0].size(), QSize(64, 48));
  EXPECT_TRUE(Near(At(picture->frames[0], 4, 4), kRed, 40));
}

TEST(PictureDecode, TruncatedGifKeepsDecodedPixels) {
  Bytes gif = Fixture("gif87a.gif");
  // Removing the last 20 bytes drops the end of the LZW data, so the bottom rows are never written
  // and stay transparent.
  gif.resize(gif.size() - 20);
  auto picture = DecodePicture(gif);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->frames[0].size(), QSize(32, 32));
  EXPECT_EQ(At(picture->frames[0], 4, 4), kRed);
  EXPECT_EQ(picture->frames[0].pixel(27, 31), kClear);
}

TEST(PictureDecode, TruncatedPcxKeepsDecodedRows) {
  Bytes pcx = Fixture("pcx_24bit.pcx");
  // The 128-byte header is kept whole and only the RLE pixel data is halved, so the lower rows end
  // up missing.
  pcx.resize(128 + (pcx.size() - 128) / 2);
  auto picture = DecodePicture(pcx);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(At(picture->frames[0], 4, 4), kRed);
  EXPECT_EQ(picture->frames[0].pixel(27, 31), kClear);
}

// Every fixture cut at every length, and with bytes overwritten: no crash, and whatever comes
// out is a proper picture.
TEST(PictureDecode, CutAndDamagedFilesNeverBreak) {
  const char* files[] = {"bmp_1bit.bmp", "bmp_4bit.bmp", "bmp_8bit.bmp", "bmp_16bit_565.bmp",
                         "bmp_16bit_v4_565.bmp", "bmp_24bit.bmp", "bmp_32bit_v5_alpha.bmp",
                         "bmp_os2_8bit.bmp", "bmp_rle8_delta.bmp", "bmp_rle4.bmp", "ico_bmp.ico",
                         "ico_png.ico", "cur_bmp.cur", "gif87a.gif", "gif89a_animated.gif",
                         "gif_imagemagick.gif", "pcx_8bit.pcx", "pcx_24bit.pcx", "pcx_1bit.pcx",
                         "jpeg_color.jpg", "jpeg_progressive.jpg", "jpeg_cmyk.jpg", "jpeg_grey.jpg"};
  // A null result is always acceptable here; a non-null one must have at least one frame, all
  // frames non-null and of one size and format, and either no delays or exactly one per frame.
  auto check = [](const Bytes& b, const std::string& what) {
    auto picture = DecodePicture(b);
    if (!picture) return;
    ASSERT_FALSE(picture->frames.empty()) << what;
    for (const QImage& f : picture->frames) {
      EXPECT_FALSE(f.isNull()) << what;
      EXPECT_EQ(f.size(), picture->frames[0].size()) << what;
      EXPECT_EQ(f.format(), QImage::Format_ARGB32_Premultiplied) << what;
    }
    EXPECT_TRUE(picture->delaysMs.empty() || picture->delaysMs.size() == picture->frames.size())
        << what;
  };
  // A fixed-seed linear congruential generator makes every run damage the same bytes, so a failure
  // can be repeated.
  std::uint32_t seed = 12345;
  auto random = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of a power-of-two LCG cycle with short periods, so only the upper 24 bits are
    // used.
    return seed >> 8;
  };
  for (const char* file : files) {
    const Bytes whole = Fixture(file);
    // The step grows with the length, so every length below 64 is tried, while past 640 the cuts
    // come every 11 bytes or more, which bounds the number of decodes for larger fixtures.
    for (std::size_t len = 0; len <= whole.size(); len += 1 + len / 64) {
      check(Bytes(whole.begin(), whole.begin() + len), std::string(file) + " cut at " + std::to_string(len));
    }
    for (int round = 0; round < 200; ++round) {
      Bytes damaged = whole;
      // The first six bytes are never overwritten, which leaves the signatures (six bytes for GIF)
      // intact, so the damaged data still reaches the same decoder. Each fixture must be longer
      // than six bytes, or the modulo divides by zero.
      for (int k = 0; k < 4; ++k) damaged[6 + random() % (damaged.size() - 6)] = static_cast<std::uint8_t>(random());
      check(damaged, std::string(file) + " damaged, round " + std::to_string(round));
    }
  }
}

// Inputs that once broke a decoder (found by the fuzz targets) stay harmless.
TEST(PictureDecode, RegressionInputs) {
  // OMBRISK_TEST_DATA comes from the build as a macro; every plain file in the directory is read
  // whole.
  const QDir dir(QString::fromStdString(std::string(OMBRISK_TEST_DATA) + "/picture/regress"));
  for (const QFileInfo& info : dir.entryInfoList(QDir::Files)) {
    QFile f(info.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    // The 1920 x 1080 box also drives the decoders' scaled paths. A null result passes; only
    // frames that do come out are checked.
    auto picture = DecodePicture(Bytes(all.begin(), all.end()), QSize(1920, 1080));
    if (picture) {
      for (const QImage& frame : picture->frames) EXPECT_FALSE(frame.isNull()) << info.fileName().toStdString();
    }
  }
}

}  // namespace
}  // namespace omb
