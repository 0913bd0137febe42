// Deciphering of update notice texts and cutting values out of the notice page.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "tools/notice_cipher.h"
#include "update/notice.h"

using namespace omb;

namespace {

// Makes a Text from a string literal and keeps any embedded zero bytes; N - 1 drops only the
// literal's own terminator, so Raw("\0" "1") is two bytes long.
template <std::size_t N>
Text Raw(const char (&s)[N]) {
  return Text(std::string(s, N - 1));
}

// Works on a copy, because DecipherHexText strips the commas from its first argument in place, as
// CallerReceivesTheTextWithoutCommas checks.
Text Decipher(const std::string& enciphered, const Text& key = Text()) {
  Text e(enciphered);
  return DecipherHexText(e, key);
}

// The value of a hex text written out with the text operations, step by step.
std::int32_t ReferenceHexValue(const Text& x) {
  // Upper-casing is done on the whole text before it is cut into bytes, so a lead byte shields the
  // byte after it: in "\x81" "a" the 'a' stays lower-case and counts as a non-digit.
  const Text u = ToUpperCase(x);
  std::int32_t r = 0;
  // Positions are bytes, not characters, so each byte of a double-byte character is a digit of its
  // own.
  for (std::int64_t i = 1; i <= TextLength(x); ++i) {
    const Text c = TextMid(u, i, 1);
    // The position found is 1-based, so 'A' gives 11 and a digit's value is q - 1; a byte that is
    // not in the list gives q = -1 and so counts as -2, as the table's "G" = -2 shows.
    const std::int64_t q = FindText(Text("0123456789ABCDEF"), c, 0, false);
    // Worked in double so that big products do not overflow: "GG" is -2 * 16 + (-2) = -34.
    const double v = static_cast<double>(r) * 16 + static_cast<double>(q) - 1;
    // Going through int64 and then uint32 keeps only the low 32 bits: "80000000" is 2147483648 and
    // becomes INT32_MIN, and "100000000" becomes 0.
    r = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(v)));
  }
  return r;
}

// The whole deciphering written out with the text operations and plain 1-based arrays.
Text ReferenceDecipher(Text e, const Text& key) {
  // Commas are removed before pairing, so "F,F0,A" pairs as "FF" and "0A".
  e = ReplaceSubtext(e, Text(","), Text());
  Bytes in;
  const std::int64_t len = TextLength(e);
  // Every two bytes make one piece, a trailing single byte makes a piece of its own, and only the
  // low 8 bits of its value are kept: "G" gives -2, which is byte 254.
  for (std::int64_t p = 1; p <= len; p += 2) in.push_back(static_cast<std::uint8_t>(ReferenceHexValue(TextMid(e, p, 2)) & 0xFF));
  int s[257], k[257];
  // The tables are 1-based: s[1..256] starts as 0..255, and index 0 of each array is never used.
  for (int n = 1; n <= 256; ++n) s[n] = n - 1;
  std::int64_t kp = 1;
  for (int n = 1; n <= 256; ++n) {
    // The key is repeated to fill 256 entries, so only its first 256 bytes count and "abc" fills
    // the same table as "abcabc"; an empty key gives the same table as a key of zero bytes.
    if (kp > TextLength(key)) kp = 1;
    k[n] = CharCode(TextMid(key, kp, 1));
    ++kp;
  }
  int j = 0;
  for (int n = 1; n <= 256; ++n) {
    // The + 1 comes after the modulus, so j always lies in 1..256 and indexes the 1-based table.
    j = ((j + s[n] + k[n]) % 256) + 1;
    std::swap(s[n], s[j]);
  }
  int i = 0;
  j = 0;
  Bytes out;
  for (std::uint8_t b : in) {
    // i starts at 0, so the first byte uses i = ((0 + 1) % 256) + 1 = 2, not 1; this placement of
    // the + 1 is what makes the stream differ from the one in KnownKeyStream's note.
    i = ((i + 1) % 256) + 1;
    j = ((j + s[i]) % 256) + 1;
    std::swap(s[i], s[j]);
    // t is again taken modulo 256 and then shifted into 1..256 before it picks the key-stream
    // byte.
    const int t = ((s[i] + s[j]) % 256) + 1;
    out.push_back(static_cast<std::uint8_t>(b ^ s[t]));
  }
  // The result ends at the first zero byte that deciphering produces, as ZeroByteEndsTheText
  // checks against the real function.
  return ToText(out);
}

