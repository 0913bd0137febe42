// Stretched drawing: area averaging when shrinking, bilinear when enlarging, and the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/picture/picture.h"

namespace omb {
namespace {

// The callback's value is stored as given in a premultiplied image, so a colour with alpha below
// 255 must already have its channels scaled by alpha, as the all-zero transparent pixel used
// further down is.
QImage Make(int w, int h, const std::function<QRgb(int, int)>& colour) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, colour(x, y));
  return image;
}

// Black 0 and white 255 averaged into one pixel give 127.5, so the tolerance of 1 accepts either
// rounding.
TEST(PictureStretch, BlackAndWhiteShrinkToMidGrey) {
  const QImage source = Make(2, 1, [](int x, int) { return x == 0 ? 0xFF000000u : 0xFFFFFFFFu; });
  const QImage out = StretchImage(source, QSize(1, 1));
  ASSERT_EQ(out.size(), QSize(1, 1));
  const QRgb p = out.pixel(0, 0);
  EXPECT_NEAR(qRed(p), 128, 1);
  EXPECT_NEAR(qGreen(p), 128, 1);
  EXPECT_NEAR(qBlue(p), 128, 1);
  EXPECT_EQ(qAlpha(p), 255);
}

TEST(PictureStretch, ExactSizeAlways) {
  const QImage source = Make(37, 23, [](int x, int y) { return qRgb(x * 6, y * 11, 50); });
  // Both axes shrink, stay, grow, or go opposite ways, plus exact doubling (74 x 46) and one less
  // on each axis (36 x 22); every result must be premultiplied ARGB32.
  const QSize sizes[] = {{1, 1}, {37, 23}, {10, 80}, {80, 10}, {200, 3}, {3, 200}, {74, 46}, {36, 22}};
  for (QSize s : sizes) {
    const QImage out = StretchImage(source, s);
    EXPECT_EQ(out.size(), s);
    EXPECT_EQ(out.format(), QImage::Format_ARGB32_Premultiplied);
  }
  // A zero or negative size, or a null source, gives a null image instead of a picture.
  EXPECT_TRUE(StretchImage(source, QSize(0, 5)).isNull());
  EXPECT_TRUE(StretchImage(source, QSize(-1, -1)).isNull());
  EXPECT_TRUE(StretchImage(QImage(), QSize(5, 5)).isNull());
}

TEST(PictureStretch, ShrinkAveragesTheCoveredArea) {
  // 4 x 4 blocks of 2 x 2 into 2 x 2: every destination pixel is its block's mean.
  const QImage source = Make(4, 4, [](int x, int y) { return qRgb((x + 4 * y) * 16, 255 - x * 40, y * 60); });
  const QImage out = StretchImage(source, QSize(2, 2));
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 2; ++bx) {
      // The reference mean is kept in double, so the only allowed difference is the stretch's own
      // rounding.
      double r = 0, g = 0, b = 0;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
          const QRgb p = source.pixel(2 * bx + x, 2 * by + y);
          r += qRed(p) / 4.0;
          g += qGreen(p) / 4.0;
          b += qBlue(p) / 4.0;
        }
      const QRgb p = out.pixel(bx, by);
      EXPECT_NEAR(qRed(p), r, 1);
      EXPECT_NEAR(qGreen(p), g, 1);
      EXPECT_NEAR(qBlue(p), b, 1);
    }
  }
  // 3 pixels into 2: the middle one is shared half and half.
  const QImage three = Make(3, 1, [](int x, int) { return qRgb(x == 0 ? 0 : x == 1 ? 90 : 240, 0, 0); });
  const QImage two = StretchImage(three, QSize(2, 1));
  // Destination pixel 0 covers source span 0 to 1.5, that is all of pixel 0 and half of pixel 1:
  // (0 + 45) / 1.5 = 30; pixel 1 gives (45 + 240) / 1.5 = 190.
  EXPECT_NEAR(qRed(two.pixel(0, 0)), (0 * 1.0 + 90 * 0.5) / 1.5, 1);
  EXPECT_NEAR(qRed(two.pixel(1, 0)), (90 * 0.5 + 240 * 1.0) / 1.5, 1);
}

