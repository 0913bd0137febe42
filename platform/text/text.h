// GBK texts and byte lists, and the text operations the program uses.
//
// A Text holds bytes in code page 936 (GBK). A null text and the empty text are the same thing.
// Every operation works on bytes under the double-byte rule: a byte of 0x80 or above takes the
// byte after it along as one character. Positions are 1-based and count bytes.
//
// Ownership: Text and Bytes are values. Whatever an operation returns belongs to the caller and is
// released when it goes out of scope; FreeMemory releases it early. A text handed to an operation
// is copied where the operation keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omb {

using Bytes = std::vector<std::uint8_t>;

// Makes room for count bytes in the bytes of a text or in a byte list: the platform's own
// allocations of texts, byte lists and file contents go through here. Memory that cannot be had
// is reported by ReportOutOfMemory with count. A count at or below the room already there does
// nothing.
void ReserveMemory(std::string& bytes, std::int64_t count);
void ReserveMemory(Bytes& bytes, std::int64_t count);
// Room for more bytes at the end of a growing byte list; when it has to grow it takes at least
// twice its room, through ReserveMemory.
void ReserveMore(Bytes& bytes, std::size_t more);

// Shows that memory could not be had and ends the process; it must not return. It gets the
// message "分配 %d 字节内存失败!" (UTF-8). The runtime installs its runtime error at start;
// without one the message goes to stderr and the process ends with -1. nullptr restores that.
using OutOfMemoryReport = void (*)(const char* utf8Message);
void SetOutOfMemoryReport(OutOfMemoryReport report);

// "分配 %d 字节内存失败!" with the size asked for, through the installed report. Never returns.
[[noreturn]] void ReportOutOfMemory(std::int64_t requestedBytes);

// A new-handler (std::set_new_handler) that reports any allocation that fails: with the size of
// the ReserveMemory under way on this thread, or else the size that the failed operator new was
// asked for (the platform replaces the global operator new so that it records it; under a
// sanitizer, whose allocator ends the process itself, that record is not made).
[[noreturn]] void ReportFailedAllocation();

class Text {
 public:
  Text() = default;
  // Raw GBK bytes (not UTF-8). Use FromUtf8 for literals written in the source.
  explicit Text(std::string gbkBytes) : bytes_(std::move(gbkBytes)) {}
  Text(const char* gbkBytes, std::size_t length) : bytes_(gbkBytes, length) {}

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  const char* c_str() const { return bytes_.c_str(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void clear() { bytes_.clear(); bytes_.shrink_to_fit(); }

  bool operator==(const Text& other) const = default;
  Text operator+(const Text& other) const {
    std::string joined;
    ReserveMemory(joined, static_cast<std::int64_t>(bytes_.size() + other.bytes_.size()));
    joined.append(bytes_).append(other.bytes_);
    return Text(std::move(joined));
  }
  Text& operator+=(const Text& other) {
    ReserveMemory(bytes_, static_cast<std::int64_t>(bytes_.size() + other.bytes_.size()));
    bytes_ += other.bytes_;
    return *this;
  }

 private:
  std::string bytes_;
};

// Conversions at the boundary. GB18030 agrees with GBK on every GBK character and can carry every
// other character too, so nothing typed or named is lost on the way in or out. A byte that does not
// convert (broken UTF-8, a byte that is no GB18030) is never dropped or replaced silently:
// - the checked forms give nothing when any byte does not convert, and the caller decides;
std::optional<Text> FromUtf8Checked(std::string_view utf8);
std::optional<std::string> ToUtf8Checked(const Text& text);
// - the plain forms, for literals and for what the screen shows, give U+FFFD, the replacement
//   character, for each such byte, so that it shows as a mark where it stood.
Text FromUtf8(std::string_view utf8);
std::string ToUtf8(const Text& text);

// Length in bytes; 0 for the empty text.
std::int64_t TextLength(const Text& text);

// Bytes from start (1-based) on, at most length of them, cut short at the end of the text.
// A start below 1 or past the end, or a length below 1, gives the empty text.
Text TextMid(const Text& text, std::int64_t start, std::int64_t length);

// Position of the first occurrence of sought that begins at or after start, or -1.
// A start below 1 searches from the beginning; a start past the end finds nothing. Candidate
// positions advance by characters, so a match never begins at the second byte of a double-byte
// character. With ignoreCase the ASCII letters compare without regard to case, byte by byte.
// An empty sought text finds nothing.
std::int64_t FindText(const Text& text, const Text& sought, std::int64_t start, bool ignoreCase);

// Every occurrence of sought replaced, compared byte for byte, the text scanned by characters.
// A last lead byte with no byte after it is dropped; an empty text gives the empty text.
Text ReplaceSubtext(const Text& text, const Text& sought, const Text& replacement);

// Letters a to z become A to Z; the second byte of a double-byte character is left unchanged.
Text ToUpperCase(const Text& text);

// 0 when the two texts are equal byte for byte; below 0 / above 0 as the first differing byte.
int CompareText(const Text& a, const Text& b);

// The bytes up to the first zero byte, all of them when there is none.
Text ToText(const Bytes& bytes);
// An integer in decimal, a minus sign for a negative value.
Text ToText(std::int64_t value);

// The first byte of a text, 0 for the empty text.
int CharCode(const Text& text);
std::uint8_t ToByte(std::int64_t value);
std::int64_t BitXor(std::int64_t a, std::int64_t b);
// Floating-point remainder, the sign of the dividend (fmod).
double Modulo(double a, double b);

// Releases a text or a byte list early. Safe on an empty one.
void FreeMemory(Text& text);
void FreeMemory(Bytes& bytes);

}  // namespace omb