// What deciphering gives for these input bytes: they go through the same key stream as when
// enciphering, so enciphering them gives the expected output bytes.
Text ExpectedForInput(const Bytes& input, const Text& key = Text()) {
  // The input bytes are enciphered with the same key; because XOR with the same stream undoes
  // itself, those output bytes are exactly what deciphering the input gives.
  const std::string hex = tools::EncipherToHex(Text(std::string(input.begin(), input.end())), key);
  Bytes out;
  // Each group is two hex digits and a comma; the test p + 2 <= size reads each group whose two
  // digits are there.
  for (std::size_t p = 0; p + 2 < hex.size() + 1; p += 3) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(p, 2), nullptr, 16)));
  return ToText(out);
}

std::string RandomPlain(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  // Bytes run from 1 to 255, so a round trip is never cut short by a zero byte.
  for (auto& c : s) c = static_cast<char>(1 + rng() % 255);  // no zero byte
  return s;
}

}  // namespace

TEST(Notice, HexTextValueTable) {
  // The expected values follow ReferenceHexValue's rule: "1G" is 1 * 16 - 2 = 14 and "G1" is -2 *
  // 16 + 1 = -31.
  const std::vector<std::pair<Text, std::int32_t>> cases = {
      {Text(), 0},
      {Raw("0"), 0},
      {Raw("9"), 9},
      {Raw("A"), 10},
      {Raw("a"), 10},
      {Raw("f"), 15},
      {Raw("FF"), 255},
      {Raw("ff"), 255},
      {Raw("fF"), 255},
      {Raw("0F"), 15},
      {Raw("10"), 16},
      {Raw("G"), -2},
      {Raw("GG"), -34},
      {Raw("1G"), 14},
      {Raw("G1"), -31},
      {Raw(","), -2},
      {Raw(" 1"), -31},
      {Raw("\0" "1"), -31},
      {Raw("7FFFFFFF"), std::numeric_limits<std::int32_t>::max()},
      {Raw("80000000"), std::numeric_limits<std::int32_t>::min()},   // low 32 bits
      {Raw("FFFFFFFF"), -1},
      {Raw("100000000"), 0},
      {Raw("123456789"), 0x23456789},
      {Raw("GGGGGGGGGGGG"), ReferenceHexValue(Raw("GGGGGGGGGGGG"))},
      // the second byte of a double-byte character is not upper-cased
      {Raw("\x81" "a"), -34},
      {Raw("\x81" "A"), -22},
      {Raw("\x81" "1"), -31},
      {Raw("\xD6\xD0"), -34},
      {Raw("a\x81"), 158},
      {Raw("\x81" "aa"), -34 * 16 + 10},  // the third byte is upper-cased again
  };
  for (const auto& [x, v] : cases) {
    SCOPED_TRACE(::testing::PrintToString(x.bytes()));
    EXPECT_EQ(HexTextValue(x), v);
    EXPECT_EQ(HexTextValue(x), ReferenceHexValue(x));
  }
  // The byte taken from a piece is the low 8 bits.
  EXPECT_EQ(HexTextValue(Raw("G")) & 0xFF, 254);
  // -34 keeps its low byte as 222, which is the byte a "GG" piece turns into.
  EXPECT_EQ(HexTextValue(Raw("GG")) & 0xFF, 222);
}

