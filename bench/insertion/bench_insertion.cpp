// Time of a recording-context capture with the text around the caret, and
// of paste_text from call to answer on the WM_PASTE and SendInput paths.
//
// The paste paths wait by their own rules (message time-outs, pauses before
// and after synthetic keys); those waits run on a stepping clock here, so
// the measured time is our own overhead and the `parts_wait_ms` counter is
// the virtual time the rules would add on a real desktop.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "benchmark_main.h"
#include "context/editability.h"
#include "context/snapshot.h"
#include "insertion/paste.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stepping_clock.h"

using namespace vokra;
using namespace vokra::win;
using platform::sim::SimDesktop;
using platform::sim::SteppingClock;

namespace {

// Log lines go to a scratch data folder, not the user's.
const bool g_scratch_home = [] {
  auto dir = std::filesystem::temp_directory_path() / "vokra-bench-insertion";
  std::filesystem::create_directories(dir);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  return true;
}();

std::string paragraph(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. ";
  return s.substr(0, n);
}

void BM_RecordingContextWithTextContext(benchmark::State& state) {
  auto d = SimDesktop::create(platform::system_clock());
  HWND app = d->add_app(*platform::sim::app_preset("edit"));
  d->set_app_text(app, paragraph(static_cast<std::size_t>(state.range(0))));
  d->select(app, static_cast<std::size_t>(state.range(0) / 2), static_cast<std::size_t>(state.range(0) / 2));
  d->set_foreground(app);
  for (auto _ : state) {
    const auto started = d->clock().unix_ms();
    auto s = context::capture_app_context(*d, "recording_start", true);
    Json answer{{"appContext", context::serialize_app_context(s)},
                {"probe", context::editability_report(s, started, d->clock().unix_ms(), 1)}};
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_RecordingContextWithTextContext)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void paste_path(benchmark::State& state, const char* preset) {
  auto clock = std::make_shared<SteppingClock>();
  auto d = SimDesktop::create(clock);
  HWND app = d->add_app(*platform::sim::app_preset(preset));
  const std::string hwnd = std::to_string(app), focus = std::to_string(d->focus_of(app));
  const std::string text = "你好，世界。\nHello, world.";
  std::int64_t waited = 0;
  for (auto _ : state) {
    d->set_app_text(app, "");
    const auto before = clock->elapsed_ms();
    auto r = insertion::paste_into_target(d, text, hwnd, focus, false, {});
    waited += clock->elapsed_ms() - before;
    if (!r.ok) state.SkipWithError("paste failed");
  }
  state.counters["parts_wait_ms"] = benchmark::Counter(static_cast<double>(waited), benchmark::Counter::kAvgIterations);
}

void BM_PasteWmPaste(benchmark::State& state) { paste_path(state, "edit"); }
void BM_PasteSendInput(benchmark::State& state) { paste_path(state, "browser"); }
BENCHMARK(BM_PasteWmPaste)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PasteSendInput)->Unit(benchmark::kMicrosecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
