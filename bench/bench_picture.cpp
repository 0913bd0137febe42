// Picture box speed: opening a big JPEG up to its first stretched frame, and live repainting
// while the box is resized. The JPEG comes from bench/bench_picture.sh (OMBRISK_BENCH_JPEG names
// it). With --peak-memory FILE the program instead opens FILE once, draws the first frame and
// prints how much the peak resident memory grew.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/picture/picture.h"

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

// (a) Open: decode for a 1920 x 1080 screen and stretch the first frame for the default box.
void BM_OpenFirstFrame(benchmark::State& state) {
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
BENCHMARK(BM_OpenFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_RepaintAtSize)
    ->Args({200, 150})
    ->Args({552, 392})
    ->Args({800, 600})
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

long PeakKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int PeakMemory(const char* path) {
  QFile f(QString::fromUtf8(path));
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  const QByteArray all = f.readAll();
  const omb::Bytes bytes(all.begin(), all.end());
  const long before = PeakKb();
  auto picture = omb::DecodePicture(bytes, kScreen);
  if (!picture) return 1;
  omb::StretchCache cache;
  const QImage& frame = cache.Get(picture->frames[0], kDefaultBox);
  const long after = PeakKb();
  std::printf("decoded %dx%d (full %dx%d), first frame %dx%d\n", picture->frames[0].width(),
              picture->frames[0].height(), picture->fullSize.width(), picture->fullSize.height(),
              frame.width(), frame.height());
  std::printf("peak resident memory: %.1f MB before opening, %.1f MB after; growth %.1f MB\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-memory") == 0) return PeakMemory(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
