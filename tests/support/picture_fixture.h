// Pictures for tests: the bytes of one of the test data (tests/data/picture/), where a missing
// one fails the test, and GIFs built to order.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace omb::test {

inline Bytes PictureFixture(const std::string& name) {
  QFile f(QString::fromStdString(std::string(OMBRISK_TEST_DATA) + "/picture/" + name));
  if (!f.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "missing fixture " << name;
    return {};
  }
  const QByteArray all = f.readAll();
  return Bytes(all.begin(), all.end());
}

// A GIF built here: a canvas of width x height, images of one colour index each covering it,
// an optional looping extension (NETSCAPE2.0, or the older ANIMEXTS1.0) with its count.
inline Bytes MakeGif(int width, int height, const std::vector<int>& frameColours, int loopCount = -1,
              const char* loopId = "NETSCAPE2.0") {
  Bytes b{'G', 'I', 'F', '8', '9', 'a'};
  auto u16 = [&b](int v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  u16(width);
  u16(height);
  b.insert(b.end(), {0x81, 0, 0});  // a global palette of 4 entries
  b.insert(b.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  if (loopCount >= 0) {
    b.insert(b.end(), {0x21, 0xFF, 11});
    b.insert(b.end(), loopId, loopId + 11);
    b.insert(b.end(), {3, 1});
    u16(loopCount);
    b.push_back(0);
  }
  for (int colour : frameColours) {
    b.insert(b.end(), {0x2C, 0, 0, 0, 0});
    u16(width);
    u16(height);
    b.push_back(0);
    // Codes of 3 bits at minimum code size 2: the colour twice, then a clear code, so that the
    // code size never grows.
    Bytes data;
    std::uint32_t acc = 0;
    int bits = 0;
    auto code = [&](int c) {
      acc |= static_cast<std::uint32_t>(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.push_back(static_cast<std::uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    };
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    for (std::int64_t i = 0; i < pixels; ++i) {
      if (i % 2 == 0) code(4);
      code(colour);
    }
    code(5);
    if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc));
    b.push_back(2);
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const std::size_t len = std::min<std::size_t>(255, data.size() - at);
      b.push_back(static_cast<std::uint8_t>(len));
      b.insert(b.end(), data.begin() + at, data.begin() + at + len);
    }
    b.push_back(0);
  }
  b.push_back(0x3B);
  return b;
}

}  // namespace omb::test
