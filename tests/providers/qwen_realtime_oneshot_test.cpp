// qwen_realtime one-shot and its connection test against a fake DashScope
// realtime service: the chunks, the pacing (measured by the fake's arrival
// times), an error event caught between chunks, and every way the
// collection can end.
#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "asr_fixture.h"
#include "fake_ws_peer.h"
#include "realtime_events.h"
#include "providers/asr_qwen_realtime.h"
#include "providers/registry.h"

namespace vokra::providers {
namespace {

using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;
using Actions = std::vector<Action>;
using namespace testing::realtime;

class QwenRealtimeOneShot : public testing::AsrTest {
 protected:
  QwenRealtimeOneShot() {
    env.endpoints.dashscope_ws = ws.base();
    env.timings.session_ack = std::chrono::milliseconds(1500);
    env.timings.result_base = std::chrono::milliseconds(1500);
  }
  // session.updated for the update; `on_append(n)` answers the n-th append,
  // `at_commit` the commit.
  void serve(std::function<Actions(std::size_t)> on_append, Actions at_commit) {
    ws.script([=](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& seen) -> Actions {
      const std::string type = type_of(f);
      if (type == "session.update") return {FakeWsPeer::text(ev("session.updated"))};
      if (type == "input_audio_buffer.append") return on_append ? on_append(seen.frames.size() - 1) : Actions{};
      if (type == "input_audio_buffer.commit") return at_commit;
      return {};
    });
  }
  std::vector<FakeWsPeer::Frame> frames() { return ws.seen().at(0).frames; }
  FakeWsPeer ws;
};

TEST_F(QwenRealtimeOneShot, ChunksCommitsAndAnswersTheTrimmedTranscript) {
  serve({}, {FakeWsPeer::text(ev("session.updated")), completed(" 你好 "), completed("never read")});
  auto r = registry_transcribe(request("qwen_realtime", pcm(32001), Json{{"workspaceId", "  "}}, {"a", "b"}), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "你好");
  ASSERT_TRUE(ws.wait_until([](const auto& s) { return s.size() == 1 && s[0].ended; }));
  const auto f = frames();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_NE(f[0].data.find(R"("corpus":{"text":"a b"})"), std::string::npos);
  EXPECT_NE(f[0].data.find(R"("sample_rate":16000,"turn_detection":null})"), std::string::npos);
  EXPECT_EQ(f[1].data, fmt::format(R"({{"audio":"{}","type":"input_audio_buffer.append"}})", base64::encode(pcm(32001).substr(0, 32000))));
  EXPECT_EQ(f[2].data, fmt::format(R"({{"audio":"{}","type":"input_audio_buffer.append"}})", base64::encode(pcm(32001).substr(32000))));
  EXPECT_EQ(f[3].data, R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(f[4].data, R"({"event_id":"finish","type":"session.finish"})");
  EXPECT_TRUE(ws.closed_by_client(0));
  EXPECT_TRUE(logged("[provider] qwen/realtime oneshot_start pcm_bytes=32001 audio_sec=1.0 hotwords=2"));
  EXPECT_TRUE(logged("[provider] qwen/realtime oneshot_pacing wire_bytes=42766 chunks=2 waits=0 send_ms="));
  EXPECT_TRUE(logged("oneshot host=generic"));
  EXPECT_TRUE(logged("[provider] qwen/realtime ok elapsed="));
}

TEST_F(QwenRealtimeOneShot, PacesTheBytesBeyondTheFreeBurst) {
  // 42,715 wire bytes per full chunk; 50,000 go at once, then 400,000 per second.
  env.timings.pace_free_bytes = 50'000;
  env.timings.pace_bytes_per_second = 400'000;
  serve({}, {completed("ok")});
  auto r = registry_transcribe(request("qwen_realtime", pcm(4 * 32000)), env);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto f = frames();
  ASSERT_EQ(f.size(), 7u);
  // Judged by arrival at the peer: the bytes beyond the burst never come
  // faster than the pace. How often the sender had to wait depends on how
  // quickly a busy machine runs it, so its count is not asserted.
  for (std::size_t k = 2; k <= 4; ++k) {
    const double not_before = (static_cast<double>(k * 42715) - 50'000) / 400'000;
    const double arrived = std::chrono::duration<double>(f[k].at - f[0].at).count();
    EXPECT_GE(arrived, not_before) << "chunk " << k;
  }
  EXPECT_TRUE(logged("oneshot_pacing wire_bytes=170860 chunks=4 waits="));
}

TEST_F(QwenRealtimeOneShot, AnErrorQueuedBeforeTheDrainEndsTheSending) {
  // The error answers chunk 2 100 ms late, after the drain that follows
  // chunk 2; chunk 3 leaves about 214 ms after the first, so the error is
  // waiting when the drain after chunk 3 looks.
  env.timings.pace_free_bytes = 2 * 42715;
  env.timings.pace_bytes_per_second = 200'000;
  serve([](std::size_t n) {
    return n == 2 ? Actions{FakeWsPeer::later(FakeWsPeer::text(ev("error")), std::chrono::milliseconds(100))} : Actions{};
  }, {});
  auto r = registry_transcribe(request("qwen_realtime", pcm(10 * 32000)), env);
  ASSERT_FALSE(r.ok());
  // A busy machine may read the error a drain or more later, never before
  // chunk 3; the sending still ends there, well before the last chunk.
  unsigned chunk = 0;
  ASSERT_EQ(std::sscanf(r.error().c_str(), "vokra_error:connect_failed:Recognition error while sending chunk %u/10", &chunk), 1)
      << r.error();
  EXPECT_GE(chunk, 3u);
  EXPECT_LT(chunk, 10u);
  EXPECT_TRUE(r.error().ends_with(": Unknown error")) << r.error();
  ASSERT_TRUE(ws.wait_until([](const auto& s) { return s.size() == 1 && s[0].ended; }));
  EXPECT_TRUE(ws.closed_by_client(0));
  EXPECT_EQ(frames().size(), chunk + 1);  // the update and the chunks sent
}

TEST_F(QwenRealtimeOneShot, CollectionEndings) {
  struct Case {
    const char* name;
    Actions at_commit;
    std::string error;  // empty: success with an empty text
  };
  const std::vector<Case> cases = {
      {"error event", {FakeWsPeer::text("[1]"), FakeWsPeer::text(ev("error", R"("error":{"message":"bad"})"))},
       "vokra_error:connect_failed:Recognition error: bad"},
      {"close", {FakeWsPeer::close_with(1011, "oops")},
       "vokra_error:connect_failed:The server closed the connection before returning a result: code=1011 reason=oops"},
      {"end of stream", {FakeWsPeer::drop()}, "vokra_error:connect_failed:The connection ended before returning a result"},
      {"silent service", {}, "vokra_error:provider_timeout:Timed out waiting for the recognition result"},
      {"blank transcript", {completed("  ")}, ""},
      {"transcript of another type", {FakeWsPeer::text(ev("conversation.item.input_audio_transcription.completed", R"("transcript":7)"))},
       "vokra_error:connect_failed:Recognition error: the answer's \"transcript\" is a JSON number, not text"},
  };
  env.timings.result_base = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({}, c.at_commit);
    auto r = registry_transcribe(request("qwen_realtime", pcm(100)), env);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->text, "");
      EXPECT_TRUE(logged("EMPTY_RESULT Commit completed with no transcript audio_sec=0.0 elapsed="));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(ws::Duplex::alive(), 0u);
}

TEST_F(QwenRealtimeOneShot, BadInputMakesNoConnection) {
  auto bad = registry_transcribe(request("qwen_realtime", ""), env);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->elapsed_ms, 0u);
  auto req = request("qwen_realtime", "x");
  req.audio_b64 = "eA";  // missing padding
  auto r = registry_transcribe(req, env);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().find("Failed to decode base64 audio") != std::string::npos) << r.error();
  EXPECT_TRUE(ws.seen().empty());
}

TEST_F(QwenRealtimeOneShot, ConnectionTest) {
  serve({}, {});
  auto ok = registry_test_asr({"qwen_realtime", "sk-1", "", nullptr}, env);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->ok) << ok->message;
  EXPECT_EQ(ok->detail, "model: qwen3-asr-flash-realtime");
  EXPECT_TRUE(ok->message.starts_with("Connection successful ("));
  EXPECT_TRUE(logged("model=qwen3-asr-flash-realtime test host=generic"));
  ws.script([](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) {
    return Actions{FakeWsPeer::text(ev("error", R"("error":{"message":"Access denied"})"))};
  });
  auto refused = registry_test_asr({"qwen_realtime", "sk-1", "", nullptr}, env);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->message, "vokra_error:connect_failed:Server error: Access denied");
  EXPECT_EQ(refused->detail, "");
}

}  // namespace
}  // namespace vokra::providers