TEST(Notice, HexTextValueAgreesWithTextOperationsOnEveryPair) {
  // Checks all 256 one-byte texts and all 65,536 two-byte texts, then 2000 random texts of up to
  // 19 bytes drawn from digits, non-digits, commas and lead bytes.
  for (int a = 0; a < 256; ++a) {
    const Text one(std::string(1, static_cast<char>(a)));
    ASSERT_EQ(HexTextValue(one), ReferenceHexValue(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const Text two(std::string{static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(HexTextValue(two), ReferenceHexValue(two)) << a << " " << b;
    }
  }
  std::mt19937 rng(11);
  // sizeof alphabet - 1 leaves out the terminating zero, so that byte is never drawn.
  const char alphabet[] = "0123456789abcdefABCDEFgG,\x81\xD6 ";
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 20, '\0');
    for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    ASSERT_EQ(HexTextValue(Text(s)), ReferenceHexValue(Text(s))) << ::testing::PrintToString(s);
  }
}

TEST(Notice, CommasAreIgnoredWherever) {
  // Each of the texts below becomes "FF0A" once its commas are gone, that is, the input bytes 255
  // and 10.
  const Text expected = ExpectedForInput({255, 10});
  for (const char* hex : {"FF,0A,", "FF0A,", "F,F0,A", "FF0A", ",,FF,,0A,,", "ff,0a,"}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(Decipher(hex), expected);
  }
}

TEST(Notice, CallerReceivesTheTextWithoutCommas) {
  // The trailing comma is removed, but the comma right after \x81 is the second byte of that
  // character and is kept.
  Text e = Raw("FF,0A,\x81,B,");
  DecipherHexText(e, Text());
  EXPECT_EQ(e, Raw("FF0A\x81,B"));  // the comma that is a second byte stays
  Text none;
  // An empty text deciphers to an empty text under any key and stays empty.
  EXPECT_EQ(DecipherHexText(none, Raw("key")), Text());
  EXPECT_EQ(none, Text());
}

TEST(Notice, PiecesGiveInputBytes) {
  struct Case {
    std::string hex;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"FF0", {255, 0}},                       // a last single digit is a piece of its own
      {"0", {0}},
      {"G", {254}},
      {"GG,1G,G1", {222, 14, 225}},
      {"\x81" "a", {222}},                      // lower-case second byte after a lead byte counts -2
      {"\x81" "A", {234}},
      {"\x81" "aFF", {222, 255}},
      {"\x81,FF", {222, 255}},                  // the comma after a lead byte stays in the piece
      {"A\x81,0", {158, 224}},                 // pieces are bytes: "A\x81" and ",0" (-2 * 16 + 0)
      {"00,00,41", {0, 0, 0x41}},               // an enciphered 00 is ordinary
  };
  // Worked case: "GG,1G,G1" loses its commas to "GG1GG1", which pairs into -34, 14 and -31, kept
  // as the bytes 222, 14 and 225.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hex));
    EXPECT_EQ(Decipher(c.hex), ExpectedForInput(c.input));
    EXPECT_EQ(Decipher(c.hex), ReferenceDecipher(Text(c.hex), Text()));
  }
}

TEST(Notice, KnownKeyStream) {
  // Worked out independently; textbook RC4 gives BB,F3,16,E8,D9,40,AF,0A,D3 for the same pair.
  EXPECT_EQ(tools::EncipherToHex(Raw("Plaintext"), Raw("Key")), "FD,FE,46,D1,E7,B2,01,00,2E,");
  EXPECT_NE(tools::EncipherToHex(Raw("Plaintext"), Raw("Key")), "BB,F3,16,E8,D9,40,AF,0A,D3,");
  EXPECT_EQ(Decipher("FD,FE,46,D1,E7,B2,01,00,2E,", Raw("Key")), Raw("Plaintext"));
  // Zero bytes deciphered show the key stream itself.
  EXPECT_EQ(Decipher("00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,"),
            Raw("\x11\x8b\x6a\x77\xb9\x9c\x57\xc2\xba\xa4\xb2\x25\x38\x2b\x78\xb8"));
  // The same sixteen zero bytes written without commas decipher the same way as with them.
  EXPECT_EQ(Decipher("00000000000000000000000000000000", Raw("Key")),
            Raw("\xad\x92\x27\xb8\x89\xc6\x64\x78\x5a\x22\xbd\x22\x75\xaa\x39\x36"));
  EXPECT_EQ(tools::EncipherToHex(Raw("2.0.1"), Text()), "23,A5,5A,59,88,");
  EXPECT_EQ(Decipher("23,A5,5A,59,88,"), Raw("2.0.1"));
}

