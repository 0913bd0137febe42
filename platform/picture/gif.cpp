// GIF pictures, animated ones too: every frame is composited onto the full canvas.
#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/picture/decoders.h"

namespace omb::picture_detail {

namespace {

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  const std::uint8_t* palette = nullptr;  // 3 bytes an entry
  int paletteCount = 0;
  int transparent = -1;
  int disposal = 0;
  int delayCs = 0;
  std::size_t dataPos = 0;  // the LZW minimum code size byte
};

// Skips a chain of sub-blocks from p; returns the position after the terminator, or n when the
// chain runs off the end.
std::size_t SkipSubBlocks(const std::uint8_t* d, std::size_t n, std::size_t p) {
  while (p < n) {
    const std::size_t len = d[p];
    ++p;
    if (len == 0) return p;
    p += len;
  }
  return n;
}

// The loop count of an application extension whose identifier is at p (after the label), or -1
// when it is not the looping extension. Its data: one sub-block of 3 bytes, 1 and the count.
int LoopCount(const std::uint8_t* d, std::size_t n, std::size_t p) {
  if (p + 12 + 4 > n || d[p] != 11) return -1;
  const std::string_view id(reinterpret_cast<const char*>(d + p + 1), 11);
  if (id != "NETSCAPE2.0" && id != "ANIMEXTS1.0") return -1;
  const std::uint8_t* sub = d + p + 12;
  if (sub[0] < 3 || (sub[1] & 7) != 1) return -1;
  return U16(sub + 2);
}

// Walks the blocks and notes every image; stops at the trailer, an unknown block or the end.
// loopCount: the looping extension's count (0: for ever), -1 when there is none.
std::vector<GifFrame> ScanFrames(const std::uint8_t* d, std::size_t n, std::size_t p,
                                 const std::uint8_t* globalPalette, int globalCount,
                                 int& loopCount) {
  std::vector<GifFrame> frames;
  loopCount = -1;
  int transparent = -1, disposal = 0, delay = 0;
  while (p < n) {
    const std::uint8_t block = d[p++];
    if (block == 0x3B) break;
    if (block == 0x21) {
      if (p >= n) break;
      const std::uint8_t label = d[p++];
      if (label == 0xF9 && p + 5 <= n && d[p] >= 4) {
        const std::uint8_t packed = d[p + 1];
        disposal = (packed >> 2) & 7;
        delay = U16(d + p + 2);
        transparent = (packed & 1) ? d[p + 4] : -1;
      } else if (label == 0xFF && loopCount < 0) {
        loopCount = LoopCount(d, n, p);
      }
      p = SkipSubBlocks(d, n, p);
    } else if (block == 0x2C) {
      if (p + 9 > n) break;
      GifFrame f;
      f.left = U16(d + p);
      f.top = U16(d + p + 2);
      f.width = U16(d + p + 4);
      f.height = U16(d + p + 6);
      const std::uint8_t packed = d[p + 8];
      f.interlaced = (packed & 0x40) != 0;
      p += 9;
      if (packed & 0x80) {
        const int count = 2 << (packed & 7);
        if (p + static_cast<std::size_t>(count) * 3 > n) break;
        f.palette = d + p;
        f.paletteCount = count;
        p += static_cast<std::size_t>(count) * 3;
      } else {
        f.palette = globalPalette;
        f.paletteCount = globalCount;
      }
      if (p >= n) break;
      f.transparent = transparent;
      f.disposal = disposal;
      f.delayCs = delay;
      f.dataPos = p;
      frames.push_back(f);
      transparent = -1;
      disposal = 0;
      delay = 0;
      p = SkipSubBlocks(d, n, p + 1);
    } else {
      break;
    }
  }
  return frames;
}

// Reads the codes of the image data sub-blocks.
class CodeReader {
 public:
  CodeReader(const std::uint8_t* d, std::size_t n, std::size_t p) : d_(d), n_(n), p_(p) {}
  // -1 at the end of the data.
  int Read(int bits) {
    while (count_ < bits) {
      if (left_ == 0) {
        if (p_ >= n_) return -1;
        left_ = d_[p_++];
        if (left_ == 0) {
          p_ = n_;
          return -1;
        }
      }
      if (p_ >= n_) return -1;
      buffer_ |= static_cast<std::uint32_t>(d_[p_++]) << count_;
      count_ += 8;
      --left_;
    }
    const int code = static_cast<int>(buffer_ & ((1u << bits) - 1));
    buffer_ >>= bits;
    count_ -= bits;
    return code;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, p_;
  std::size_t left_ = 0;
  std::uint32_t buffer_ = 0;
  int count_ = 0;
};

// Places decoded colour indices on the canvas, row by row or in the four interlace passes.
class PixelSink {
 public:
  PixelSink(QImage& canvas, const GifFrame& f, const QRgb* palette)
      : canvas_(canvas), f_(f), palette_(palette),
        remaining_(static_cast<std::int64_t>(f.width) * f.height) {
    SelectRow();
  }
  bool Full() const { return remaining_ <= 0; }
  void Put(int index) {
    if (remaining_ <= 0) return;
    if (line_ && index != f_.transparent) {
      const int cx = f_.left + x_;
      // Codes of a minimum size above 8 bits can name colours past any palette: black.
      if (cx < canvas_.width()) line_[cx] = index < 256 ? palette_[index] : qRgb(0, 0, 0);
    }
    --remaining_;
    if (++x_ >= f_.width) {
      x_ = 0;
      NextRow();
    }
  }

