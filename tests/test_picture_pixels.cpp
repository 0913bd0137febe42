// Exact output pixels of the JPEG decoder and of the stretch, pinned by checksums: pictures are made
// here (noise over gradients, some with alpha; JPEGs written by Qt's own encoder), decoded and
// stretched, and every pixel of the result is hashed. The checksums were taken before the decoder
// and the stretch were made faster; a change of even one pixel anywhere fails these tests.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/picture/picture.h"
#include "tests/support/picture_fixture.h"

namespace omb {
namespace {

// FNV-1a over the size and each row's pixel bytes.
std::uint64_t Checksum(const QImage& image) {
  std::uint64_t h = 1469598103934665603ull;
  auto add = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (int v : {image.width(), image.height(), static_cast<int>(image.format())})
    for (int i = 0; i < 4; ++i) add(static_cast<std::uint8_t>(v >> (8 * i)));
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    for (qsizetype i = 0, n = static_cast<qsizetype>(image.width()) * 4; i < n; ++i) add(row[i]);
  }
  return h;
}

// Smooth gradients with noise on top; with alpha, a varying coverage and premultiplied channels.
QImage MakePicture(int w, int h, bool alpha, std::uint32_t seed) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int n = static_cast<int>(seed >> 27) - 16;  // -16 .. 15
      const int r = std::clamp(x * 255 / w + n, 0, 255);
      const int g = std::clamp(y * 255 / h - n, 0, 255);
      const int b = std::clamp(((x + y) * 3) % 256 + n / 2, 0, 255);
      const int a = alpha ? std::clamp(255 - (x * y) % 300 + n, 0, 255) : 255;
      row[x] = qPremultiply(qRgba(r, g, b, a));
    }
  }
  return image;
}

Bytes JpegOf(const QImage& image, int quality) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpg");
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image.convertToFormat(QImage::Format_RGB32))) << writer.errorString().toStdString();
  return Bytes(data.begin(), data.end());
}

Bytes Fixture(const std::string& name) { return test::PictureFixture(name); }

struct StretchCase {
  int sw, sh;
  bool alpha;
  int dw, dh;
  std::uint64_t sum;
};

// Exact halving, general shrinking, odd sizes, enlarging, mixed and unchanged axes; small and
// large enough to be split over threads.
const StretchCase kStretchCases[] = {
    {7, 5, false, 3, 2, 0x7fa409b549f18f68ull},
    {1, 1, true, 5, 3, 0x53ec15fcaaf3900aull},
    {37, 23, true, 10, 80, 0x2e2237270f304421ull},
    {37, 23, false, 80, 10, 0xa2e44b5fc8c225e7ull},
    {1224, 816, false, 612, 408, 0x697f388201a398eeull},
    {1224, 816, true, 612, 408, 0x8d6d4c8248ae2370ull},
    {1224, 816, false, 552, 392, 0x6d1833291067ca1full},
    {1224, 816, true, 552, 392, 0x103046376aba4fefull},
    {1225, 817, false, 612, 408, 0x2257432d6881e608ull},
    {1224, 817, true, 612, 408, 0x4831ae3e203e2332ull},
    {600, 400, false, 1600, 1200, 0xfee99821dc9850e8ull},
    {600, 400, true, 1601, 300, 0x8bd2b3f17474af34ull},
    {600, 400, false, 600, 250, 0x2676a2d611f7d8e7ull},
    {600, 400, true, 333, 400, 0xffc23e44ba7ea79eull},
    {3000, 2000, false, 1600, 1200, 0xf63df8b6f6c5616dull},
    {3000, 2000, true, 1599, 1199, 0x0ac9c2206881653cull},
    {3000, 2000, false, 1500, 1000, 0x38ba54440842b325ull},
};

TEST(PicturePixels, StretchedPixelsStayExactlyTheSame) {
  for (const StretchCase& c : kStretchCases) {
    const QImage source = MakePicture(c.sw, c.sh, c.alpha, 99);
    const QImage out = StretchImage(source, QSize(c.dw, c.dh));
    EXPECT_EQ(Checksum(out), c.sum) << c.sw << "x" << c.sh << (c.alpha ? " alpha" : "") << " to " << c.dw
                                    << "x" << c.dh;
  }
}

