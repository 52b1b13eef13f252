// Round trip of a trivial command through the bridge: a C++ page on
// 127.0.0.1 invokes, the command thread answers, the page reads the result.
// Reports the median and the 99th percentile per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "benchmark_main.h"
#include "bridge_test_client.h"
#include "shell/shell.h"

namespace {

using namespace vokra;
using namespace vokra::shell;

// The library may call this function more than once while it looks for an iteration count that
// fills the minimum time; each call brings up its own shell and thread.
void BM_BridgeRoundTrip(benchmark::State& state) {
  ShellOptions options;
  options.print_window_lines = false;
  Shell shell(options);
  shell.set_command_handler([](App&, CommandCall& call) {
    if (call.name != "ping") return false;
    call.respond(Json(nullptr));
    return true;
  });
  if (!shell.start().ok()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  // run() gets its own thread so that this one can play the page. The lambda holds shell by
  // reference, so the thread must be joined before shell goes out of scope.
  std::thread ui([&] { shell.run(); });
  {
    testing::BridgeTestClient client;
    // 101 is the HTTP status for a completed WebSocket upgrade. A refusal must not return from
    // here: destroying a thread that is still joinable ends the process, so both branches go on to
    // exit and join.
    if (client.connect(shell.port(), {"main", shell.token_of("main"), "", ""}) != 101) {
      state.SkipWithError("the upgrade was refused");
    } else {
      std::vector<double> micros;
      micros.reserve(100000);
      for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Json r = client.invoke("ping");
        auto t1 = std::chrono::steady_clock::now();
        if (!r.value("ok", false)) {
          state.SkipWithError("ping failed");
          break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        // Needs sorted, non-empty samples. The index is rounded down: with 1,000 samples p99 reads
        // index 989 and p50 index 499.
        auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
      }
    }
  }
  shell.exit(0);
  ui.join();
}
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(vokra::bench::small_mode() ? 0.01 : 1.0);

}  // namespace

VOKRA_BENCHMARK_MAIN()
