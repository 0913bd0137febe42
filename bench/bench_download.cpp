// Downloads one address with the download engine and reports the time it took:
//   bench_download <url> <output path> [connections=10] [speed limit in bytes/s=0] [receive block=10240]
// The task record is the one the update window fills (10 connections, time-outs 5000, 5000 and
// 10000 ms, stop wait 1000 ms, receive block 10240 bytes); the arguments change the connections,
// the speed limit and the receive block. Prints "bytes <n> seconds <s> MiB/s <r>" and exits 0 when
// the whole file arrived.
// Run by bench/bench_download.sh, which compares it with aria2c and curl against nginx.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/net/download.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_ended = false;
std::int64_t g_total = 0;
omb::Download g_download;
std::int64_t g_done = 0;

std::int32_t OnEvent(std::int32_t event, std::intptr_t, std::int64_t a2, std::intptr_t, void*) {
  if (event == 18) return 2;  // overwrite an earlier run's file
  if (event == 4) {
    const std::int64_t done = omb::GetDoneLength(g_download);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_total = a2;
    g_done = done;
    g_ended = true;
    g_cv.notify_all();
  }
  return 0;
}

void OnStatus(const char* message) { std::fprintf(stderr, "status: %s\n", message); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <url> <output> [connections] [limit] [receive block]\n", argv[0]);
    return 2;
  }
  omb::TaskParam p;
  p.Flags = 0x1000;
  p.Url = omb::Text(argv[1]);
  p.SavePath = omb::Text(argv[2]);
  p.Connections = argc > 3 ? std::atoi(argv[3]) : 10;
  p.SpeedLimit = argc > 4 ? std::atoi(argv[4]) : 0;
  p.ConnectTimeout = 5000;
  p.SendTimeout = 5000;
  p.ReceiveTimeout = 10000;
  p.StopWait = 1000;
  p.ReceiveBlock = argc > 5 ? std::atoi(argv[5]) : 10240;
  p.EventCallback = &OnEvent;
  p.StatusCallback = &OnStatus;
  const auto t0 = std::chrono::steady_clock::now();
  if (!omb::AddDownloadTask(g_download, p)) {
    std::fprintf(stderr, "task refused\n");
    return 2;
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_cv.wait_for(lock, std::chrono::minutes(10), [] { return g_ended; })) {
    std::fprintf(stderr, "no end after 10 minutes\n");
    return 3;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes %lld seconds %.3f MiB/s %.1f\n", static_cast<long long>(g_done), seconds,
              static_cast<double>(g_done) / seconds / 1048576.0);
  lock.unlock();
  omb::WaitDownloadThreadsForTests(5000);
  return g_total > 0 && g_done == g_total ? 0 : 1;
}
