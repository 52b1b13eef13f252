// The DashScope inference live session against a fake inference service:
// run-task and finish-task name one task, audio in 3,200-byte frames, the
// running text of result events, and every way a finish can end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_fixture.h"
#include "streaming/qwen_audio_live.h"

namespace vokra::streaming {
namespace {

using testing::wait_until;
using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;
using Actions = std::vector<Action>;

// `extra` is pasted straight after the event name, so it must begin with a comma and hold header
// members: `,"error_code":"E1"` gives `{"header":{"event":"task-failed","error_code":"E1"}}`. The
// doubled braces are fmt's escape for single ones.
std::string event(const std::string& name, const std::string& extra = "") {
  return fmt::format(R"({{"header":{{"event":"{}"{}}}}})", name, extra);
}
// `text` goes in without JSON escaping, so a quote or backslash in it would break the message.
Action result(const std::string& text, bool end) {
  return FakeWsPeer::text(fmt::format(
      R"({{"header":{{"event":"result-generated"}},"payload":{{"output":{{"sentence":{{"text":"{}","sentence_end":{}}}}}}}}})", text,
      end ? "true" : "false"));
}
// Binary audio frames are parsed too, so parsing must not throw: bad input yields a discarded
// value, which is no object and gives "". A text frame holding an object must have a `header`,
// because indexing a const Json does not add a missing key.
std::string action_of(const FakeWsPeer::Frame& f) {
  const Json j = Json::parse(f.data, nullptr, false);
  return f.text && j.is_object() ? j["header"].value("action", "") : "";
}

class QwenAudioLive : public testing::LiveTest {
 protected:
  // Runs before the base fixture is destroyed, so `env` is still usable. Tests that end with an
  // open session rely on this close, and the check after it catches anything the session leaves
  // running.
  ~QwenAudioLive() override {
    qwen_audio_stream_close(env);
    EXPECT_TRUE(settled());
  }
  // task-started for run-task; `on_audio` answers the n-th binary frame,
  // `at_finish` the finish-task.
  void serve(std::function<Actions(std::size_t)> on_audio, Actions at_finish) {
    // Captures by copy, because the script is called long after `serve` has returned and its
    // parameters are gone.
    peer.script([=](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& seen) -> Actions {
      if (action_of(f) == "run-task") return {FakeWsPeer::text(event("task-started"))};
      if (action_of(f) == "finish-task") return at_finish;
      // `on_audio` may be empty, as in `serve({}, {})`, and calling an empty std::function would
      // throw. The tests take n == 1 as the first audio frame, which needs `seen` to hold the
      // current frame already.
      if (!f.text && on_audio) {
        std::size_t n = 0;
        for (const auto& fr : seen.frames) n += fr.text ? 0 : 1;
        return on_audio(n);
      }
      return {};
    });
  }
  Json open_args(bool realtime) {
    // The two hotwords differ only in case and must go out as one entry in the first spelling: the
    // streaming test expects the vocabulary `{"Hi": 4}`. A null workspace must not make the open
    // fail.
    return Json{{"config", {{"provider", "qwen_audio_stream"}, {"api_key", " sk-a "}}},
                {"hotwords", Json::array({"Hi", "hi"})}, {"realtime", realtime}, {"workspaceId", nullptr}};
  }
};

TEST_F(QwenAudioLive, StreamsAudioAndReportsTheRunningText) {
  // Covers how the running text is built: an empty text reports nothing, an ended sentence is
  // kept, broken JSON is skipped, and the next sentence's words are appended. At the finish " 明天见
  // " replaces the interim "明" instead of following it.
  serve([](std::size_t n) -> Actions {
          if (n == 1) return {result("今天", false), result("", false)};
          if (n == 2) return {result("今天天气好。", true), FakeWsPeer::text("{oops"), result("明", false)};
          return {};
        },
        {result(" 明天见 ", true), FakeWsPeer::text(event("task-finished"))});
  ASSERT_TRUE(qwen_audio_stream_open(open_args(true), sink(), env));
  EXPECT_FALSE(qwen_audio_task_id().empty());
  ASSERT_TRUE(qwen_audio_stream_send(send_args(pcm(6401)), env));
  ASSERT_TRUE(qwen_audio_stream_send(send_args(""), env));  // nothing written
  auto r = qwen_audio_stream_finish(env);
  ASSERT_TRUE(r.ok()) << r.error();
  // Only the ends of the whole text are trimmed: the space between the sentences stays, while the
  // trailing one, still present in the last partial, is gone.
  EXPECT_EQ(*r, "今天天气好。 明天见");
  EXPECT_EQ(partials(), (std::vector<std::string>{"今天", "今天天气好。", "今天天气好。明", "今天天气好。 明天见 "}));
  EXPECT_EQ(events().front(), R"(asr-partial {"provider":"qwen_audio_stream","text":"今天"})");
  EXPECT_FALSE(qwen_audio_session().is_open());
  EXPECT_TRUE(qwen_audio_task_id().empty());

  const auto s = peer.seen().at(0);
  // run-task, three audio frames and finish-task: 6401 bytes split into 3200, 3200 and 1. The odd
  // last byte is sent unpadded, and the empty send adds no frame.
  ASSERT_EQ(s.frames.size(), 5u);
  const Json run = Json::parse(s.frames[0].data);
  EXPECT_EQ(run["payload"]["parameters"]["vocabulary"], (Json{{"Hi", 4}}));
  EXPECT_EQ(s.frames[1].data, pcm(6401).substr(0, 3200));
  EXPECT_EQ(s.frames[2].data, pcm(6401).substr(3200, 3200));
  EXPECT_EQ(s.frames[3].data, pcm(6401).substr(6400));
  // Compares the raw text, so the order of the members counts as well as their values.
  EXPECT_EQ(s.frames[4].data, fmt::format(R"({{"header":{{"action":"finish-task","streaming":"duplex","task_id":"{}"}},)"
                                          R"("payload":{{"input":{{}}}}}})",
                                          run["header"]["task_id"].get<std::string>()));
  EXPECT_TRUE(logged("[provider] qwen/audio3x stream_open realtime=true"));
  EXPECT_TRUE(logged("[provider] qwen/audio3x first_partial"));
  // Five result events were sent but four are counted: the one with empty text is left out, as are
  // the broken message and task-finished.
  EXPECT_TRUE(logged("[provider] qwen/audio3x reader_stopped emits=4 events=4 clean=true"));
}

TEST_F(QwenAudioLive, FinishOutcomes) {
  // The brackets balance, so this is well-formed JSON and nothing but its depth can get it
  // skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    Actions during;  // answers the first audio frame
    Actions at_finish;
    bool ok;
    std::string answer;
    std::string line;  // a log line the outcome writes
  };
  const auto failed = FakeWsPeer::text(event("task-failed", R"(,"error_code":"E1","error_message":"quota")"));
  // An empty `at_finish` stands for a service that never answers finish-task. `chars` counts
  // characters, not bytes: 你好 is 2, though it takes six bytes in UTF-8. Text already collected
  // does not rescue a failed or timed-out finish; it is logged as discarded.
  const std::vector<Case> cases = {
      {"failed task with text fails all the same", {result("你好", true)}, {failed}, false,
       "vokra_error:provider_rate_limit:Recognition failed: E1: quota", "qwen/audio3x partial_discarded chars=2 reason=task_failed"},
      {"failed task without text fails", {}, {failed}, false, "vokra_error:provider_rate_limit:Recognition failed: E1: quota",
       "qwen/audio3x task_failed FAILED"},
      {"only white space is an empty result", {result("  ", true)}, {FakeWsPeer::text(event("task-finished"))}, true, "",
       "EMPTY_RESULT Task finished with no transcript events=1"},
      {"close without frame", {}, {FakeWsPeer::close_with(0, "")}, false,
       "vokra_error:connect_failed:Recognition failed: connection closed before task-finished: no reason", "clean=false"},
      {"deadline with a partial fails", {result("你好", false)}, {}, false,
       "vokra_error:provider_timeout:Timed out waiting for the final transcript", "qwen/audio3x partial_discarded chars=2 reason=finish_timeout"},
      {"deadline with nothing fails", {}, {}, false,
       "vokra_error:provider_timeout:Timed out waiting for the final transcript", "qwen/audio3x finish_timeout FAILED"},
      // A sentence's words of another type are lost words, not a silent sentence.
      {"a sentence of another type than text fails",
       {result("你好", true),
        FakeWsPeer::text(R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":12,"sentence_end":true}}}})")},
       {FakeWsPeer::text(event("task-finished"))}, false,
       "vokra_error:connect_failed:Recognition failed: the answer's \"text\" is a JSON number, not text",
       "qwen/audio3x partial_discarded chars=2 reason=task_failed"},
      // Nested past the reader's bound: no JSON, skipped like any other.
      {"deeply nested events are skipped", {FakeWsPeer::text(event("result-generated", R"(,"x":)" + deep)), result("好", true)},
       {FakeWsPeer::text(event("task-failed", R"(,"error_message":)" + deep)), FakeWsPeer::text(event("task-finished"))}, true,
       "好", "qwen/audio3x reader_stopped emits=0 events=1 clean=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script refers to `c` inside `cases`, which outlives the session of each pass.
    serve([&](std::size_t n) { return n == 1 ? c.during : Actions{}; }, c.at_finish);
    ASSERT_TRUE(qwen_audio_stream_open(open_args(false), sink(), env));
    ASSERT_TRUE(qwen_audio_stream_send(send_args(pcm(10)), env));
    // A service silent at the finish meets the deadline, once what it said
    // before has arrived; any other finish ends on the service's answer.
    const bool silent = c.at_finish.empty();
    // Without this wait the 300 ms deadline could pass before the partial arrives, and the case
    // would log the outcome of a session with no text.
    if (silent && !c.during.empty()) {
      ASSERT_TRUE(wait_until([] { return qwen_audio_session().snapshot().collected() > 0; }));
    }
    // `env` is shared by all passes, so the wait is set anew each time: short where the deadline
    // is the expected result, long elsewhere so that a slow run does not time out.
    env.timings.finish_wait = silent ? std::chrono::milliseconds(300) : testing::kEventWait;
    auto r = qwen_audio_stream_finish(env);
    ASSERT_EQ(r.ok(), c.ok) << (r ? r->dump() : r.error());
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), c.answer);
    EXPECT_TRUE(logged(c.line)) << log();
    EXPECT_FALSE(qwen_audio_session().is_open());
    EXPECT_TRUE(settled());
  }
  EXPECT_TRUE(events().empty());  // no live text asked for
}

