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

void ReportFailedAllocation() { ReportOutOfMemory(t_reserving); }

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
