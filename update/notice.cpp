/*
 * Deciphers the hex-enciphered notice texts and cuts marked values out of the notice page.
 * DecipherHexText turns each pair of characters into one byte with HexValueOf. It then mixes a
 * 256-entry table under the key and XORs every input byte with a byte drawn from that table as it
 * keeps shuffling. Every table and input access goes through the 1-based position checks. These
 * report a runtime error rather than reach outside the data.
 */
#include "update/notice.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/runtime/runtime.h"

namespace omb {
namespace {

[[noreturn]] void IndexBelowOne() { ReportRuntimeError(4, "数组成员引用下标必须大于等于1"); }
[[noreturn]] void IndexPastEnd() { ReportRuntimeError(1, "数组成员引用下标超出定义范围"); }

// A 1-based byte array whose every access checks its position.
template <std::size_t N>
class ByteTable {
 public:
  std::uint8_t& operator[](std::int64_t pos) {
    // Both reporters never return, so the access below only runs for positions 1 to N.
    if (pos < 1) [[unlikely]] IndexBelowOne();
    if (pos > static_cast<std::int64_t>(N)) [[unlikely]] IndexPastEnd();
    return v_[static_cast<std::size_t>(pos - 1)];
  }

 private:
  std::array<std::uint8_t, N> v_{};
};

// The same check over a byte list.
std::uint8_t CheckedAt(const Bytes& bytes, std::int64_t pos) {
  if (pos < 1) [[unlikely]] IndexBelowOne();
  if (pos > static_cast<std::int64_t>(bytes.size())) [[unlikely]] IndexPastEnd();
  return bytes[static_cast<std::size_t>(pos - 1)];
}

// Place of an upper-cased byte among the hex digits, 1 to 16, or -1.
int DigitPlace(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 1;
  if (c >= 'A' && c <= 'F') return c - 'A' + 11;
  return -1;
}

// HexTextValue over raw bytes, without building texts: the decoding loop calls this for every pair.
std::int32_t HexValueOf(std::string_view s) {
  std::int32_t r = 0;
  bool secondByte = false;
  for (const char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (secondByte) {
      // The trailing byte is not upper-cased but still counts through DigitPlace.
      secondByte = false;  // left as it is by the upper-casing
    } else if (c >= 0x80) {
      secondByte = true;
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<unsigned char>(c - 32);
    }
    const int q = DigitPlace(c);
    // r * 16 + q - 1 in double, truncated toward zero; the low 32 bits are kept.
    const double next = static_cast<double>(r) * 16.0 + q - 1;
    r = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(next)));
  }
  return r;
}

}  // namespace

std::int32_t HexTextValue(const Text& x) { return HexValueOf(x.bytes()); }

Text DecipherHexText(Text& enciphered, const Text& key) {
  // The commas go from the caller's own text, not from a copy.
  enciphered = ReplaceSubtext(enciphered, Text(","), Text());
  const std::string& e = enciphered.bytes();
  const std::int64_t length = TextLength(enciphered);

  Bytes input;
  ReserveMemory(input, (length + 1) / 2);
  for (std::int64_t p = 1; p <= length; p += 2) {
    const std::size_t at = static_cast<std::size_t>(p - 1);
    // An odd length leaves a last lone character: "ABC" is read as "AB" and then "C".
    const std::size_t take = (p + 1 <= length) ? 2 : 1;
    // Only the low byte is kept, so the -2 of "G" becomes 0xFE.
    input.push_back(static_cast<std::uint8_t>(HexValueOf(std::string_view(e).substr(at, take)) & 0xFF));
  }

  ByteTable<256> s;
  for (int n = 1; n <= 256; ++n) s[n] = static_cast<std::uint8_t>(n - 1);

  ByteTable<256> k;
  const std::int64_t keyLength = TextLength(key);
  std::int64_t kp = 1;
  for (int n = 1; n <= 256; ++n) {
    if (kp > keyLength) kp = 1;
    // The key repeats cyclically: a three-character key fills positions 1, 2, 3, 1, 2, 3 and so
    // on.
    k[n] = static_cast<std::uint8_t>(CharCode(TextMid(key, kp, 1)));
    ++kp;
  }

  std::int64_t j = 0;
  for (int n = 1; n <= 256; ++n) {
    // The +1 keeps j within 1 to 256, the table's bounds, because each entry is at most 255.
    j = ((j + s[n] + k[n]) % 256) + 1;
    std::swap(s[n], s[j]);
  }

  std::int64_t i = 0;
  j = 0;
  const std::int64_t count = static_cast<std::int64_t>(input.size());
  Bytes output(input.size());
  for (std::int64_t m = 1; m <= count; ++m) {
    // The first i is 2, and after 256 it wraps back to 2.
    i = ((i + 1) % 256) + 1;
    j = ((j + s[i]) % 256) + 1;
    std::swap(s[i], s[j]);
    const std::int64_t t = ((s[i] + s[j]) % 256) + 1;
    output[static_cast<std::size_t>(m - 1)] = static_cast<std::uint8_t>(CheckedAt(input, m) ^ s[t]);
  }
  return ToText(output);
}

Text CutBetweenMarkers(const Text& x, const Text& startMarker, const Text& endMarker, std::int64_t from,
                       bool caseSensitive) {
  const Text quoteWord = FromUtf8("#引号");
  const Text start = ReplaceSubtext(startMarker, quoteWord, Text("\""));
  const Text end = ReplaceSubtext(endMarker, quoteWord, Text("\""));
  std::int64_t d = FindText(x, start, from, !caseSensitive);
  if (d == -1) return Text();
  // Skipping the start marker keeps it out of the result: in "[a]1.2[b]", d becomes 4, "[b]" is
  // found at 7, and "1.2" is cut.
  d += TextLength(start);
  const std::int64_t c = FindText(x, end, d, !caseSensitive);
  if (c == -1) return Text();
  return TextMid(x, d, c - d);
}

}  // namespace omb
