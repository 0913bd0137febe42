#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/text/text.h"

using namespace omb;

namespace {

// A text from raw bytes written as a C++ literal (embedded zero bytes kept by the length).
template <std::size_t N>
Text Raw(const char (&s)[N]) {
  return Text(std::string(s, N - 1));
}

constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kTiny = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(Text, Utf8RoundTripKeepsEveryCharacter) {
  const std::string s = "当前软件在线人数:€😀";
  EXPECT_EQ(ToUtf8(FromUtf8(s)), s);
  EXPECT_EQ(TextLength(FromUtf8("当前软件在线人数:")), 17);
}

TEST(Text, FromUtf8GivesGbkBytes) {
  // 中 = D6 D0, 文 = CE C4 in GBK; ASCII passes through unchanged.
  EXPECT_EQ(FromUtf8("中文"), Raw("\xD6\xD0\xCE\xC4"));
  EXPECT_EQ(FromUtf8("a中b"), Raw("a\xD6\xD0" "b"));
  EXPECT_EQ(FromUtf8("plain [ascii]"), Raw("plain [ascii]"));
  EXPECT_EQ(FromUtf8(""), Text());
  EXPECT_EQ(ToUtf8(Text()), "");
}

// A byte that does not convert is never dropped: the checked conversions fail, the plain ones (for
// the screen) show U+FFFD in its place.
TEST(Text, BrokenBytesFailTheCheckedConversionAndShowAsAMark) {
  const std::string mark = "\xEF\xBF\xBD";           // U+FFFD in UTF-8
  const Text gbMark = Raw("\x84\x31\xA4\x37");        // U+FFFD in GB18030
  struct ToCase {
    Text text;
    std::optional<std::string> checked;
    std::string shown;
  };
  const std::vector<ToCase> toCases = {
      {Raw("ab"), "ab", "ab"},
      {Raw("\xD6\xD0x"), "中x", "中x"},
      {Raw("ab\xD6"), std::nullopt, "ab" + mark},               // a lead byte cut off at the end
      {Raw("\xD6\xD0x\xD6"), std::nullopt, "中x" + mark},
      {Raw("a\x80" "b"), std::nullopt, "a" + mark + "b"},        // no GB18030 byte
      {Raw("a\xFF" "b"), std::nullopt, "a" + mark + "b"},
      {Raw("\xC8\xED\xBC\xFE"), "软件", "软件"},
  };
  for (const ToCase& c : toCases) {
    SCOPED_TRACE(c.text.bytes());
    EXPECT_EQ(ToUtf8Checked(c.text), c.checked);
    EXPECT_EQ(ToUtf8(c.text), c.shown);
  }
  struct FromCase {
    std::string utf8;
    std::optional<Text> checked;
    Text shown;
  };
  const std::vector<FromCase> fromCases = {
      {"ab", Raw("ab"), Raw("ab")},
      {"中文", Raw("\xD6\xD0\xCE\xC4"), Raw("\xD6\xD0\xCE\xC4")},
      {"a\xFF" "b", std::nullopt, Raw("a") + gbMark + Raw("b")},
      {"a\xE4\xB8", std::nullopt, Raw("a") + gbMark + gbMark},     // cut off
      {"\xC8\xED\xBC\xFE", std::nullopt, gbMark + gbMark + gbMark + gbMark},  // GBK bytes, not UTF-8
      {"\xED\xA0\x80", std::nullopt, gbMark + gbMark + gbMark},    // a surrogate
  };
  for (const FromCase& c : fromCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(FromUtf8Checked(c.utf8), c.checked);
    EXPECT_EQ(FromUtf8(c.utf8), c.shown);
  }
}

TEST(Text, LengthCountsBytes) {
  EXPECT_EQ(TextLength(Text()), 0);
  EXPECT_EQ(TextLength(Raw("abc")), 3);
  EXPECT_EQ(TextLength(Raw("\xD6\xD0")), 2);
  EXPECT_EQ(TextLength(Raw("a\0b")), 3);
  EXPECT_EQ(TextLength(Raw("\x81")), 1);
}

struct MidCase {
  Text text;
  std::int64_t start;
  std::int64_t length;
  Text expected;
};

TEST(Text, MidTakesBytes) {
  const Text gbk = Raw("a\xD6\xD0[b");  // a 中 [ b
  const std::vector<MidCase> cases = {
      {Raw("abcdef"), 1, 3, Raw("abc")},
      {Raw("abcdef"), 4, 3, Raw("def")},
      {Raw("abcdef"), 4, 100, Raw("def")},
      {Raw("abcdef"), 6, 1, Raw("f")},
      {Raw("abcdef"), 1, kHuge, Raw("abcdef")},
      {Raw("abcdef"), 7, 1, Text()},       // past the end
      {Raw("abcdef"), kHuge, 1, Text()},
      {Raw("abcdef"), 0, 3, Text()},       // below 1
      {Raw("abcdef"), -5, 3, Text()},
      {Raw("abcdef"), kTiny, kHuge, Text()},
      {Raw("abcdef"), 2, 0, Text()},       // length below 1
      {Raw("abcdef"), 2, -1, Text()},
      {Raw("abcdef"), 2, kTiny, Text()},
      {Text(), 1, 1, Text()},
      {gbk, 2, 2, Raw("\xD6\xD0")},
      {gbk, 2, 1, Raw("\xD6")},            // half a character: bytes are bytes
      {gbk, 3, 2, Raw("\xD0[")},
      {gbk, 5, 1, Raw("b")},
      {Raw("x\0y"), 2, 2, Raw("\0y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.bytes() + " start=" + std::to_string(c.start) + " len=" + std::to_string(c.length));
    EXPECT_EQ(TextMid(c.text, c.start, c.length), c.expected);
  }
}

struct FindCase {
  Text text;
  Text sought;
  std::int64_t start;
  bool ignoreCase;
  std::int64_t expected;
};

TEST(Text, FindWalksByCharacters) {
  // D6 5B: a double-byte character whose second byte is '['; 81 41: second byte 'A'.
  const std::vector<FindCase> cases = {
      {Raw("hello world"), Raw("o"), 1, false, 5},
      {Raw("hello world"), Raw("o"), 5, false, 5},
      {Raw("hello world"), Raw("o"), 6, false, 8},
      {Raw("hello world"), Raw("o"), 9, false, -1},
      {Raw("hello world"), Raw("world"), 0, false, 7},      // start below 1: from the beginning
      {Raw("hello world"), Raw("world"), -100, false, 7},
      {Raw("hello world"), Raw("world"), kTiny, false, 7},
      {Raw("hello world"), Raw("h"), 12, false, -1},        // past the end
      {Raw("hello world"), Raw("h"), kHuge, false, -1},
      {Raw("hello world"), Raw("d"), 11, false, 11},        // the last position
      {Raw("hello world"), Text(), 1, false, -1},           // empty sought
      {Text(), Raw("a"), 1, false, -1},
      {Text(), Text(), 0, false, -1},
      {Raw("abc"), Raw("abcd"), 1, false, -1},              // longer than the text
      {Raw("abc"), Raw("abc"), 1, false, 1},
      {Raw("aaa"), Raw("aa"), 2, false, 2},
      // second byte that looks like ASCII
      {Raw("\xD6[x[y"), Raw("["), 1, false, 4},
      {Raw("\xD6[x[y"), Raw("[x"), 1, false, -1},
      {Raw("\xD6[x[y"), Raw("[y"), 1, false, 4},
      {Raw("\xD6[x[y"), Raw("\xD6["), 1, false, 1},
      {Raw("\x81" "AA"), Raw("A"), 1, false, 3},
      {Raw("\x81" "AA"), Raw("AA"), 1, false, -1},
      {Raw("\x81" "A\x81" "A"), Raw("A"), 1, false, -1},
      {Raw("\x81" "A\x81" "A"), Raw("A\x81"), 1, false, -1},
      // start in the middle of a character: the second byte is still no candidate
      {Raw("\xD6[[["), Raw("["), 2, false, 3},
      {Raw("\xD6[[["), Raw("["), 3, false, 3},
      {Raw("\xD6\xD0\xCE\xC4"), Raw("\xD0\xCE"), 1, false, -1},
      {Raw("\xD6\xD0\xCE\xC4"), Raw("\xCE\xC4"), 1, false, 3},
      {Raw("\xD6\xD0\xCE\xC4"), Raw("\xCE\xC4"), 2, false, 3},
      // a lone lead byte at the end is a character of its own
      {Raw("ab\xD6"), Raw("\xD6"), 1, false, 3},
      {Raw("ab\xD6"), Raw("b\xD6"), 1, false, 2},
      // ignoring case folds ASCII letters only
      {Raw("Hello World"), Raw("WORLD"), 1, true, 7},
      {Raw("Hello World"), Raw("WORLD"), 1, false, -1},
      {Raw("Hello World"), Raw("world"), 1, true, 7},
      {Raw("x[V]"), Raw("[v]"), 1, true, 2},
      {Raw("x[V]"), Raw("[v]"), 1, false, -1},
      {Raw("a@b"), Raw("`"), 1, true, -1},                 // '@'/'`' differ by 32 but are no letters
      {Raw("a[b"), Raw("{"), 1, true, -1},
      {Raw("\xC4\xE3"), Raw("\xE4\xE3"), 1, true, -1},     // bytes >= 0x80 never fold
      {Raw("\xD6[z[Z"), Raw("[z"), 1, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text.bytes() + "' / '" + c.sought.bytes() + "' start=" + std::to_string(c.start) +
                 (c.ignoreCase ? " ignoreCase" : ""));
    EXPECT_EQ(FindText(c.text, c.sought, c.start, c.ignoreCase), c.expected);
  }
}

// The same rule written out character by character, for a cross-check on random texts.
static std::int64_t FindByCharacters(const std::string& t, const std::string& s, std::int64_t start) {
  if (s.empty()) return -1;
  if (start < 1) start = 1;
  if (start > static_cast<std::int64_t>(t.size())) return -1;
  std::size_t i = 0;
  while (i < t.size()) {
    if (static_cast<std::int64_t>(i) + 1 >= start && t.compare(i, s.size(), s) == 0) return static_cast<std::int64_t>(i) + 1;
    i += (static_cast<unsigned char>(t[i]) >= 0x80) ? 2 : 1;
  }
  return -1;
}

TEST(Text, FindAgreesWithCharacterWalkOnRandomTexts) {
  std::mt19937 rng(7);
  const char alphabet[] = {'[', 'A', 'a', '\x81', '\xD6', ',', '0'};
  for (int round = 0; round < 3000; ++round) {
    std::string t, s;
    const int tn = static_cast<int>(rng() % 12), sn = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < tn; ++i) t += alphabet[rng() % sizeof alphabet];
    for (int i = 0; i < sn; ++i) s += alphabet[rng() % sizeof alphabet];
    const std::int64_t start = static_cast<std::int64_t>(rng() % 15) - 2;
    SCOPED_TRACE(::testing::PrintToString(t) + " / " + ::testing::PrintToString(s));
    EXPECT_EQ(FindText(Text(t), Text(s), start, false), FindByCharacters(t, s, start));
  }
}

struct ReplaceCase {
  Text text;
  Text sought;
  Text replacement;
  Text expected;
};

TEST(Text, ReplaceScansByCharacters) {
  const std::vector<ReplaceCase> cases = {
      {Raw("a,b,,c,"), Raw(","), Text(), Raw("abc")},
      {Raw("FF,0A,"), Raw(","), Text(), Raw("FF0A")},
      {Raw("aaa"), Raw("aa"), Raw("b"), Raw("ba")},          // left to right, no overlap
      {Raw("abc"), Raw("x"), Raw("y"), Raw("abc")},
      {Raw("abc"), Raw("b"), Raw("bb"), Raw("abbc")},       // the replacement is not searched again
      {Raw("abc"), Raw("abc"), Text(), Text()},
      {Text(), Raw(","), Text(), Text()},
      {Raw("abc"), Text(), Raw("x"), Raw("abc")},            // empty sought: nothing replaced
      {Raw("aBc"), Raw("b"), Raw("x"), Raw("aBc")},          // byte for byte, case matters
      // a comma as the second byte of a double-byte character stays
      {Raw("\x81,A,"), Raw(","), Text(), Raw("\x81,A")},
      {Raw("\xD6[[x"), Raw("["), Raw("<"), Raw("\xD6[<x")},
      {Raw("\xD6\xD0\xCE\xC4"), Raw("\xD0\xCE"), Raw("!"), Raw("\xD6\xD0\xCE\xC4")},
      {Raw("\xD6\xD0\xCE\xC4"), Raw("\xCE\xC4"), Raw("!"), Raw("\xD6\xD0!")},
      // a last lead byte with no byte after it is dropped
      {Raw("ab\xD6"), Raw(","), Text(), Raw("ab")},
      {Raw("\xD6"), Raw("x"), Text(), Text()},
      {Raw("a,\xD6"), Raw(","), Raw(";"), Raw("a;")},
      {Raw("\xD6\xD0\xCE"), Raw("\xD0"), Raw("?"), Raw("\xD6\xD0")},
      // a marker holding the quote word
      {FromUtf8("a#引号b#引号"), FromUtf8("#引号"), Raw("\""), Raw("a\"b\"")},
      {Raw("x\0y\0"), Raw("\0"), Raw("-"), Raw("x-y-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text.bytes()) + " / " + ::testing::PrintToString(c.sought.bytes()));
    EXPECT_EQ(ReplaceSubtext(c.text, c.sought, c.replacement), c.expected);
  }
}

TEST(Text, ReplaceIsLinearOnLongTexts) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "AB,\xD6,";
  const Text out = ReplaceSubtext(Text(big), Raw(","), Text());
  // "AB" stays, the comma after it goes, "\xD6," is one character and stays.
  ASSERT_EQ(TextLength(out), 200000 * 4);
  EXPECT_EQ(TextMid(out, 1, 5), Raw("AB\xD6,A"));
  EXPECT_EQ(TextMid(out, 200000 * 4 - 3, 10), Raw("AB\xD6,"));
}

TEST(Text, UpperCaseLeavesSecondBytes) {
  const std::vector<std::pair<Text, Text>> cases = {
      {Raw("abc xyz"), Raw("ABC XYZ")},
      {Raw("ABC09[`{@"), Raw("ABC09[`{@")},
      {Raw("\x81" "a"), Raw("\x81" "a")},          // second byte 'a' is part of the character
      {Raw("\x81" "aa"), Raw("\x81" "aA")},
      {Raw("a\xD6" "fa"), Raw("A\xD6" "fA")},
      {Raw("\xD6\xD0" "f"), Raw("\xD6\xD0" "F")},
      {Raw("ff\xD6"), Raw("FF\xD6")},             // a lone lead byte at the end is kept
      {Raw("\xD6"), Raw("\xD6")},
      {Raw("a\0b"), Raw("A\0B")},
      {Text(), Text()},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in.bytes()));
    EXPECT_EQ(ToUpperCase(in), out);
  }
}

TEST(Text, CompareOrdersByUnsignedBytes) {
  EXPECT_EQ(CompareText(Raw("abc"), Raw("abc")), 0);
  EXPECT_EQ(CompareText(Text(), Text()), 0);
  EXPECT_LT(CompareText(Raw("abc"), Raw("abd")), 0);
  EXPECT_GT(CompareText(Raw("abd"), Raw("abc")), 0);
  EXPECT_LT(CompareText(Raw("ab"), Raw("abc")), 0);
  EXPECT_GT(CompareText(Raw("abc"), Text()), 0);
  EXPECT_GT(CompareText(Raw("\xD6"), Raw("z")), 0);  // 0xD6 is above 'z'
  EXPECT_LT(CompareText(Raw("A"), Raw("a")), 0);
}

TEST(Text, BytesToTextStopsAtZero) {
  const std::vector<std::pair<Bytes, Text>> cases = {
      {{}, Text()},
      {{'a', 'b'}, Raw("ab")},
      {{'a', 0, 'b'}, Raw("a")},
      {{0, 'a'}, Text()},
      {{0xD6, 0xD0, 0}, Raw("\xD6\xD0")},
      {{0xFF}, Raw("\xFF")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ToText(in), out);
}

TEST(Text, NumbersToText) {
  EXPECT_EQ(ToText(std::int64_t{0}), Raw("0"));
  EXPECT_EQ(ToText(std::int64_t{42}), Raw("42"));
  EXPECT_EQ(ToText(std::int64_t{-7}), Raw("-7"));
  EXPECT_EQ(ToText(kTiny), Raw("-9223372036854775808"));
  EXPECT_EQ(ToText(kHuge), Raw("9223372036854775807"));
}

TEST(Text, CharCodeIsFirstByte) {
  EXPECT_EQ(CharCode(Text()), 0);
  EXPECT_EQ(CharCode(Raw("A")), 65);
  EXPECT_EQ(CharCode(Raw("\xD6\xD0")), 0xD6);
  EXPECT_EQ(CharCode(Raw("\xFF")), 255);
  EXPECT_EQ(CharCode(Raw("\0a")), 0);
}

TEST(Text, ByteXorAndModulo) {
  EXPECT_EQ(ToByte(0), 0);
  EXPECT_EQ(ToByte(255), 255);
  EXPECT_EQ(ToByte(256), 0);
  EXPECT_EQ(ToByte(-1), 255);
  EXPECT_EQ(ToByte(-34), 222);
  EXPECT_EQ(ToByte(kTiny), 0);
  EXPECT_EQ(BitXor(0xF0, 0x3C), 0xCC);
  EXPECT_EQ(BitXor(-1, 0), -1);
  EXPECT_EQ(Modulo(7, 3), 1);
  EXPECT_EQ(Modulo(-7, 3), -1);
  EXPECT_EQ(Modulo(7.5, 2), 1.5);
  EXPECT_EQ(Modulo(258, 256), 2);
}

TEST(Text, FreeMemoryEmpties) {
  Text t = Raw("abc");
  FreeMemory(t);
  EXPECT_TRUE(t.empty());
  FreeMemory(t);
  EXPECT_EQ(t, Text());
  Bytes b = {1, 2, 3};
  FreeMemory(b);
  EXPECT_TRUE(b.empty());
  FreeMemory(b);
  EXPECT_TRUE(b.empty());
}
