// What a Doubao live session adds on top of the socket: the time from a
// send command to the partial text event it causes (through the fake
// service, which answers each audio frame with a result), against a bare
// WebSocket round trip of the same chunk on the same loopback, p50 and p99
// over 300 chunks of 200 ms of audio; and the resident memory one open
// session holds (its connection thread, channel and reader).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/base64.h"
#include "fake_doubao_peer.h"
#include "small.h"
#include "streaming/doubao_stream.h"

namespace {

using namespace vokra;
using Clock = std::chrono::steady_clock;
using Peer = testing::FakeDoubaoPeer;
const int kChunks = static_cast<int>(vokra::bench::sized(300, 10));

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string chunk() {
  std::string pcm(6400, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 37) ^ (i >> 3));
  return pcm;
}

}  // namespace

int main() {
  Peer fake;
  fake.keep_payloads(false);
  // Built once: the fake's own compression is not the client's cost.
  const std::string partial = testing::doubao_result("今天下午三点我们在会议室讨论", false);
  fake.script([partial](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
    if (f.type == 1) return {Peer::binary(testing::doubao_response("{}", 0x1))};
    if (f.type == 2 && f.flags == 0) return {Peer::binary(partial)};
    if (f.type == 2) return {Peer::binary(testing::doubao_result("今天下午三点我们在会议室讨论", true))};
    return {Peer::binary("e")};  // bare round trip: any other message is echoed by one byte
  });
  streaming::LiveEnv env;
  env.asr.endpoints.doubao = fake.base();
  const std::string pcm = chunk();
  const std::string b64 = base64::encode(pcm);

  // Bare loopback round trip through the same client and peer.
  std::vector<double> bare;
  {
    auto client = ws::Client::connect("ws://" + fake.base().substr(7) + "/echo", ws::ConnectOptions{});
    if (!client) return std::fprintf(stderr, "connect: %s\n", client.error().c_str()), 1;
    auto d = ws::Duplex::start(std::move(client).value());
    for (int i = 0; i < kChunks; ++i) {
      const auto t0 = Clock::now();
      (void)d->send_text(pcm.substr(0, 6400), Clock::now() + std::chrono::seconds(5));
      (void)d->recv(Clock::now() + std::chrono::seconds(5));
      bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    d->close(std::chrono::milliseconds(500));
  }

  std::mutex mu;
  std::condition_variable cv;
  int partials = 0;
  streaming::EventSink sink = [&](std::string_view, const Json&) {
    std::lock_guard lock(mu);
    ++partials;
    cv.notify_all();
  };
  // Warm once, then measure the memory of one open session.
  (void)streaming::doubao_stream_open({"doubao_v2", "sk-bench-key-0001", "", nullptr}, 16000, {}, true, sink, env);
  streaming::doubao_stream_close(env);
  const long before = rss_kib();
  if (auto st = streaming::doubao_stream_open({"doubao_v2", "sk-bench-key-0001", "", nullptr}, 16000, {}, true, sink, env);
      !st) {
    return std::fprintf(stderr, "open: %s\n", st.error().c_str()), 1;
  }
  const long open_kib = rss_kib() - before;

  std::vector<double> live;
  for (int i = 0; i < kChunks; ++i) {
    std::unique_lock lock(mu);
    const int seen = partials;
    lock.unlock();
    const auto t0 = Clock::now();
    (void)streaming::doubao_stream_send(b64, env);
    lock.lock();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return partials > seen; });
    live.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const long after_kib = rss_kib() - before;
  auto text = streaming::doubao_stream_finish(env);
  std::printf("doubao live: send-to-partial p50=%.3f ms p99=%.3f ms over %d chunks of 6400 bytes\n", percentile(live, 0.5),
              percentile(live, 0.99), kChunks);
  std::printf("bare ws round trip: p50=%.3f ms p99=%.3f ms\n", percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("memory: one open session +%ld KiB resident; after %d sends +%ld KiB; finish %s\n", open_kib, kChunks,
              after_kib, text ? "ok" : text.error().c_str());
  return text ? 0 : 1;
}
