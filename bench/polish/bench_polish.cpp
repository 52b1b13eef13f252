// What cloud_polish costs beyond the model's own time: reading the request
// record, building the request text and body, the exchange with a local
// service over loopback, parsing and cleaning the reply. The fake service
// measures its own handler time; the figure is the call's wall time minus
// that, as p50 and p99 over 1,000 calls.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_main.h"
#include "commands/records.h"
#include "common/args.h"
#include "polish/polish_commands.h"

namespace {

using namespace vokra;
using Clock = std::chrono::steady_clock;

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

void BM_CloudPolishOverhead(benchmark::State& state) {
  char tmpl[] = "/tmp/vokra-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);  // provider log lines go here

  std::atomic<std::int64_t> handler_ns{0};
  const std::string reply =
      R"({"id":"c1","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":)"
      R"("<think>The user dictated a sentence; fix punctuation.</think>\n\n)" +
      repeat("今天下午三点我们在会议室讨论新版本的发布计划。", 3) + R"("}}]})";
  httplib::Server server;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const auto t0 = Clock::now();
    res.set_content(reply, "application/json");
    benchmark::DoNotOptimize(req.body.size());
    handler_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  });
  server.set_tcp_nodelay(true);  // its own Nagle delay is not ours to measure
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const Json args = {
      {"text", repeat("今天下午三点我们在会议室讨论新版本的发布计划", 3)},
      {"ai_config",
       {{"provider", "deepseek"}, {"api_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"api_key", "sk-bench"},
        {"model", "deepseek-chat"}}},
      {"system_prompt", nullptr},
      {"text_context",
       {{"source", "Mail"}, {"textBefore", repeat("Dear team, <b>", 60)}, {"selectedText", ""}, {"textAfter", "Regards"}}}};
  polish::ThinkingParamsCache cache;
  polish::PolishEnv env;
  env.cache = &cache;

  std::vector<double> overhead_us;
  overhead_us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto record = args::read_record(records::cloud_polish_request(), args);
    auto answer = polish::cloud_polish(*record, env);
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    overhead_us.push_back(static_cast<double>(total - handler_ns.load()) / 1000.0);
  }
  std::sort(overhead_us.begin(), overhead_us.end());
  const auto at = [&](double q) { return overhead_us[static_cast<std::size_t>(q * (overhead_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);

  server.stop();
  listener.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_CloudPolishOverhead)->Iterations(vokra::bench::sized(1000, 1))->Unit(benchmark::kMicrosecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
