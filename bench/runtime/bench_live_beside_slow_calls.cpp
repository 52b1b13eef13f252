// How long a live audio send takes through the bridge while 200 connection
// tests hang on a server that never answers: one DashScope realtime session
// against a fake service, a send every 200 ms as the client paces them, and
// the round trip of each (p50 / p99 / max over 25 sends). The target is a
// send answered within 50 ms, as on an idle program.
#include <benchmark/benchmark.h>
#include <stdlib.h>


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_main.h"
#include "bridge_test_client.h"
#include "common/base64.h"
#include "fake_ws_peer.h"
#include "main/command_table.h"
#include "shell/shell.h"
#include "silent_listener.h"
#include "streaming/live_env.h"

namespace {

using namespace vokra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeWsPeer;

void BM_LiveSendBesideSlowCalls(benchmark::State& state) {
  char tmpl[] = "/tmp/vokra-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  vokra::testing::SilentListener silent(512);
  FakeWsPeer dashscope;
  // Only frames containing "session.update" are answered, with the created and updated events
  // together; audio frames get no reply.
  dashscope.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) {
    std::vector<FakeWsPeer::Action> out;
    if (f.data.find("session.update") != std::string::npos) {
      out.push_back(FakeWsPeer::text(R"({"type":"session.created"})"));
      out.push_back(FakeWsPeer::text(R"({"type":"session.updated"})"));
    }
    return out;
  });
  streaming::LiveEnv env;
  env.asr.endpoints.dashscope_ws = dashscope.base();
  // Set before the shell starts, so no session can open with other endpoints.
  streaming::set_live_env(env);

  shell::ShellOptions options;
  options.print_window_lines = false;
  options.desktop_tray = false;
  shell::Shell shell(options);
  shell.set_command_handler(commands::dispatch_command);
  if (!shell.start().ok()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  // The shell's loop gets its own thread because this one plays the client; shell.exit(0) below
  // ends the loop so that the join can return.
  std::thread ui([&] { shell.run(); });
  std::vector<double> ms;
  {
    shell::testing::BridgeTestClient page;
    // 101 is the HTTP status for a completed WebSocket upgrade.
    if (page.connect(shell.port(), {"main", shell.token_of("main"), "", ""}) != 101) {
      state.SkipWithError("the upgrade was refused");
    } else {
      const Json ai_test = {{"config", {{"provider", "ollama"}, {"api_url", silent.url("http") + "/v1"}, {"model", "m"}}}};
      for (std::int64_t i = 0, n = vokra::bench::sized(200, 8); i < n; ++i) {
        // Sent without waiting for an answer, so all the tests are pending at once on the same
        // connection that later carries the live sends.
        page.send_text(compact_dump(Json{{"t", "invoke"}, {"id", page.next_id()}, {"cmd", "test_ai_connection"},
                                         {"args", ai_test}}));
      }
      std::this_thread::sleep_for(1s);  // the slow calls take their threads
      Json opened = page.invoke("qwen_stream_open", {{"config", {{"provider", "qwen_realtime"}, {"api_key", "k"}}},
                                                     {"realtime", true}});
      if (!opened.value("ok", false)) state.SkipWithError("the live session did not open");
      // 6,400 bytes is 200 ms of audio at 32,000 bytes a second, matching the pause between sends.
      // It is encoded once, outside the timed part.
      const std::string chunk = base64::encode(std::string(6400, '\x01'));
      for (auto _ : state) {
        // All the sends happen inside one benchmark iteration. If the session did not open, none
        // is made and ms stays empty, which the check before the counters allows for.
        for (std::int64_t i = 0, n = vokra::bench::sized(25, 3); i < n && opened.value("ok", false); ++i) {
          const auto t0 = Clock::now();
          Json r = page.invoke("qwen_stream_send", {{"pcmB64", chunk}});
          // Taken before the pause, so the pacing is not part of the round trip.
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::this_thread::sleep_for(200ms);
        }
      }
      (void)page.invoke("qwen_stream_close");
    }
  }
  // The client's scope has closed by now, so its connection object is gone before the shell is
  // told to exit.
  shell.exit(0);
  ui.join();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["send_p50_ms"] = ms[ms.size() / 2];
    // With 25 sends this is index 24 (2475 / 100), the last one, so p99 equals the maximum; the
    // median is index 12.
    state.counters["send_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["send_max_ms"] = ms.back();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
// The iteration time the library prints includes the 200 ms pauses, at least 5 s over 25 sends, so
// the counters are the figures to read.
BENCHMARK(BM_LiveSendBesideSlowCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
