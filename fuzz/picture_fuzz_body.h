// The body shared by the picture decoders' libFuzzer targets: the input with the format's first
// bytes put in front of it, so that every run reaches the decoder. A target defines kMagic (the
// format's first bytes) and kChecked (how many of them an input needs to be taken as it is), then
// includes this file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/picture/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs that already start with the magic (the seed fixtures) are taken as they are.
  omb::Bytes bytes;
  bool hasMagic = size >= kChecked;
  for (std::size_t i = 0; hasMagic && i < kChecked; ++i) hasMagic = data[i] == kMagic[i];
  if (!hasMagic) bytes.assign(kMagic, kMagic + sizeof kMagic);
  bytes.insert(bytes.end(), data, data + size);
  // A modest useful size lets big JPEG headers decode at 1/8, as the program would on a screen.
  const auto picture = omb::DecodePicture(bytes, QSize(640, 480));
  if (picture) {
    for (const QImage& frame : picture->frames) {
      if (frame.isNull() || frame.size() != picture->frames[0].size()) __builtin_trap();
    }
    // Touch the corners so that a frame with a bad buffer shows up under the sanitizers.
    const QImage& f = picture->frames.back();
    volatile QRgb sink = f.pixel(0, 0) ^ f.pixel(f.width() - 1, f.height() - 1);
    (void)sink;
  }
  return 0;
}
