// Picture recognition, stretched drawing and the stretch cache of the picture box.
#include "platform/picture/picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/picture/decoders.h"

namespace omb {

namespace picture_detail {

// The pixels come from calloc: a large block arrives as untouched zero pages, so the parts of a
// picture that a broken file never reaches cost no work.
QImage NewFrame(std::int64_t width, std::int64_t height) {
  if (!SizeAllowed(width, height)) return QImage();
  void* pixels = std::calloc(static_cast<std::size_t>(width * height), 4);
  if (!pixels) return QImage();
  QImage image(static_cast<uchar*>(pixels), static_cast<int>(width), static_cast<int>(height),
               static_cast<qsizetype>(width * 4), QImage::Format_ARGB32_Premultiplied, std::free,
               pixels);
  if (image.isNull()) std::free(pixels);
  return image;
}

}  // namespace picture_detail

using namespace picture_detail;

std::shared_ptr<const Picture> DecodePicture(const Bytes& bytes, QSize usefulSize) {
  if (bytes.size() < 6) return nullptr;
  const std::uint8_t* d = bytes.data();
  const std::size_t n = bytes.size();
  std::shared_ptr<Picture> picture;
  if (d[0] == 0xFF && d[1] == 0xD8) {
    picture = DecodeJpeg(d, n, usefulSize);
  } else if (d[0] == 'B' && d[1] == 'M') {
    picture = DecodeBmp(d, n);
  } else if (d[0] == 0 && d[1] == 0 && (d[2] == 1 || d[2] == 2) && d[3] == 0 && U16(d + 4) > 0) {
    picture = DecodeIcon(d, n);
  } else if (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0) {
    picture = DecodeGif(d, n);
  } else if (d[0] == 0x0A && d[2] == 1 &&
             ((d[3] == 8 && d[1] <= 5) || (d[1] == 3 && d[3] == 1))) {
    picture = DecodePcx(d, n);
  }
  if (!picture || picture->frames.empty()) return nullptr;
  return picture;
}

// --- stretching
//
// A separable filter on premultiplied pixels. Along each axis every destination pixel takes a
// weighted sum of a run of source pixels: the source area it covers when shrinking (a box, as
// HALFTONE does), the two nearest source pixels when enlarging (bilinear). Weights are
// fixed-point with 14 bits.

namespace {

constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;

struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<std::uint16_t> weights;  // maxTaps per destination pixel
  int maxTaps = 1;
};

Taps MakeTaps(int src, int dst) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  if (dst < src) {
    // Destination pixel d covers [d*src, (d+1)*src) in units where a source pixel is dst long.
    t.maxTaps = static_cast<int>((static_cast<std::int64_t>(src) + dst - 1) / dst) + 1;
    t.weights.assign(static_cast<std::size_t>(dst) * t.maxTaps, 0);
    for (int d = 0; d < dst; ++d) {
      const std::int64_t lo = static_cast<std::int64_t>(d) * src;
      const std::int64_t hi = lo + src;
      const int s0 = static_cast<int>(lo / dst);
      const int s1 = std::min<int>(src - 1, static_cast<int>((hi - 1) / dst));
      std::uint16_t* w = &t.weights[static_cast<std::size_t>(d) * t.maxTaps];
      int sum = 0, biggest = 0;
      const int count = s1 - s0 + 1;
      for (int k = 0; k < count; ++k) {
        const std::int64_t a = std::max<std::int64_t>(lo, static_cast<std::int64_t>(s0 + k) * dst);
        const std::int64_t b = std::min<std::int64_t>(hi, static_cast<std::int64_t>(s0 + k + 1) * dst);
        const int v = static_cast<int>(((b - a) * kWeightOne + src / 2) / src);
        w[k] = static_cast<std::uint16_t>(v);
        sum += v;
        if (w[k] > w[biggest]) biggest = k;
      }
      w[biggest] = static_cast<std::uint16_t>(w[biggest] + (kWeightOne - sum));
      t.start[d] = s0;
      t.count[d] = count;
    }
  } else if (dst > src) {
    t.maxTaps = 2;
    t.weights.assign(static_cast<std::size_t>(dst) * 2, 0);
    for (int d = 0; d < dst; ++d) {
      // Centre of destination pixel d in source coordinates, in 1/(2*dst) steps.
      const std::int64_t c2 = static_cast<std::int64_t>(2 * d + 1) * src - dst;
      std::int64_t i0;
      int frac;
      if (c2 <= 0) {
        i0 = 0;
        frac = 0;
      } else {
        i0 = c2 / (2 * static_cast<std::int64_t>(dst));
        frac = static_cast<int>((c2 - i0 * 2 * dst) * kWeightOne / (2 * static_cast<std::int64_t>(dst)));
      }
      if (i0 >= src - 1) {
        i0 = src - 1;
        frac = 0;
      }
      std::uint16_t* w = &t.weights[static_cast<std::size_t>(d) * 2];
      t.start[d] = static_cast<int>(i0);
      if (frac == 0) {
        t.count[d] = 1;
        w[0] = kWeightOne;
      } else {
        t.count[d] = 2;
        w[0] = static_cast<std::uint16_t>(kWeightOne - frac);
        w[1] = static_cast<std::uint16_t>(frac);
      }
    }
  } else {
    t.weights.assign(dst, kWeightOne);
    for (int d = 0; d < dst; ++d) {
      t.start[d] = d;
      t.count[d] = 1;
    }
  }
  return t;
}

