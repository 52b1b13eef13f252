// A live session's flood of running text through the bridge to a page that
// reads nothing meanwhile: 3,000 `asr-partial` events, each the whole text so
// far (200 characters more each time, 600,000 at the end). Reports the peak
// growth of resident memory while the events are emitted, the time the
// emitting takes, how long an answer sent right after the flood takes to
// reach the page once it reads again, and how long the page then waits for
// the last partial.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "benchmark_main.h"
#include "bridge_test_client.h"
#include "shell/shell.h"

namespace {

using namespace vokra;
using namespace vokra::shell;
using testing::peak_kib;
using testing::reset_peak;
using Clock = std::chrono::steady_clock;


double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_PartialFloodToASlowPage(benchmark::State& state) {
  ShellOptions options;
  options.print_window_lines = false;
  options.desktop_tray = false;
  Shell shell(options);
  shell.set_command_handler([](App&, CommandCall& call) {
    if (call.name != "ping") return false;
    call.respond(Json("pong"));
    return true;
  });
  if (!shell.start().ok()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::thread ui([&] { shell.run(); });
  for (auto _ : state) {
    testing::BridgeTestClient page;
    if (page.connect(shell.port(), {"main", shell.token_of("main"), "", ""}) != 101) {
      state.SkipWithError("the upgrade was refused");
      break;
    }
    page.listen("asr-partial");
    page.set_reading(false);
    reset_peak();
    const long before = peak_kib();
    const auto t0 = Clock::now();
    std::string text;
    for (std::int64_t i = 0, n = vokra::bench::sized(3000, 100); i < n; ++i) {
      text.append(200, static_cast<char>('a' + i % 26));
      shell.emit_all("asr-partial", Json{{"provider", "openai_live"}, {"text", text}});
    }
    state.counters["emit_ms"] = ms_since(t0);
    state.counters["peak_growth_mib"] = static_cast<double>(peak_kib() - before) / 1024.0;
    const std::uint32_t id = page.next_id();
    page.send_text(compact_dump(Json{{"t", "invoke"}, {"id", id}, {"cmd", "ping"}, {"args", Json::object()}}));
    page.set_reading(true);
    const auto t1 = Clock::now();
    bool answered = false;
    bool last_seen = false;
    while (!answered || !last_seen) {
      auto f = page.next(std::chrono::seconds(60));
      if (!f) {
        state.SkipWithError("the page stopped getting frames");
        break;
      }
      Json j = f->json();
      if (j["t"] == "result" && j["id"] == id && !answered) {
        answered = true;
        state.counters["answer_ms"] = ms_since(t1);
      } else if (j["event"] == "asr-partial" && j["payload"]["text"].get_ref<const std::string&>().size() == text.size()) {
        last_seen = true;
        state.counters["last_partial_ms"] = ms_since(t1);
      }
    }
  }
  shell.exit(0);
  ui.join();
}

}  // namespace

BENCHMARK(BM_PartialFloodToASlowPage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
VOKRA_BENCHMARK_MAIN()
