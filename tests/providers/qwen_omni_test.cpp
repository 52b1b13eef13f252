// Qwen-Omni one-shot recognition against a fake DashScope realtime socket:
// the handshake, the session message byte for byte, the paced appends with
// their drain, every end of the reply, and the retry without burst.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "asr_fixture.h"
#include "fake_ws_peer.h"
#include "providers/qwen_omni.h"
#include "providers/registry.h"

namespace vokra::providers {
namespace {

using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;
using std::chrono::milliseconds;

// `rest` follows the type directly and must bring its own leading comma: typed("error", `,"a":1`)
// gives `{"type":"error","a":1}`.
std::string typed(const std::string& type, const std::string& rest = "") {
  return fmt::format(R"({{"type":"{}"{}}})", type, rest);
}
// Matches the compact spelling anywhere in a text frame, so a type written with a space after the
// colon would go unanswered by the scripts.
bool is_type(const FakeWsPeer::Frame& f, const std::string& type) {
  return f.text && f.data.find(fmt::format(R"("type":"{}")", type)) != std::string::npos;
}
// Counts within one connection. The frame being answered is already in `s`, so the first append
// yields 1, and the count starts again after a reconnect.
std::size_t appends(const FakeWsPeer::Seen& s) {
  std::size_t n = 0;
  for (const auto& f : s.frames) n += is_type(f, "input_audio_buffer.append") ? 1 : 0;
  return n;
}

// The greeting sends session.created on each connection, so a test that does not replace it begins
// with the handshake met and only has to script what follows.
class QwenOmni : public testing::AsrTest {
 protected:
  QwenOmni() {
    env.endpoints.dashscope_ws = ws.base();
    env.timings.omni_event = milliseconds(1500);
    env.timings.omni_collect = milliseconds(1500);
    ws.greet({FakeWsPeer::text(typed("session.created"))});
  }
  // `on_append(n)` answers the n-th append (1-based) of a connection,
  // `at_response` answers response.create.
  void serve(std::function<std::vector<Action>(std::size_t)> on_append, std::vector<Action> at_response) {
    // Captured by value because the script outlives this call.
    ws.script([=](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> std::vector<Action> {
      if (is_type(f, "session.update")) return {FakeWsPeer::text(typed("session.updated"))};
      // Tests that do not care about appends pass nullptr, and calling an empty std::function
      // would throw, hence the check.
      if (is_type(f, "input_audio_buffer.append")) return on_append ? on_append(appends(s)) : std::vector<Action>{};
      if (is_type(f, "response.create")) return at_response;
      return {};
    });
  }
  // Builds the input for a direct call of qwen_omni_transcribe, so a test can choose burst and
  // rate, which the registry route does not let it set.
  OmniAttempt attempt(const std::string& audio, std::uint64_t burst, std::uint64_t rate) {
    OmniAttempt a;
    a.api_key = "sk-test-key-1234";
    a.model = "m1";
    a.instructions = "say it";
    a.pcm = audio;
    // 32000 bytes are one second: 16000 samples of two bytes.
    a.audio_sec = static_cast<double>(audio.size()) / 32000.0;
    a.start = Clock::now();
    a.burst = burst;
    a.rate = rate;
    return a;
  }
  FakeWsPeer ws;
};

TEST_F(QwenOmni, ConfiguresTheSessionStreamsTheAudioAndReturnsTheReply) {
  // The two deltas are joined into "Hello", and the frame between them and the end that is not
  // JSON is ignored.
  serve(nullptr, {FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"Hel")")),
                  FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"lo")")), FakeWsPeer::text("not json"),
                  FakeWsPeer::text(typed("response.done"))});
  // 3201 bytes give one full chunk and one of a single byte. The repeated hotword differs only in
  // its spaces.
  auto r = registry_transcribe(request("qwen_omni", pcm(3201), Json{{"model", "omni-x"}}, {"K8s", " K8s ", "Rust"}), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Hello");
  const auto seen = ws.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.target, "/api-ws/v1/realtime?model=omni-x");
  EXPECT_EQ(s.header("Authorization"), "Bearer sk-test-key-1234");
  std::vector<std::string> names;
  for (const auto& [name, value] : s.headers) names.push_back(name);
  // Compares the full list, so an added header or a changed order fails too.
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Connection",
                                             "Upgrade", "Host"}));
  EXPECT_EQ(s.header("Connection"), "Upgrade");
  ASSERT_EQ(s.frames.size(), 5u);  // session.update, two appends, commit, response.create
  // The expected text is joined from raw and ordinary literals. In the raw one `\n\n` stays as
  // backslash and n, which is how JSON writes the line breaks. The hotwords end up as "K8s Rust",
  // trimmed and without the repeat.
  EXPECT_EQ(s.frames[0].data,
            R"({"session":{"audio":{"output":{"voice":"Tina"}},"input_audio_format":"pcm","instructions":")"
            "你是一个语音转文字助手。请将用户的语音内容准确转写为文字，保持原意，适当添加标点符号，不要添加任何额外的解释或评论。"
            R"(\n\n请特别注意以下专业术语/词汇的识别：K8s Rust","modalities":["text"],"turn_detection":null},"type":"session.update"})");
  // Each chunk is encoded by itself, so each message can be decoded alone.
  EXPECT_EQ(s.frames[1].data, Json({{"audio", base64::encode(pcm(3200))}, {"type", "input_audio_buffer.append"}}).dump());
  EXPECT_EQ(s.frames[2].data, Json({{"audio", base64::encode(pcm(3201).substr(3200))}, {"type", "input_audio_buffer.append"}}).dump());
  EXPECT_EQ(s.frames[3].data, R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(s.frames[4].data, R"({"type":"response.create"})");
  // This counts the hotwords as requested, so it is 3 although only two reach the instructions.
  EXPECT_TRUE(logged("[provider] qwen/omni start pcm_bytes=3201 audio_sec=0.1 model=omni-x hotwords=3"));
  EXPECT_TRUE(logged("[provider] qwen/omni pacing mode=burst wire_bytes="));
  // Two small messages are far below the burst allowance, so no wait is expected.
  EXPECT_TRUE(logged(" chunks=2 burst=2400000 rate=2000000 waits=0 waited_ms=0 send_ms="));
  EXPECT_TRUE(logged("[provider] qwen/omni audio_sent chunks=2"));
  EXPECT_TRUE(logged("[provider] qwen/omni ok elapsed="));
}

