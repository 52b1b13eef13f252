// qwen_audio_stream one-shot against a fake DashScope inference socket: the
// handshake headers, run-task byte for byte, the audio in 3,200-byte frames,
// finish-task, and every way the task can end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "asr_fixture.h"
#include "fake_llm_server.h"
#include "fake_ws_peer.h"
#include "providers/dashscope_inference.h"
#include "providers/registry.h"
#include "test_ca.h"

namespace vokra::providers {
namespace {

using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;

// `extra` is pasted straight after the event name, inside the header object, so it must begin with
// a comma and hold valid JSON members. With `,"error_code":"E"` it gives
// `{"header":{"event":"task-failed","error_code":"E"}}`. The doubled braces are fmt's escape for
// single ones.
std::string event(const std::string& name, const std::string& extra = "") {
  return fmt::format(R"({{"header":{{"event":"{}"{}}}}})", name, extra);
}
// `text` goes in without JSON escaping, so a quote or backslash in it would break the message.
// `end` fills `sentence_end`.
std::string result(const std::string& text, bool end) {
  return fmt::format(R"({{"header":{{"event":"result-generated"}},"payload":{{"output":{{"sentence":{{"text":"{}","sentence_end":{}}}}}}}}})",
                     text, end ? "true" : "false");
}
// A plain substring match on compact JSON: with a space after the colon the frame would not be
// recognised, the script would stay silent and the test would run into a timeout.
bool is_action(const FakeWsPeer::Frame& f, const char* action) {
  return f.text && f.data.find(fmt::format(R"("action":"{}")", action)) != std::string::npos;
}

// Points the provider at the fake peer. `ws` is a member, so it is constructed before the
// constructor body asks it for its address.
class QwenAudioStream : public testing::AsrTest {
 protected:
  QwenAudioStream() {
    env.endpoints.dashscope_ws = ws.base();
    // The silent cases have to wait until a limit runs out, so the limits are short here.
    env.timings.task_started = std::chrono::milliseconds(1500);
    env.timings.result_base = std::chrono::milliseconds(1500);
  }
  // task-started for run-task; `at_finish` answers finish-task.
  void serve(std::vector<Action> at_finish) {
    // The script runs after serve() has returned, so it holds its own copy of `at_finish`; a
    // reference to the parameter would dangle. Audio frames fall through to the empty answer.
    ws.script([at_finish](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<Action> {
      if (is_action(f, "run-task")) return {FakeWsPeer::text(event("task-started"))};
      if (is_action(f, "finish-task")) return at_finish;
      return {};
    });
  }
  FakeWsPeer ws;
};

TEST_F(QwenAudioStream, SendsTheTaskAndTheAudioAndReturnsTheText) {
  // The second sentence has `sentence_end` false when the task finishes and still counts, with its
  // trailing space trimmed. The frame between the two that is not JSON must be skipped without
  // ending the task.
  serve({FakeWsPeer::text(result("你好，", true)), FakeWsPeer::text("not json"), FakeWsPeer::text(result("世界 ", false)),
         FakeWsPeer::text(event("task-finished"))});
  // The input is chosen for its edges: 16001 bytes leave one byte after five full frames, the
  // model has spaces to trim, and the four hotwords shrink to two. The empty one is dropped, and "
  // beta " is the same word as "Beta" once trimmed and compared without case; the first spelling
  // stays.
  auto r = registry_transcribe(request("qwen_audio_stream", pcm(16001), Json{{"model", " m1 "}}, {"Beta", " beta ", "", "Alpha"}), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "你好，世界");
  const auto seen = ws.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.target, "/api-ws/v1/inference");
  EXPECT_EQ(s.header("Authorization"), "Bearer sk-test-key-1234");
  EXPECT_EQ(s.header("X-DashScope-WorkSpace"), "");
  // Fatal on a mismatch, because the checks below index frames up to 7.
  ASSERT_EQ(s.frames.size(), 1u + 6u + 1u);  // run-task, six audio frames (the last of one byte), finish-task
  const Json run = Json::parse(s.frames[0].data);
  // The client makes up the id for each task, so it is read back from the first frame and put into
  // the expected texts. 36 characters is the length of a UUID written with hyphens.
  const std::string task_id = run["header"]["task_id"];
  EXPECT_EQ(task_id.size(), 36u);
  // Comparing the whole text also pins the key order and the absence of other members. "Alpha"
  // comes before "Beta" although the request lists them the other way round.
  EXPECT_EQ(s.frames[0].data,
            fmt::format(R"({{"header":{{"action":"run-task","streaming":"duplex","task_id":"{}"}},"payload":{{"function":"recognition","input":{{}},"model":"m1","parameters":{{"format":"pcm","sample_rate":16000,"vocabulary":{{"Alpha":4,"Beta":4}}}},"task":"asr","task_group":"audio"}}}})",
                        task_id));
  std::string audio;
  // Joining the binary frames in order of arrival shows that nothing was lost, repeated or
  // swapped.
  for (std::size_t i = 1; i <= 6; ++i) {
    EXPECT_FALSE(s.frames[i].text);
    audio += s.frames[i].data;
  }
  // Frame 5 is the last full one, since 5 * 3200 = 16000. The byte left over travels alone in
  // frame 6, without padding.
  EXPECT_EQ(s.frames[5].data.size(), 3200u);
  EXPECT_EQ(s.frames[6].data.size(), 1u);
  EXPECT_EQ(audio, pcm(16001));
  // finish-task must carry the same id as run-task.
  EXPECT_EQ(s.frames[7].data, fmt::format(R"({{"header":{{"action":"finish-task","streaming":"duplex","task_id":"{}"}},"payload":{{"input":{{}}}}}})", task_id));
  // Both numbers count the words left after cleaning, not the four in the request.
  EXPECT_TRUE(logged("[provider] qwen/audio3x hotwords vocabulary=2 of=2 weight=4"));
  // The expected text stops at the colon because the port belongs to the running fake.
  EXPECT_TRUE(logged("[provider] qwen/audio3x connected status=101 Switching Protocols model=m1 host=127.0.0.1:"));
  EXPECT_TRUE(logged("[provider] qwen/audio3x ok elapsed="));
}

// Each row is one connection on which the task starts normally; only the answer to finish-task
// differs. A close after a sentence keeps the text, while a close before any text is an error. A
// task that finishes without text succeeds with an empty string.
TEST_F(QwenAudioStream, EveryEndOfTheTask) {
  struct Case {
    const char* name;
    std::vector<Action> at_finish;
    bool ok;
    std::string want;  // text, or error prefix
  };
  // In the second row the event has neither code nor message, so the error falls back to "unknown"
  // and "Unknown error".
  const Case cases[] = {
      {"failed", {FakeWsPeer::text(event("task-failed", R"(,"error_code":"InvalidParameter","error_message":"Bad format")"))}, false,
       "vokra_error:connect_failed:Recognition failed: InvalidParameter: Bad format"},
      {"failed without details", {FakeWsPeer::text(event("task-failed"))}, false,
       "vokra_error:connect_failed:Recognition failed: unknown: Unknown error"},
      {"closed after a sentence", {FakeWsPeer::text(result("kept", true)), FakeWsPeer::close("bye")}, true, "kept"},
      {"closed before any text", {FakeWsPeer::close("bye")}, false,
       "vokra_error:connect_failed:The server closed the connection before returning a result"},
      {"dropped before any text", {FakeWsPeer::drop()}, false, "vokra_error:"},
      {"finished empty", {FakeWsPeer::text(event("task-finished"))}, true, ""},
      {"silent", {}, false, "vokra_error:provider_timeout:Timed out waiting for the recognition result"},
  };
  for (const auto& c : cases) {
    // Replaces the script of the row before; the peer and `env` are shared by the whole table.
    serve(c.at_finish);
    auto r = registry_transcribe(request("qwen_audio_stream", pcm(3200)), env);
    // Fatal on a mismatch: the branch below reads the text or the error according to `c.ok`, and
    // only the matching one exists.
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->text : r.error());
    if (c.ok) {
      EXPECT_EQ(r->text, c.want) << c.name;
    } else {
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
    }
  }
  // The log is searched after the loop, so these lines come from earlier rows: this one from a
  // "bye" close, the next from "finished empty". 3200 bytes are 0.1 s at 16000 samples of two
  // bytes a second.
  EXPECT_TRUE(logged("[provider] qwen/audio3x closed_before_finished bye"));
  EXPECT_TRUE(logged("EMPTY_RESULT Task finished with no transcript audio_sec=0.1 elapsed="));
}

// A peer that keeps sending sentences cannot make the answer grow without
// bound: past the answer cap the task ends with its error, not the text.
TEST_F(QwenAudioStream, SentencesPastTheAnswerCapEndTheTaskWithItsError) {
  env.max_answer_bytes = 1000;
  std::vector<Action> flood;
  // Twenty sentences of 100 bytes make 2000, twice the cap. Ten fill it exactly and the eleventh
  // goes past it.
  for (int i = 0; i < 20; ++i) flood.push_back(FakeWsPeer::text(result(std::string(100, 'x'), true)));
  // Without the cap this event would end the task well with 2000 bytes, so an error can only come
  // from the cap.
  flood.push_back(FakeWsPeer::text(event("task-finished")));
  serve(flood);
  auto r = registry_transcribe(request("qwen_audio_stream", pcm(3200)), env);
  ASSERT_FALSE(r.ok()) << r->text.size() << " bytes answered";
  EXPECT_NE(r.error().find("The transcript grew past 1000 bytes"), std::string::npos) << r.error();
}

TEST_F(QwenAudioStream, TaskThatNeverStartsOrIsRefused) {
  ws.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<Action> {
    // A task-failed that arrives before task-started is worded as a rejected task, not as a failed
    // recognition, and the code "Unauthorized" turns it into a bad key error.
    if (is_action(f, "run-task")) return {FakeWsPeer::text(event("task-failed", R"(,"error_code":"Unauthorized","error_message":"Invalid API key")"))};
    return {};
  });
  auto refused = registry_transcribe(request("qwen_audio_stream", pcm(3200)), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "vokra_error:provider_bad_key:Server rejected the task: Unauthorized: Invalid API key");