TEST(Notice, ZeroByteEndsTheText) {
  // Deciphering stops at the enciphered zero, so a plain text that starts with a zero comes back
  // empty.
  EXPECT_EQ(Decipher(tools::EncipherToHex(Raw("ab\0cd"), Text())), Raw("ab"));
  EXPECT_EQ(Decipher(tools::EncipherToHex(Raw("\0cd"), Raw("k")), Raw("k")), Text());
  EXPECT_EQ(Decipher(tools::EncipherToHex(Raw("ab\0cd"), Raw("k")), Raw("k")), Raw("ab"));
}

TEST(Notice, KeyTableRepeatsTheKey) {
  std::mt19937 rng(3);
  const std::string body = tools::EncipherToHex(Text(RandomPlain(rng, 64)), Text());
  // An empty key and a key of zero bytes make the same table of zeros.
  EXPECT_EQ(Decipher(body, Text()), Decipher(body, Raw("\0")));
  EXPECT_EQ(Decipher(body, Text()), Decipher(body, Raw("\0\0\0")));
  EXPECT_EQ(Decipher(body, Text("")), Decipher(body, Text()));
  // K = k1,k2,k3,k1,...: a key repeated in itself makes the same table.
  EXPECT_EQ(Decipher(body, Raw("abc")), Decipher(body, Raw("abcabc")));
  EXPECT_EQ(Decipher(body, Raw("abc")), Decipher(body, Raw("abcabcabcabcabcabcabcabcabcabcabcabcabc")));
  EXPECT_NE(Decipher(body, Raw("abc")), Decipher(body, Raw("abca")));
  EXPECT_NE(Decipher(body, Raw("abc")), Decipher(body, Raw("acb")));
  // Only the first 256 key bytes count.
  const std::string longKey = RandomPlain(rng, 256);
  // Key bytes past the 256th are never read, so an extra tail changes nothing.
  EXPECT_EQ(Decipher(body, Text(longKey)), Decipher(body, Text(longKey + "tail")));
}

TEST(Notice, RoundTripsUnderKeysOfManyLengths) {
  std::mt19937 rng(2024);
  // The key lengths cover the empty key, short keys and lengths on both sides of the 256-byte
  // table.
  for (std::size_t keyLength : {0, 1, 2, 3, 5, 16, 255, 256, 257, 300}) {
    for (int round = 0; round < 20; ++round) {
      std::string key(keyLength, '\0');
      for (auto& c : key) c = static_cast<char>(rng());  // a key may hold any byte
      std::string plain = RandomPlain(rng, rng() % 600);
      if (round == 0) plain = FromUtf8("最新版本 2.0.1 [尾1] 图文编辑器").bytes();
      SCOPED_TRACE(::testing::Message() << "key length " << keyLength << " round " << round);
      const std::string hex = tools::EncipherToHex(Text(plain), Text(key));
      // Each plain byte becomes three characters: two upper-case hex digits and a comma.
      ASSERT_EQ(hex.size(), plain.size() * 3);
      for (std::size_t p = 0; p < hex.size(); p += 3) {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(hex[p])) && !std::islower(static_cast<unsigned char>(hex[p])));
        ASSERT_EQ(hex[p + 2], ',');
      }
      EXPECT_EQ(Decipher(hex, Text(key)), Text(plain));
      EXPECT_EQ(ReferenceDecipher(Text(hex), Text(key)), Text(plain));
    }
  }
}

