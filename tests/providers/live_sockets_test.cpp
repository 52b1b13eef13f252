// Opening the Gemini and OpenAI live sockets against fake services: the
// handshake request, the setup and session messages byte for byte, the
// acknowledgement wait and each way it fails, through the connection tests.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "asr_fixture.h"
#include "fake_ws_peer.h"
#include "providers/live_sockets.h"
#include "providers/registry.h"

namespace vokra::providers {
namespace {

using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;
using std::chrono::milliseconds;

class LiveSockets : public testing::AsrTest {
 protected:
  // One peer plays both services, so a test tells them apart by the request target. The
  // acknowledgement wait is cut to 800 ms because each timeout case has to sit through it.
  LiveSockets() {
    env.endpoints.gemini_ws = env.endpoints.openai_ws = ws.base();
    env.timings.live_ack = milliseconds(800);
  }
  // Every first frame (the setup or session message) is answered with `answer`.
  void answer_first(std::vector<Action> answer) {
    // The answer is captured by value because the script runs after this function has returned.
    // Frames are counted per connection, so every new connection gets the answer once and later
    // frames get nothing.
    ws.script([answer](const FakeWsPeer::Frame&, const FakeWsPeer::Seen& s) {
      return s.frames.size() == 1 ? answer : std::vector<Action>{};
    });
  }
  static AsrProviderConfig config(std::string provider, std::string key, Json extra = nullptr) {
    return AsrProviderConfig{std::move(provider), std::move(key), "", std::move(extra)};
  }
  FakeWsPeer ws;
};

TEST_F(LiveSockets, OpenAiSessionIsConfiguredWithTheSelectedKeywords) {
  // Neither session.created nor the broken JSON ends the wait; both are passed over until
  // transcription_session.updated arrives.
  answer_first({FakeWsPeer::text(R"({"type":"session.created"})"), FakeWsPeer::text("{"),
                FakeWsPeer::text(R"({"type":"transcription_session.updated"})")});
  // Key and model are trimmed. Of the six hotwords two survive: " Foo " becomes Foo, "foo" repeats
  // it in another case, and the empty one, the one with angle brackets and the one with a line
  // break are dropped. That gives keywords=2 of=6 in the log.
  auto c = openai_live_connect(config("openai_live_transcribe", " sk-live-1 ", Json{{"model", " x1 "}}),
                               {" Foo ", "foo", "", "<b>", "a\nb", "Bar"}, env);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->model, "x1");
  c->socket->close();
  const auto s = ws.seen().at(0);
  EXPECT_EQ(s.target, "/v1/realtime?intent=transcription");
  // Only these three headers are compared, in the order and spelling they were sent. A WebSocket
  // handshake also carries headers such as its random key, which cannot be matched against a fixed
  // list.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [k, v] : s.headers) {
    if (k == "Authorization" || k == "openai-beta" || k == "User-Agent") ours.emplace_back(k, v);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Authorization", "Bearer sk-live-1"}, {"openai-beta", "realtime=v1"}, {"User-Agent", "Vokra/0.2.5"}};
  EXPECT_EQ(ours, want);
  // The whole text is compared, so a changed member, value or member order fails here.
  EXPECT_EQ(s.frames.at(0).data,
            R"({"session":{"audio":{"input":{"format":{"rate":16000,"type":"audio/pcm"},"transcription":{"delay":"low","keywords":["Foo","Bar"],"model":"x1"},"turn_detection":null}},"type":"transcription"},"type":"session.update"})");
  EXPECT_TRUE(logged("[provider] openai/live hotwords keywords=2 of=6"));
  EXPECT_TRUE(logged("[provider] openai/live connected status=101 Switching Protocols model=x1 rate=16000"));
  EXPECT_TRUE(logged("[provider] openai/live session_ready model=x1"));

  std::vector<std::string> many;
  // 150 distinct words run into the limit of 100. The first ones are kept, so the last survivor is
  // w99 and not w149.
  for (int i = 0; i < 150; ++i) many.push_back(fmt::format("w{}", i));
  const auto kept = select_openai_keywords(many);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.back(), "w99");

