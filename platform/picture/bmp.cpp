// BMP files, and icons and cursors (bitmaps without a file header, or embedded PNG images).
#include <QByteArray>
#include <algorithm>
#include <bit>
#include <vector>

#include "platform/picture/decoders.h"

namespace omb::picture_detail {

namespace {

// The values the info header's compression field may take here; any other value is refused at the
// switch below.
enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

// One colour channel described by a bit mask.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;  // the channel's largest value after shifting

  // A zero mask leaves max at 0, so Get reads 0 for an absent channel.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  int Get(std::uint32_t v) const {
    if (max == 0) return 0;
    const std::uint32_t c = (v & mask) >> shift;
    // Scales the channel to 0..255 with rounding: for the 5-bit mask 0x7C00 (shift 10, max 31) the
    // value 16 gives (16*255 + 15) / 31 = 132, and 31 gives 255.
    return static_cast<int>((static_cast<std::uint64_t>(c) * 255 + max / 2) / max);
  }
};

}  // namespace

// hp is where the info header starts; bitsPos is the pixel offset from a file header, or -1 to
// place the bits after the palette. With icon set the height is halved, rows are bottom-up, a
// 32-bit fourth byte is taken as alpha and the AND mask is applied. Returns a null image for
// anything it cannot decode.
QImage DecodeDib(const std::uint8_t* d, std::size_t n, std::size_t hp, std::int64_t bitsPos,
                 bool icon) {
  // There must be room for at least the 12-byte core header.
  if (hp > n || n - hp < 12) return QImage();
  const std::uint32_t headerSize = U32(d + hp);
  std::int64_t width = 0, height = 0;
  int bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colorsUsed = 0;
  int entrySize = 4;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::size_t palettePos = 0;
  if (headerSize == 12) {  // the OS/2 core header
    width = U16(d + hp + 4);
    height = U16(d + hp + 6);
    bpp = U16(d + hp + 10);
    entrySize = 3;
    // The core header's palette holds 3-byte entries with no padding byte.
    palettePos = hp + 12;
  } else if (headerSize >= 40 && n - hp >= 40) {
    // Read as signed; a negative height means rows are stored top-down.
    width = static_cast<std::int32_t>(U32(d + hp + 4));
    height = static_cast<std::int32_t>(U32(d + hp + 8));
    bpp = U16(d + hp + 14);
    compression = U32(d + hp + 16);
    colorsUsed = U32(d + hp + 32);
    if (headerSize == 64 && compression > kRle4) return QImage();  // OS/2 2.x's own codings
    // The palette follows the header; the cap keeps a wild header size from pushing the position
    // far off.
    palettePos = hp + std::min<std::uint32_t>(headerSize, 1024);
    if (compression == kBitfields || compression == kAlphaBitfields) {
      const int count = compression == kAlphaBitfields ? 4 : 3;
      std::size_t at;
      // Headers of 52 bytes and more carry the masks inside them, e.g. a 56-byte header holds red,
      // green, blue at 40, 44, 48 and alpha at 52; after a 40-byte header they follow it and push
      // the palette back.
      if (headerSize >= 52) {
        at = hp + 40;
      } else {
        at = palettePos;
        palettePos += 4 * count;
      }
      for (int i = 0; i < count; ++i) {
        const std::size_t p = at + 4 * i;
        // Stops at a mask that lies outside the header or the data.
        if ((headerSize >= 52 && static_cast<std::uint32_t>(44 + 4 * i) > headerSize) || p + 4 > n) break;
        masks[i] = U32(d + p);
      }
      // The alpha mask is read from a long enough header for plain BITFIELDS too.
      if (headerSize >= 56 && n - hp >= 56) masks[3] = U32(d + hp + 52);
    }
  } else {
    return QImage();
  }

  bool topDown = false;
  if (height < 0) {
    topDown = true;
    height = -height;
  }
  if (icon) {
    topDown = false;
    // The header's height covers the colour rows and the AND mask together.
    height /= 2;
  }
  if (!SizeAllowed(width, height)) return QImage();
  switch (compression) {
    case kRgb:
      if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return QImage();
      break;
    case kRle8:
      if (bpp != 8) return QImage();
      break;
    case kRle4:
      if (bpp != 4) return QImage();
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (bpp != 16 && bpp != 32) return QImage();
      break;
    default:
      return QImage();
  }
  // Plain 16-bit is 5-5-5 and plain 32-bit is 8-8-8, the same as the equivalent bitfield masks.
  if (compression == kRgb && bpp == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
    masks[3] = 0;
  } else if (compression == kRgb && bpp == 32) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
    masks[3] = icon ? 0xFF000000 : 0;  // a plain bitmap's fourth byte is not alpha
  }

  // The palette: as many entries as the header says (all 2^bpp when it says 0), at most 256,
  // and no more than the file holds before the pixels.
  QRgb palette[256];
  std::fill(std::begin(palette), std::end(palette), qRgb(0, 0, 0));
  std::int64_t paletteCount = 0;
  if (bpp <= 8) {
    // E.g. bpp 4 with colorsUsed 0 gives 16 entries; bpp 8 with colorsUsed 300 gives 256.
    paletteCount = colorsUsed == 0 ? (1 << bpp) : std::min<std::uint32_t>(colorsUsed, 256);
    paletteCount = std::min<std::int64_t>(paletteCount, 1 << bpp);
    std::int64_t room = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(palettePos);
    if (bitsPos >= 0) room = std::min<std::int64_t>(room, bitsPos - static_cast<std::int64_t>(palettePos));
    const std::int64_t fits = std::max<std::int64_t>(0, room / entrySize);
    // Only entries wholly in the data are read; the rest stay black. 100 bytes of room for a
    // 256-entry palette of 4-byte entries keep 25.
    const std::int64_t stored = std::min(paletteCount, fits);
    for (std::int64_t i = 0; i < stored; ++i) {
      const std::uint8_t* e = d + palettePos + i * entrySize;
      palette[i] = qRgb(e[2], e[1], e[0]);
    }
    // An icon's bits follow the palette the header announces, whether it was all there or not.
  }
  std::int64_t bits = bitsPos;
  if (bits < 0) {
    // For an 8-bit icon with a 40-byte header and colorsUsed 0 the bits start 40 + 256*4 = 1064
    // bytes after hp.
    const std::int64_t declared = bpp <= 8 ? (colorsUsed == 0 ? (1 << bpp) : std::min<std::uint32_t>(colorsUsed, 4096)) : 0;
    bits = static_cast<std::int64_t>(palettePos) + declared * entrySize;
  }
  // Bits that would start at or past the end leave nothing to decode.
  if (bits >= static_cast<std::int64_t>(n)) return QImage();

  QImage image = NewFrame(width, height);
  if (image.isNull()) return QImage();
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // For bottom-up data, file row 0 is the image's last row.
  auto rowOf = [&](std::int64_t fileRow) { return static_cast<int>(topDown ? fileRow : h - 1 - fileRow); };

  if (compression == kRle8 || compression == kRle4) {
    // Pixels the codes skip stay transparent.
    std::size_t p = static_cast<std::size_t>(bits);
    std::int64_t x = 0, r = 0;
    auto put = [&](int index) {
      // Pixels off the image are dropped but still move x on.
      if (x < w && r < h) reinterpret_cast<QRgb*>(image.scanLine(rowOf(r)))[x] = palette[index & 0xFF];
      ++x;
    };
    // Each pass reads a two-byte code; decoding ends at the end of the data, at the end-of-bitmap
    // escape, or after the last row.
    while (p + 2 <= n && r < h) {
      const int count = d[p], value = d[p + 1];
      p += 2;
      if (count > 0) {
        for (int i = 0; i < count; ++i) {
          if (compression == kRle8) put(value);
          else put((i & 1) ? (value & 0x0F) : (value >> 4));
        }
      } else if (value == 0) {
        x = 0;
        ++r;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (p + 2 > n) break;
        x += d[p];
        r += d[p + 1];
        p += 2;
      } else {
        const std::size_t bytes = compression == kRle8 ? value : (value + 1) / 2;
        for (int i = 0; i < value; ++i) {
          const std::size_t at = p + (compression == kRle8 ? i : i / 2);
          if (at >= n) break;
          if (compression == kRle8) put(d[at]);
          else put((i & 1) ? (d[at] & 0x0F) : (d[at] >> 4));
        }
        // An absolute run is padded to an even byte count: RLE4 with 5 pixels takes 3 bytes and
        // skips 4.
        p += (bytes + 1) & ~static_cast<std::size_t>(1);
      }
    }
    return image;
  }

  // Rows are padded to 4 bytes: width 10 at 24 bits gives (240 + 31) / 32 * 4 = 32 bytes.
  const std::int64_t stride = ((width * bpp + 31) / 32) * 4;
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  // A bitmap whose alpha channel is zero everywhere means it as opaque (common in files written
  // with an unused fourth byte or an alpha mask nobody filled).
  bool useAlpha = false;
  // The scan stops at the first pixel with any alpha bit set.
  if (masks[3] != 0 && bpp >= 16) {
    const int bytesPer = bpp / 8;
    for (std::int64_t r = 0; r < h && !useAlpha; ++r) {
      const std::int64_t rowPos = bits + r * stride;
      if (rowPos >= static_cast<std::int64_t>(n)) break;
      const std::int64_t avail = std::min<std::int64_t>(width, (static_cast<std::int64_t>(n) - rowPos) / bytesPer);
      const std::uint8_t* s = d + rowPos;
      for (std::int64_t x = 0; x < avail; ++x, s += bytesPer) {
        const std::uint32_t v = bytesPer == 2 ? U16(s) : U32(s);
        if (v & masks[3]) {
          useAlpha = true;
          break;
        }
      }
    }
  }

  for (std::int64_t r = 0; r < h; ++r) {
    const std::int64_t rowPos = bits + r * stride;
    if (rowPos >= static_cast<std::int64_t>(n)) break;  // the rest stays transparent
    const std::uint8_t* s = d + rowPos;
    const std::int64_t availBytes = std::min<std::int64_t>(stride, static_cast<std::int64_t>(n) - rowPos);
    // A row cut short by the end of the data decodes only the pixels it fully holds.
    const int avail = static_cast<int>(std::min<std::int64_t>(width, availBytes * 8 / bpp));
    QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(rowOf(r)));
    switch (bpp) {
      case 1:
      case 4:
      case 8: {
        const int perByte = 8 / bpp;
        const int maskBits = (1 << bpp) - 1;
        for (int x = 0; x < avail; ++x) {
          const int byte = s[x / perByte];
          // Pixels are packed from the most significant bit: at bpp 4, x = 3 reads s[1] with shift
          // 0, its low nibble.
          const int shift = 8 - bpp * (x % perByte + 1);
          out[x] = palette[(byte >> shift) & maskBits];
        }
        break;
      }
      case 24:
        // 24-bit pixels are stored blue, green, red.
        for (int x = 0; x < avail; ++x, s += 3) out[x] = qRgb(s[2], s[1], s[0]);
        break;
      default: {
        const int bytesPer = bpp / 8;
        for (int x = 0; x < avail; ++x, s += bytesPer) {
          const std::uint32_t v = bytesPer == 2 ? U16(s) : U32(s);
          const int a = useAlpha ? alpha.Get(v) : 255;
          // Frames hold premultiplied colour.
          out[x] = qPremultiply(qRgba(red.Get(v), green.Get(v), blue.Get(v), a));
        }
        break;
      }
    }
  }

  // An icon whose colour bits carry alpha ignores its AND mask.
  if (icon && !useAlpha) {
    // The AND mask after the colour bits: a set bit is a transparent pixel.
    const std::int64_t maskStride = ((width + 31) / 32) * 4;
    // height is already halved here, so stride * height covers only the colour rows; mask rows are
    // 1 bit per pixel padded to 4 bytes, e.g. 4 bytes for width 16.
    const std::int64_t maskPos = bits + stride * height;
    for (std::int64_t r = 0; r < h; ++r) {
      const std::int64_t rowPos = maskPos + r * maskStride;
      if (rowPos >= static_cast<std::int64_t>(n)) break;
      const int avail = static_cast<int>(std::min<std::int64_t>(width, (static_cast<std::int64_t>(n) - rowPos) * 8));
      const std::uint8_t* s = d + rowPos;
      QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(rowOf(r)));
      for (int x = 0; x < avail; ++x) {
        if ((s[x / 8] >> (7 - x % 8)) & 1) out[x] = 0;
      }
    }
  }
  return image;
}

