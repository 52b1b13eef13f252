// Storage figures: history_add rate, keyword+paged history_list over 100,000
// records, store_get/store_set latency, saving 60 s of audio as WAV, and the
// memory a full export of 600 MB of recordings adds, and the time and memory
// of a history export of 100,000 records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "common/paths.h"
#include "storage/database.h"
#include "storage/exports.h"
#include "storage/history.h"
#include "storage/history_query.h"
#include "storage/recordings.h"
#include "storage/settings.h"

namespace {

using namespace vokra;
namespace fs = std::filesystem;

const long kRecords = vokra::bench::sized(100'000, 1'000);
const int kRecordings = static_cast<int>(vokra::bench::sized(30, 3));
const int kRecordingMb = static_cast<int>(vokra::bench::sized(20, 1));

// A private data directory for one benchmark. mkdtemp fills in the X's in place, hence the
// writable array, and the environment variable then points data paths below it, so a Home has to
// exist before any paths:: call. Declare it before the storage: locals are destroyed in reverse
// order, so the storage handle is released before the directory is removed.
struct Home {
  fs::path root;
  Home() {
    char tmpl[] = "/tmp/vokra-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec; an exception leaving a destructor
    // would end the process.
    fs::remove_all(root, ec);
  }
};

std::shared_ptr<storage::Storage> fresh(Home& h) {
  std::error_code ec;
  // On a new Home there is nothing to remove yet, which remove_all does not count as an error.
  fs::remove_all(h.root / paths::kAppIdentifier, ec);
  return storage::storage_open(paths::database_path(), nullptr);
}

// The same i gives the same record: ids are unique, timestamps rise by 1 ms, every hundredth
// record holds "needle" and every tenth is a favorite. Of 100,000 records 1,000 therefore hold the
// word, starting with record 0.
Json record(long i) {
  return Json{{"id", "rec-" + std::to_string(i)}, {"timestamp", 1700000000000 + i}, {"charCount", 42},
              {"durationSec", 3.5}, {"finalText", i % 100 == 0 ? "needle in the text " : "ordinary dictated text"},
              {"rawText", "ordinary dictated text, a bit longer than the final one"}, {"appName", "Editor"},
              {"favorite", i % 10 == 0}};
}

void BM_HistoryAdd(benchmark::State& state) {
  Home h;
  auto s = fresh(h);
  long i = 0;
  for (auto _ : state) {
    // Counting i up gives each call an id not used before in this run, so the history keeps
    // growing while it is timed.
    if (!storage::history_add(*s, record(i++))) state.SkipWithError("history_add failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryAdd)->Unit(benchmark::kMicrosecond);

void BM_HistoryListKeywordPaged(benchmark::State& state) {
  Home h;
  auto s = fresh(h);
  Json all = Json::array();
  for (long i = 0; i < kRecords; ++i) all.push_back(record(i));
  // The load is done ahead of the state loop, so its cost stays out of the timings.
  if (!storage::storage_set(*s, "history", all)) state.SkipWithError("bulk load failed");
  long page = 0;
  for (auto _ : state) {
    // The offset runs through 0, 100 and so on to 900, then starts again: ten pages of 100, just
    // enough for the 1,000 matches among 100,000 records. The capital N differs from the stored
    // text, so finding them relies on the search ignoring case.
    Json q{{"keyword", "Needle"}, {"limit", 100}, {"offset", (page++ % 10) * 100}};
    auto list = storage::history_list(*s, q);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_HistoryListKeywordPaged)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vokra::bench::sized(20, 2))
    ->ComputeStatistics("p50", [](const std::vector<double>& v) {
      // The values are one per repetition, each already averaged over that repetition's
      // iterations, so this is a median of averages and not of single queries. With 20 values it
      // takes index 10, the upper of the two middle ones.
      auto c = v;
      std::sort(c.begin(), c.end());
      return c[c.size() / 2];
    })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
      auto c = v;
      std::sort(c.begin(), c.end());
      // With up to 100 repetitions this is the slowest one: 20 * 99 / 100 gives index 19, the
      // last.
      return c[std::min(c.size() - 1, c.size() * 99 / 100)];
    })
    ->ReportAggregatesOnly(true);

void BM_StoreGet(benchmark::State& state) {
  Home h;
  auto s = fresh(h);
  (void)storage::storage_set(*s, "cloudAi.profiles", Json::parse(R"([{"id":"a","model":"m","apiUrl":"https://x"}])"));
  for (auto _ : state) benchmark::DoNotOptimize(storage::storage_get(*s, "cloudAi.profiles"));
}
BENCHMARK(BM_StoreGet)->Unit(benchmark::kMicrosecond);

void BM_StoreSet(benchmark::State& state) {
  Home h;
  auto s = fresh(h);
  long i = 0;
  for (auto _ : state) {
    // The number changes on each call, so no write repeats the value stored just before it.
    if (!storage::storage_set(*s, "overlayWidth", Json{{"n", i++}})) state.SkipWithError("store_set failed");
  }
}
BENCHMARK(BM_StoreSet)->Unit(benchmark::kMicrosecond);

void BM_WavSave60s(benchmark::State& state) {
  Home h;
  // 60 seconds of 16,000 samples at 2 bytes each, 1,920,000 bytes in all.
  std::vector<std::uint8_t> pcm(60 * 16000 * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) {
    if (!storage::write_pcm_wav("bench", pcm, std::nullopt)) state.SkipWithError("write failed");
  }
  // Counts the audio bytes alone, without the WAV header.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_WavSave60s)->Unit(benchmark::kMillisecond);

// Peak resident memory of the process since the last reset, in bytes.
long peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label takes six characters; stol skips the blanks after it and stops at the unit. The
    // kernel gives the figure in KiB, so a line with 2048 yields 2,097,152 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// A full export of 30 recordings of 20 MB: the peak memory it adds should
// stay near zero, since recordings are read from their files one at a time.
void BM_FullExportMemory(benchmark::State& state) {
  Home h;
  fs::create_directories(paths::audio_dir());
  // One block of 1 MiB is written over and over, so the setup never holds a whole recording in
  // memory. Each file is closed at the end of its turn in the loop, before the export reads it.
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
  for (int r = 0; r < kRecordings; ++r) {
    std::ofstream out(paths::audio_dir() / ("r" + std::to_string(r) + ".wav"), std::ios::binary);
    for (int mb = 0; mb < kRecordingMb; ++mb) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string target = (h.root / "export.zip").string();
  long grown = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM
    // The stream above is closed by now, so the reset has been written out. Right after it the
    // peak equals what is resident at present, which makes this reading the baseline for the
    // growth.
    const long before = peak_rss_bytes();
    auto r = storage::write_full_export_zip(target, {{"history.json", "[]"}}, storage::collect_recordings(), nullptr);
    if (!r) state.SkipWithError(r.error().c_str());
    // Keeps the largest growth of all iterations, and never less than zero.
    grown = std::max(grown, peak_rss_bytes() - before);
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(grown) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordings * kRecordingMb * (1 << 20));
}
BENCHMARK(BM_FullExportMemory)->Unit(benchmark::kMillisecond)->Iterations(vokra::bench::sized(2, 1));

// The history export of 100,000 records of about 800 bytes each (a file of
// over 80 MB): the time, and the peak memory it adds, which stays near one
// page of records since the file is written a page at a time.
void BM_HistoryExport100k(benchmark::State& state) {
  Home h;
  auto s = fresh(h);
  {
    const std::string text(760, 'x');
    // The enclosing block destroys the source records before the first baseline is read, so they
    // are not alive during the export.
    Json all = Json::array();
    for (long i = 0; i < kRecords; ++i) {
      Json r = record(i);
      r["llmText"] = text;
      all.push_back(std::move(r));
    }
    if (!storage::storage_set(*s, "history", all)) state.SkipWithError("bulk load failed");
  }
  const std::string target = (h.root / "history.json").string();
  long grown = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM
    const long before = peak_rss_bytes();
    auto r = storage::write_history_export(*s, {target, "", "2025-05-03T06:25:01.123Z"}, nullptr);
    if (!r) state.SkipWithError(r.error().c_str());
    grown = std::max(grown, peak_rss_bytes() - before);
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(grown) / (1 << 20);
  // Every iteration writes to the same path, so this is the size of the file the last one left, in
  // units of 1,048,576 bytes.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}
BENCHMARK(BM_HistoryExport100k)->Unit(benchmark::kMillisecond)->Iterations(vokra::bench::sized(3, 1));

}  // namespace

VOKRA_BENCHMARK_MAIN()
