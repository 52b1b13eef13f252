// What a live session adds between the audio and the running text: the time
// from a send until its `asr-partial` event, through an OpenAI realtime
// session and a fake service that answers every append with one delta,
// against the same exchange on a bare WebSocket client and the same fake
// (p50 / p99 over 300 sends each); and the memory one open session holds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "fake_ws_peer.h"
#include "streaming/openai_live.h"

namespace {

using namespace vokra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeWsPeer;

const int kSends = static_cast<int>(vokra::bench::sized(300, 10));

class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/vokra-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// Readiness for the session message, one delta for every append.
void serve(FakeWsPeer& peer) {
  peer.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
    if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"type":"session.updated"})")};
    if (f.data.find("append") != std::string::npos) {
      return {FakeWsPeer::text(R"({"delta":"字","type":"conversation.item.input_audio_transcription.delta"})")};
    }
    return {};
  });
}

streaming::LiveEnv env_for(const FakeWsPeer& peer) {
  streaming::LiveEnv env;
  env.asr.endpoints.openai_ws = peer.base();
  return env;
}

// 200 ms of 16 kHz audio as base64, the batch the client sends.
const std::string& batch() {
  static const std::string b(8536, 'A');
  return b;
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

void BM_SendToPartial(benchmark::State& state) {
  Home home;
  FakeWsPeer peer;
  serve(peer);
  const auto env = env_for(peer);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t partials = 0;
  auto sink = [&](std::string_view, const Json&) {
    std::lock_guard lock(mu);
    ++partials;
    cv.notify_one();
  };
  if (!streaming::openai_live_open({"openai_live_transcribe", "k", "", nullptr}, std::nullopt, true, sink, env)) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      const auto start = Clock::now();
      std::unique_lock lock(mu);
      const std::size_t want = partials + 1;
      lock.unlock();
      (void)streaming::openai_live_send(batch(), env);
      lock.lock();
      cv.wait_for(lock, 2s, [&] { return partials >= want; });
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  (void)streaming::openai_live_close(env);
  report(state, std::move(ms));
}

void BM_BareEcho(benchmark::State& state) {
  FakeWsPeer peer;
  serve(peer);
  auto client = ws::Client::connect(peer.base(), {});
  if (!client || !(*client)->send_text("{}", Clock::now() + 2s) || !(*client)->read(Clock::now() + 2s)) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string append = Json{{"audio", batch()}, {"type", "input_audio_buffer.append"}}.dump();
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kSends; ++i) {
      const auto start = Clock::now();
      (void)(*client)->send_text(append, Clock::now() + 2s);
      (void)(*client)->read(Clock::now() + 2s);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  (*client)->close();
  report(state, std::move(ms));
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Resident memory with a session open minus without, after the first open
// and close have paid for one-time set-up (averaged over 20 cycles).
void BM_MemoryPerSession(benchmark::State& state) {
  Home home;
  FakeWsPeer peer;
  serve(peer);
  const auto env = env_for(peer);
  const streaming::EventSink none;
  auto open = [&] { return streaming::openai_live_open({"openai_live_transcribe", "k", "", nullptr}, std::nullopt, true, none, env); };
  (void)open();
  (void)streaming::openai_live_close(env);
  const int kCycles = static_cast<int>(vokra::bench::sized(20, 2));
  double added = 0;
  int cycles = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      const long before = rss_kib();
      (void)open();
      (void)streaming::openai_live_send(batch(), env);
      std::this_thread::sleep_for(20ms);
      added += static_cast<double>(rss_kib() - before);
      ++cycles;
      (void)streaming::openai_live_close(env);
    }
  }
  state.counters["KiB_per_session"] = added / cycles;
}

BENCHMARK(BM_SendToPartial)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
