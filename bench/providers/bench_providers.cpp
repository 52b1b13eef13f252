// What one-shot recognition costs beyond the service's own time, per request
// family: decoding the recording, the WAV and request body, the exchange
// over loopback, parsing the answer and the log lines. The fake service
// measures its own handler time; the figure is the call's wall time minus
// that, p50 and p99 over 300 calls of 5 s of audio. A second benchmark
// reports the peak memory added while a 10-minute recording is sent.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_main.h"
#include "providers/asr_env.h"
#include "providers/protocol_cache.h"
#include "providers/registry.h"

namespace {

using namespace vokra;
using Clock = std::chrono::steady_clock;

// Each family's provider id and the answer its service gives.
struct Family {
  const char* provider;
  const char* answer;
  // When null, the handlers send no status header at all; only the doubao row sets one.
  const char* status_header;  // Doubao's outcome header, or null
};

// The row index is the benchmark argument read through state.range(0), so reordering rows changes
// which argument names which family. Each answer is nested differently, and a row's shape has to
// stay one that its provider's parser accepts, or the call fails and the run is skipped with its
// error.
constexpr Family kFamilies[] = {
    {"groq_whisper", R"({"text":"今天下午三点我们在会议室讨论新版本的发布计划。"})", nullptr},
    {"qwen_chat_audio", R"({"choices":[{"message":{"content":"今天下午三点我们在会议室讨论新版本的发布计划。"}}]})", nullptr},
    {"qwen", R"({"output":{"choices":[{"message":{"content":[{"text":"今天下午三点我们在会议室讨论新版本的发布计划。"}]}}]}})", nullptr},
    {"doubao", R"({"result":{"text":"今天下午三点我们在会议室讨论新版本的发布计划。"}})", "20000000"},
    {"mimo", R"({"choices":[{"message":{"content":"今天下午三点我们在会议室讨论新版本的发布计划。"}}]})", nullptr},
    {"gemini_transcribe", R"({"candidates":[{"content":{"parts":[{"text":"今天下午三点我们在会议室讨论新版本的发布计划。"}]}}]})", nullptr},
    {"openrouter_transcribe", R"({"text":"今天下午三点我们在会议室讨论新版本的发布计划。","usage":{"seconds":5,"cost":0.0004}})", nullptr},
};

// Holds a temporary data directory for one benchmark run. Both benchmarks declare it before the
// server and the listener thread, so it is destroyed last, after the listener has been joined.
class Home {
 public:
  Home() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vokra-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);  // provider log lines go here
  }
  ~Home() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// Fills the buffer with a fixed pattern, so every run sends identical bytes. The values start 0,
