// Speed of the signature check on a large update, and of a by-name search that finds nothing
// (a full /proc scan, plus the window tree when DISPLAY is set).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/system/process.h"
#include "platform/system/signature.h"
#include "platform/text/text.h"

namespace {

// Builds a signed file in a new temporary folder. It writes a program of the asked size from a
// generator seeded with 1, so every run writes the same bytes. It then makes a certificate and key
// with the test script and signs the program with the update tool. ok is true only when both
// commands exit with 0.
struct SignedFile {
  std::string dir, cert, file;
  bool ok = false;
  explicit SignedFile(std::size_t size) {
    char tmpl[] = "/tmp/ombrisk-bench-sign-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    cert = dir + "/cert.pem";
    file = dir + "/signed";
    {
      std::ofstream out(dir + "/program", std::ios::binary);
      std::mt19937 rng(1);
      std::string block(1 << 16, '\0');
      // Writes 64 KiB blocks and trims the last one. For example, 1 MiB is 16 full blocks, and 100
      // 000 bytes is one full block plus 34 464 bytes.
      for (std::size_t done = 0; done < size; done += block.size()) {
        for (char& c : block) c = static_cast<char>(rng());
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
      }
    }
    const std::string src = OMBRISK_SOURCE_DIR;
    // The paths go to the shell inside single quotes, and the script's output is dropped.
    ok = std::system((src + "/tests/support/sign_make_cert.sh '" + cert + "' '" + dir +
                      "/key.pem' >/dev/null")
                         .c_str()) == 0 &&
         std::system((src + "/tools/sign-update.sh '" + dir + "/program' '" + cert + "' '" + dir +
                      "/key.pem' '" + file + "'")
                         .c_str()) == 0;
  }
  ~SignedFile() {
    std::error_code ec;
    // If mkdtemp failed, dir stays empty and nothing is removed.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_VerifySignedFile(benchmark::State& state) {
  // The argument is in MiB: Arg(64) gives 64 << 20 = 67 108 864 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  SignedFile signedFile(size);
  // When signing fails, the benchmark reports an error instead of timing a check that cannot pass.
  if (!signedFile.ok) {
    state.SkipWithError("could not sign");
    return;
  }
  for (auto _ : state) {
    bool ok = omb::VerifyFileSignature(omb::Text(signedFile.file), signedFile.cert);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  // Reports iterations × size so that the result shows throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_VerifySignedFile)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_TerminateNothingFound(benchmark::State& state) {
  const omb::Text name("ombrisk-bench-no-such-process.exe");
  // The name matches no process, so each iteration pays for the whole search and kills nothing.
  for (auto _ : state) benchmark::DoNotOptimize(omb::TerminateProcessByName(name));
}
BENCHMARK(BM_TerminateNothingFound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
