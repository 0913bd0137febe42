// Picture recognition, stretched drawing and the stretch cache of the picture box.
#include "platform/picture/picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/picture/decoders.h"
#include "platform/picture/workers.h"

namespace omb {

namespace picture_detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// madvise: fault the range in as a write would, without writing (Linux 5.14; older kernels refuse it).
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

struct Mapping {
  void* start;
  std::size_t length;
};

void Unmap(void* info) {
  auto* mapping = static_cast<Mapping*>(info);
  ::munmap(mapping->start, mapping->length);
  delete mapping;
}

// Pixel memory for a w x h image that nothing has touched yet. A block of 2 MiB or more is mapped
// on its own at a 2 MiB boundary and offered transparent huge pages, so that its first writes
// take a page fault per 2 MiB instead of per 4 KiB (on a large picture the faults of 4 KiB pages
// are a good part of the open). A smaller block comes from malloc, or calloc when zeroed is asked
// for; a mapping is zeroed anyway. A null image when the memory is not there.
QImage ImageOnFreshMemory(std::int64_t width, std::int64_t height, bool zeroed) {
  const auto bytes = static_cast<std::size_t>(width * height * 4);
  const auto w = static_cast<int>(width);
  const auto h = static_cast<int>(height);
  const auto stride = static_cast<qsizetype>(width * 4);
  if (bytes < kHugePage) {
    void* pixels = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (!pixels) return QImage();
    QImage image(static_cast<uchar*>(pixels), w, h, stride, QImage::Format_ARGB32_Premultiplied, std::free,
                 pixels);
    if (image.isNull()) std::free(pixels);
    return image;
  }
  // The last huge page is taken whole when that adds little; otherwise the tail has small pages.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t length = (bytes + page - 1) / page * page;
  const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (whole - bytes <= bytes / 8) length = whole;
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return QImage();
  // Keep the aligned part; give back what lies before and after it.
  auto* base = static_cast<std::uint8_t*>(mapped);
  auto* start = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) &
                                                ~(static_cast<std::uintptr_t>(kHugePage) - 1));
  if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
  std::uint8_t* end = base + length + kHugePage;
  if (end > start + length) ::munmap(start + length, static_cast<std::size_t>(end - (start + length)));
#ifdef MADV_HUGEPAGE
  ::madvise(start, length, MADV_HUGEPAGE);  // a kernel without them keeps small pages
#endif
  auto* mapping = new (std::nothrow) Mapping{start, length};
  if (!mapping) {
    ::munmap(start, length);
    return QImage();
  }
  QImage image(start, w, h, stride, QImage::Format_ARGB32_Premultiplied, Unmap, mapping);
  if (image.isNull()) Unmap(mapping);
  return image;
}

}  // namespace

FramePrefault::FramePrefault(const QImage& frame) {
  const auto bytes = static_cast<std::size_t>(frame.sizeInBytes());
  if (frame.isNull() || bytes < kHugePage) return;
  // Frames this large are mappings of their own, so the range starts on a page. A few huge pages
  // at a time, so that a decoder that gives up early is not kept waiting.
  auto* start = const_cast<uchar*>(frame.constBits());
  work_ = std::make_unique<SideWork>([this, start, bytes] {
    constexpr std::size_t kStep = 4 * kHugePage;
    for (std::size_t at = 0; at < bytes && !stop_.load(std::memory_order_relaxed); at += kStep) {
      if (::madvise(start + at, std::min(kStep, bytes - at), kPopulateWrite) != 0) break;
    }
  });
}

FramePrefault::~FramePrefault() { stop_.store(true, std::memory_order_relaxed); }

// The pixels start transparent and untouched: the parts of a picture that a broken file never
// reaches cost no work.
QImage NewFrame(std::int64_t width, std::int64_t height) {
  if (!SizeAllowed(width, height)) return QImage();
  return ImageOnFreshMemory(width, height, true);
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
  // stride weights per destination pixel, those past its count zero. The stride is even, so
  // that taps can be taken in pairs without a test for an odd last one.
  std::vector<std::uint16_t> weights;
  int stride = 2;
};