std::shared_ptr<Picture> DecodeBmp(const std::uint8_t* d, std::size_t n) {
  // The 14-byte file header plus the smallest, 12-byte info header.
  if (n < 14 + 12) return nullptr;
  // The file header holds the offset of the pixel bits at byte 10.
  const std::uint32_t bitsPos = U32(d + 10);
  QImage image = DecodeDib(d, n, 14, bitsPos, false);
  if (image.isNull()) return nullptr;
  auto picture = std::make_shared<Picture>();
  picture->fullSize = image.size();
  picture->frames.push_back(std::move(image));
  return picture;
}

namespace {

struct IconEntry {
  std::size_t pos = 0, size = 0;
  std::int64_t width = 0, height = 0;
  int depth = 0;
  bool png = false;
};

// An entry whose data starts with these eight bytes is decoded as PNG.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG stores its numbers big-endian.
std::uint32_t U32BigEndian(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Icons and cursors: the largest image of the file, the deepest colour among equals. Size and
// depth come from the image itself (a cursor's directory holds its hot spot where an icon's holds
// the depth); should the best one not decode, the next best is tried.
std::shared_ptr<Picture> DecodeIcon(const std::uint8_t* d, std::size_t n) {
  // The image count sits at byte 4; directory entries of 16 bytes follow from byte 6.
  const int count = U16(d + 4);
  std::vector<IconEntry> entries;
  for (int i = 0; i < count; ++i) {
    const std::size_t e = 6 + static_cast<std::size_t>(i) * 16;
    if (e + 16 > n) break;
    IconEntry entry;
    // A width or height byte of 0 means 256.
    entry.width = d[e] == 0 ? 256 : d[e];
    entry.height = d[e + 1] == 0 ? 256 : d[e + 1];
    const std::uint32_t length = U32(d + e + 8);
    const std::uint32_t offset = U32(d + e + 12);
    if (offset >= n) continue;
    entry.pos = offset;
    // An entry is clipped to the end of the data.
    entry.size = std::min<std::size_t>(length, n - offset);
    const std::uint8_t* p = d + entry.pos;
    if (entry.size >= 24 && std::equal(kPngSignature, kPngSignature + 8, p)) {
      entry.png = true;
      // IHDR's width and height sit at bytes 16 and 20: after the 8-byte signature, the chunk's
      // 4-byte length and 4-byte type.
      entry.width = U32BigEndian(p + 16);
      entry.height = U32BigEndian(p + 20);
      // A PNG is ranked as 32-bit, above a bitmap of the same size with fewer bits.
      entry.depth = 32;
    } else if (entry.size >= 16 && U32(p) >= 40) {
      entry.width = static_cast<std::int32_t>(U32(p + 4));
      // The colour bits and the AND mask share the header's height, so it is halved as DecodeDib
      // does.
      entry.height = static_cast<std::int32_t>(U32(p + 8)) / 2;
      entry.depth = U16(p + 14);
    } else if (entry.size >= 12 && U32(p) == 12) {
      entry.width = U16(p + 4);
      entry.height = U16(p + 6) / 2;
      entry.depth = U16(p + 10);
    } else {
      continue;
    }
    if (!SizeAllowed(entry.width, entry.height)) continue;
    entries.push_back(entry);
  }
  // Largest area first, then greater depth; the stable sort keeps directory order among equals.
  // 48x48 at 8 bits (2304 pixels) comes before 32x32 at 32 bits (1024).
  std::stable_sort(entries.begin(), entries.end(), [](const IconEntry& a, const IconEntry& b) {
    const std::int64_t pa = a.width * a.height, pb = b.width * b.height;
    if (pa != pb) return pa > pb;
    return a.depth > b.depth;
  });
  for (const IconEntry& entry : entries) {
    QImage image;
    if (entry.png) {
      // Qt takes an int length, hence the cap.
      image = QImage::fromData(d + entry.pos, static_cast<int>(std::min<std::size_t>(entry.size, 0x7fffffff)), "PNG");
      // Converted to the format the bitmap frames have.
      if (!image.isNull()) image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    } else {
      // The bitmap ends where the entry does.
      image = DecodeDib(d, entry.pos + entry.size, entry.pos, -1, true);
    }
    // An image that fails to decode passes the turn to the next best.
    if (image.isNull()) continue;
    auto picture = std::make_shared<Picture>();
    picture->fullSize = image.size();
    picture->frames.push_back(std::move(image));
    return picture;
  }
  // Null when no entry decodes.
  return nullptr;
}

}  // namespace omb::picture_detail
