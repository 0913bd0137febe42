// Requests for memory that cannot be had, for the tests of how they are reported: each asks through
// the platform's reservation and names the size that the report must carry.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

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
    // Allocations outside any reservation, the standard library's and any library's own: reported
    // through the new-handler (the runtime's own is this one), with the size that was asked.
    {"a plain operator new", kBeyondTheAddressSpace,
     [](std::int64_t n) {
       std::set_new_handler(ReportFailedAllocation);
       ::operator delete(::operator new(static_cast<std::size_t>(n)));
     },
     true},
    {"a standard container's block", kBeyondTheAddressSpace,
     [](std::int64_t n) {
       std::set_new_handler(ReportFailedAllocation);
       std::vector<std::uint64_t> numbers;
       numbers.reserve(static_cast<std::size_t>(n) / sizeof(std::uint64_t));
     },
     true},
    {"an over-aligned block", kBeyondTheAddressSpace,
     [](std::int64_t n) {
       std::set_new_handler(ReportFailedAllocation);
       ::operator delete(::operator new(static_cast<std::size_t>(n), std::align_val_t{64}), std::align_val_t{64});
     },
     true},
    {"a new that gives nothing instead of throwing", kBeyondTheAddressSpace,
     [](std::int64_t n) {
       std::set_new_handler(ReportFailedAllocation);
       ::operator delete(::operator new(static_cast<std::size_t>(n), std::nothrow));
     },
     true},
};

}  // namespace omb::test
