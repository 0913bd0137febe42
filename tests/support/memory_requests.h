// Requests for memory that cannot be had, for the tests of how they are reported: each asks through
// the platform's reservation and names the size that the report must carry.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/text/text.h"
#include "support/sanitizers.h"

namespace omb::test {

// The sanitizers' allocators end the process themselves when a block cannot be had; only a request
// that is refused before any allocator is asked reaches the report there.
inline constexpr bool kOwnAllocator = !(kAddressSanitizer || kThreadSanitizer || kMemorySanitizer);

inline constexpr std::int64_t kBeyondAnyBlock = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kBeyondTheAddressSpace = std::int64_t{1} << 50;

struct MemoryRequest {
  const char* what;
  std::int64_t bytes;  // the size the report names
  void (*ask)(std::int64_t bytes);
  bool needsOwnAllocator;
};

inline constexpr MemoryRequest kRequestsBeyondMemory[] = {
    {"a text longer than any text", kBeyondAnyBlock, [](std::int64_t n) { Text t; ReserveMemory(t.bytes(), n); }, false},
    {"a byte list longer than any list", kBeyondAnyBlock, [](std::int64_t n) { Bytes b; ReserveMemory(b, n); }, false},
    {"a byte list grown beyond any list", kBeyondAnyBlock,
     [](std::int64_t) {
       Bytes b(10, 1);
       ReserveMore(b, std::numeric_limits<std::size_t>::max() - 5);
     },
     false},
    {"a text larger than the address space", kBeyondTheAddressSpace,
     [](std::int64_t n) {
       Text t = FromUtf8("已有");
       ReserveMemory(t.bytes(), n);
     },
     true},
    {"a byte list larger than the address space", kBeyondTheAddressSpace,
     [](std::int64_t n) {
       Bytes b(10, 1);
       ReserveMemory(b, n);
     },
     true},
};

}  // namespace omb::test