TEST(PictureStretch, EnlargeInterpolates) {
  const QImage source = Make(2, 1, [](int x, int) { return x == 0 ? 0xFF000000u : 0xFFFFFFFFu; });
  const QImage out = StretchImage(source, QSize(4, 1));
  // These follow centre-aligned sampling: output x maps to source x / 2 - 0.25, so x = 1 reads
  // 0.25 (255 * 0.25 = 63.75) and x = 2 reads 0.75 (191.25), while the ends clamp to the edge
  // pixels.
  const int expected[4] = {0, 64, 191, 255};
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(qRed(out.pixel(x, 0)), expected[x], 1) << x;
  // A single pixel has nothing to blend with, so every enlarged pixel must equal it exactly.
  const QImage one = Make(1, 1, [](int, int) { return qRgb(10, 20, 30); });
  const QImage big = StretchImage(one, QSize(5, 3));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(big.pixel(x, y), qRgb(10, 20, 30));
}

TEST(PictureStretch, MixedAxesAndTransparency) {
  // Wider and lower: across it is interpolated, down it is averaged.
  const QImage source = Make(2, 2, [](int, int y) { return y == 0 ? 0xFFFF0000u : 0x00000000u; });
  // Down, height 2 into 1 averages opaque red with transparent zero, giving 127.5 in alpha and
  // red; across, both source columns are identical, so all six outputs agree.
  const QImage out = StretchImage(source, QSize(6, 1));
  for (int x = 0; x < 6; ++x) {
    const QRgb p = out.pixel(x, 0);  // premultiplied: half covered red
    EXPECT_NEAR(qAlpha(p), 128, 1);
    EXPECT_NEAR(qRed(p), 128, 1);
    EXPECT_EQ(qGreen(p), 0);
  }
}

TEST(PictureStretch, OtherSourceFormats) {
  // An RGB888 source has no alpha and three bytes per pixel; a flat colour must come out as that
  // same colour wherever it is sampled.
  QImage rgb(8, 8, QImage::Format_RGB888);
  rgb.fill(QColor(200, 100, 50));
  const QImage out = StretchImage(rgb, QSize(3, 5));
  ASSERT_EQ(out.size(), QSize(3, 5));
  EXPECT_EQ(out.pixel(1, 2), qRgb(200, 100, 50));
}

// A large picture (split over threads) against a plain area average in double precision.
TEST(PictureStretch, LargeShrinkMatchesTheAreaMean) {
  // About 4.5 source columns and 4.6 rows fall on each destination pixel, so most boxes start and
  // end inside a source pixel.
  const int sw = 1500, sh = 1000, dw = 333, dh = 217;
  const QImage source = Make(sw, sh, [](int x, int y) {
    return qRgb((x * 7 + y * 3) & 255, (x * y) & 255, (x ^ y) & 255);
  });
  const QImage out = StretchImage(source, QSize(dw, dh));
  ASSERT_EQ(out.size(), QSize(dw, dh));
  // Only every 23rd row and 31st column is checked, which keeps the double-precision reference
  // loop short.
  for (int dy = 0; dy < dh; dy += 23) {
    for (int dx = 0; dx < dw; dx += 31) {
      const double x0 = double(dx) * sw / dw, x1 = double(dx + 1) * sw / dw;
      const double y0 = double(dy) * sh / dh, y1 = double(dy + 1) * sh / dh;
      double sum[3] = {0, 0, 0}, area = 0;
      for (int y = int(y0); y < std::ceil(y1); ++y) {
        // wy is how much of row y lies inside [y0, y1): for dy = 1, y0 ≈ 4.608 and y1 ≈ 9.217, so
        // row 4 weighs about 0.392 and row 9 about 0.217.
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (int x = int(x0); x < std::ceil(x1); ++x) {
          const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          const QRgb p = source.pixel(x, y);
          sum[0] += w * qRed(p);
          sum[1] += w * qGreen(p);
          sum[2] += w * qBlue(p);
          area += w;
        }
      }
      const QRgb p = out.pixel(dx, dy);
      // The tolerance of 1.01 allows one rounding step plus floating slack.
      EXPECT_NEAR(qRed(p), sum[0] / area, 1.01) << dx << "," << dy;
      EXPECT_NEAR(qGreen(p), sum[1] / area, 1.01) << dx << "," << dy;
      EXPECT_NEAR(qBlue(p), sum[2] / area, 1.01) << dx << "," << dy;
    }
  }
}