TEST(Notice, AnyBodyDecodesLikeTheStepByStepReference) {
  std::mt19937 rng(99);
  // These bodies are mostly not hex at all, such as error pages, lone lead bytes, commas and zero
  // bytes, and each must still decipher as the reference does and lose exactly its commas.
  std::vector<Text> bodies = {
      Raw("<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\r\n"),
      FromUtf8("服务器错误，请稍后再试。[最新版本]2.0.1[尾1]"),
      Raw("\xD6"),
      Raw(","),
      Raw(",,,,"),
      Raw("\x81,\x81,\x81,"),
      Raw("\0\0\0"),
      Raw("zz\xFF\xFF\x80"),
  };
  for (int round = 0; round < 300; ++round) {
    std::string s(rng() % 100, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    bodies.emplace_back(s);
  }
  const std::vector<Text> keys = {Text(), Raw("Key"), FromUtf8("密钥"), Raw("\xD6")};
  for (const auto& body : bodies) {
    for (const auto& key : keys) {
      SCOPED_TRACE(::testing::PrintToString(body.bytes()));
      Text e = body;
      EXPECT_EQ(DecipherHexText(e, key), ReferenceDecipher(body, key));
      EXPECT_EQ(e, ReplaceSubtext(body, Text(","), Text()));
    }
  }
}

TEST(Notice, LargeBodiesDecode) {
  // About 10 MB of enciphered text comes back whole.
  std::mt19937 rng(5);
  const std::string plain = RandomPlain(rng, 3'500'000);
  Text hex(tools::EncipherToHex(Text(plain), Raw("k3y")));
  // 3,500,000 bytes become 10,500,000 characters with commas.
  ASSERT_GT(hex.size(), 10'000'000u);
  EXPECT_EQ(DecipherHexText(hex, Raw("k3y")), Text(plain));
  // hex was stripped of its commas in place, which leaves 2 * 3,500,000 digits.
  EXPECT_EQ(TextLength(hex), 7'000'000);

  // 10 MB that is no hex at all still gives a text, cut at the first zero byte it makes.
  std::string page;
  while (page.size() < 10'000'000) page += "<p>\xB7\xFE\xCE\xF1\xC6\xF7, error</p>\n";
  Text body(page);
  const Text out = DecipherHexText(body, Text());
  // The output ends at the first zero byte that deciphering makes, well inside the page, so
  // deciphering a 200,000-byte prefix gives the same text.
  ASSERT_LT(out.size(), 60'000u);
  Text prefix(page.substr(0, 200'000));
  EXPECT_EQ(out, DecipherHexText(prefix, Text()));
}

TEST(Notice, CaptionsDecipher) {
  EXPECT_EQ(Decipher(kMainWindowCaptionCipher), FromUtf8("图文编辑器"));
  // TextLength counts bytes: each of these five characters takes two.
  EXPECT_EQ(TextLength(FromUtf8("图文编辑器")), 10);
  EXPECT_EQ(Decipher(kSecondWindowButtonCaptionCipher), FromUtf8("精美插画"));
  EXPECT_EQ(TextLength(FromUtf8("精美插画")), 8);
  EXPECT_EQ(tools::EncipherToHex(FromUtf8("图文编辑器"), Text()), kMainWindowCaptionCipher);
  EXPECT_EQ(tools::EncipherToHex(FromUtf8("精美插画"), Text()), kSecondWindowButtonCaptionCipher);
}

// One CutBetweenMarkers case: the text, the start and end markers, the 1-based position to search
// from, whether case matters, and the expected cut.
struct CutCase {
  std::string x;  // UTF-8, or raw GBK when raw is set
  std::string start;
  std::string end;
  std::int64_t from;
  bool caseSensitive;
  std::string expected;
  bool raw = false;
};

TEST(Notice, CutBetweenMarkersTable) {
  // The value is what lies between the first start marker found from the given position and the
  // first end marker after it; if either is missing, the result is empty. A position below 1 acts
  // like 1, and "#引号" in a marker matches a double quote.
  const std::vector<CutCase> cases = {
      {"x[最新版本]2.0.1[尾1]y", "[最新版本]", "[尾1]", 1, true, "2.0.1"},
      {"[最新版本][尾1]", "[最新版本]", "[尾1]", 1, true, ""},
      {"[尾1]a[最新版本]b", "[最新版本]", "[尾1]", 1, true, ""},
      {"[最新版本]b", "[最新版本]", "[尾1]", 1, true, ""},
      {"a[尾1]", "[最新版本]", "[尾1]", 1, true, ""},
      {"[最新版本]", "[最新版本]", "[尾1]", 1, true, ""},
      {"[最新版本]1[尾1][最新版本]2[尾1]", "[最新版本]", "[尾1]", 1, true, "1"},
      {"[最新版本]1[尾1][最新版本]2[尾1]", "[最新版本]", "[尾1]", 2, true, "2"},
      {"[下载地址]u[尾3][最新版本]v[尾1]", "[下载地址]", "[尾3]", 1, true, "u"},
      {"[下载地址]u[尾3][最新版本]v[尾1]", "[最新版本]", "[尾1]", 1, true, "v"},
      {"[最新版本]多行\r\n内容[尾1]", "[最新版本]", "[尾1]", 1, true, "多行\r\n内容"},
      // the from position
      {"[a]1[b]", "[a]", "[b]", 0, true, "1"},
      {"[a]1[b]", "[a]", "[b]", -9, true, "1"},
      {"[a]1[b]", "[a]", "[b]", std::numeric_limits<std::int64_t>::min(), true, "1"},
      {"[a]1[b]", "[a]", "[b]", 7, true, ""},
      {"[a]1[b]", "[a]", "[b]", 8, true, ""},
      {"[a]1[b]", "[a]", "[b]", std::numeric_limits<std::int64_t>::max(), true, ""},
      // case
      {"x[V]1.5[E]", "[v]", "[e]", 1, false, "1.5"},
      {"x[V]1.5[E]", "[v]", "[e]", 1, true, ""},
      {"x[V]1.5[e]", "[V]", "[e]", 1, true, "1.5"},
      // the quote word
      {"<a href=\"http://127.0.0.1/up.exe\">", "href=#引号", "#引号", 1, true, "http://127.0.0.1/up.exe"},
      {"say \"hi\"", "#引号", "#引号", 1, true, "hi"},
      {"#引号x#引号", "#引号", "#引号", 1, true, ""},
      // empty markers find nothing
      {"abc", "", "c", 1, true, ""},
      {"abc", "a", "", 1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x + " / " + c.start + " / " + c.end + " from " + std::to_string(c.from));
    EXPECT_EQ(CutBetweenMarkers(FromUtf8(c.x), FromUtf8(c.start), FromUtf8(c.end), c.from, c.caseSensitive),
              FromUtf8(c.expected));
  }
}

TEST(Notice, MarkersNeverBeginAtASecondByte) {
  const Text start = FromUtf8("[最新版本]");
  const Text end = FromUtf8("[尾1]");
  // D6 5B is one character ending in '['.
  EXPECT_EQ(CutBetweenMarkers(Raw("\xD6[") + TextMid(start, 2, 100) + Raw("bad") + end, start, end, 1, true), Text());
  EXPECT_EQ(CutBetweenMarkers(Raw("\xD6[") + start + Raw("ok") + end, start, end, 1, true), Raw("ok"));
  EXPECT_EQ(CutBetweenMarkers(Raw("\xD6[") + TextMid(start, 2, 100) + Raw("bad") + end + start + Raw("ok") + end,
                              start, end, 1, true),
            Raw("ok"));
  // The end marker is found by characters too.
  EXPECT_EQ(CutBetweenMarkers(Raw("[a]x\xD6[b]y[b]"), Raw("[a]"), Raw("[b]"), 1, true), Raw("x\xD6[b]y"));
  // The case-insensitive search also goes by characters, so the "[b]" inside \xD6[b] is not taken
  // as the end marker.
  EXPECT_EQ(CutBetweenMarkers(Raw("[a]x\xD6[b]y[b]"), Raw("[A]"), Raw("[B]"), 1, false), Raw("x\xD6[b]y"));
}
