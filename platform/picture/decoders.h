// Shared pieces of the picture decoders (platform/picture/). Not for use outside platform/.
#pragma once

#include <QImage>
#include <QSize>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/picture/picture.h"
#include "platform/picture/workers.h"

namespace omb::picture_detail {

// Largest decoded frame, in pixels: a side may be as long as the format can say, the total bounds
// the memory. A header claiming more is refused before any pixel memory is allocated.
// Fuzzing builds (FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) use smaller limits, so that a
// run is not spent filling gigabytes.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr std::int64_t kMaxPixels = 16LL * 1024 * 1024;
inline constexpr std::int64_t kMaxAnimationBytes = 64LL * 1024 * 1024;
#else
inline constexpr std::int64_t kMaxPixels = 256LL * 1024 * 1024;
// All frames of an animation together (4 bytes a pixel); later frames are dropped beyond this.
inline constexpr std::int64_t kMaxAnimationBytes = 512LL * 1024 * 1024;
#endif

inline bool SizeAllowed(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPixels && height <= kMaxPixels &&
         width * height <= kMaxPixels;
}

// A transparent frame in Format_ARGB32_Premultiplied; a null image when the size is not allowed
// or the memory is not there.
QImage NewFrame(std::int64_t width, std::int64_t height);

// While it lives, a worker faults in the memory of a large frame from NewFrame ahead of the decoder
// that writes into it, so that the decoder's first writes find their pages there. Its end stops the
// worker (within a few MiB) and waits for it; it must end before the frame does. Nothing happens
// for a small frame.
class FramePrefault {
 public:
  explicit FramePrefault(const QImage& frame);
  ~FramePrefault();
  FramePrefault(const FramePrefault&) = delete;
  FramePrefault& operator=(const FramePrefault&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::unique_ptr<SideWork> work_;  // ends (waits) before stop_ goes
};

inline std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::shared_ptr<Picture> DecodeJpeg(const std::uint8_t* data, std::size_t size, QSize usefulSize);
std::shared_ptr<Picture> DecodeBmp(const std::uint8_t* data, std::size_t size);
std::shared_ptr<Picture> DecodeIcon(const std::uint8_t* data, std::size_t size);
std::shared_ptr<Picture> DecodeGif(const std::uint8_t* data, std::size_t size);
std::shared_ptr<Picture> DecodePcx(const std::uint8_t* data, std::size_t size);

// A device-independent bitmap: the info header at headerPos, the pixels at bitsPos (a BMP file
// names it) or right after the palette (bitsPos < 0, as in an icon). In an icon the height counts
// the AND mask too, and that mask makes pixels transparent.
QImage DecodeDib(const std::uint8_t* data, std::size_t size, std::size_t headerPos,
                 std::int64_t bitsPos, bool icon);

}  // namespace omb::picture_detail