TEST_F(QwenOmni, EveryEndOfTheReply) {
  struct Case {
    const char* name;
    std::vector<Action> at_response;
    bool ok;
    std::string want;  // text, or the start of the error
  };
  // A final transcript replaces the deltas collected so far, and a reply of blanks gives way to
  // the transcript of the input. Once there is text, a lost connection still returns it; without
  // text, a close or a drop is an error, but response.done is an empty success. The silent row
  // shows its 1500 ms limit as whole seconds, hence "1s".
  const Case cases[] = {
      {"transcript replaces deltas",
       {FakeWsPeer::text(typed("response.audio_transcript.delta", R"(,"delta":"a")")),
        FakeWsPeer::text(typed("response.audio_transcript.done", R"(,"transcript":"Whole.")")), FakeWsPeer::text(typed("response.done"))},
       true, "Whole."},
      {"input transcript when the model says nothing",
       {FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"  ")")),
        FakeWsPeer::text(typed("conversation.item.input_audio_transcription.completed", R"(,"transcript":"heard")")),
        FakeWsPeer::text(typed("response.done"))},
       true, "heard"},
      {"completed without text", {FakeWsPeer::text(typed("response.done"))}, true, ""},
      {"stream ended after text", {FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"kept")")), FakeWsPeer::drop()}, true, "kept"},
      {"closed before text", {FakeWsPeer::close_with(1000, "bye")}, false,
       "vokra_error:connect_failed:Server closed the connection before returning any transcript (code=1000 reason=bye) audio_sec=0.1 elapsed="},
      {"stream ended before text", {FakeWsPeer::drop()}, false,
       "vokra_error:connect_failed:The connection ended before returning any transcript (no close frame) audio_sec=0.1"},
      {"error event", {FakeWsPeer::text(typed("error", R"(,"error":{"code":"E1","message":"boom"})"))}, false,
       "vokra_error:connect_failed:Qwen Omni error [E1]: boom"},
      {"silent", {}, false, "vokra_error:provider_timeout:Timed out waiting for a response (1s); audio=0.1s received_chars=0"},
  };
  for (const auto& c : cases) {
    serve(nullptr, c.at_response);
    auto r = registry_transcribe(request("qwen_omni", pcm(3200)), env);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->text : r.error());
    if (c.ok) {
      EXPECT_EQ(r->text, c.want) << c.name;
    } else {
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
    }
  }
  EXPECT_TRUE(logged("[provider] qwen/omni used_input_transcript Model produced no output; used the input transcript fallback"));
  EXPECT_TRUE(logged("[provider] qwen/omni EMPTY_RESULT Conversation completed without any transcript audio_sec=0.1"));
  EXPECT_TRUE(logged("[provider] qwen/omni close code=1000 reason=bye"));
  // No failure here speaks of input traffic, so none was tried twice.
  EXPECT_FALSE(logged("rate_limited_retry"));
  // The peer records connections across the loop, so one for each row means that none was
  // repeated.
  EXPECT_EQ(ws.seen().size(), std::size(cases));
}