Taps MakeTaps(int src, int dst) {
  Taps t;
  t.start.resize(dst);
  t.count.resize(dst);
  if (dst < src) {
    // Destination pixel d covers [d*src, (d+1)*src) in units where a source pixel is dst long.
    const int maxTaps = static_cast<int>((static_cast<std::int64_t>(src) + dst - 1) / dst) + 1;
    t.stride = (maxTaps + 1) & ~1;
    t.weights.assign(static_cast<std::size_t>(dst) * t.stride, 0);
    for (int d = 0; d < dst; ++d) {
      const std::int64_t lo = static_cast<std::int64_t>(d) * src;
      const std::int64_t hi = lo + src;
      const int s0 = static_cast<int>(lo / dst);
      const int s1 = std::min<int>(src - 1, static_cast<int>((hi - 1) / dst));
      std::uint16_t* w = &t.weights[static_cast<std::size_t>(d) * t.stride];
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
    t.weights.assign(static_cast<std::size_t>(dst) * 2, 0);
    for (int d = 0; d < dst; ++d) {
      t.weights[static_cast<std::size_t>(d) * 2] = kWeightOne;
      t.start[d] = d;
      t.count[d] = 1;
    }
  }
  return t;
}

// Filters one row of 16-bit channels (values up to 255 << 6) across into dw output pixels. The row
// must go on for tx.stride zero pixels past its end: every destination pixel takes tx.stride taps,
// those past its count with weight zero, so that the loop is the same for every pixel. kStride is
// tx.stride when known at compile time (the usual 2 and 4), 0 otherwise.
template <int kStride>
void FilterAcross(const std::int16_t* mid, std::uint8_t* out, const Taps& tx, int dw) {
  const int stride = kStride ? kStride : tx.stride;
  const int* start = tx.start.data();
  const std::uint16_t* weights = tx.weights.data();
#ifdef __SSE2__
  const __m128i round = _mm_set1_epi32(1 << 19);
  // One destination pixel's four channel sums, 32 bits each, two taps at a time: the channels of
  // two source pixels interleaved, multiplied by their weights and added in pairs.
  auto sums = [&](int dx) {
    const std::int16_t* p = mid + static_cast<std::size_t>(start[dx]) * 4;
    const std::uint16_t* w = weights + static_cast<std::size_t>(dx) * stride;
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < stride; k += 2, p += 8) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4));
      std::uint32_t pair;
      std::memcpy(&pair, w + k, sizeof pair);
      sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(static_cast<int>(pair))));
    }
    return _mm_srai_epi32(_mm_add_epi32(sum, round), 20);
  };
  int dx = 0;
  for (; dx + 2 <= dw; dx += 2) {
    const __m128i packed = _mm_packs_epi32(sums(dx), sums(dx + 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(dx) * 4),
                     _mm_packus_epi16(packed, packed));
  }
  if (dx < dw) {
    const __m128i one = sums(dx);
    const __m128i packed = _mm_packs_epi32(one, one);
    const auto pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
    std::memcpy(out + static_cast<std::size_t>(dx) * 4, &pixel, sizeof pixel);
  }
#else
  for (int dx = 0; dx < dw; ++dx) {
    const std::int16_t* p = mid + static_cast<std::size_t>(start[dx]) * 4;
    const std::uint16_t* w = weights + static_cast<std::size_t>(dx) * stride;
    std::int32_t a[4] = {0, 0, 0, 0};
    for (int k = 0; k < stride; ++k, p += 4)
      for (int c = 0; c < 4; ++c) a[c] += static_cast<std::int32_t>(w[k]) * p[c];
    std::uint8_t* o = out + static_cast<std::size_t>(dx) * 4;
    for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(std::min(255, (a[c] + (1 << 19)) >> 20));
  }
#endif
}

// Filters count source rows from start down into one row of 16-bit channels: each value is the
// weighted sum (14-bit weights adding up to one) of the 8-bit values, with 6 bits of fraction kept.
void FilterDown(const QImage& source, int start, int count, const std::uint16_t* w, std::int16_t* mid,
                std::vector<const std::uint8_t*>& rows) {
  const int values = source.width() * 4;
  if (count == 1) {
    const std::uint8_t* r = source.constScanLine(start);
    int i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= values; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i), _mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 6));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i + 8), _mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 6));
    }
#endif
    for (; i < values; ++i) mid[i] = static_cast<std::int16_t>(r[i] << 6);
    return;
  }
  rows.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) rows[k] = source.constScanLine(start + k);
  int i = 0;