// 138, 25 (7919 % 251 = 138, then 276 - 251) and repeat every 251 bytes.
std::string pcm(std::size_t bytes) {
  std::string p(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>((i * 7919) % 251);
  return p;
}

Json header_for(const char* provider, const std::string& base) {
  return Json{{"sample_rate", 16000},
              {"asr_config", {{"provider", provider}, {"api_key", "sk-bench-key"}, {"app_id", ""}, {"extra", {{"baseUrl", base}}}}},
              {"hotwords", Json::array({"Vokra", "会议室"})}};
}

void BM_OneShotOverhead(benchmark::State& state) {
  const Family& family = kFamilies[state.range(0)];
  state.SetLabel(family.provider);
  Home home;
  // Written on a server thread and read by the benchmark thread, hence atomic. One slot is enough
  // because the calls run one after another.
  std::atomic<std::int64_t> handler_ns{0};
  httplib::Server server;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const auto t0 = Clock::now();
    if (family.status_header != nullptr) res.set_header("X-Api-Status-Code", family.status_header);
    res.set_content(family.answer, "application/json");
    benchmark::DoNotOptimize(req.body.size());
    // Stored before the handler returns, and the response goes out only after that, so the value
    // is in place by the time the client has its answer.
    handler_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  });
  server.set_tcp_nodelay(true);
  // Binding before the thread starts makes the port known here, in time for the base URL below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  providers::AsrEnv env;
  providers::ProtocolCache cache;
  env.cache = &cache;
  auto& e = env.endpoints;
  // Every endpoint points at the fake service, so the same setup serves whichever family is
  // selected.
  e.openai = e.groq = e.dashscope = e.doubao = e.mimo = e.gemini = e.openrouter = base;
  // 16,000 samples a second at two bytes each is 32,000 bytes a second, so 5 s is 160,000 bytes.
  // Built outside the loop to keep it out of the timing.
  const std::string audio = pcm(5 * 32000);
  const Json header = header_for(family.provider, base);

  std::vector<double> overhead_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = providers::cloud_transcribe_raw(header, audio, env);
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    // A failed call still adds its sample, so the vector is not empty when the percentiles index
    // it.
    overhead_us.push_back(static_cast<double>(total - handler_ns.load()) / 1000.0);
  }
  std::sort(overhead_us.begin(), overhead_us.end());
  // Picks a rank by truncation from the sorted samples: with 300 of them, p50 is index 149 (149.5)
  // and p99 is index 296 (296.01). A single sample answers both.
  const auto at = [&](double q) { return overhead_us[static_cast<std::size_t>(q * (overhead_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  // Stopping makes listen_after_bind return, which lets the join finish; a thread still joinable
  // at destruction would terminate the program.
  server.stop();
  listener.join();
}
// DenseRange includes both ends, hence the size minus one: seven families give arguments 0 to 6.
BENCHMARK(BM_OneShotOverhead)->DenseRange(0, std::size(kFamilies) - 1)->Iterations(vokra::bench::sized(300, 1))->Unit(benchmark::kMicrosecond);

std::int64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six-character label; stoll skips the padding before it and stops at
    // the unit, so "VmHWM:   20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The peak memory added while a 10-minute recording (19.2 MB of PCM) goes
// out; the fake service reads the body in chunks and keeps none of it.
void BM_TenMinuteRecordingPeak(benchmark::State& state) {
  const std::int64_t kRecordingSeconds = vokra::bench::sized(600, 10);
  const Family& family = kFamilies[state.range(0)];
  state.SetLabel(family.provider);
  Home home;
  httplib::Server server;
  // Taking a ContentReader hands the body over piece by piece. The server shares this process, so
  // a body buffered in req.body would count towards the measured peak.
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::size_t seen = 0;
    const auto count = [&](const char*, std::size_t n) {
      seen += n;
      // Returning true asks for the next chunk; false would abort the read.
      return true;
    };
    // A multipart body needs a second callback for the part headers, while any other body is read
    // with the chunk callback alone.
    if (req.is_multipart_form_data()) {
      read([](const httplib::MultipartFormData&) { return true; }, count);
    } else {
      read(count);
    }
    benchmark::DoNotOptimize(seen);
    if (family.status_header != nullptr) res.set_header("X-Api-Status-Code", family.status_header);
    res.set_content(family.answer, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  providers::AsrEnv env;
  auto& e = env.endpoints;
  e.openai = e.groq = e.dashscope = e.doubao = e.mimo = e.gemini = e.openrouter = base;
  const Json header = header_for(family.provider, base);
  std::int64_t added = 0;
  for (auto _ : state) {
    std::string audio = pcm(static_cast<std::size_t>(kRecordingSeconds * 32000));
    // The temporary stream is flushed and closed at the end of this statement, so the reset takes
    // effect before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    // Read after the recording is built, so the recording itself is part of the baseline and only
    // what the call adds is counted.
    const std::int64_t before = peak_rss_kib();
    auto answer = providers::cloud_transcribe_raw(header, audio, env);
    if (!answer) state.SkipWithError(answer.error().c_str());
    added = peak_rss_kib() - before;
  }
  // 600 s comes to 19,200,000 bytes, or about 18.3 MiB.
  state.counters["audio_MiB"] = static_cast<double>(kRecordingSeconds) * 32000 / 1048576.0;
  state.counters["peak_added_MiB"] = static_cast<double>(added) / 1024.0;
  server.stop();
  listener.join();
}
BENCHMARK(BM_TenMinuteRecordingPeak)->DenseRange(0, std::size(kFamilies) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