TEST(PictureStretch, CacheReusesTheScaledCopy) {
  const QImage source = Make(64, 48, [](int x, int y) { return qRgb(x * 4, y * 5, 7); });
  StretchCache cache;
  const QImage& first = cache.Get(source, QSize(20, 10));
  // cacheKey names the image's shared data, so an equal key later shows the very same scaled copy
  // came back.
  const qint64 key = first.cacheKey();
  EXPECT_EQ(first.size(), QSize(20, 10));
  EXPECT_EQ(cache.Get(source, QSize(20, 10)).cacheKey(), key);  // not scaled again
  // Assignment shares the data, so the copy has the source's cacheKey and counts as the same
  // picture.
  const QImage copy = source;                                    // the same picture
  EXPECT_EQ(cache.Get(copy, QSize(20, 10)).cacheKey(), key);
  EXPECT_NE(cache.Get(source, QSize(21, 10)).cacheKey(), key);
  EXPECT_EQ(cache.Get(source, QSize(21, 10)).size(), QSize(21, 10));
  QImage changed = source;
  changed.setPixel(0, 0, 0xFF123456);  // detaches: another picture
  const QImage& again = cache.Get(changed, QSize(21, 10));
  EXPECT_EQ(again.size(), QSize(21, 10));
  EXPECT_EQ(cache.Get(changed, QSize(21, 10)).cacheKey(), again.cacheKey());
  // After Clear the cache still serves new requests.
  cache.Clear();
  EXPECT_EQ(cache.Get(source, QSize(5, 5)).size(), QSize(5, 5));
}

TEST(PictureStretch, CacheUsesHalvedCopiesForSmallTargets) {
  const QImage source = Make(800, 600, [](int x, int y) { return qRgb((x / 3) & 255, (y / 2) & 255, 99); });
  StretchCache cache;
  // The cache builds this small size from a halved copy, so it may differ from a direct stretch of
  // the full picture.
  const QImage direct = StretchImage(source, QSize(90, 70));
  const QImage viaCache = cache.Get(source, QSize(90, 70));
  ASSERT_EQ(viaCache.size(), direct.size());
  int worst = 0;
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 90; ++x) {
      const QRgb a = direct.pixel(x, y), b = viaCache.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))});
    }
  EXPECT_LE(worst, 12);  // a little softer at most
  // Growing past the halved copy goes back to the picture itself.
  EXPECT_EQ(cache.Get(source, QSize(500, 400)).size(), QSize(500, 400));
  EXPECT_EQ(cache.Get(source, QSize(1600, 1200)).size(), QSize(1600, 1200));
}

// A stretch prepared on a worker gives what the cache would have made itself, whatever comes
// between: the size asked for, another size, another picture, a clear, or the cache's end.
TEST(PictureStretch, APreparedStretchGivesTheSamePixels) {
  // Each case starts a stretch of source to box on a worker with Prepare, then asks Get for
  // something, and compares the result with what a fresh cache makes.
  const QImage source = Make(1224, 816, [](int x, int y) { return qRgb((x * 7) & 255, (y * 3) & 255, (x ^ y) & 255); });
  const QImage other = Make(300, 200, [](int x, int y) { return qRgb(x & 255, 40, y & 255); });
  const QSize box(550, 390);
  struct Case {
    const char* name;
    const QImage* getFrom;
    QSize getSize;
    bool clearFirst;
  };
  const Case cases[] = {
      {"the prepared size", &source, box, false},
      {"another size", &source, QSize(301, 207), false},
      {"a size above the picture", &source, QSize(1500, 900), false},
      {"another picture", &other, box, false},
      {"cleared before", &source, box, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StretchCache fresh;
    // copy() gives expected pixels of its own, apart from the fresh cache's stored image.
    const QImage expected = fresh.Get(*c.getFrom, c.getSize).copy();
    StretchCache cache;
    cache.Prepare(source, box);
    if (c.clearFirst) cache.Clear();
    const QImage got = cache.Get(*c.getFrom, c.getSize);
    // QImage equality compares size, format and every pixel.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(cache.Get(*c.getFrom, c.getSize).cacheKey(), got.cacheKey());  // kept
  }
  // Prepared and never taken: the cache ends without waiting for nothing or touching freed memory.
  for (int i = 0; i < 20; ++i) {
    // Each cache is destroyed while its prepared work may still be running; odd rounds also
    // replace one preparation with another on the same cache.
    StretchCache cache;
    cache.Prepare(source, QSize(100 + i, 80));
    if (i % 2) cache.Prepare(other, QSize(50, 40 + i));
  }
}

}  // namespace
}  // namespace omb