// However many deltas the model sends, the reply kept stops at the answer
// cap, with its error; both while the audio is sent and after it.
TEST_F(QwenOmni, DeltasPastTheAnswerCapEndTheReplyWithItsError) {
  env.max_answer_bytes = 1000;
  std::vector<Action> flood;
  // Twenty deltas of 100 bytes are twice the cap, and the response.done after them would make the
  // reply succeed if the cap did not act.
  for (int i = 0; i < 20; ++i) flood.push_back(FakeWsPeer::text(typed("response.text.delta", R"(,"delta":")" + std::string(100, 'x') + "\"")));
  flood.push_back(FakeWsPeer::text(typed("response.done")));
  for (bool while_sending : {false, true}) {
    if (while_sending) {
      // The flood answers the first of 40 appends, and response.create gets nothing, so the error
      // must come from deltas triggered during the sending.
      serve([&](std::size_t n) { return n == 1 ? flood : std::vector<Action>{}; }, {});
    } else {
      serve(nullptr, flood);
    }
    auto r = registry_transcribe(request("qwen_omni", while_sending ? pcm(3200 * 40) : pcm(3200)), env);
    ASSERT_FALSE(r.ok()) << "while sending=" << while_sending << ": " << r->text.size() << " bytes answered";
    EXPECT_NE(r.error().find("The transcript grew past 1000 bytes"), std::string::npos) << r.error();
  }
}

TEST_F(QwenOmni, ATrafficRefusalIsRetriedOnceWithoutBurst) {
  // Atomic because the peer answers on its own thread while the test waits, and the test sets it
  // again below.
  std::atomic<int> refusals{1};
  serve([&](std::size_t n) -> std::vector<Action> {
          // fetch_sub returns the value before the subtraction: with 1 the first connection sees 1
          // and is refused, the second sees 0 and goes on. `n == 1` is tested first, so a
          // connection uses up at most one refusal.
          if (n == 1 && refusals.fetch_sub(1) > 0) return {FakeWsPeer::close_with(1007, "Input traffic exceeds limit")};
          return {};
        },
        {FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"second")")), FakeWsPeer::text(typed("response.done"))});
  auto r = registry_transcribe(request("qwen_omni", pcm(3200 * 3)), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "second");
  // One refused connection and one retry.
  EXPECT_EQ(ws.seen().size(), 2u);
  EXPECT_TRUE(logged("[provider] qwen/omni rate_limited_retry retrying once without burst: "));
  EXPECT_TRUE(logged("code=1007 reason=Input traffic exceeds limit"));
  EXPECT_TRUE(logged("[provider] qwen/omni pacing mode=throttle_retry"));

  // A second refusal is the answer: no third connection.
  refusals = 2;
  auto again = registry_transcribe(request("qwen_omni", pcm(3200 * 3)), env);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("code=1007"), std::string::npos) << again.error();
  EXPECT_EQ(ws.seen().size(), 4u);
}

