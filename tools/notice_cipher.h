// Enciphering of update notice texts, for the publisher (the program itself only deciphers).
// The output is what DecipherHexText reads back: every byte as two upper-case hex digits and a
// comma. A plain text with a zero byte deciphers only up to that byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/text/text.h"

namespace omb::tools {

inline std::string EncipherToHex(const Text& plain, const Text& key) {
  // 1-based tables, as in the deciphering; entry 0 is unused.
  std::uint8_t s[257] = {};
  std::uint8_t k[257] = {};
  for (int n = 1; n <= 256; ++n) s[n] = static_cast<std::uint8_t>(n - 1);
  const std::string& keyBytes = key.bytes();
  std::size_t kp = 0;
  for (int n = 1; n <= 256; ++n) {
    if (kp >= keyBytes.size()) kp = 0;
    k[n] = keyBytes.empty() ? 0 : static_cast<std::uint8_t>(keyBytes[kp]);
    ++kp;
  }
  int j = 0;
  for (int n = 1; n <= 256; ++n) {
    j = ((j + s[n] + k[n]) % 256) + 1;
    std::swap(s[n], s[j]);
  }

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(plain.size() * 3);
  int i = 0;
  j = 0;
  for (const char ch : plain.bytes()) {
    i = ((i + 1) % 256) + 1;
    j = ((j + s[i]) % 256) + 1;
    std::swap(s[i], s[j]);
    const int t = ((s[i] + s[j]) % 256) + 1;
    const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(ch) ^ s[t]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ',';
  }
  return out;
}

}  // namespace omb::tools
