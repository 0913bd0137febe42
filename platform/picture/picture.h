// Picture decoding and stretched drawing for the picture box.
//
// Formats are recognised by their first bytes: JPEG (FF D8), BMP ("BM"), ICO (00 00 01 00 and a
// count above 0), CUR (00 00 02 00 and a count above 0), GIF87a and GIF89a (animated too), PCX
// (0A, version 5 or below, encoding 1, 8 bits per pixel; or 0A 03 01 01, 1 bit per pixel).
// Anything else (PNG too), fewer than 6 bytes or no bytes is no picture.
//
// A decoder never reads or writes outside its buffers, whatever the file says: a truncated or
// hostile file gives no picture or the part that decoded, and a header that claims a huge size is
// refused before memory is allocated for it (any side the format can state, at most 256
// megapixels a frame; an animation's frames together at most 512 MiB, later frames dropped
// beyond that).
// Pixels a broken file does not reach are transparent (libjpeg fills a cut JPEG itself).
//
// Details: a 1-bit PCX (version 3, no palette) is black for 0 and white for 1; an 8-bit PCX with
// no palette at its end is grey levels. A 32-bit BMP's fourth byte is alpha only with an alpha
// mask (and not zero everywhere); in an icon it is alpha unless zero everywhere, when the AND
// mask decides. GIF frames are composited onto the full canvas (disposal methods honoured, the
// canvas starts transparent); a delay of 0 or 1 hundredths is shown for 100 ms, as browsers do. An
// animation plays as often as its looping extension (NETSCAPE2.0) says, and once without one.
#pragma once

#include <QImage>
#include <QSize>
#include <memory>
#include <vector>

#include "platform/text/text.h"

namespace omb {

struct Picture {
  // Frames in QImage::Format_ARGB32_Premultiplied, all of the same size.
  std::vector<QImage> frames;
  // Display time of each frame in milliseconds (animated GIF); empty for a still picture.
  std::vector<int> delaysMs;
  // How many times an animation plays before it stays on its last frame; 0: for ever.
  int plays = 0;
  // The picture's own size in pixels (a JPEG may be decoded smaller, see DecodePicture).
  QSize fullSize;
};

// Decodes the bytes; nullptr when they hold no picture of the formats above.
// usefulSize: the largest size at which the picture will be shown (the screen's size, say). A JPEG
// may then be decoded at 1/2, 1/4 or 1/8 scale, as long as the result still covers usefulSize in
// both dimensions; an empty usefulSize decodes at full size.
std::shared_ptr<const Picture> DecodePicture(const Bytes& bytes, QSize usefulSize = QSize());

// Stretches the image over target without keeping proportions: area averaging when shrinking
// (like HALFTONE), smooth interpolation when enlarging.
QImage StretchImage(const QImage& source, QSize target);

// Keeps the stretched copy of one picture frame for one size, so that repainting at an unchanged
// size never rescales the picture again. It also keeps halved copies of the frame (made the first
// time a target is small enough to use them), so that live resizing to a small size stretches from
// the smallest copy that still covers the target. A frame is known by QImage::cacheKey().
class StretchCache {
 public:
  StretchCache();
  ~StretchCache();
  StretchCache(const StretchCache&) = delete;
  StretchCache& operator=(const StretchCache&) = delete;

  const QImage& Get(const QImage& source, QSize target);
  // Starts the stretch of source to target (and the halved copies it needs) on a worker thread,
  // so that the next Get for them finds it done or waits only for its rest. What Get returns is
  // the same either way. Forgets what the cache held.
  void Prepare(const QImage& source, QSize target);
  void Clear();

 private:
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;  // a stretch under way on a worker, taken over by Get

  qint64 sourceKey_ = 0;
  QSize size_;
  QImage scaled_;
  // Halved copies of the frame with key levelsKey_: 1/2, 1/4, ...
  qint64 levelsKey_ = 0;
  std::vector<QImage> levels_;
};

}  // namespace omb