 private:
  void NextRow() {
    if (!f_.interlaced) {
      ++y_;
    } else {
      static constexpr int kStep[4] = {8, 8, 4, 2};
      static constexpr int kStart[4] = {0, 4, 2, 1};
      y_ += kStep[pass_];
      while (y_ >= f_.height && pass_ < 3) {
        ++pass_;
        y_ = kStart[pass_];
      }
    }
    SelectRow();
  }
  void SelectRow() {
    const int cy = f_.top + y_;
    line_ = (y_ < f_.height && cy < canvas_.height() && f_.left < canvas_.width())
                ? reinterpret_cast<QRgb*>(canvas_.scanLine(cy))
                : nullptr;
  }

  QImage& canvas_;
  const GifFrame& f_;
  const QRgb* palette_;
  std::int64_t remaining_;
  int x_ = 0, y_ = 0, pass_ = 0;
  QRgb* line_ = nullptr;
};

void DecodeLzw(const std::uint8_t* d, std::size_t n, std::size_t p, PixelSink& sink) {
  if (p >= n) return;
  const int minSize = d[p];
  if (minSize < 1 || minSize > 11) return;
  const int clear = 1 << minSize;
  const int end = clear + 1;
  std::vector<std::uint16_t> prefix(4096);
  std::vector<std::uint8_t> suffix(4096), first(4096);
  std::vector<std::uint8_t> stack(4097);
  for (int i = 0; i < clear; ++i) {
    suffix[i] = static_cast<std::uint8_t>(i);
    first[i] = static_cast<std::uint8_t>(i);
  }
  CodeReader reader(d, n, p + 1);
  int size = minSize + 1;
  int next = clear + 2;
  int old = -1;
  while (!sink.Full()) {
    const int code = reader.Read(size);
    if (code < 0 || code == end) break;
    if (code == clear) {
      size = minSize + 1;
      next = clear + 2;
      old = -1;
      continue;
    }
    if (old < 0) {
      if (code >= clear) break;  // must begin with a plain colour
      sink.Put(code);
      old = code;
      continue;
    }
    int walk;
    int depth = 0;
    std::uint8_t head;
    if (code < next) {
      walk = code;
      head = first[code];
    } else if (code == next) {
      head = first[old];
      stack[depth++] = head;  // the new string ends in its own first byte
      walk = old;
    } else {
      break;  // a code from nowhere
    }
    if (next < 4096) {
      prefix[next] = static_cast<std::uint16_t>(old);
      suffix[next] = head;
      first[next] = first[old];
      ++next;
      if (next == (1 << size) && size < 12) ++size;
    }
    while (walk >= clear) {
      stack[depth++] = suffix[walk];
      walk = prefix[walk];
    }
    stack[depth++] = static_cast<std::uint8_t>(walk);
    while (depth > 0 && !sink.Full()) sink.Put(stack[--depth]);
    old = code;
  }
}

void ClearRect(QImage& canvas, const GifFrame& f) {
  const int x0 = std::min(f.left, canvas.width()), x1 = std::min(f.left + f.width, canvas.width());
  const int y0 = std::min(f.top, canvas.height()), y1 = std::min(f.top + f.height, canvas.height());
  for (int y = y0; y < y1; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
    std::fill(line + x0, line + x1, 0u);
  }
}

}  // namespace

std::shared_ptr<Picture> DecodeGif(const std::uint8_t* d, std::size_t n) {
  if (n < 13) return nullptr;
  std::int64_t width = U16(d + 6);
  std::int64_t height = U16(d + 8);
  const std::uint8_t packed = d[10];
  std::size_t p = 13;
  const std::uint8_t* globalPalette = nullptr;
  int globalCount = 0;
  if (packed & 0x80) {
    globalCount = 2 << (packed & 7);
    if (p + static_cast<std::size_t>(globalCount) * 3 > n) return nullptr;
    globalPalette = d + p;
    p += static_cast<std::size_t>(globalCount) * 3;
  }
  int loopCount = -1;
  std::vector<GifFrame> frames = ScanFrames(d, n, p, globalPalette, globalCount, loopCount);
  if (frames.empty()) return nullptr;
  // A canvas of no size takes the first image's extent.
  if (width == 0 || height == 0) {
    width = static_cast<std::int64_t>(frames[0].left) + frames[0].width;
    height = static_cast<std::int64_t>(frames[0].top) + frames[0].height;
  }
  if (!SizeAllowed(width, height)) return nullptr;
  const std::int64_t frameBytes = width * height * 4 + 256;
  const std::size_t maxFrames =
      static_cast<std::size_t>(std::max<std::int64_t>(1, kMaxAnimationBytes / frameBytes));
  if (frames.size() > maxFrames) frames.resize(maxFrames);

  QImage canvas = NewFrame(width, height);
  if (canvas.isNull()) return nullptr;
  auto picture = std::make_shared<Picture>();
  picture->fullSize = canvas.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const GifFrame& f = frames[i];
    const bool last = i + 1 == frames.size();
    // Indices beyond the palette (or with no palette at all) are black.
    QRgb palette[256];
    std::fill(std::begin(palette), std::end(palette), qRgb(0, 0, 0));
    for (int i = 0; i < std::min(f.paletteCount, 256); ++i) {
      const std::uint8_t* e = f.palette + 3 * i;
      palette[i] = qRgb(e[0], e[1], e[2]);
    }
    const QImage before = f.disposal == 3 && !last ? canvas.copy() : QImage();
    PixelSink sink(canvas, f, palette);
    DecodeLzw(d, n, f.dataPos, sink);
    picture->frames.push_back(canvas);
    // A frame of 0 or 1 hundredths is shown for 100 ms, as browsers do.
    picture->delaysMs.push_back(f.delayCs <= 1 ? 100 : f.delayCs * 10);
    if (last) break;
    if (f.disposal == 2) {
      ClearRect(canvas, f);
    } else if (f.disposal == 3 && !before.isNull()) {
      canvas = before;
    }
  }
  if (picture->frames.size() == 1) {
    picture->delaysMs.clear();
  } else {
    // As browsers play it: without the looping extension once, with a count of 0 for ever, with
    // a count of n the first time and n times again.
    picture->plays = loopCount < 0 ? 1 : loopCount == 0 ? 0 : loopCount + 1;
  }
  return picture;
}

}  // namespace omb::picture_detail
