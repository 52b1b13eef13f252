// Google Benchmark's main for our benchmarks, with their small mode.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "small.h"

namespace vokra::bench {

// Counts the runs that ended in an error; the library itself exits with 0 then.
class ErrorCountingReporter : public benchmark::ConsoleReporter {
 public:
  ErrorCountingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) errors += run.error_occurred ? 1 : 0;
    ConsoleReporter::ReportRuns(reports);
  }
  int errors = 0;
};

// Google Benchmark's main; in small mode each benchmark without a count of
// its own runs a single iteration. A run that ended in an error fails it.
inline int run_benchmarks(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char once[] = "--benchmark_min_time=0";
  if (small_mode()) args.insert(args.begin() + 1, once);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  ErrorCountingReporter reporter;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return ran > 0 && reporter.errors == 0 ? 0 : 1;
}

}  // namespace vokra::bench

#define VOKRA_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return vokra::bench::run_benchmarks(argc, argv); }
