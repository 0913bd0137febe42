#include "platform/text/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace omb {
namespace {

bool IsLead(unsigned char c) { return c >= 0x80; }

// n * factor + extra as a byte count; a count beyond any block is kept as the largest one, so that
// asking for it reports it.
std::int64_t Scaled(std::size_t n, std::int64_t factor, std::int64_t extra) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (n > static_cast<std::uint64_t>((kMax - extra) / factor)) return kMax;
  return static_cast<std::int64_t>(n) * factor + extra;
}

// A copy of bytes as a text, its memory taken through ReserveMemory.
Text Copy(std::string_view bytes) {
  std::string out;
  ReserveMemory(out, static_cast<std::int64_t>(bytes.size()));
  out.assign(bytes);
  return Text(std::move(out));
}

// Converts between two encodings with iconv. A byte that cannot be converted (broken or cut-off
// input) makes the conversion fail when replacement is empty; otherwise it becomes replacement and
// the conversion goes on after it.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in,
                                   std::string_view replacement) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  ReserveMemory(out, Scaled(in.size(), 4, 16));
  out.resize(in.size() * 4 + 16);
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  auto grow = [&](std::size_t atLeast) {
    const size_t used = static_cast<size_t>(outPtr - out.data());
    const size_t size = std::max(out.size() * 2, used + atLeast);
    ReserveMemory(out, static_cast<std::int64_t>(size));
    out.resize(size);
    outPtr = out.data() + used;
    outLeft = out.size() - used;
  };
  bool failed = false;
  while (inLeft > 0) {
    size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      grow(0);
    } else if (replacement.empty()) {
      failed = true;  // EILSEQ or EINVAL: a byte that does not convert
      break;
    } else {
      if (outLeft < replacement.size()) grow(replacement.size());
      std::memcpy(outPtr, replacement.data(), replacement.size());
      outPtr += replacement.size();
      outLeft -= replacement.size();
      ++inPtr;
      --inLeft;
    }
  }
  iconv_close(cd);
  if (failed) return std::nullopt;
  out.resize(static_cast<size_t>(outPtr - out.data()));
  return out;
}

bool IsAscii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

// U+FFFD in each encoding.
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementGb18030 = "\x84\x31\xA4\x37";

bool AsciiEqualIgnoreCase(unsigned char a, unsigned char b) {
  if (a == b) return true;
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  return lower(a) == lower(b);
}

}  // namespace

std::optional<Text> FromUtf8Checked(std::string_view utf8) {
  if (IsAscii(utf8)) return Copy(utf8);
  std::optional<std::string> out = Convert("GB18030", "UTF-8", utf8, {});
  if (!out) return std::nullopt;
  return Text(std::move(*out));
}

std::optional<std::string> ToUtf8Checked(const Text& text) {
  if (IsAscii(text.bytes())) return std::move(Copy(text.bytes()).bytes());
  return Convert("UTF-8", "GB18030", text.bytes(), {});
}

Text FromUtf8(std::string_view utf8) {
  if (IsAscii(utf8)) return Copy(utf8);
  return Text(Convert("GB18030", "UTF-8", utf8, kReplacementGb18030).value_or(std::string()));
}

std::string ToUtf8(const Text& text) {
  if (IsAscii(text.bytes())) return std::move(Copy(text.bytes()).bytes());
  return Convert("UTF-8", "GB18030", text.bytes(), kReplacementUtf8).value_or(std::string());
}

std::int64_t TextLength(const Text& text) { return static_cast<std::int64_t>(text.size()); }

Text TextMid(const Text& text, std::int64_t start, std::int64_t length) {
  const std::int64_t n = TextLength(text);
  if (start < 1 || start > n || length < 1) return Text();
  const std::int64_t count = std::min(length, n - start + 1);
  return Copy(std::string_view(text.bytes()).substr(static_cast<size_t>(start - 1), static_cast<size_t>(count)));
}

std::int64_t FindText(const Text& text, const Text& sought, std::int64_t start, bool ignoreCase) {
  const std::string& t = text.bytes();
  const std::string& s = sought.bytes();
  const std::int64_t n = static_cast<std::int64_t>(t.size());
  const std::int64_t m = static_cast<std::int64_t>(s.size());
  if (m == 0 || n == 0) return -1;
  if (start < 1) start = 1;
  if (start > n) return -1;
  // Walk by characters from the first byte, so a candidate never begins at a trailing byte.
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t step = (IsLead(static_cast<unsigned char>(t[i])) && i + 1 < n) ? 2 : 1;
    if (i + 1 >= start && i + m <= n) {
      bool match = true;
      for (std::int64_t k = 0; k < m && match; ++k) {
        const auto a = static_cast<unsigned char>(t[i + k]);
        const auto b = static_cast<unsigned char>(s[k]);
        match = ignoreCase ? AsciiEqualIgnoreCase(a, b) : a == b;
      }
      if (match) return i + 1;
    }
    if (i + m > n) break;
    i += step;
  }
  return -1;
}

Text ReplaceSubtext(const Text& text, const Text& sought, const Text& replacement) {
  const std::string& t = text.bytes();
  const std::string& s = sought.bytes();
  std::string out;
  ReserveMemory(out, static_cast<std::int64_t>(t.size()));
  size_t i = 0;
  while (i < t.size()) {
    if (!s.empty() && t.compare(i, s.size(), s) == 0) {
      // Room for the replacement and the rest of the text up to the next replacement.
      ReserveMemory(out, static_cast<std::int64_t>(out.size() + replacement.size() + (t.size() - i - s.size())));
      out += replacement.bytes();
      i += s.size();
      continue;
    }
    if (IsLead(static_cast<unsigned char>(t[i]))) {
      if (i + 1 >= t.size()) break;  // a lone lead byte at the end is dropped
      out += t[i];
      out += t[i + 1];
      i += 2;
    } else {
      out += t[i];
      ++i;
    }
  }
  return Text(std::move(out));
}

Text ToUpperCase(const Text& text) {
  std::string out = std::move(Copy(text.bytes()).bytes());
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (IsLead(c)) {
      ++i;  // the second byte of a double-byte character stays as it is
    } else if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 32);
    }
  }
  return Text(std::move(out));
}

int CompareText(const Text& a, const Text& b) {
  const int r = a.bytes().compare(b.bytes());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

Text ToText(const Bytes& bytes) {
  size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  return Copy(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

Text ToText(std::int64_t value) { return Text(std::to_string(value)); }

int CharCode(const Text& text) { return text.empty() ? 0 : static_cast<unsigned char>(text.bytes()[0]); }

std::uint8_t ToByte(std::int64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

std::int64_t BitXor(std::int64_t a, std::int64_t b) { return a ^ b; }

double Modulo(double a, double b) { return std::fmod(a, b); }

void FreeMemory(Text& text) { text.clear(); }

void FreeMemory(Bytes& bytes) { Bytes().swap(bytes); }

}  // namespace omb