TEST_F(QwenOmni, PacingHoldsMessagesPastTheBurstToTheRate) {
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;  // session.update, then each append
  // Arrival times are taken on the peer's side, so they show when messages really went out. The
  // lock is needed because the script runs on another thread than the checks.
  ws.script([&](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<Action> {
    if (is_type(f, "session.update") || is_type(f, "input_audio_buffer.append")) {
      std::lock_guard lock(mu);
      arrivals.push_back(Clock::now());
    }
    if (is_type(f, "session.update")) return {FakeWsPeer::text(typed("session.updated"))};
    if (is_type(f, "response.create")) return {FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"ok")")), FakeWsPeer::text(typed("response.done"))};
    return {};
  });
  const std::string audio = pcm(3200 * 3);
  // 4315 wire bytes per full chunk at 100000 bytes/s: every chunk waits about 43 ms, the first included.
  auto r = qwen_omni_transcribe(attempt(audio, 0, 100'000), env);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  std::lock_guard lock(mu);
  // Fatal on a mismatch because the checks below index up to 3: one session.update and three
  // appends.
  ASSERT_EQ(arrivals.size(), 4u);
  // 3200 bytes become 4268 in base64, and the JSON around them adds 47, which makes 4315. At
  // 100000 bytes a second that is 43.15 ms; three chunks take 129.45 ms. Only lower bounds are
  // checked, since a busy machine can be slower.
  EXPECT_GE(arrivals[1] - arrivals[0], milliseconds(43));
  EXPECT_GE(arrivals[3] - arrivals[0], milliseconds(129));
  // 3 * 4315 = 12945.
  EXPECT_TRUE(logged("[provider] qwen/omni pacing mode=throttle_retry wire_bytes=12945 chunks=3 burst=0 rate=100000 waits="));
}

TEST_F(QwenOmni, RepliesReadBetweenChunksEndTheSendingEarly) {
  // A slow rate leaves ~50 ms between chunks, so the answer to the first
  // append is read in a drain before the last chunk.
  serve([](std::size_t n) -> std::vector<Action> {
          // The reply is complete after the first append, long before the audio has been sent.
          if (n == 1) return {FakeWsPeer::text(typed("response.text.delta", R"(,"delta":"early")")), FakeWsPeer::text(typed("response.done"))};
          return {};
        },
        {});
  const std::string audio = pcm(3200 * 10);
  // 4315 wire bytes at 86300 bytes a second are exactly 50 ms a chunk, so ten chunks need about
  // half a second.
  auto r = qwen_omni_transcribe(attempt(audio, 0, 86'300), env);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error();
  EXPECT_EQ(r.outcome->text, "early");
  const auto s = ws.seen().at(0);
  EXPECT_LT(appends(s), 10u);
  // Once the reply is done, the rest of the audio, the commit and the request for a response must
  // all be left out.
  for (const auto& f : s.frames) EXPECT_FALSE(is_type(f, "input_audio_buffer.commit") || is_type(f, "response.create"));
  EXPECT_TRUE(logged("[provider] qwen/omni completed_while_sending chunks_sent="));
  EXPECT_TRUE(logged(" chunks=10 burst=0 rate=86300"));

  // An error event read between chunks closes the socket and fails at once.
  serve([](std::size_t n) -> std::vector<Action> {
          if (n == 1) return {FakeWsPeer::text(typed("error", R"(,"error":{"code":"Throttling","message":"Input traffic exceeds the limit"})"))};
          return {};
        },
        {});
  auto failed = qwen_omni_transcribe(attempt(audio, 0, 86'300), env);
  ASSERT_FALSE(failed.outcome.ok());
  // The number of the chunk depends on timing, so the text before it and the text after it are
  // checked separately.
  EXPECT_TRUE(failed.outcome.error().starts_with("vokra_error:connect_failed:Qwen Omni error [Throttling] while sending chunk "))
      << failed.outcome.error();
  EXPECT_NE(failed.outcome.error().find("/10 (audio=1.0s): Input traffic exceeds the limit"), std::string::npos);
  // The attempt only reports that a retry makes sense; it does not connect again itself.
  EXPECT_TRUE(failed.retry_without_burst);
}

TEST_F(QwenOmni, HandshakeFailuresAndBadInputMakeNoRecognition) {
  // A blank or unsendable key, and undecodable audio, never connect.
  auto blank = registry_transcribe(request("qwen_omni", pcm(10), nullptr, {}, "  "), env);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "vokra_error:provider_bad_key:Qwen-Omni is missing the API Key; complete it in Settings");
  auto broken = registry_transcribe(request("qwen_omni", pcm(10), nullptr, {}, "sk-a\nb"), env);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("vokra_error:provider_bad_key:")) << broken.error();
  auto req = request("qwen_omni", pcm(10));
  // Asterisks are not in the base64 alphabet. The key is good here, so only the audio can fail.
  req.audio_b64 = "***";
  auto undecodable = registry_transcribe(req, env);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_TRUE(undecodable.error().starts_with("vokra_error:connect_failed:Failed to decode base64 audio: ")) << undecodable.error();
  EXPECT_TRUE(ws.seen().empty());

  // A close 1007 in the handshake is a traffic refusal too: two connections.
  ws.greet({FakeWsPeer::close_with(1007, "too fast")});
  auto closed = registry_transcribe(request("qwen_omni", pcm(10)), env);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(),
            "vokra_error:connect_failed:Server closed the connection while waiting for session.created (code=1007, reason=too fast)");
  EXPECT_EQ(ws.seen().size(), 2u);

  // A session that is never confirmed times out after the per-message limit.
  ws.greet({FakeWsPeer::text(typed("session.created"))});
  ws.script([](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) { return std::vector<Action>{}; });
  auto silent = registry_transcribe(request("qwen_omni", pcm(10)), env);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "vokra_error:provider_timeout:Timed out waiting for session.updated");
}

// Feeds events straight to the parser, without a socket. The events of a case share one
// OmniTranscript, so each sees what the earlier ones left.
TEST(QwenOmniEvents, EventsChangeTheCollectedTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string response, input;
    OmniEventOutcome::Kind last;
  };
  // A member that is present but empty differs from one that is missing: an empty transcript
  // clears the stored "in", while the event without the member leaves the value alone. In the same
  // way text.done without members keeps the joined deltas "ab". Arrays, a type that is not a
  // string and unknown types change nothing and do not end the reply.
  const Case cases[] = {
      {"text.done: transcript wins over an empty text",
       {R"({"type":"response.text.delta","delta":"x"})", R"({"type":"response.text.done","text":"","transcript":"T"})"}, "T", "",
       OmniEventOutcome::Kind::Continue},
      {"text.done without members keeps deltas",
       {R"({"type":"response.text.delta","delta":"a"})", R"({"type":"response.text.delta","delta":"b"})", R"({"type":"response.text.done"})"},
       "ab", "", OmniEventOutcome::Kind::Continue},
      {"input transcript emptied, then kept",
       {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"in"})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":""})",
        R"({"type":"conversation.item.input_audio_transcription.completed"})"},
       "", "", OmniEventOutcome::Kind::Continue},
      {"malformed and unknown", {"[1]", R"({"type":7})", R"({"type":"rate_limits.updated"})", R"({"delta":"x"})"}, "", "",
       OmniEventOutcome::Kind::Continue},
      {"done", {R"({"type":"response.done"})"}, "", "", OmniEventOutcome::Kind::Completed},
  };
  for (const auto& c : cases) {
    OmniTranscript t;
    OmniEventOutcome last;
    // Only the outcome of the final event is kept and compared.
    for (const auto& e : c.events) last = parse_qwen_omni_event(Json::parse(e), t);
    EXPECT_EQ(t.response_text, c.response) << c.name;
    EXPECT_EQ(t.input_transcript, c.input) << c.name;
    EXPECT_EQ(last.kind, c.last) << c.name;
  }
  OmniTranscript t;
  // Without an error object the code and message get defaults; empty strings that are present, as
  // in the next event, are passed on as they are.
  auto bare = parse_qwen_omni_event(Json::parse(R"({"type":"error"})"), t);
  EXPECT_EQ(bare.kind, OmniEventOutcome::Kind::Failed);
  EXPECT_EQ(bare.code, "-");
  EXPECT_EQ(bare.message, "Unknown error");
  auto empty = parse_qwen_omni_event(Json::parse(R"({"type":"error","error":{"code":"","message":""}})"), t);
  EXPECT_EQ(empty.code, "");
  EXPECT_EQ(empty.message, "");
}