// Filters one row of 16-bit channels (values up to 255 << 6) across into dw output pixels.
void FilterAcross(const std::int16_t* mid, std::uint8_t* out, const Taps& tx, int dw) {
  const int mt = tx.maxTaps;
  auto* line = reinterpret_cast<std::uint32_t*>(out);
#ifdef __SSE2__
  const __m128i round = _mm_set1_epi32(1 << 19);
  const __m128i zero = _mm_setzero_si128();
  for (int dx = 0; dx < dw; ++dx) {
    const std::int16_t* p = mid + static_cast<std::size_t>(tx.start[dx]) * 4;
    const std::uint16_t* w = &tx.weights[static_cast<std::size_t>(dx) * mt];
    const int count = tx.count[dx];
    __m128i sum = zero;
    int k = 0;
    // Two taps at a time: their channels interleaved, multiplied and added in pairs.
    for (; k + 1 < count; k += 2, p += 8) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4));
      const __m128i weights = _mm_set1_epi32(static_cast<int>(w[k] | (static_cast<std::uint32_t>(w[k + 1]) << 16)));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights));
    }
    if (k < count) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, zero), _mm_set1_epi32(w[k])));
    }
    sum = _mm_srai_epi32(_mm_add_epi32(sum, round), 20);
    const __m128i packed = _mm_packs_epi32(sum, sum);
    line[dx] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
  }
#else
  for (int dx = 0; dx < dw; ++dx) {
    const std::int16_t* p = mid + static_cast<std::size_t>(tx.start[dx]) * 4;
    const std::uint16_t* w = &tx.weights[static_cast<std::size_t>(dx) * mt];
    const int count = tx.count[dx];
    std::int32_t a[4] = {0, 0, 0, 0};
    for (int k = 0; k < count; ++k, p += 4)
      for (int c = 0; c < 4; ++c) a[c] += static_cast<std::int32_t>(w[k]) * p[c];
    std::uint8_t* o = out + static_cast<std::size_t>(dx) * 4;
    for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(std::min(255, (a[c] + (1 << 19)) >> 20));
  }
#endif
}