TEST_F(QwenAudioLive, SendChecksTheSessionBeforeTheAudio) {
  // The audio is invalid as well, so getting the session error shows which check comes first. The
  // same argument after the open gives the decoding error.
  EXPECT_EQ(qwen_audio_stream_send(Json{{"pcmB64", "%%%"}}, env).error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_EQ(qwen_audio_stream_finish(env).error(), "vokra_error:connect_failed:Session is not open");
  serve({}, {});
  ASSERT_TRUE(qwen_audio_stream_open(open_args(true), sink(), env));
  auto st = qwen_audio_stream_send(Json{{"pcmB64", "%%%"}}, env);
  ASSERT_FALSE(st.ok());
  // Only the beginning is compared, since the decoder's own reason follows it.
  EXPECT_TRUE(st.error().starts_with("vokra_error:connect_failed:Failed to decode base64 audio: ")) << st.error();
  EXPECT_EQ(peer.seen()[0].frames.size(), 1u);  // run-task only
}

TEST_F(QwenAudioLive, OpenFailuresLeaveNoSession) {
  struct Case {
    const char* name;
    Actions answer;
    std::string error;
  };
  // A rejection with a code but no message gets "Unknown error" in the message's place. In the
  // silent case a result event does arrive, but it must not pass for task-started.
  const std::vector<Case> cases = {
      {"rejected task", {FakeWsPeer::text(event("task-failed", R"(,"error_code":"InvalidParameter")"))},
       "vokra_error:connect_failed:Server rejected the task: InvalidParameter: Unknown error"},
      {"silent service", {result("early", false)}, "vokra_error:provider_timeout:Timed out waiting for the task to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.script([&](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) { return c.answer; });
    const bool silent = c.error.ends_with("Timed out waiting for the task to start");
    // The wait for the start is kept in `env.asr.timings`, apart from the finish wait in
    // `env.timings`. It is shortened just for the case meant to run into it.
    env.asr.timings.task_started = silent ? std::chrono::milliseconds(300) : testing::kEventWait;
    auto st = qwen_audio_stream_open(open_args(true), sink(), env);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_FALSE(qwen_audio_session().is_open());
    EXPECT_TRUE(qwen_audio_task_id().empty());
    EXPECT_TRUE(settled());
  }
}

TEST_F(QwenAudioLive, ReopenStartsANewTaskAfterClosingTheOld) {
  serve({}, {});
  ASSERT_TRUE(qwen_audio_stream_open(open_args(true), sink(), env));
  // Copied before the second open, which replaces the current task id.
  const std::string first = qwen_audio_task_id();
  ASSERT_TRUE(qwen_audio_stream_open(open_args(true), sink(), env));
  EXPECT_NE(qwen_audio_task_id(), first);
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].client_closed);
  // One live connection means the old one was released and not merely closed. The new session is
  // left open for the fixture's destructor.
  EXPECT_EQ(ws::Duplex::alive(), 1u);
}

}  // namespace
}  // namespace vokra::streaming
