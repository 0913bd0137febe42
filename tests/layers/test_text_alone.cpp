// The text service in a program of its own, without the runtime above it: memory that cannot be
// had is reported with the size asked for, on stderr unless a report is installed, and the process
// ends with -1. Every case that ends the process runs in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "support/memory_requests.h"

using namespace omb;
using namespace omb::test;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string Message(std::int64_t bytes) { return "分配 " + std::to_string(bytes) + " 字节内存失败!\n"; }

void ShowInstead(const char* utf8Message) {
  std::fprintf(stderr, "SHOWN <%s>\n", utf8Message);
  std::fflush(stderr);
  std::_Exit(7);
}

void ShowAndComeBack(const char* utf8Message) { std::fprintf(stderr, "CAME BACK <%s>\n", utf8Message); }

}  // namespace

TEST(TextAlone, MemoryThatCannotBeHadIsReportedWithItsSizeOnStderrAndEndsWithMinusOne) {
  // The reservations themselves, and the new-handler that reports any failed allocation.
  std::vector<MemoryRequest> cases(std::begin(kRequestsBeyondMemory), std::end(kRequestsBeyondMemory));
  const MemoryRequest throughTheNewHandler[] = {
      {"a byte list larger than the address space, through the new-handler", kBeyondTheAddressSpace,
       [](std::int64_t n) {
         std::set_new_handler(ReportFailedAllocation);
         Bytes b(10, 1);
         ReserveMemory(b, n);
       },
       true},
      {"any other allocation, through the new-handler", kBeyondTheAddressSpace,
       [](std::int64_t) {
         std::set_new_handler(ReportFailedAllocation);
         volatile std::size_t huge = std::size_t{1} << 50;
         char* p = new char[huge];
         std::fprintf(stderr, "GOT %p\n", static_cast<void*>(p));
       },
       true},
  };
  cases.insert(cases.end(), std::begin(throughTheNewHandler), std::end(throughTheNewHandler));
  for (const MemoryRequest& c : cases) {
    if (c.needsOwnAllocator && !kOwnAllocator) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          c.ask(c.bytes);
          std::fprintf(stderr, "SURVIVED\n");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(255),
        AllOf(HasSubstr(Message(c.bytes)), Not(HasSubstr("运行时出错")), Not(HasSubstr("SURVIVED"))));
  }
}

TEST(TextAlone, AnInstalledReportShowsTheMessageInstead) {
  // The installed report ends the process its own way.
  EXPECT_EXIT(
      {
        SetOutOfMemoryReport(ShowInstead);
        Bytes b;
        ReserveMemory(b, kBeyondAnyBlock);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7),
      AllOf(HasSubstr("SHOWN <分配 " + std::to_string(kBeyondAnyBlock) + " 字节内存失败!>"), Not(HasSubstr("\n分配"))));
  // A report that comes back does not let the program go on; nullptr restores the default.
  for (bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "restored" : "coming back");
    EXPECT_EXIT(
        {
          SetOutOfMemoryReport(ShowAndComeBack);
          if (restored) SetOutOfMemoryReport(nullptr);
          ReportOutOfMemory(12345);
        },
        ::testing::ExitedWithCode(255),
        AllOf(HasSubstr(Message(12345)),
              restored ? ::testing::Matcher<const std::string&>(Not(HasSubstr("CAME BACK")))
                       : ::testing::Matcher<const std::string&>(HasSubstr("CAME BACK <分配 12345 字节内存失败!>"))));
  }
}