  // No selectable keyword: no member, no line.
  answer_first({FakeWsPeer::text(R"({"type":"session.updated"})")});
  auto bare = openai_live_connect(config("openai_live_transcribe", "k"), {" ", "<x>"}, env);
  ASSERT_TRUE(bare.ok()) << bare.error();
  // This is the second connection of the test, hence index 1.
  EXPECT_EQ(ws.seen().at(1).frames.at(0).data.find("keywords"), std::string::npos);
}

TEST_F(LiveSockets, GeminiSetupCarriesTheModelAndTheKeyInTheQuery) {
  // The text that is not JSON is skipped. The second message counts as the acknowledgement
  // although its value is false: the presence of the member decides, in this spelling as well as
  // in setupComplete below.
  answer_first({FakeWsPeer::text("not json"), FakeWsPeer::text(R"({"setup_complete":false})")});
  // The key is trimmed and its inner blank is removed, not encoded. The rest is percent-encoded
  // for the query: + becomes %2B, / becomes %2F and the accented letter becomes its two UTF-8
  // bytes, %C3%A9. The model already starts with models/ and gets no second prefix.
  auto c = gemini_live_connect(config("gemini_live_transcribe", " a+b/c d\u00e9 ", Json{{"model", " models/g1 "}}), env);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->model, "models/g1");
  c->socket->close();
  const auto s = ws.seen().at(0);
  EXPECT_EQ(s.target, "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=a%2Bb%2Fcd%C3%A9");
  EXPECT_EQ(s.header("User-Agent"), "Vokra/0.2.5");
  EXPECT_EQ(s.frames.at(0).data,
            R"({"setup":{"generationConfig":{"responseModalities":["TEXT"]},"inputAudioTranscription":{},"model":"models/g1"}})");
  EXPECT_TRUE(logged("[provider] gemini/live session_ready model=models/g1"));

  answer_first({FakeWsPeer::text(R"({"setupComplete":{}})")});
  // A model of blanks counts as unset and falls back to the default. The detail shows the bare
  // name, while the setup message carries it with models/ in front.
  auto t = registry_test_asr(config("gemini_live_transcribe", "k", Json{{"model", "  "}}), env);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->ok) << t->message;
  // Only the start is compared, as the part in parentheses is not fixed by the test.
  EXPECT_TRUE(t->message.starts_with("Connection successful (")) << t->message;
  EXPECT_EQ(t->detail, "model: gemini-3.5-transcribe-live");
  EXPECT_NE(ws.seen().at(1).frames.at(0).data.find(R"("model":"models/gemini-3.5-transcribe-live")"), std::string::npos);
}

