// The picture service's worker threads, and the memory of large frames.
#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/picture/decoders.h"
#include "platform/picture/workers.h"

namespace omb::picture_detail {
namespace {

using namespace std::chrono_literals;

TEST(PictureWorkers, EveryPartRunsOnceAndAllAreDoneOnReturn) {
  struct Case {
    int parts, threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{2, 1}, Case{7, 3}, Case{64, 8}, Case{1000, 100}}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.parts));
    RunParts(c.parts, c.threads, [&](int i) {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 50));
      runs[static_cast<std::size_t>(i)].fetch_add(1);
    });
    for (int i = 0; i < c.parts; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << c.parts << " part " << i;
  }
}

// The threads are started once and serve every later split: over many splits no more threads take
// part than the workers and the caller, and other threads than the caller do take part.
TEST(PictureWorkers, TheSameThreadsServeEverySplit) {
  std::mutex mutex;
  std::set<std::thread::id> everyone;
  for (int round = 0; round < 40; ++round) {
    std::set<std::thread::id> thisRound;
    std::atomic<bool> shared{WorkerCount() < 2};
    RunParts(32, 32, [&](int) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        thisRound.insert(std::this_thread::get_id());
        everyone.insert(std::this_thread::get_id());
        if (thisRound.size() > 1) shared = true;
      }
      // Each part waits until a second thread has joined in (which needs a worker that is awake).
      for (int i = 0; i < 10000 && !shared; ++i) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(shared) << "round " << round;
  }
  EXPECT_LE(everyone.size(), static_cast<std::size_t>(WorkerCount()));
}

TEST(PictureWorkers, CallersAtOnceEachGetAllTheirParts) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 30; ++round) {
        std::vector<std::atomic<int>> runs(16);
        RunParts(16, 8, [&](int i) { runs[static_cast<std::size_t>(i)].fetch_add(1); });
        for (auto& r : runs)
          if (r.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PictureWorkers, SideWorkRunsOnAWorkerAndIsDoneWhenItEnds) {
  if (WorkerCount() < 2) GTEST_SKIP() << "a single processor: no workers";
  bool ran = false;
  std::thread::id where;
  {
    SideWork side([&] {
      std::this_thread::sleep_for(20ms);
      where = std::this_thread::get_id();
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
  EXPECT_NE(where, std::this_thread::get_id());
  // One at a time: a second side work while the first runs is not done at all.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  {
    SideWork first([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      runs.fetch_add(1);
    });
    SideWork second([&] { runs.fetch_add(10); });
    release = true;
  }
  EXPECT_EQ(runs.load(), 1);
}

// Later work runs exactly once: on a worker when one takes it, else on the thread that waits for
// it; work that nobody waits for and no worker has begun is dropped, work begun is waited for.
TEST(PictureWorkers, LaterWorkRunsOnceAndIsDoneWhenWaitedFor) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    {
      LaterWork later([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 5 * 100));
        runs.fetch_add(1);
      });
      if (round % 3) std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      later.Wait();
      EXPECT_EQ(runs.load(), 1) << "round " << round;
      later.Wait();
    }
    EXPECT_EQ(runs.load(), 1) << "round " << round;
  }
  // Never waited for: the LaterWork's end takes it back or waits for it; it runs at most once.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    { LaterWork later([&] { runs.fetch_add(1); }); }
    EXPECT_LE(runs.load(), 1);
  }
}

// The flags of the mapping that holds address, from /proc/self/smaps ("" when not found).
std::string MappingFlags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// A large frame lies on fresh memory of its own, on a 2 MiB boundary and marked for huge pages;
// a small one comes from the heap. Both start transparent.
TEST(PictureMemory, LargeFramesAreOfferedHugePages) {
  const QImage large = NewFrame(1224, 816);
  ASSERT_FALSE(large.isNull());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.constBits()) % (std::uintptr_t{2} << 20), 0u);
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_NE(MappingFlags(large.constBits()).find(" hg"), std::string::npos) << MappingFlags(large.constBits());
  }
  const QImage small = NewFrame(100, 80);
  ASSERT_FALSE(small.isNull());
  for (const QImage* frame : {&large, &small}) {
    bool clear = true;
    for (int y = 0; y < frame->height() && clear; y += 7) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(frame->constScanLine(y));
      for (int x = 0; x < frame->width(); ++x) clear = clear && row[x] == 0;
    }
    EXPECT_TRUE(clear) << frame->width();
  }
}

}  // namespace
}  // namespace omb::picture_detail
