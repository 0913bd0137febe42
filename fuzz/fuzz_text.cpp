// Text operations on arbitrary bytes: no crash, and the double-byte rule holds.
// Input: one byte of start position and flags, a sought text up to the first 0xFF, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text/text.h"

namespace {

// Reference search that steps one character at a time, where a byte ≥ 0x80 starts a two-byte
// character. A match therefore counts only at a character's start. For t = "\xB0\xA1ab" and s =
// "a", i goes 0 → 2, matches and returns 3. Returns -1 for an empty s or a start past the end.
std::int64_t FindByCharacters(const std::string& t, const std::string& s, std::int64_t start) {
  if (s.empty()) return -1;
  if (start < 1) start = 1;
  if (start > static_cast<std::int64_t>(t.size())) return -1;
  for (std::size_t i = 0; i < t.size(); i += (static_cast<unsigned char>(t[i]) >= 0x80) ? 2 : 1)
    if (static_cast<std::int64_t>(i) + 1 >= start && t.compare(i, s.size(), s) == 0) return static_cast<std::int64_t>(i) + 1;
  return -1;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The low six bits minus 4 give starts from -4 to 59, so zero and negative starts are tried too.
  // Bit 0x40 turns on case-insensitive search.
  const std::int64_t start = static_cast<std::int64_t>(data[0] & 0x3F) - 4;
  const bool ignoreCase = (data[0] & 0x40) != 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Without a 0xFF byte, the sought text is empty and all the rest is the text.
  const auto split = rest.find('\xFF');
  const omb::Text sought(split == std::string::npos ? std::string() : rest.substr(0, split));
  const omb::Text text(split == std::string::npos ? rest : rest.substr(split + 1));

  const std::int64_t found = omb::FindText(text, sought, start, ignoreCase);
  // The reference search knows no case folding, so it is compared only for case-sensitive
  // searches.
  if (!ignoreCase) Check(found == FindByCharacters(text.bytes(), sought.bytes(), start));
  Check(found == -1 || (found >= 1 && found <= omb::TextLength(text)));

  const omb::Text replaced = omb::ReplaceSubtext(text, sought, omb::Text("<>"));
  const omb::Text removed = omb::ReplaceSubtext(text, sought, omb::Text());
  // Removing every match can only shorten the text. Replacing with the two-character "<>" is at
  // least as long as removing.
  Check(omb::TextLength(removed) <= omb::TextLength(text));
  Check(omb::TextLength(replaced) >= omb::TextLength(removed));

  const omb::Text upper = omb::ToUpperCase(text);
  // Upper-casing must keep the byte count.
  Check(upper.size() == text.size());
  Check(omb::TextMid(text, start, static_cast<std::int64_t>(size)).size() <= text.size());
  (void)omb::ToUtf8(text);
  (void)omb::FromUtf8(text.bytes());
  return 0;
}
