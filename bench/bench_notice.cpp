// Deciphering speed of update notices: an enciphered body and a page that is no hex at all.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/text/text.h"
#include "tools/notice_cipher.h"
#include "update/notice.h"

namespace {

// Times deciphering an enciphered body of range(0) bytes. Every plaintext byte is nonzero (1 to
// 255) and comes from a fixed seed, so each run sees the same input.
void BM_DecipherEnciphered(benchmark::State& state) {
  std::mt19937 rng(1);
  std::string plain(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto& c : plain) c = static_cast<char>(1 + rng() % 255);
  const std::string hex = omb::tools::EncipherToHex(omb::Text(plain), omb::Text("key"));
  // A fresh Text is built inside the loop, so copying it from the hex string is part of each timed
  // iteration.
  for (auto _ : state) {
    omb::Text body(hex);
    benchmark::DoNotOptimize(omb::DecipherHexText(body, omb::Text("key")));
  }
  // Throughput is counted over the hex text, not the plaintext.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hex.size()));
}
BENCHMARK(BM_DecipherEnciphered)->Arg(1 << 10)->Arg(1 << 20)->Arg(3'500'000)->Unit(benchmark::kMillisecond);

// Times a page that is not hex at all: about 10 MB of repeated markup, deciphered with an empty
// key.
void BM_DecipherNonHexPage(benchmark::State& state) {
  std::string page;
  while (page.size() < static_cast<std::size_t>(state.range(0))) page += "<p>\xB7\xFE\xCE\xF1\xC6\xF7, error</p>\n";
  for (auto _ : state) {
    omb::Text body(page);
    benchmark::DoNotOptimize(omb::DecipherHexText(body, omb::Text()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecipherNonHexPage)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// Times cutting between two markers whose only copies sit after about 1 MiB of filler lines.
void BM_CutBetweenMarkers(benchmark::State& state) {
  std::string page;
  while (page.size() < static_cast<std::size_t>(state.range(0))) page += omb::FromUtf8("<p>新闻 [x]</p>\n").bytes();
  const omb::Text text(page + omb::FromUtf8("[最新版本]2.0.1[尾1]").bytes());
  const omb::Text a = omb::FromUtf8("[最新版本]"), b = omb::FromUtf8("[尾1]");
  for (auto _ : state) benchmark::DoNotOptimize(omb::CutBetweenMarkers(text, a, b, 1, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CutBetweenMarkers)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