  // The socket opens but run-task gets no answer, so the `task_started` limit runs out.
  ws.script([](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) -> std::vector<Action> { return {}; });
  auto silent = registry_transcribe(request("qwen_audio_stream", pcm(3200)), env);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "vokra_error:provider_timeout:Timed out waiting for the task to start");

  // Here the HTTP upgrade itself is declined, so the script is never reached.
  ws.refuse_with(401);
  auto handshake = registry_transcribe(request("qwen_audio_stream", pcm(3200)), env);
  ASSERT_FALSE(handshake.ok());
  EXPECT_EQ(handshake.error(), "vokra_error:provider_bad_key:WebSocket connection failed: HTTP error: 401 Unauthorized");
}

TEST_F(QwenAudioStream, CredentialsAndWorkspaceAreCheckedBeforeConnecting) {
  // A key of blanks counts as missing, a carriage return cannot stand in a header value, and a
  // workspace id with dots and a slash is not a single host name label.
  const std::pair<CloudTranscribeRequest, std::string> cases[] = {
      {request("qwen_audio_stream", pcm(10), nullptr, {}, "  "),
       "vokra_error:provider_bad_key:Qwen ASR is missing the API Key; complete it in Settings"},
      {request("qwen_audio_stream", pcm(10), nullptr, {}, "sk-a\rb"),
       "vokra_error:provider_bad_key:Invalid Authorization header: failed to parse header value"},
      {request("qwen_audio_stream", pcm(10), Json{{"workspaceId", "evil.example.com/x"}}),
       "vokra_error:connect_failed:Failed to build request: the workspace id is not a valid host name label"},
  };
  for (const auto& [req, want] : cases) {
    auto r = registry_transcribe(req, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
  }
  // No connection was recorded, so the three errors were found before any socket was opened.
  EXPECT_TRUE(ws.seen().empty());
}

TEST_F(QwenAudioStream, ConnectionTestStartsATaskAndSendsNoAudio) {
  // finish-task gets no answer here, so a successful test shows that it does not depend on a final
  // result.
  serve({});
  auto t = registry_test_asr(AsrProviderConfig{"qwen_audio_stream", "k-1234567890", "", nullptr}, env);
  // The outer result only says that the test ran. Whether the connection worked is in `t->ok`, as
  // the refused case below shows.
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->ok) << t->message;
  EXPECT_TRUE(t->message.starts_with("Connection successful (")) << t->message;
  // The config names no model, so the detail shows the default one.
  EXPECT_EQ(t->detail, "model: qwen-audio-3.0-asr-flash-streaming");
  const auto frames = ws.seen().back().frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(is_action(frames[0], "run-task"));
  EXPECT_TRUE(is_action(frames[1], "finish-task"));

  // A 403 is reported as forbidden, where a 401 is reported as a bad key.
  ws.refuse_with(403);
  auto denied = registry_test_asr(AsrProviderConfig{"qwen_audio_stream", "k-1234567890", "", nullptr}, env);
  ASSERT_TRUE(denied.ok());
  EXPECT_FALSE(denied->ok);
  EXPECT_EQ(denied->message, "vokra_error:provider_forbidden:WebSocket connection failed: HTTP error: 403 Forbidden");
}

}  // namespace
}  // namespace vokra::providers

