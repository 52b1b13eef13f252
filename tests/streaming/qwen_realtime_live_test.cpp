// The DashScope realtime live session against a fake realtime service: the
// handshake and session.update byte for byte, the running text the reader
// composes, both finish modes with every way they end, and the commands
// without a session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "live_fixture.h"
#include "realtime_events.h"
#include "silent_listener.h"
#include "streaming/qwen_realtime_live.h"

namespace vokra::streaming {
namespace {

using testing::wait_until;
using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;
using namespace testing::realtime;
using Actions = std::vector<Action>;

// Both arguments are pasted between quotes as they stand, with no JSON escaping, so they must hold
// no quote, backslash or control character.
Action text_ev(const std::string& text, const std::string& stash) {
  return FakeWsPeer::text(ev("conversation.item.input_audio_transcription.text",
                             fmt::format(R"("text":"{}","stash":"{}")", text, stash)));
}
// The piece is pasted unescaped here too. A delta that is not a string is spelled out by hand in
// the tables below, since this helper can only write one in quotes.
Action delta_ev(const std::string& d) {
  return FakeWsPeer::text(ev("conversation.item.input_audio_transcription.delta", fmt::format(R"("delta":"{}")", d)));
}

// Fixture that pairs the live session with a scripted peer. A test installs its answers with
// serve(), opens, sends and finishes through the commands, then reads back the emitted events, the
// log and the frames the peer saw. The session lives outside the fixture, behind free functions,
// so one left open would reach the next test.
class QwenRealtimeLive : public testing::LiveTest {
 protected:
  ~QwenRealtimeLive() override {
    // Closing here, in the derived destructor, means env and the peer of the base class still
    // exist while the session shuts down. It runs after a failed ASSERT too, and a close with no
    // session open does no harm.
    qwen_stream_close(env);
    EXPECT_TRUE(settled());
  }
  // session.created then session.updated for the update; `on_append` answers
  // each audio append (by its number), `on_finish` the session.finish.
  void serve(std::function<Actions(std::size_t)> on_append, Actions on_finish) {
    // Captured by copy, since the peer calls the script long after serve() has returned. Calling
    // serve() again replaces the script, which is how the table tests change the answers between
    // cases.
    peer.script([=](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& seen) -> Actions {
      const std::string type = type_of(f);
      if (type == "session.update") return {FakeWsPeer::text(ev("session.created")), FakeWsPeer::text(ev("session.updated"))};
      // The frames seen so far include the session.update and the append being answered. At the
      // first append there are two, so the number passed is 2 - 1 = 1. An empty function means
      // that appends get no answer.
      if (type == "input_audio_buffer.append") return on_append ? on_append(seen.frames.size() - 1) : Actions{};
      if (type == "session.finish") return on_finish;
      return {};
    });
  }
  // The defaults stand for a client without hotwords (JSON null) and without a workspace (an empty
  // id). The keys are the ones the client sends, hence the mixed spelling of workspaceId.
  Json open_args(bool realtime, Json hotwords = nullptr, std::string workspace = "") {
    return Json{{"config", {{"provider", "qwen_realtime"}, {"api_key", "sk-live-1"}}},
                {"hotwords", std::move(hotwords)}, {"realtime", realtime}, {"workspaceId", std::move(workspace)}};
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed finish
  // is therefore recorded as a test failure and read as an empty text, and the test goes on.
  std::string finish_text() {
    auto r = qwen_stream_finish(env);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? r->get<std::string>() : "";
  }
};

TEST_F(QwenRealtimeLive, ReaderModeComposesTheRunningTextAndFinishAnswersIt) {
  // The first append brings "AB" and then an empty text event, which emits nothing. The second
  // completes "C", which takes the place of "AB", and adds the delta "D" for "CD". The empty
  // completion and the broken JSON change nothing. Completing "E" drops the pending "D" and gives
  // "C，E", and the delta "F" makes it "C，EF".
  serve([](std::size_t n) -> Actions {
          if (n == 1) return {text_ev("A", "B"), text_ev("", "")};
          if (n == 2) {
            return {completed("C"), delta_ev("D"), completed(""), FakeWsPeer::text("not json"), completed("E"), delta_ev("F")};
          }
          return {};
        },
        {FakeWsPeer::text(ev("session.finished"))});
  // The hotwords are trimmed, the blank one and the repeated one are dropped, and the rest are
  // joined with a space, so four entries become "w1 w2" in the session.update. The workspace id of
  // three spaces counts as none, which the log shows as host=generic.
  ASSERT_TRUE(qwen_stream_open(open_args(true, Json::array({" w1 ", "w2", "w1", "  "}), "   "), sink(), env));
  ASSERT_TRUE(qwen_stream_send(send_args(pcm(6400)), env));
  ASSERT_TRUE(qwen_stream_send(send_args(pcm(10)), env));
  // The finish answers the running text with its uncompleted tail: "F" never got a completed event
  // and is still there.
  EXPECT_EQ(finish_text(), "C，EF");
  EXPECT_EQ(partials(), (std::vector<std::string>{"AB", "C", "CD", "C，E", "C，EF"}));
  // The event names the provider "qwen", although the configuration says "qwen_realtime".
  EXPECT_EQ(events().front(), R"(asr-partial {"provider":"qwen","text":"AB"})");
  EXPECT_FALSE(qwen_realtime_session().is_open());

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-live-1");
  EXPECT_EQ(seen[0].header("User-Agent"), "Vokra/0.2.5");
  // Compared as one string, so the order of the members and the spelling of numbers such as 0.0
  // count as well as the values.
  EXPECT_EQ(seen[0].frames[0].data,
            R"({"event_id":"init_session","session":{"input_audio_format":"pcm","input_audio_transcription":)"
            R"({"corpus":{"text":"w1 w2"},"language":"zh"},"modalities":["text"],"sample_rate":16000,)"
            R"("turn_detection":{"silence_duration_ms":400,"threshold":0.0,"type":"server_vad"}},"type":"session.update"})");
  const Json append = Json::parse(seen[0].frames[1].data);
  // The bytes travel as base64 inside the JSON: 6400 bytes become 8536 characters, four for each
  // group of three with the last group padded.
  EXPECT_EQ(append["audio"], base64::encode(pcm(6400)));
  EXPECT_TRUE(append["event_id"].get<std::string>().starts_with("audio_17"));
  // The audio member comes first in the message; the nine characters compared are the opening
  // brace, the quoted name and the colon.
  EXPECT_EQ(seen[0].frames[1].data.substr(0, 9), R"({"audio":)");
  // Frame 0 is the session.update and frames 1 and 2 are the two sends, so the finish is frame 3.
  // The ten bytes of the second send went out as a message of their own and were not held back.
  EXPECT_EQ(seen[0].frames[3].data, R"({"event_id":"finish","type":"session.finish"})");
  EXPECT_TRUE(logged("[vokra] [qwen_stream] connected status=101 Switching Protocols model=qwen3-asr-flash-realtime "
                     "stream realtime=true host=generic"));
  EXPECT_TRUE(logged("[qwen_stream] session updated"));
  EXPECT_TRUE(logged("[qwen_stream] emitted first asr-partial (text)"));
  EXPECT_TRUE(logged("[qwen_stream] reader stopped emits=1"));  // text events only
}

TEST_F(QwenRealtimeLive, ReaderModeFinishOutcomes) {
  // Well-formed JSON, 100000 arrays deep. Only the depth can make the reader turn it down.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    Actions during;     // answers the first append
    // An empty list is a service that says nothing to the finish, so the case runs into the
    // deadline.
    Actions at_finish;
    bool ok;
    std::string answer;  // the text, or a piece of the error
  };
  // In the first case the spaces inside the pieces survive. Completed items are joined with "，",
  // while the pending delta follows the last item directly: " 今天" + "，" + "天气 " + "很好". Words that
  // were already recognized do not save a finish that meets an error, the deadline or a dropped
  // connection.
  const std::vector<Case> cases = {
      {"untrimmed text", {completed(" 今天"), completed("天气 "), delta_ev("很好")},
       {FakeWsPeer::text(ev("session.finished"))}, true, " 今天，天气 很好"},
      {"error wins over text", {completed("x")}, {FakeWsPeer::text(ev("error", R"("error":{"code":"c"})"))}, false,
       "vokra_error:connect_failed:Recognition error: Unknown error"},
      {"deadline with text fails", {delta_ev("partial")}, {}, false,
       "vokra_error:provider_timeout:Timed out waiting for the final transcript"},
      {"deadline with nothing fails", {}, {}, false, "vokra_error:provider_timeout:Timed out waiting for the final transcript"},
      {"an item of another type than text fails", {completed("kept"), FakeWsPeer::text(ev("conversation.item.input_audio_transcription.completed", R"("transcript":["lost"])"))},
       {FakeWsPeer::text(ev("session.finished"))}, false,
       "vokra_error:connect_failed:Recognition error: the answer's \"transcript\" is a JSON array, not text"},
      // The finish answers words not yet completed too: a partial's lost words fail it as well.
      {"a delta of another type than text fails", {completed("kept"), FakeWsPeer::text(ev("conversation.item.input_audio_transcription.delta", R"("delta":7)"))},
       {FakeWsPeer::text(ev("session.finished"))}, false,
       "vokra_error:connect_failed:Recognition error: the answer's \"delta\" is a JSON number, not text"},
      {"a stash of another type than text fails",
       {FakeWsPeer::text(ev("conversation.item.input_audio_transcription.text", R"("text":"a","stash":["b"])"))},
       {FakeWsPeer::text(ev("session.finished"))}, false,
       "vokra_error:connect_failed:Recognition error: the answer's \"stash\" is a JSON array, not text"},
      {"a dropped connection fails whatever came", {completed("kept")}, {FakeWsPeer::drop()}, false,
       "vokra_error:connect_failed:Recognition error: connection closed before session.finished: "},
      // Nested past the reader's bound: no JSON, skipped like any other.
      {"deeply nested events are skipped",
       {FakeWsPeer::text(ev("conversation.item.input_audio_transcription.delta", R"("delta":"x","x":)" + deep)), completed("ok")},
       {FakeWsPeer::text(ev("error", R"("error":{"message":)" + deep + "}")), FakeWsPeer::text(ev("session.finished"))},
       true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first append is answered with the events of the case. The lambda refers to the
    // table entry, which outlives the session opened in this round.
    serve([&](std::size_t n) { return n == 1 ? c.during : Actions{}; }, c.at_finish);
    ASSERT_TRUE(qwen_stream_open(open_args(true), sink(), env));
    ASSERT_TRUE(qwen_stream_send(send_args(pcm(100)), env));
    // A service silent at the finish meets the deadline, once what it said
    // before has arrived; any other finish ends on the service's answer.
    const bool silent = c.at_finish.empty();
    // The case with nothing to say must skip this wait, because its collected count would never
    // rise above zero.
    if (silent && !c.during.empty()) {
      ASSERT_TRUE(wait_until([] { return qwen_realtime_session().snapshot().collected() > 0; }));
    }
    // The short limit keeps the cases that must time out quick. The others get the long one, so
    // that a slow machine does not turn the service's answer into a timeout.
    env.timings.finish_wait_short = silent ? std::chrono::milliseconds(300) : testing::kEventWait;
    auto r = qwen_stream_finish(env);
    ASSERT_EQ(r.ok(), c.ok) << (r ? r->dump() : r.error());
    if (r) {
      EXPECT_EQ(r->get<std::string>(), c.answer);
    } else {
      // Compared as a beginning, since the message for a dropped connection goes on after its last
      // colon with a detail the table leaves open.
      EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
    }
    // Whatever the outcome, the finish ends the session. The next round could not start clean
    // otherwise.
    EXPECT_FALSE(qwen_realtime_session().is_open());
    EXPECT_TRUE(settled());
  }
}

// Without live text no reader runs: the socket is held on its own, the reader's session stays
// closed, and the finish collects the completed items by itself. It passes over an empty item and
// an event without a type, and stops at session.finished, so "after" is not part of the answer.
TEST_F(QwenRealtimeLive, DirectModeFinishReadsTheSocketItself) {
  serve({}, {completed("你好"), completed(""), FakeWsPeer::text(R"({"transcript":"no type"})"), completed("世界"),
             FakeWsPeer::text(ev("session.finished")), completed("after")});
  ASSERT_TRUE(qwen_stream_open(open_args(false), sink(), env));
  EXPECT_FALSE(qwen_realtime_session().is_open());
  EXPECT_TRUE(qwen_direct_socket_held());
  ASSERT_TRUE(qwen_stream_send(send_args(pcm(100)), env));
  EXPECT_EQ(finish_text(), "你好，世界");
  EXPECT_TRUE(events().empty());
  // The answer is five characters long, the joining comma included. Each takes three bytes in
  // UTF-8 and one unit in UTF-16, which gives 15 and 5.
  EXPECT_TRUE(logged("[qwen_stream] finished completedSegments=2 utf8Len=15 utf16Len=5"));
  EXPECT_TRUE(logged("stream realtime=false host=generic"));
  EXPECT_FALSE(qwen_direct_socket_held());
  // The peer notices the close on its own time, so the test waits for it rather than reading the
  // state once. The one connection in the list shows that the finish did not open a second.
  EXPECT_TRUE(peer.wait_until([](const auto& s) { return s.size() == 1 && s[0].client_closed; }));
}

TEST_F(QwenRealtimeLive, DirectModeFailures) {
  struct Case {
    const char* name;
    Actions at_finish;
    std::string error;
  };
  // No audio is sent in these cases; the finish follows the open directly. The two cases with
  // "kept" show that completed words are not handed back as a partial success.
  const std::vector<Case> cases = {
      {"error event", {FakeWsPeer::text(ev("error", R"("error":{"message":"bad audio"})"))},
       "vokra_error:connect_failed:Recognition error: bad audio"},
      {"silent service", {}, "vokra_error:provider_timeout:Timed out waiting for the final transcript"},
      {"silent service after words", {completed("kept")}, "vokra_error:provider_timeout:Timed out waiting for the final transcript"},
      {"dropped connection after words", {completed("kept"), FakeWsPeer::drop()}, "vokra_error:connect_failed:Recognition error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({}, c.at_finish);
    // Derived from the expected error, so a new timeout case gets the short limit without another
    // field in the table.
    const bool silent = c.error.find("Timed out") != std::string::npos;
    env.timings.direct_finish = silent ? std::chrono::milliseconds(300) : testing::kEventWait;
    ASSERT_TRUE(qwen_stream_open(open_args(false), sink(), env));
    auto r = qwen_stream_finish(env);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(qwen_direct_socket_held());
    EXPECT_TRUE(settled());
  }
}

// Without live text the events wait in the socket until the finish: a
// session.finished among those that came before session.finish went out
// was written before the end of the audio, and ends nothing.
TEST_F(QwenRealtimeLive, DirectModeEndBeforeTheFinishFails) {
  // The first append already draws a session.finished. The finish later draws another one, which
  // would be a normal end, so a pass shows that the early end decides the outcome.
  serve([](std::size_t n) { return n == 1 ? Actions{completed("kept"), FakeWsPeer::text(ev("session.finished"))} : Actions{}; },
        {completed("late"), FakeWsPeer::text(ev("session.finished"))});
  ASSERT_TRUE(qwen_stream_open(open_args(false), sink(), env));
  ASSERT_TRUE(qwen_stream_send(send_args(pcm(100)), env));
  // Counts the message texts alone. Framing adds bytes on the wire, hence the comparison with "at
  // least" below.
  const std::size_t both = completed("kept").data.size() + ev("session.finished").size();
  // Both events must be in the socket before the finish goes out. Without the wait they could
  // arrive after it and pass for its answer.
  ASSERT_TRUE(wait_until([&] { return qwen_direct_unread_bytes() >= both; }));
  // A send still succeeds with the early end lying unread; only the finish reports it.
  ASSERT_TRUE(qwen_stream_send(send_args(pcm(100)), env));
  auto r = qwen_stream_finish(env);
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error(),
            "vokra_error:connect_failed:Recognition error: the service ended the session before the end of the audio was sent");
  EXPECT_FALSE(qwen_direct_socket_held());
}

// Closing is harmless without a session, even twice, while a send and a finish fail with the same
// error and leave a log line each. None of them makes a connection.
TEST_F(QwenRealtimeLive, CommandsWithoutASession) {
  qwen_stream_close(env);
  qwen_stream_close(env);
  EXPECT_EQ(qwen_stream_send(send_args("ab"), env).error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_EQ(qwen_stream_finish(env).error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_TRUE(logged("qwen/realtime send_without_session FAILED Session is not open"));
  EXPECT_TRUE(logged("qwen/realtime finish_without_session FAILED Session is not open"));
  EXPECT_TRUE(peer.seen().empty());
}

TEST_F(QwenRealtimeLive, OpenFailuresLeaveNoSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Null keeps the usual arguments; an object replaces members of them.
    Json args_patch;
    std::string error;
    // Tells failures found before any connection is made, such as a blank key, from those the
    // service causes.
    bool connects;
  };
  // Builds the step that installs a script giving the same answer to whatever frame comes. The
  // answer is copied into both lambdas, because the outer one runs only when its case does.
  auto answer_update = [this](Actions a) {
    return [this, a] {
      peer.script([a](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) { return a; });
    };
  };
  const std::vector<Case> cases = {
      {"server error", answer_update({FakeWsPeer::text(ev("session.created")), FakeWsPeer::text(ev("error", R"("error":{"message":"no model"})"))}),
       nullptr, "vokra_error:connect_failed:Server error: no model", true},
      {"close before ready", answer_update({FakeWsPeer::close_with(4001, "bye")}), nullptr,
       "vokra_error:connect_failed:Server closed the session: code=4001 reason=bye", true},
      {"end before ready", answer_update({FakeWsPeer::drop()}), nullptr,
       "vokra_error:connect_failed:WebSocket closed before the session became ready", true},
      {"silent service", answer_update({}), nullptr,
       "vokra_error:provider_timeout:Timed out waiting for session.updated", true},
      {"refused key", [this] { peer.refuse_with(401); }, nullptr,
       "vokra_error:provider_bad_key:WebSocket connection failed: HTTP error: 401 Unauthorized", true},
      {"blank key", [] {}, Json{{"config", {{"provider", "qwen_realtime"}, {"api_key", "  "}}}},
       "vokra_error:provider_bad_key:Qwen ASR is missing the API Key; complete it in Settings", false},
      {"key with a line break", [] {}, Json{{"config", {{"provider", "qwen_realtime"}, {"api_key", "k\nX-Evil: 1"}}}},
       "vokra_error:provider_bad_key:Invalid Authorization header: failed to parse header value", false},
      {"workspace id that is no host label", [] {}, Json{{"workspaceId", "evil.example.com/x"}},
       "vokra_error:connect_failed:Failed to build request: the workspace id is not a valid host name label", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool silent = c.error.ends_with("Timed out waiting for session.updated");
    env.timings.handshake = silent ? std::chrono::milliseconds(300) : testing::kEventWait;
    // Zero lifts a refusal set by an earlier case. It has to come before arrange(), which may set
    // a new one.
    peer.refuse_with(0);
    c.arrange();
    Json args = open_args(true);
    // The update replaces whole top-level members and does not merge into them. That is why a
    // patch for the key repeats the provider.
    if (!c.args_patch.is_null()) args.update(c.args_patch);
    // The peer keeps its connections over all the cases, so each case compares against the count
    // it started from.
    const std::size_t before = peer.seen().size();
    auto st = qwen_stream_open(args, sink(), env);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(peer.seen().size() > before, c.connects);
    EXPECT_FALSE(qwen_realtime_session().is_open());
    // A send after the failed open behaves as if there had never been one, so nothing half open
    // was left behind.
    EXPECT_EQ(qwen_stream_send(send_args("ab"), env).error(), "vokra_error:connect_failed:Session is not open");
    EXPECT_TRUE(settled());
  }
}

// The audio text is the client's business: it goes into the message as it
// came, and without a session nothing looks at it.
TEST_F(QwenRealtimeLive, SendPassesTheAudioTextUndecoded) {
  EXPECT_EQ(qwen_stream_send(Json{{"pcmB64", "no base64 at all!"}}, env).error(),
            "vokra_error:connect_failed:Session is not open");
  serve({}, {FakeWsPeer::text(ev("session.finished"))});
  ASSERT_TRUE(qwen_stream_open(open_args(true), sink(), env));
  // Three characters are not a complete base64 group, yet the send succeeds and the text arrives
  // unchanged.
  ASSERT_TRUE(qwen_stream_send(Json{{"pcmB64", "abc"}}, env));
  // A session that ends without any words is a success with an empty text, not an error.
  EXPECT_EQ(finish_text(), "");
  const auto frames = peer.seen()[0].frames;
  ASSERT_EQ(frames.size(), 3u);
  const Json append = Json::parse(frames[1].data);
  EXPECT_EQ(append["audio"], "abc");
  EXPECT_EQ(append["type"], "input_audio_buffer.append");
}

// The client replaces a session by opening again: an open waiting on a host
// that never answers stops as soon as a newer open arrives.
TEST_F(QwenRealtimeLive, ANewerOpenCancelsOneWaitingOnASilentHost) {
  testing::SilentListener silent;
  // Set before env is copied below, so both opens go to the same silent host.
  env.asr.endpoints.dashscope_ws = silent.url("ws");
  env.asr.timings.socket_connect = std::chrono::seconds(60);  // only the cancel ends it in time
  LiveEnv newer = env;
  newer.asr.timings.socket_connect = std::chrono::milliseconds(300);
  // Written by the opener thread and read only after the join, so it needs no lock.
  std::optional<Status> first;
  std::thread opener([&] { first = qwen_stream_open(open_args(true), sink(), env); });
  while (silent.drain() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above has seen the first connection arrive, so the first open is waiting when this
  // one starts. Its own limit of 300 ms ends it, since the host does not answer it either.
  auto second = qwen_stream_open(open_args(false), sink(), newer);
  opener.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  // Only the end of the message is compared; the error category in front of it is left open.
  EXPECT_TRUE(first->error().ends_with(":Session open was replaced by a newer open")) << first->error();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().ends_with(":WebSocket connection failed: timed out while connecting")) << second.error();
  // The count goes on from the loop above: one connection for the first open and one for the
  // newer.
  EXPECT_EQ(silent.drain(), 2u);
}

}  // namespace
}  // namespace vokra::streaming
