// PCX pictures: 8 bits per pixel with a palette or as 24-bit RGB in three planes, and 1 bit per
// pixel monochrome.
#include <algorithm>
#include <vector>

#include "platform/picture/decoders.h"

namespace omb::picture_detail {

// Version 3 files carry no palette, so a 1-bit picture is black (0) and white (1). An 8-bit
// picture takes the 256-colour palette at the end of the file (after the 0x0C marker), grey
// levels when it is missing. Rows the file does not reach stay transparent.
std::shared_ptr<Picture> DecodePcx(const std::uint8_t* d, std::size_t n) {
  if (n < 128) return nullptr;
  const int bpp = d[3];
  const std::int64_t xmin = U16(d + 4), ymin = U16(d + 6), xmax = U16(d + 8), ymax = U16(d + 10);
  const int planes = d[65];
  const std::int64_t bytesPerLine = U16(d + 66);
  if (xmax < xmin || ymax < ymin) return nullptr;
  const std::int64_t width = xmax - xmin + 1, height = ymax - ymin + 1;
  if (!SizeAllowed(width, height)) return nullptr;
  if (bpp == 8) {
    if ((planes != 1 && planes != 3) || bytesPerLine < width) return nullptr;
  } else if (bpp == 1) {
    if (planes != 1 || bytesPerLine < (width + 7) / 8) return nullptr;
  } else {
    return nullptr;
  }

  QRgb palette[256];
  std::size_t dataEnd = n;
  if (bpp == 8 && planes == 1) {
    if (n >= 128 + 769 && d[n - 769] == 0x0C) {
      const std::uint8_t* e = d + n - 768;
      for (int i = 0; i < 256; ++i) palette[i] = qRgb(e[3 * i], e[3 * i + 1], e[3 * i + 2]);
      dataEnd = n - 769;
    } else {
      for (int i = 0; i < 256; ++i) palette[i] = qRgb(i, i, i);
    }
  }
  if (dataEnd <= 128) return nullptr;

  QImage image = NewFrame(width, height);
  if (image.isNull()) return nullptr;
  const std::size_t lineBytes = static_cast<std::size_t>(bytesPerLine) * planes;
  std::vector<std::uint8_t> line(lineBytes);
  std::size_t p = 128;
  int run = 0;
  std::uint8_t runValue = 0;
  const int w = static_cast<int>(width);
  for (std::int64_t y = 0; y < height; ++y) {
    // Runs may carry over from one line to the next.
    std::size_t filled = 0;
    while (filled < lineBytes) {
      if (run > 0) {
        const std::size_t take = std::min<std::size_t>(run, lineBytes - filled);
        std::fill_n(line.begin() + filled, take, runValue);
        filled += take;
        run -= static_cast<int>(take);
        continue;
      }
      if (p >= dataEnd) break;
      const std::uint8_t b = d[p++];
      if (b >= 0xC0) {
        if (p >= dataEnd) break;
        run = b & 0x3F;
        runValue = d[p++];
      } else {
        line[filled++] = b;
      }
    }
    if (filled < lineBytes) break;  // the file ends inside this line
    QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    const std::uint8_t* s = line.data();
    if (bpp == 1) {
      for (int x = 0; x < w; ++x) out[x] = ((s[x / 8] >> (7 - x % 8)) & 1) ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    } else if (planes == 1) {
      for (int x = 0; x < w; ++x) out[x] = palette[s[x]];
    } else {
      const std::uint8_t* g = s + bytesPerLine;
      const std::uint8_t* b = g + bytesPerLine;
      for (int x = 0; x < w; ++x) out[x] = qRgb(s[x], g[x], b[x]);
    }
  }
  auto picture = std::make_shared<Picture>();
  picture->fullSize = image.size();
  picture->frames.push_back(std::move(image));
  return picture;
}

}  // namespace omb::picture_detail