// Destination rows dy0 to dy1: each is first filtered down from its source rows at the source's
// width (8-bit channels in, 14 bits of precision kept), then across.
void StretchRows(const QImage& source, QImage& target, const Taps& tx, const Taps& ty, int dy0,
                 int dy1) {
  const std::size_t values = static_cast<std::size_t>(source.width()) * 4;
  std::vector<std::uint32_t> acc(values);
  std::vector<std::int16_t> mid(values);
  for (int dy = dy0; dy < dy1; ++dy) {
    const int start = ty.start[dy];
    const int count = ty.count[dy];
    const std::uint16_t* w = &ty.weights[static_cast<std::size_t>(dy) * ty.maxTaps];
    if (count == 1) {
      const std::uint8_t* r = source.constScanLine(start);
      for (std::size_t i = 0; i < values; ++i) mid[i] = static_cast<std::int16_t>(r[i] << 6);
    } else {
      {
        const std::uint8_t* r = source.constScanLine(start);
        const std::uint32_t wk = w[0];
        for (std::size_t i = 0; i < values; ++i) acc[i] = wk * r[i];
      }
      for (int k = 1; k < count; ++k) {
        const std::uint8_t* r = source.constScanLine(start + k);
        const std::uint32_t wk = w[k];
        for (std::size_t i = 0; i < values; ++i) acc[i] += wk * r[i];
      }
      for (std::size_t i = 0; i < values; ++i) mid[i] = static_cast<std::int16_t>((acc[i] + 128) >> 8);
    }
    FilterAcross(mid.data(), target.scanLine(dy), tx, target.width());
  }
}

}  // namespace

QImage StretchImage(const QImage& source, QSize target) {
  if (source.isNull() || target.width() <= 0 || target.height() <= 0) return QImage();
  if (!SizeAllowed(target.width(), target.height())) return QImage();
  QImage src = source.format() == QImage::Format_ARGB32_Premultiplied
                   ? source
                   : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (src.isNull()) return QImage();
  if (src.size() == target) return src;
  QImage out(target, QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return QImage();
  const Taps tx = MakeTaps(src.width(), target.width());
  const Taps ty = MakeTaps(src.height(), target.height());

  // Large jobs are split in bands of destination rows over a few threads.
  const std::int64_t work = static_cast<std::int64_t>(src.width()) * src.height() +
                            static_cast<std::int64_t>(target.width()) * target.height();
  int threads = 1;
  if (work >= 1'000'000) {
    threads = static_cast<int>(std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency())));
    threads = std::min(threads, std::max(1, target.height() / 16));
  }
  if (threads <= 1) {
    StretchRows(src, out, tx, ty, 0, target.height());
    return out;
  }
  std::vector<std::thread> pool;
  const int h = target.height();
  try {
    for (int i = 1; i < threads; ++i) {
      const int a = static_cast<int>(static_cast<std::int64_t>(h) * i / threads);
      const int b = static_cast<int>(static_cast<std::int64_t>(h) * (i + 1) / threads);
      pool.emplace_back([&, a, b] { StretchRows(src, out, tx, ty, a, b); });
    }
  } catch (const std::system_error&) {
    // Fewer threads than hoped: this thread does the bands nobody took.
    const int done = static_cast<int>(pool.size());
    const int a = static_cast<int>(static_cast<std::int64_t>(h) * (done + 1) / threads);
    StretchRows(src, out, tx, ty, a, h);
  }
  StretchRows(src, out, tx, ty, 0, static_cast<int>(static_cast<std::int64_t>(h) / threads));
  for (auto& t : pool) t.join();
  return out;
}

// The cache keeps halved copies of the source too: a small target is stretched from the smallest
// copy that still covers it, so its cost follows the target's size and not the source's.
const QImage& StretchCache::Get(const QImage& source, QSize target) {
  const qint64 key = source.cacheKey();
  if (key == sourceKey_ && target == size_ && !scaled_.isNull()) return scaled_;
  if (key != levelsKey_) {
    levels_.clear();
    levelsKey_ = key;
  }
  const QImage* from = &source;
  std::size_t level = 0;
  while (!source.isNull() && target.width() > 0 && target.height() > 0) {
    const QSize half(from->width() / 2, from->height() / 2);
    if (half.width() < target.width() || half.height() < target.height() || half.width() < 1 ||
        half.height() < 1)
      break;
    if (level >= levels_.size()) {
      QImage next = StretchImage(*from, half);
      if (next.isNull()) break;
      levels_.push_back(std::move(next));
    }
    from = &levels_[level++];
  }
  scaled_ = StretchImage(*from, target);
  sourceKey_ = key;
  size_ = target;
  return scaled_;
}

void StretchCache::Clear() {
  scaled_ = QImage();
  size_ = QSize();
  sourceKey_ = 0;
  levels_.clear();
  levelsKey_ = 0;
}

}  // namespace omb