#ifdef __SSE2__
  // 16 values at a time, all taps at once, two taps per multiply-add: the bytes of two rows are
  // interleaved into 16-bit pairs and multiplied by the pair of their weights.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(128);
  for (; i + 16 <= values; i += 16) {
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (int k = 0; k < count; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const bool pair = k + 1 < count;
      const __m128i b = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i)) : zero;
      const __m128i weights =
          _mm_set1_epi32(static_cast<int>(w[k] | (pair ? static_cast<std::uint32_t>(w[k + 1]) << 16 : 0u)));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights));
    }
    acc0 = _mm_srli_epi32(_mm_add_epi32(acc0, round), 8);
    acc1 = _mm_srli_epi32(_mm_add_epi32(acc1, round), 8);
    acc2 = _mm_srli_epi32(_mm_add_epi32(acc2, round), 8);
    acc3 = _mm_srli_epi32(_mm_add_epi32(acc3, round), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i), _mm_packs_epi32(acc0, acc1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i + 8), _mm_packs_epi32(acc2, acc3));
  }
#endif
  for (; i < values; ++i) {
    std::uint32_t acc = 0;
    for (int k = 0; k < count; ++k) acc += static_cast<std::uint32_t>(w[k]) * rows[k][i];
    mid[i] = static_cast<std::int16_t>((acc + 128) >> 8);
  }
}

// Destination rows dy0 to dy1: each is first filtered down from its source rows at the source's
// width, then across.
void StretchRows(const QImage& source, QImage& target, const Taps& tx, const Taps& ty, int dy0, int dy1) {
  // The row and the zero pixels FilterAcross may read past its end.
  std::vector<std::int16_t> mid((static_cast<std::size_t>(source.width()) + tx.stride) * 4);
  std::vector<const std::uint8_t*> rows;
  for (int dy = dy0; dy < dy1; ++dy) {
    const std::uint16_t* w = &ty.weights[static_cast<std::size_t>(dy) * ty.stride];
    FilterDown(source, ty.start[dy], ty.count[dy], w, mid.data(), rows);
    std::uint8_t* out = target.scanLine(dy);
    switch (tx.stride) {
      case 2: FilterAcross<2>(mid.data(), out, tx, target.width()); break;
      case 4: FilterAcross<4>(mid.data(), out, tx, target.width()); break;
      default: FilterAcross<0>(mid.data(), out, tx, target.width()); break;
    }
  }
}

// A shrink to exactly half on both axes, destination rows dy0 to dy1. The filter's weights are
// then a half for each of two source pixels on each axis, and its result for each channel works
// out to exactly (a + b + c + d + 2) / 4 of the four source values; this computes that directly.
void HalveRows(const QImage& source, QImage& target, int dy0, int dy1) {
  const int dw = target.width();
  for (int dy = dy0; dy < dy1; ++dy) {
    const std::uint8_t* r0 = source.constScanLine(2 * dy);
    const std::uint8_t* r1 = source.constScanLine(2 * dy + 1);
    std::uint8_t* out = target.scanLine(dy);
    int x = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    // Four destination pixels from eight source pixels of each row.
    auto twoPixels = [&](__m128i a, __m128i b) {
      // Channels of source pixels 0 and 1 (lo) and 2 and 3 (hi), the two rows added.
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
      return _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
    };
    for (; x + 4 <= dw; x += 4) {
      const std::size_t at = static_cast<std::size_t>(x) * 8;
      const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + at));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + at + 16));
      const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + at));
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + at + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(x) * 4),
                       _mm_packus_epi16(twoPixels(a0, b0), twoPixels(a1, b1)));
    }
#endif
    for (; x < dw; ++x) {
      const std::size_t at = static_cast<std::size_t>(x) * 8;
      for (int c = 0; c < 4; ++c) {
        const int sum = r0[at + c] + r0[at + 4 + c] + r1[at + c] + r1[at + 4 + c];
        out[static_cast<std::size_t>(x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) >> 2);
      }
    }
  }
}

// A thread for each this much work (source plus destination pixels): below it a stretch stays on
// the calling thread.
constexpr std::int64_t kSplitWork = 256 * 1024;

