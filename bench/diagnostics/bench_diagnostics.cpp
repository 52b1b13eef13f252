// Diagnostics figures over logs at their rotation size (four files of 5 MiB):
// the scan into timeline events, the preview, and a zip with five 4 MiB
// screenshots. These run synchronously on the command thread, so their time
// is how long other quick commands wait behind them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "benchmark_main.h"
#include "diagnostics/preview.h"
#include "diagnostics/timeline.h"
#include "diagnostics/zip_builder.h"

namespace {

using namespace vokra;
namespace fs = std::filesystem;

// Owns a temporary folder: the constructor fills it with four logs and the destructor deletes it.
// logs() keeps the one instance that the benchmarks share.
struct Logs {
  fs::path root;
  Logs() {
    char tmpl[] = "/tmp/vokra-bench-diag-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "logs");
    // Not reset between files, so the event numbers and times run on from one log into the next.
    int n = 0;
    for (const char* name : {"vokra.log", "vokra.1.log", "vokra.2.log", "vokra.3.log"}) {
      std::ofstream out(root / "logs" / name, std::ios::binary);
      std::size_t written = 0;
      // Checked before each line, so a log ends with a whole line just past the limit.
      while (written < static_cast<std::size_t>(vokra::bench::sized(5'242'880, 65'536))) {
        // n serves as milliseconds since midnight: 61,234 prints as 00:01:01.234.
        const std::string line = fmt::format("[2026-05-02 {:02}:{:02}:{:02}.{:03}] [{}] [recorder] event {} with some detail text\n",
                                             (n / 3600000) % 24, (n / 60000) % 60, (n / 1000) % 60, n % 1000,
                                             n % 97 == 0 ? "ERROR" : "INFO", n);
        out << line;
        written += line.size();
        ++n;
      }
    }
  }
  ~Logs() {
    std::error_code ec;
    // With an error_code a failed removal does not throw, which would end the program inside a
    // destructor.
    fs::remove_all(root, ec);
  }
};

// Built on first use, so a run that only lists the benchmarks writes no logs.
Logs& logs() {
  static Logs l;
  return l;
}

void BM_ScanFourRotatedLogs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::collect_log_events(logs().root / "logs"));
}
BENCHMARK(BM_ScanFourRotatedLogs)->Unit(benchmark::kMillisecond);

void BM_Preview(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::diagnostics_preview(logs().root / "logs", "older", 0));
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond);

void BM_ZipWithFiveScreenshots(benchmark::State& state) {
  std::mt19937 rng(7);
  // Random bytes hardly compress, much like real PNG data.
  std::vector<std::uint8_t> noise(static_cast<std::size_t>(vokra::bench::sized(4 << 20, 4 << 10)));
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  for (auto _ : state) {
    // Made anew each time, because the call below moves from it.
    diagnostics::DiagnosticsZipRequest r;
    r.issueOccurrence = "older";
    r.settings = Json::object();
    for (int i = 0; i < 5; ++i) r.images.push_back({fmt::format("s{}.png", i), "image/png", noise});
    auto path = diagnostics::build_diagnostics_zip(std::move(r), {logs().root / "diagnostics", logs().root / "logs", 0});
    // The error reaches the reporter's count, and main then returns 1.
    if (!path) state.SkipWithError(path.error().c_str());
    std::error_code ec;
    // Each round starts without the zip of the one before.
    fs::remove_all(logs().root / "diagnostics", ec);
  }
}
// A fixed count is not touched by small mode's minimum time, so it picks 1 here itself.
BENCHMARK(BM_ZipWithFiveScreenshots)->Unit(benchmark::kMillisecond)->Iterations(vokra::bench::sized(3, 1));

}  // namespace

VOKRA_BENCHMARK_MAIN()
