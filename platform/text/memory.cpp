// Memory for texts and byte lists, and the report of memory that cannot be had.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "platform/text/text.h"

namespace omb {
namespace {

std::atomic<OutOfMemoryReport> g_report{nullptr};

// The size of the allocation that ReserveMemory is making on this thread, 0 when none.
thread_local std::int64_t t_reserving = 0;

// The size of the last request that the operator new below could not meet on this thread, set
// just before the new-handler runs.
thread_local std::size_t t_failedRequest = 0;

template <class Container>
void Reserve(Container& c, std::int64_t count) {
  if (count <= 0 || static_cast<std::uint64_t>(count) <= c.capacity()) return;
  // As much as such a block can name, or more (a text needs a byte beyond it for its end): no
  // allocator could give it, and the standard one would throw rather than call the new-handler.
  if (static_cast<std::uint64_t>(count) >= c.max_size()) ReportOutOfMemory(count);
  const std::int64_t outer = t_reserving;
  t_reserving = count;
  try {
    c.reserve(static_cast<std::size_t>(count));  // with a new-handler installed, a failure ends there
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(count);
  }
  t_reserving = outer;
}

}  // namespace

void SetOutOfMemoryReport(OutOfMemoryReport report) { g_report = report; }

void ReportOutOfMemory(std::int64_t requestedBytes) {
  char message[96];
  std::snprintf(message, sizeof message, "分配 %lld 字节内存失败!", static_cast<long long>(requestedBytes));
  if (OutOfMemoryReport report = g_report.load()) report(message);
  // No report installed, or one that came back.
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(-1);
}

void ReportFailedAllocation() {
  // A reservation names its own request (a text's block is one byte larger than what it holds);
  // any other allocation the size that the allocator was asked for.
  if (t_reserving != 0) ReportOutOfMemory(t_reserving);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ReportOutOfMemory(static_cast<std::int64_t>(std::min<std::uint64_t>(t_failedRequest, kMax)));
}

void ReserveMemory(std::string& bytes, std::int64_t count) { Reserve(bytes, count); }
void ReserveMemory(Bytes& bytes, std::int64_t count) { Reserve(bytes, count); }

void ReserveMore(Bytes& bytes, std::size_t more) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t need = more > kMax - bytes.size() ? kMax : bytes.size() + more;
  if (need <= bytes.capacity()) return;
  const std::uint64_t doubled = bytes.capacity() > kMax / 2 ? kMax : bytes.capacity() * 2;
  Reserve(bytes, static_cast<std::int64_t>(std::max(need, doubled)));
}

}  // namespace omb

// The global operator new and delete, replaced for the whole program (Qt's libraries and the
// standard library's own allocations come here too), for one thing only: a request that cannot be
// met records its size before the new-handler runs, so that the report names it whichever code
// asked. The new-handler alone cannot know the size, and marking each call site that may fail
// would miss every allocation made inside a library. Otherwise they behave as the standard ones:
// malloc, the new-handler until it gives up, std::bad_alloc without one. Under a sanitizer its own
// allocator stays in place (it checks new against delete and ends the process itself when memory
// cannot be had, before any new-handler).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OMB_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OMB_SANITIZED_ALLOCATOR 1
#endif
#endif

#ifndef OMB_SANITIZED_ALLOCATOR
namespace omb {
namespace {

void* Allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    t_failedRequest = size;
    handler();
  }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size) == 0) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    t_failedRequest = size;
    handler();
  }
}

}  // namespace
}  // namespace omb

void* operator new(std::size_t size) { return omb::Allocate(size); }
void* operator new[](std::size_t size) { return omb::Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return omb::AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return omb::AllocateAligned(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return omb::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return omb::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return omb::AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return omb::AllocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