// kept: the copy is kept as long as the picture (a halved copy), so it gets fresh memory of its
// own (huge pages when large). Otherwise it is a frame for the screen, replaced at the next size,
// and malloc's memory, likely the last frame's and already mapped, is the faster.
QImage Stretch(const QImage& source, QSize target, bool kept) {
  if (source.isNull() || target.width() <= 0 || target.height() <= 0) return QImage();
  if (!SizeAllowed(target.width(), target.height())) return QImage();
  QImage src = source.format() == QImage::Format_ARGB32_Premultiplied
                   ? source
                   : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (src.isNull()) return QImage();
  if (src.size() == target) return src;
  QImage out = kept ? ImageOnFreshMemory(target.width(), target.height(), false)
                    : QImage(target, QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return QImage();
  const int h = target.height();
  const bool halve = src.width() == 2 * target.width() && src.height() == 2 * h;
  Taps tx, ty;
  if (!halve) {
    tx = MakeTaps(src.width(), target.width());
    ty = MakeTaps(src.height(), h);
  }
  auto rows = [&](int dy0, int dy1) {
    if (halve) {
      HalveRows(src, out, dy0, dy1);
    } else {
      StretchRows(src, out, tx, ty, dy0, dy1);
    }
  };
  // Large jobs are split into bands of destination rows over the worker threads: a thread for each
  // kSplitWork of work, and three bands per thread so that a thread the system holds back delays
  // the frame less.
  const std::int64_t work = static_cast<std::int64_t>(src.width()) * src.height() +
                            static_cast<std::int64_t>(target.width()) * h;
  const auto threads = static_cast<int>(std::min<std::int64_t>(WorkerCount(), work / kSplitWork));
  const int bands = threads <= 1 ? 1 : std::min(3 * threads, std::max(1, h / 8));
  if (bands <= 1) {
    rows(0, h);
    return out;
  }
  RunParts(bands, threads, [&](int i) {
    rows(static_cast<int>(static_cast<std::int64_t>(h) * i / bands),
         static_cast<int>(static_cast<std::int64_t>(h) * (i + 1) / bands));
  });
  return out;
}

}  // namespace

QImage StretchImage(const QImage& source, QSize target) { return Stretch(source, target, false); }

// A stretch under way on a worker: a cache of its own, taken over whole by the next Get.
struct StretchCache::Prepared {
  StretchCache cache;
  QImage source;
  QSize target;
  std::unique_ptr<LaterWork> work;  // last, so that it ends (and is waited for) first
};

StretchCache::StretchCache() = default;
StretchCache::~StretchCache() = default;

void StretchCache::Prepare(const QImage& source, QSize target) {
  Clear();
  if (source.isNull() || target.width() <= 0 || target.height() <= 0) return;
  auto prepared = std::make_unique<Prepared>();
  prepared->source = source;
  prepared->target = target;
  Prepared* p = prepared.get();
  prepared->work = std::make_unique<LaterWork>([p] { p->cache.Get(p->source, p->target); });
  prepared_ = std::move(prepared);
}

// The cache keeps halved copies of the source too: a small target is stretched from the smallest
// copy that still covers it, so its cost follows the target's size and not the source's.
const QImage& StretchCache::Get(const QImage& source, QSize target) {
  const qint64 key = source.cacheKey();
  if (prepared_) {
    // What the worker made, for this frame, becomes this cache's own.
    std::unique_ptr<Prepared> prepared = std::move(prepared_);
    prepared->work->Wait();
    prepared->work.reset();
    if (prepared->cache.levelsKey_ == key) {
      levelsKey_ = key;
      levels_ = std::move(prepared->cache.levels_);
      if (prepared->cache.sourceKey_ == key) {
        sourceKey_ = key;
        size_ = prepared->cache.size_;
        scaled_ = std::move(prepared->cache.scaled_);
      }
    }
  }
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
      QImage next = Stretch(*from, half, true);
      if (next.isNull()) break;
      levels_.push_back(std::move(next));
    }
    from = &levels_[level++];
  }
  scaled_ = Stretch(*from, target, false);
  sourceKey_ = key;
  size_ = target;
  return scaled_;
}

void StretchCache::Clear() {
  prepared_.reset();  // a stretch no worker has begun is dropped; one under way is waited for
  scaled_ = QImage();
  size_ = QSize();
  sourceKey_ = 0;
  levels_.clear();
  levelsKey_ = 0;
}

}  // namespace omb