// A live resize over the cache: halved copies made on the way down, reused on the way up.
TEST(PicturePixels, CachedFramesStayExactlyTheSame) {
  const QSize sizes[] = {{552, 392}, {200, 150}, {1600, 1200}, {800, 600}, {90, 70}, {551, 391}, {1500, 1000}};
  struct Chain {
    int w, h;
    bool alpha;
    std::uint64_t sums[std::size(sizes)];
  };
  const Chain chains[] = {
      {3000, 2000, false, {0x07768462a336d56eull, 0x0a1a2d60aedf515dull, 0x7f9262b70f414ccbull,
          0x2b4fab89a113565eull, 0x79e95b2fe5626a6aull, 0x9ef622c4caf8ce3full,
          0x943252a8a3f73f80ull}},
      {1224, 816, true, {0xb4cea38d9e3a9e01ull, 0xfe5792a9908a32e3ull, 0x5326f94f0bf50698ull,
          0xa02edae732e3baf9ull, 0x15688d1534c07845ull, 0xd0c579ed337a0582ull,
          0x6fd9eb021fad4cc0ull}},
      {2001, 1333, false, {0xc9230014e71ed508ull, 0x016d25d29205125cull, 0x2406e20182961ce8ull,
          0x36c3024a8235c680ull, 0xccd5805c47fe5d38ull, 0xdd947cefd4a96e5aull,
          0xa5db4634e784562eull}},
  };
  for (const Chain& chain : chains) {
    const QImage source = MakePicture(chain.w, chain.h, chain.alpha, 7);
    StretchCache cache;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      EXPECT_EQ(Checksum(cache.Get(source, sizes[i])), chain.sums[i])
          << chain.w << "x" << chain.h << " at " << sizes[i].width() << "x" << sizes[i].height();
    }
  }
}

// JPEGs decoded at every scale, and the open as the picture box does it: decoded for a
// 1920 x 1080 screen, first frame for the 552 x 392 box.
TEST(PicturePixels, DecodedJpegPixelsStayExactlyTheSame) {
  struct Case {
    int w, h;
    QSize useful;
    QSize decoded;
    std::uint64_t frame, firstFrame;
  };
  const Case cases[] = {
      {1224, 816, QSize(), QSize(1224, 816), 0xe634b4059d2eb00aull, 0x18c419d53b6a0b5aull},
      {1224, 816, QSize(600, 400), QSize(612, 408), 0x54dda5273644f390ull, 0x949348bb5ca375c0ull},
      {1224, 816, QSize(300, 200), QSize(306, 204), 0x0d741d520f2a152full, 0x2db9ecb1186404a9ull},
      {1224, 816, QSize(150, 100), QSize(153, 102), 0x26e5d7e42a241a63ull, 0x00ecae172495efe8ull},
      {1225, 817, QSize(600, 400), QSize(613, 409), 0x6cfd45c41458bd2eull, 0xd8355b8f38f77e08ull},
      {3000, 2000, QSize(1920, 1080), QSize(3000, 2000), 0x2cb4d4a975ab15a4ull, 0xc81c1d2608977712ull},
      {4000, 2400, QSize(1920, 1080), QSize(2000, 1200), 0x5864be8250c965bbull, 0x38827010dee2309aull},
  };
  for (const Case& c : cases) {
    const Bytes jpeg = JpegOf(MakePicture(c.w, c.h, false, 5), 90);
    auto picture = DecodePicture(jpeg, c.useful);
    ASSERT_NE(picture, nullptr) << c.w << "x" << c.h;
    const QImage& frame = picture->frames[0];
    EXPECT_EQ(frame.size(), c.decoded);
    EXPECT_EQ(Checksum(frame), c.frame) << c.w << "x" << c.h << " for " << c.useful.width() << "x"
                                        << c.useful.height();
    StretchCache cache;
    EXPECT_EQ(Checksum(cache.Get(frame, QSize(552, 392))), c.firstFrame)
        << c.w << "x" << c.h << " for " << c.useful.width() << "x" << c.useful.height();
  }
}

// The other JPEG kinds (progressive, CMYK, grey) and a cut file.
TEST(PicturePixels, OtherJpegKindsStayExactlyTheSame) {
  Bytes cut = JpegOf(MakePicture(640, 480, false, 3), 75);
  cut.resize(cut.size() / 2);
  const std::pair<const char*, Bytes> cases[] = {
      {"jpeg_color.jpg", Fixture("jpeg_color.jpg")},
      {"jpeg_progressive.jpg", Fixture("jpeg_progressive.jpg")},
      {"jpeg_cmyk.jpg", Fixture("jpeg_cmyk.jpg")},
      {"jpeg_grey.jpg", Fixture("jpeg_grey.jpg")},
      {"jpeg_64x48.jpg", Fixture("jpeg_64x48.jpg")},
      {"cut", cut},
  };
  const std::uint64_t sums[] = {
      0x02591e8d1f4d78f5ull, 0x02591e8d1f4d78f5ull, 0x14f00790b6d428f5ull,
      0xf758e0b7b21e34f5ull, 0x981a923c0d7ca4c5ull, 0x1101860439b72452ull};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto picture = DecodePicture(cases[i].second);
    ASSERT_NE(picture, nullptr) << cases[i].first;
    EXPECT_EQ(Checksum(picture->frames[0]), sums[i]) << cases[i].first;
  }
}

}  // namespace
}  // namespace omb