namespace vokra::ws {
namespace {

// TLS sockets verify the peer: a certificate of an unknown CA is refused, the
// same peer is reached once its CA is trusted (the HTTP-only fake then
// declines the upgrade, which shows the TLS handshake passed).
TEST(WsClientTls, VerifiesThePeerCertificate) {
  testing::TestCa ca;
  testing::FakeLlmServer tls(&ca);
  const std::string url = "wss://127.0.0.1:" + std::to_string(tls.port()) + "/api-ws/v1/inference";
  ConnectOptions options;
  options.timeout = std::chrono::milliseconds(3000);
  auto untrusted = Client::connect(url, options);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
  // Only the trust settings change between the two attempts, so the different error comes from the
  // certificate check alone.
  options.extra_ca_file = ca.ca_cert_path();
  auto trusted = Client::connect(url, options);
  ASSERT_FALSE(trusted.ok());
  EXPECT_TRUE(trusted.error().starts_with("HTTP error: ")) << trusted.error();
}

}  // namespace
}  // namespace vokra::ws

namespace vokra::providers {
namespace {

// Covers the connection test of the realtime provider; the short event limit is what the silent
// case below waits for.
class QwenOmniTest : public testing::AsrTest {
 protected:
  QwenOmniTest() {
    env.endpoints.dashscope_ws = ws.base();
    env.timings.omni_event = std::chrono::milliseconds(800);
  }
  testing::FakeWsPeer ws;
};

// The steps share one peer, so each starts from what the previous one left set: a refusal stays
// until it is switched off, and seen() keeps the earlier connections.
TEST_F(QwenOmniTest, TheHandshakeEventDecides) {
  // Nothing arrives: the wait runs out and the detail names the handshake.
  ws.script([](const testing::FakeWsPeer::Frame&, const testing::FakeWsPeer::Seen&) { return std::vector<Action>{}; });
  auto silent = registry_test_asr(AsrProviderConfig{"qwen_omni", "k-123456789", "", Json{{"model", "m/x?y"}}}, env);
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(silent->ok);
  EXPECT_EQ(silent->message, "vokra_error:provider_timeout:Timed out waiting for session.created");
  EXPECT_TRUE(silent->detail.starts_with("Protocol handshake failed after ")) << silent->detail;
  ASSERT_EQ(ws.seen().size(), 1u);
  // The model goes into the query string, so its slash and question mark must be percent-encoded.
  EXPECT_EQ(ws.seen()[0].target, "/api-ws/v1/realtime?model=m%2Fx%3Fy");
  EXPECT_EQ(ws.seen()[0].header("Authorization"), "Bearer k-123456789");
  EXPECT_TRUE(ws.seen()[0].frames.empty()) << "the test sends nothing";

  ws.refuse_with(401);
  auto refused = registry_test_asr(AsrProviderConfig{"qwen_omni", "k-123456789", "", nullptr}, env);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->message, "vokra_error:provider_bad_key:Connection failed: HTTP error: 401 Unauthorized");
  EXPECT_EQ(ws.seen().back().target, "/api-ws/v1/realtime?model=qwen3.5-omni-flash-realtime");

