// What a live session adds to the time between audio sent and running text
// shown: a send through the DashScope realtime session to a fake service on
// loopback that answers each append with a transcription event, until the
// reader's `asr-partial` reaches the sink; against a bare Beast echo over
// the same loopback (one text message out and back). p50 and p99 over 500
// round trips. A second benchmark reports the memory one open session holds
// (connection, its thread and channel, the reader thread), from the
// process's resident size with 40 sessions open at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark_main.h"
#include "common/base64.h"
#include "fake_ws_peer.h"
#include "streaming/live_session.h"
#include "streaming/qwen_realtime_live.h"

namespace {

using namespace vokra;
using testing::FakeWsPeer;
using Clock = std::chrono::steady_clock;
const int kRounds = static_cast<int>(vokra::bench::sized(500, 10));

// Takes a copy because it sorts. The list must not be empty, since size() - 1 would wrap around.
// The index is rounded down: of 500 values p99 is index 494 and p50 index 249, of 10 values p99 is
// index 8.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}

void BM_SendToPartial(benchmark::State& state) {
  FakeWsPeer peer;
  // One append brings exactly one delta, and the loop below counts on that: it waits without a
  // time limit for a new partial after each send. Frames of other kinds get no answer.
  peer.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<FakeWsPeer::Action> {
    if (f.data.find("session.update") != std::string::npos) return {FakeWsPeer::text(R"({"type":"session.updated"})")};
    if (f.data.find("input_audio_buffer.append") != std::string::npos) {
      return {FakeWsPeer::text(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"字"})")};
    }
    return {};
  });
  streaming::LiveEnv env;
  env.asr.endpoints.dashscope_ws = peer.base();
  // Guards partials, which the sink raises on another thread than the one that sends. The sink
  // refers to these three locals, so the session has to be closed before they go out of scope.
  std::mutex mu;
  std::condition_variable cv;
  int partials = 0;
  const streaming::EventSink sink = [&](std::string_view, const Json&) {
    std::lock_guard lock(mu);
    ++partials;
    cv.notify_all();
  };
  const Json open{{"config", {{"provider", "qwen_realtime"}, {"api_key", "k"}}}, {"realtime", true}};
  if (!streaming::qwen_stream_open(open, sink, env)) {
    state.SkipWithError("open failed");
    return;
  }
  // 6,400 bytes are 3,200 samples of 16 bits, which last 200 ms at 16 kHz.
  const Json audio{{"pcmB64", base64::encode(std::string(6400, '\x01'))}};  // 200 ms, as the client sends
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(mu);
      // The count is read before the send; read afterwards, it could already include the answer,
      // and the wait would then look for one more that never comes. The lock is released in
      // between so the sink can take it, and an answer that arrives before the wait begins is
      // still seen by the predicate.
      const int before = partials;
      lock.unlock();
      const auto start = Clock::now();
      (void)streaming::qwen_stream_send(audio, env);
      lock.lock();
      cv.wait(lock, [&] { return partials > before; });
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  report(state, ms);
  streaming::qwen_stream_close(env);
}

void BM_BareEcho(benchmark::State& state) {
  FakeWsPeer peer;
  peer.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) {
    // The answer is cut to 80 characters, close to the 74 bytes of the delta event in the other
    // benchmark, so both send a long message out and get a short one back.
    return std::vector<FakeWsPeer::Action>{FakeWsPeer::text(f.data.substr(0, 80))};
  });
  auto client = ws::Client::connect(peer.base(), {});
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  // Base64 turns each 3 bytes into 4 characters, with the last group padded: 6,400 bytes make
  // 2,134 groups, so 8,536 characters.
  const std::string message(8536, 'a');  // the size of one append's audio text
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      (void)(*client)->send_text(message, Clock::now() + std::chrono::seconds(5));
      (void)(*client)->read(Clock::now() + std::chrono::seconds(5));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  report(state, ms);
  (*client)->close();
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Reads the current resident size, not the peak, and leaves it in KiB as the kernel gives it.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Session state that gathers no text, so the figure reflects an open session and not a growing
// transcript.
struct Toy {
  std::optional<std::string> error;
  bool done = false;
  std::size_t collected() const { return 0; }
};

void BM_MemoryPerOpenSession(benchmark::State& state) {
  const int kSessions = static_cast<int>(vokra::bench::sized(40, 2));
  std::vector<std::unique_ptr<FakeWsPeer>> peers;
  // The peers are built before the first reading, which keeps their construction out of the
  // difference.
  for (int i = 0; i < kSessions; ++i) peers.push_back(std::make_unique<FakeWsPeer>());
  for (auto _ : state) {
    const long before = resident_kib();
    std::vector<std::unique_ptr<streaming::LiveSession<Toy>>> sessions;
    streaming::LiveEnv env;
    env.timings.close = std::chrono::milliseconds(500);
    for (int i = 0; i < kSessions; ++i) {
      auto s = std::make_unique<streaming::LiveSession<Toy>>("bench/live", "bench");
      const std::string base = peers[static_cast<std::size_t>(i)]->base();
      (void)s->open(
          [&](const std::shared_ptr<const std::atomic<bool>>&) -> Result<std::shared_ptr<ws::Duplex>> {
            auto c = ws::Client::connect(base, {});
            if (!c) return err(c.error());
            return ws::Duplex::start(std::move(c).value());
          },
          [](streaming::ReaderScope<Toy>& r) {
            // Stays in the loop until the connection ends or next() yields something other than a
            // message. The peers have no script here, so the reader is still waiting, thread and
            // all, when the resident size is taken.
            for (;;) {
              const auto m = r.next();
              if (m.kind != ws::Received::Kind::Message || m.message.kind == ws::Message::Kind::End ||
                  m.message.kind == ws::Message::Kind::Close) {
                return;
              }
            }
          },
          {}, true, env);
      sessions.push_back(std::move(s));
    }
    // Must be read while all sessions are open, ahead of the teardown. A growth of 4,000 KiB over
    // 40 sessions would be reported as 100.
    const long after = resident_kib();
    state.counters["kib_per_session"] = static_cast<double>(after - before) / kSessions;
    for (auto& s : sessions) s->teardown(std::chrono::milliseconds(500));
  }
}

}  // namespace

// One iteration is enough, as it already holds all kRounds round trips; ms is cleared at the start
// of each iteration, so more of them would report only the last.
BENCHMARK(BM_SendToPartial)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
// A further iteration could reuse memory freed by the sessions before it and so show less growth.
BENCHMARK(BM_MemoryPerOpenSession)->Iterations(1)->Unit(benchmark::kMillisecond);
VOKRA_BENCHMARK_MAIN()
