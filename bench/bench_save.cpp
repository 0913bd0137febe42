// Saving a 1920 x 1080 picture box: capture plus write, against writing the same number of bytes
// with a plain buffered write, in the same run.
#include <benchmark/benchmark.h>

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
  benchmark::RunSpecifiedBenchmarks();
  std::remove(kPath.c_str());
  return 0;
}