TEST_F(LiveSockets, AcknowledgementFailures) {
  // The brackets balance, so it is the depth of 100000 alone that makes the reader give up on this
  // text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* provider;
    std::vector<Action> answer;
    std::string want;
  };
  // An empty message is passed on as it is, while a missing one, or an error that is no object,
  // reads Unknown error. Gemini's code is appended as JSON, so a number stays bare (code=400) and
  // a string keeps its quotes (code="E"). Unreadable frames do not fail the wait at once; it runs
  // on to the timeout.
  const Case cases[] = {
      {"openai_live_transcribe", {FakeWsPeer::text(R"({"type":"error","error":{"message":""}})")},
       "vokra_error:connect_failed:Server rejected the session: "},
      {"openai_live_transcribe", {FakeWsPeer::text(R"({"type":"error"})")}, "vokra_error:connect_failed:Server rejected the session: Unknown error"},
      {"openai_live_transcribe", {FakeWsPeer::close("going away")}, "vokra_error:connect_failed:Server closed the session: going away"},
      {"openai_live_transcribe", {FakeWsPeer::drop()}, "vokra_error:connect_failed:WebSocket closed before the session became ready"},
      {"openai_live_transcribe", {FakeWsPeer::text("x")},
       "vokra_error:provider_timeout:Timed out waiting for the transcription session to start"},
      {"gemini_live_transcribe", {FakeWsPeer::text(R"({"error":{"code":400,"message":"Bad"}})")},
       "vokra_error:connect_failed:Server rejected the session: Bad code=400"},
      {"gemini_live_transcribe", {FakeWsPeer::text(R"({"error":"nope"})")}, "vokra_error:connect_failed:Server rejected the session: Unknown error"},
      {"gemini_live_transcribe", {FakeWsPeer::text(R"({"error":{"code":"E","message":"m"}})")},
       "vokra_error:connect_failed:Server rejected the session: m code=\"E\""},
      {"gemini_live_transcribe", {FakeWsPeer::drop()}, "vokra_error:connect_failed:WebSocket closed before setup completed"},
      {"gemini_live_transcribe", {FakeWsPeer::text("x"), FakeWsPeer::text("y")},
       "vokra_error:provider_timeout:Timed out waiting for the live session to start"},
      // Nested past the reader's bound: no JSON, so no error of the service either.
      {"gemini_live_transcribe", {FakeWsPeer::text(R"({"error":{"message":"m","code":)" + deep + "}}")},
       "vokra_error:provider_timeout:Timed out waiting for the live session to start"},
      {"openai_live_transcribe", {FakeWsPeer::text(R"({"type":"error","error":{"message":"m","code":)" + deep + "}}")},
       "vokra_error:provider_timeout:Timed out waiting for the transcription session to start"},
  };
  for (const auto& c : cases) {
    answer_first(c.answer);
    auto t = registry_test_asr(config(c.provider, "k"), env);
    // A failed connection is still a result: the call itself succeeds, and the failure is in the
    // result's ok and message.
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->ok);
    EXPECT_EQ(t->message, c.want) << c.provider;
    EXPECT_EQ(t->detail, "");
  }
  // One connection per case shows that a failed attempt is not repeated.
  EXPECT_EQ(ws.seen().size(), std::size(cases));
  // Here the handshake itself is refused, so no session message is sent. The 401 turns into
  // provider_bad_key, unlike the rejections above, which come after the upgrade and give
  // connect_failed.
  ws.refuse_with(401);
  auto refused = registry_test_asr(config("openai_live_transcribe", "k"), env);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->message, "vokra_error:provider_bad_key:WebSocket connection failed: HTTP error: 401 Unauthorized");
}

TEST_F(LiveSockets, CredentialsAreCheckedBeforeConnecting) {
  // A key of blanks counts as missing after trimming. A line break inside the key survives the
  // trimming but cannot stand in a header value, so it gets a message of its own.
  const std::pair<AsrProviderConfig, std::string> cases[] = {
      {config("openai_live_transcribe", " \t"),
       "vokra_error:provider_bad_key:OpenAI transcription is missing the API Key; complete it in Settings"},
      {config("openai_live_transcribe", "sk-a\nb"),
       "vokra_error:provider_bad_key:Invalid Authorization header: failed to parse header value"},
      {config("gemini_live_transcribe", "  "),
       "vokra_error:provider_bad_key:Gemini live transcription is missing the API Key; complete it in Settings"},
  };
  for (const auto& [cfg, want] : cases) {
    auto t = registry_test_asr(cfg, env);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->message, want);
  }
  EXPECT_TRUE(ws.seen().empty()) << "a connection was made";
  // A tab inside the key is a valid header value.
  answer_first({FakeWsPeer::text(R"({"type":"session.updated"})")});
  auto tab = registry_test_asr(config("openai_live_transcribe", "sk-a\tb"), env);
  ASSERT_TRUE(tab.ok());
  EXPECT_TRUE(tab->ok) << tab->message;
  EXPECT_EQ(ws.seen().at(0).header("Authorization"), "Bearer sk-a\tb");
}

}  // namespace
}  // namespace vokra::providers
