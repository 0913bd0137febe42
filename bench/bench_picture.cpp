// Picture box speed.
//
// The open as the user meets it: `bench_picture --cold-open RUNS FILE...` starts a fresh process
// for every open (`bench_picture --open-once FILE`), which times itself from the file read to the
// first stretched frame (decoded for a 1920 x 1080 screen, stretched for the default 552 x 392 box)
// and reports how much its peak resident memory grew; interleaved with those runs it times
// `djpeg`'s whole run on the same file. It prints the medians and the median of the per-pair
// ratios, of the peak memory growth and of the page faults the open took (all threads).
//
// The Google Benchmark part: live repainting while the box is resized, against Qt's own smooth
// scale of the same picture, and the open repeated in one process (warm memory, for reference).
// The JPEG comes from bench/bench_picture.sh (OMBRISK_BENCH_JPEG names it).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/picture/picture.h"
#include "platform/system/files.h"

extern char** environ;

namespace {

const QSize kScreen(1920, 1080);
const QSize kDefaultBox(552, 392);

std::string JpegPath() {
  const char* env = std::getenv("OMBRISK_BENCH_JPEG");
  return env ? env : "/tmp/ombrisk_bench_24mp.jpg";
}

const omb::Bytes& JpegBytes() {
  static const omb::Bytes bytes = [] {
    QFile f(QString::fromStdString(JpegPath()));
    if (!f.open(QIODevice::ReadOnly)) return omb::Bytes();
    const QByteArray all = f.readAll();
    return omb::Bytes(all.begin(), all.end());
  }();
  return bytes;
}

// The open repeated in one process: memory already mapped and warm, so this is the CPU part of
// the open only (the cold open is --cold-open).
void BM_OpenFirstFrameWarm(benchmark::State& state) {
  const omb::Bytes& bytes = JpegBytes();
  if (bytes.empty()) {
    state.SkipWithError("no benchmark JPEG; run bench/bench_picture.sh");
    return;
  }
  for (auto _ : state) {
    auto picture = omb::DecodePicture(bytes, kScreen);
    omb::StretchCache cache;
    const QImage& frame = cache.Get(picture->frames[0], kDefaultBox);
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_OpenFirstFrameWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: the same file decoded at full size, as djpeg does.
void BM_DecodeFullSize(benchmark::State& state) {
  const omb::Bytes& bytes = JpegBytes();
  if (bytes.empty()) {
    state.SkipWithError("no benchmark JPEG; run bench/bench_picture.sh");
    return;
  }
  for (auto _ : state) {
    auto picture = omb::DecodePicture(bytes);
    benchmark::DoNotOptimize(picture->frames[0].constBits());
  }
}
BENCHMARK(BM_DecodeFullSize)->Unit(benchmark::kMillisecond)->UseRealTime();

const QImage& ScreenPicture() {
  static const QImage image = [] {
    auto picture = omb::DecodePicture(JpegBytes(), kScreen);
    return picture ? picture->frames[0] : QImage();
  }();
  return image;
}

// (b) Live repaint at one size: each frame a size one pixel off the last, so the cache never
// hits and every frame is a real stretch (halved copies are made once, outside the timing).
void BM_RepaintAtSize(benchmark::State& state) {
  const QImage& source = ScreenPicture();
  if (source.isNull()) {
    state.SkipWithError("no benchmark JPEG; run bench/bench_picture.sh");
    return;
  }
  const QSize size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  omb::StretchCache cache;
  cache.Get(source, size - QSize(1, 1));
  int flip = 0;
  for (auto _ : state) {
    const QImage& frame = cache.Get(source, size - QSize(flip, flip));
    flip ^= 1;
    benchmark::DoNotOptimize(frame.constBits());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// 1100 x 780: the default box's client area in device pixels on a screen of ratio 2.
BENCHMARK(BM_RepaintAtSize)
    ->Args({200, 150})
    ->Args({552, 392})
    ->Args({800, 600})
    ->Args({1100, 780})
    ->Args({1200, 900})
    ->Args({1600, 1200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// (b) A live drag: a sweep of sizes from 200 x 150 to 1600 x 1200 and back, one frame each.
void BM_RepaintDragSweep(benchmark::State& state) {
  const QImage& source = ScreenPicture();
  if (source.isNull()) {
    state.SkipWithError("no benchmark JPEG; run bench/bench_picture.sh");
    return;
  }
  std::vector<QSize> sizes;
  for (int i = 0; i <= 100; ++i) sizes.emplace_back(200 + 14 * i, 150 + (1050 * i) / 100);
  for (int i = 99; i > 0; --i) sizes.push_back(sizes[i]);
  omb::StretchCache cache;
  std::size_t at = 0;
  for (auto _ : state) {
    const QImage& frame = cache.Get(source, sizes[at]);
    at = (at + 1) % sizes.size();
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_RepaintDragSweep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Qt's own smooth scaling of the same picture, for reference.
void BM_QtSmoothScale1600x1200(benchmark::State& state) {
  const QImage& source = ScreenPicture();
  if (source.isNull()) {
    state.SkipWithError("no benchmark JPEG; run bench/bench_picture.sh");
    return;
  }
  for (auto _ : state) {
    QImage frame = source.scaled(1600, 1200, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_QtSmoothScale1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident memory of this process's own memory, in KB. (getrusage would also count what
// the parent held before the exec.)
long PeakKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}

double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Page faults of this process so far, all its threads.
long Faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// One open in this (fresh) process: read, decode, first stretched frame. Prints
// "total read decode stretch growthKb faults decodedW decodedH" on one line.
int OpenOnce(const char* path) {
  const long before = PeakKb();
  const long faultsBefore = Faults();
  const auto t0 = std::chrono::steady_clock::now();
  omb::Bytes bytes = omb::ReadFileBytes(omb::FromNativePath(path));
  const double read = MsSince(t0);
  auto picture = omb::DecodePicture(bytes, kScreen);
  if (!picture) {
    std::fprintf(stderr, "no picture in %s\n", path);
    return 1;
  }
  const double decoded = MsSince(t0);
  omb::StretchCache cache;
  const QImage& frame = cache.Get(picture->frames[0], kDefaultBox);
  benchmark::DoNotOptimize(frame.constBits());
  const double total = MsSince(t0);
  const long faults = Faults() - faultsBefore;
  const long after = PeakKb();
  std::printf("%.3f %.3f %.3f %.3f %ld %ld %d %d\n", total, read, decoded - read, total - decoded, after - before,
              faults, picture->frames[0].width(), picture->frames[0].height());
  return 0;
}

struct Run {
  double wallMs = 0;
  std::string out;
  bool ok = false;
};

// Runs argv to its end: wall time from the spawn to the end, and its output.
Run RunProcess(const std::vector<std::string>& args, bool capture) {
  Run run;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    if (pipe(pipeFds) != 0) return run;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  }
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture) close(pipeFds[1]);
  if (rc != 0) {
    if (capture) close(pipeFds[0]);
    return run;
  }
  if (capture) {
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  run.wallMs = MsSince(t0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Fresh-process opens interleaved with djpeg's whole runs, the order swapped every round.
int ColdOpen(int runs, int fileCount, char** files) {
  std::printf("%-20s %11s %8s %7s %7s %7s %8s %7s %9s %7s\n", "file (runs)", "decoded", "open ms", "read",
              "decode", "stretch", "djpeg ms", "ratio", "growth MB", "faults");
  for (int f = 0; f < fileCount; ++f) {
    const std::string path = files[f];
    const std::vector<std::string> ours = {"/proc/self/exe", "--open-once", path};
    const std::vector<std::string> djpeg = {"djpeg", "-outfile", "/dev/null", path};
    // One of each first, untimed: the file in the page cache, the programs' pages loaded.
    if (!RunProcess(ours, true).ok || !RunProcess(djpeg, false).ok) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      return 1;
    }
    std::vector<double> total, read, decode, stretch, dj, ratio, growth, faults;
    int w = 0, h = 0;
    for (int r = 0; r < runs; ++r) {
      Run a, b;
      if (r % 2 == 0) {
        a = RunProcess(ours, true);
        b = RunProcess(djpeg, false);
      } else {
        b = RunProcess(djpeg, false);
        a = RunProcess(ours, true);
      }
      double t = 0, rd = 0, dc = 0, st = 0;
      long g = 0, pf = 0;
      if (!a.ok || !b.ok ||
          std::sscanf(a.out.c_str(), "%lf %lf %lf %lf %ld %ld %d %d", &t, &rd, &dc, &st, &g, &pf, &w, &h) != 8) {
        std::fprintf(stderr, "a run failed on %s\n", path.c_str());
        return 1;
      }
      total.push_back(t);
      read.push_back(rd);
      decode.push_back(dc);
      stretch.push_back(st);
      growth.push_back(g / 1024.0);
      faults.push_back(static_cast<double>(pf));
      dj.push_back(b.wallMs);
      ratio.push_back(t / b.wallMs);
    }
    const std::string name = path.substr(path.rfind('/') + 1) + " (" + std::to_string(runs) + ")";
    std::printf("%-20s %5dx%-5d %8.1f %7.1f %7.1f %7.1f %8.1f %6.2fx %9.1f %7.0f\n", name.c_str(), w, h,
                Median(total), Median(read), Median(decode), Median(stretch), Median(dj), Median(ratio),
                Median(growth), Median(faults));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--open-once") == 0) return OpenOnce(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--cold-open") == 0) return ColdOpen(std::atoi(argv[2]), argc - 3, argv + 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
