// Saving a 1920 x 1080 picture box: capture plus write, against writing the same number of bytes
// with a plain buffered write, in the same run; the write on its two routes, a new file renamed
// over the earlier one and the file itself written in place (it has a second hard link), over an
// earlier file of the same size and over one of 1.5 GiB; and the peak memory of the in-place route
// over the 1.5 GiB file (printed before the benchmarks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QBuffer>
#include <cstdio>
#include <string>

#include "platform/runtime/control.h"
#include "platform/runtime/runtime_internal.h"
#include "platform/system/files.h"

using namespace omb;

namespace {

std::string FormWithBox() {
  return R"J({"form":"MainWindow","width":1940,"height":1100,"events":{},"controls":[
    {"type":"TransLabel","name":"透明标签1","parent":"图片框1","left":100,"top":100,"width":1000,"height":80,"caption":"基准测试 Benchmark","fontHeight":-64},
    {"type":"PicBox","name":"图片框1","left":0,"top":0,"width":1920,"height":1080}]})J";
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  for (Form f : {Form::SecondWindow, Form::UpdateWindow})
    SetFormDataOverrideForTests(f, R"J({"width":10,"height":10,"controls":[]})J");
  SetFormDataOverrideForTests(Form::MainWindow, FormWithBox());
  InitRuntime();
  LoadForm(Form::MainWindow, false);
  QImage picture(4000, 3000, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
  QByteArray bmp;
  QBuffer buf(&bmp);
  buf.open(QIODevice::WriteOnly);
  picture.save(&buf, "BMP");
  WriteProperty(Form::MainWindow, "图片框1", kPropPicture, Bytes(bmp.begin(), bmp.end()));
  WriteProperty(Form::MainWindow, "透明标签1", kPropVisible, 1);
}

const std::string kPath = "/tmp/ombrisk-bench-save.bmp";

void BM_CaptureAndWrite(benchmark::State& state) {
  Setup();
  const auto handle = GetWindowHandle(Form::MainWindow, "图片框1");
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes capture = SnapshotWindow(handle);
    bytes = capture.size();
    benchmark::DoNotOptimize(WriteFileBytes(FromUtf8(kPath), capture));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CaptureAndWrite)->Unit(benchmark::kMillisecond);

void BM_CaptureOnly(benchmark::State& state) {
  Setup();
  const auto handle = GetWindowHandle(Form::MainWindow, "图片框1");
  for (auto _ : state) benchmark::DoNotOptimize(SnapshotWindow(handle));
}
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond);

void BM_WriteOnly(benchmark::State& state) {
  const Bytes data(54 + static_cast<size_t>(1920 * 3) * 1080, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(WriteFileBytes(FromUtf8(kPath), data));
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond);

const std::string kInPlacePath = "/tmp/ombrisk-bench-save-linked.bmp";
const std::string kInPlaceTwin = "/tmp/ombrisk-bench-save-linked-twin.bmp";
constexpr off_t kLargeEarlier = off_t{3} << 29;  // 1.5 GiB

Bytes PictureBytes() { return Bytes(54 + static_cast<size_t>(1920 * 3) * 1080, 'x'); }

// The earlier file of the in-place route: `length` bytes (sparse beyond the picture's), with a
// second hard link.
void MakeLinkedFile(off_t length) {
  std::remove(kInPlaceTwin.c_str());
  const int fd = ::open(kInPlacePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, length) != 0) std::abort();
  ::close(fd);
  if (::link(kInPlacePath.c_str(), kInPlaceTwin.c_str()) != 0) std::abort();
}

// The common route over an earlier file of the picture's size, or of 1.5 GiB (range(0) == 1).
void BM_WriteRenamedOver(benchmark::State& state) {
  const Bytes data = PictureBytes();
  const off_t earlier = state.range(0) ? kLargeEarlier : static_cast<off_t>(data.size());
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(kPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, earlier) != 0) std::abort();
    ::close(fd);
    state.ResumeTiming();
    benchmark::DoNotOptimize(WriteFileBytes(FromUtf8(kPath), data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_WriteRenamedOver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The in-place route (a second hard link) over the same earlier files.
void BM_WriteInPlace(benchmark::State& state) {
  const Bytes data = PictureBytes();
  const off_t earlier = state.range(0) ? kLargeEarlier : static_cast<off_t>(data.size());
  MakeLinkedFile(earlier);
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(kInPlacePath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, earlier) != 0) std::abort();
    ::close(fd);
    state.ResumeTiming();
    benchmark::DoNotOptimize(WriteFileBytes(FromUtf8(kInPlacePath), data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_WriteInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The growth of the peak resident memory of a process that saves the picture in place over the
// 1.5 GiB file, in a child of its own.
void PrintInPlaceMemory() {
  const Bytes data = PictureBytes();
  MakeLinkedFile(kLargeEarlier);
  const pid_t child = ::fork();
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%*s %ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const bool written = WriteFileBytes(FromUtf8(kInPlacePath), data);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double growth = static_cast<double>(usage.ru_maxrss) * 1024 - static_cast<double>(pages) * ::sysconf(_SC_PAGESIZE);
    std::printf("in place over 1.5 GiB: written %d, picture %.1f MB, peak memory growth %.1f MB (%.2fx the picture)\n",
                written ? 1 : 0, data.size() / 1e6, growth / 1e6, growth / static_cast<double>(data.size()));
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

void BM_PlainBufferedWrite(benchmark::State& state) {
  const size_t size = 54 + static_cast<size_t>(1920 * 3) * 1080;
  std::vector<char> data(size, 'x');
  for (auto _ : state) {
    FILE* f = std::fopen(kPath.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainBufferedWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  PrintInPlaceMemory();
  benchmark::RunSpecifiedBenchmarks();
  std::remove(kPath.c_str());
  std::remove(kInPlacePath.c_str());
  std::remove(kInPlaceTwin.c_str());
  return 0;
}