  // Zero switches the 401 off again; otherwise the greetings below would never be sent.
  ws.refuse_with(0);
  // The event that arrives first is not the awaited one and must be passed over.
  ws.greet({testing::FakeWsPeer::text(R"({"type":"session.updated"})"), testing::FakeWsPeer::text(R"({"type":"session.created"})")});
  auto works = registry_test_asr(AsrProviderConfig{"qwen_omni", "k-123456789", "", Json{{"model", " m "}}}, env);
  ASSERT_TRUE(works.ok());
  EXPECT_TRUE(works->ok) << works->message;
  // The model is not trimmed here: "model: " followed by " m " and " (" gives the doubled spaces.
  EXPECT_TRUE(works->message.starts_with("Connection successful, model:  m  (")) << works->message;
  EXPECT_EQ(works->detail, "");

  ws.greet({testing::FakeWsPeer::text(R"({"type":"error","error":{"code":"InvalidApiKey","message":"Invalid API key provided."}})")});
  auto error_event = registry_test_asr(AsrProviderConfig{"qwen_omni", "k-123456789", "", nullptr}, env);
  ASSERT_TRUE(error_event.ok());
  EXPECT_EQ(error_event->message, "vokra_error:provider_bad_key:Qwen Omni error [InvalidApiKey]: Invalid API key provided.");

  ws.greet({testing::FakeWsPeer::close("input traffic exceeds")});
  auto closed = registry_test_asr(AsrProviderConfig{"qwen_omni", "k-123456789", "", nullptr}, env);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->message,
            "vokra_error:connect_failed:Server closed the connection while waiting for session.created (code=1000, reason=input traffic exceeds)");

  // Earlier steps have already connected, so the check is that the count stays the same, not that
  // it is zero.
  const std::size_t before = ws.seen().size();
  auto bad_key = registry_test_asr(AsrProviderConfig{"qwen_omni", "k\r\nX: y", "", nullptr}, env);
  ASSERT_TRUE(bad_key.ok());
  EXPECT_TRUE(bad_key->message.starts_with("vokra_error:provider_bad_key:")) << bad_key->message;
  EXPECT_EQ(ws.seen().size(), before);
}

}  // namespace
}  // namespace vokra::providers