TEST(QwenOmniEvents, RetryMarksAndCloseDetails) {
  // The wording about input traffic is matched without regard to case, and code 1007 is enough by
  // itself. Code 1006 does not ask for a retry.
  const std::pair<const char*, bool> marks[] = {
      {"vokra_error:x:INPUT Traffic EXCEEDS quota", true},
      {"vokra_error:x:(code=1007, reason=r)", true},
      {"vokra_error:x:code=1006 reason=gone", false},
  };
  for (const auto& [text, retry] : marks) EXPECT_EQ(qwen_omni_close_reason(text).retry_without_burst, retry) << text;
  ws::Message close;
  close.kind = ws::Message::Kind::Close;
  // Neither code nor reason is set yet, so a fixed text stands in for them.
  EXPECT_EQ(qwen_omni_close_details(close), "no close frame details");
  close.close_code = 1007;
  // The line break becomes a space, which keeps the details on one line in the log and in the
  // error.
  close.close_reason = "bad\ninput";
  EXPECT_EQ(qwen_omni_close_details(close), "code=1007 reason=bad input");
}

TEST(QwenOmniEvents, FinishingWithoutText) {
  // There is no fixture here, so the test makes its own data home. It must exist before the first
  // call, which writes the log read below.
  testing::TempDataHome home;
  // The first argument holds the response text, then the input transcript. The response is only
  // blanks, so "abcde" is returned and its five characters are logged.
  auto fallback = qwen_omni_finish_result({"  ", "abcde"}, {}, 7, "d", "");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->text, "abcde");
  const std::string log = testing::read_file(home.logs() / "vokra.log");
  EXPECT_NE(log.find("[provider] qwen/omni ok elapsed=7ms chars=5"), std::string::npos);

  // With both texts blank, the response text comes back untrimmed, and it still counts as a
  // success.
  auto blank = qwen_omni_finish_result({" ", ""}, {}, 7, "d", "");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->text, " ");
  // The same lack of text is an error when the server closed the connection; the close details go
  // in brackets, followed by the "d" passed in.
  auto closed = qwen_omni_finish_result({}, {OmniEndReason::Kind::Closed, "no close frame details"}, 7, "d", "");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(),
            "vokra_error:connect_failed:Server closed the connection before returning any transcript (no close frame details) d");
}

}  // namespace
}  // namespace vokra::providers
