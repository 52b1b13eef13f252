// The live commands through the real command table: the rows reach the
// sessions, the reader's partial text reaches every window as `asr-partial`,
// and a session is torn down by its close.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_app.h"
#include "live_fixture.h"
#include "main/command_table.h"
#include "wait_until.h"

namespace vokra::streaming {
namespace {

using testing::Call;
using testing::FakeApp;
using testing::FakeWsPeer;

// The commands take no environment as an argument, so the fixture installs its own with
// set_live_env before the first call and puts a default one back at the end.
class LiveCommands : public testing::LiveTest {
 protected:
  LiveCommands() {
    env.asr.endpoints.openai_ws = peer.base();
    set_live_env(env);
  }
  ~LiveCommands() override {
    // All three sessions are closed whichever the test opened, which also shows that a close
    // without a session is answered. This comes before the environment is reset, so the closes
    // still run under the test's own.
    call("openai_live_close", Json::object());
    call("qwen_stream_close", Json::object());
    call("qwen_audio_stream_close", Json::object());
    set_live_env(LiveEnv{});
    EXPECT_TRUE(settled());
  }
  // Runs one command to its end on the test's thread: the dispatch must find a row for the name,
  // and run_pending then works off what was queued, after which the answer has to be there.
  shell::Answer call(const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name;
    return c.answer->value_or(Json("no answer"));
  }
  static std::string error_of(const shell::Answer& a) {
    const auto* e = std::get_if<Error>(&a);
    // A success is turned into text as well, so a failed comparison shows what the command
    // answered.
    return e != nullptr ? e->message : "(no error: " + std::get<Json>(a).dump() + ")";
  }
  FakeApp app;
};

TEST_F(LiveCommands, AQwenSessionFromOpenToClose) {
  // The transcript is sent in reply to the audio and only session.finished in reply to the end, so
  // the finish has to return text that the reader collected earlier.
  peer.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<FakeWsPeer::Action> {
    const Json j = Json::parse(f.data, nullptr, false);
    const std::string type = j.value("type", "");
    if (type == "session.update") return {FakeWsPeer::text(R"({"type":"session.updated"})")};
    if (type == "input_audio_buffer.append") {
      return {FakeWsPeer::text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"好的"})")};
    }
    if (type == "session.finish") return {FakeWsPeer::text(R"({"type":"session.finished"})")};
    return {};
  });
  const Json open{{"config", {{"provider", "qwen_realtime"}, {"api_key", "k"}}}, {"realtime", true}, {"workspaceId", ""}};
  // Success without a value is a JSON null. If the command answered an error, std::get throws and
  // the test fails.
  EXPECT_EQ(std::get<Json>(call("qwen_stream_open", open)), nullptr);
  EXPECT_EQ(std::get<Json>(call("qwen_stream_send", send_args(pcm(64)))), nullptr);
  EXPECT_EQ(std::get<Json>(call("qwen_stream_finish", Json::object())), "好的");
  {
    // The emitted list is shared with the code that emits, so it is read under the app's lock.
    std::lock_guard lock(app.mu);
    ASSERT_EQ(app.emitted.size(), 1u);
    EXPECT_EQ(app.emitted[0].target, "*");
    EXPECT_EQ(app.emitted[0].event, "asr-partial");
    EXPECT_EQ(app.emitted[0].payload.dump(), R"({"provider":"qwen","text":"好的"})");
  }
  // The first finish already ended the session. The close after it still succeeds.
  EXPECT_EQ(error_of(call("qwen_stream_finish", Json::object())), "vokra_error:connect_failed:Session is not open");
  EXPECT_EQ(std::get<Json>(call("qwen_stream_close", Json::object())), nullptr);
}

const Json kOpenAiOpen{{"config", {{"provider", "openai_live_transcribe"}, {"api_key", "sk-live"}}}, {"realtime", false}};

// What an OpenAI peer answers: ready to a session.update, `on_audio` to the
// audio, `on_commit` to its end.
std::function<std::vector<FakeWsPeer::Action>(const FakeWsPeer::Frame&, const FakeWsPeer::Seen&)> openai_peer(
    std::vector<FakeWsPeer::Action> on_audio, std::vector<FakeWsPeer::Action> on_commit) {
  // Captures both lists by value, as the peer calls the script long after this function has
  // returned.
  return [on_audio, on_commit](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<FakeWsPeer::Action> {
    const std::string type = Json::parse(f.data, nullptr, false).value("type", "");
    if (type == "session.update") return {FakeWsPeer::text(R"({"type":"transcription_session.updated"})")};
    if (type == "input_audio_buffer.append") return on_audio;
    if (type == "input_audio_buffer.commit") return on_commit;
    return {};
  };
}

// An item that completes without its transcript keeps what its deltas said,
// as the other live providers keep their running text.
TEST_F(LiveCommands, AnOpenAiItemCompletedWithoutItsTranscriptKeepsItsDeltas) {
  // Left without its closing brace so that each case can add its own ending: no transcript, an
  // empty one, null, or a real one.
  const std::string completed = R"({"item_id":"i1","type":"conversation.item.input_audio_transcription.completed")";
  // The deltas "Hello" and " world" join to "Hello world", which the first three cases must keep.
  // A transcript with text in it replaces them, as the added comma and full stop show.
  const struct {
    std::string event;
    std::string text;
  } cases[] = {
      {completed + "}", "Hello world"},
      {completed + R"(,"transcript":""})", "Hello world"},
      {completed + R"(,"transcript":null})", "Hello world"},
      {completed + R"(,"transcript":"Hello, world."})", "Hello, world."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string delta = R"({"type":"conversation.item.input_audio_transcription.delta","delta":)";
    peer.script(openai_peer({FakeWsPeer::text(delta + R"("Hello"})"), FakeWsPeer::text(delta + R"(" world"})")},
                            {FakeWsPeer::text(R"({"item_id":"i1","type":"input_audio_buffer.committed"})"), FakeWsPeer::text(c.event)}));
    EXPECT_EQ(std::get<Json>(call("openai_live_open", kOpenAiOpen)), nullptr);
    EXPECT_EQ(std::get<Json>(call("openai_live_send", send_args(pcm(64)))), nullptr);
    const auto answer = call("openai_live_finish", Json::object());
    // Fatal, so that an error is reported with its message before std::get would throw on it.
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
    EXPECT_EQ(std::get<Json>(answer), c.text);
  }
}

// A connection the peer dropped is lost, not cancelled: the next send says so.
TEST_F(LiveCommands, ASendAfterTheConnectionDroppedSaysItWasLost) {
  peer.script(openai_peer({FakeWsPeer::drop()}, {}));
  EXPECT_EQ(std::get<Json>(call("openai_live_open", kOpenAiOpen)), nullptr);
  std::string error;
  // The peer drops only on receiving audio, so the first send may well succeed. Sending is
  // repeated until one fails, and the last error is kept for the checks below.
  ASSERT_TRUE(testing::wait_until([&] {
    const auto answer = call("openai_live_send", send_args(pcm(64)));
    if (std::holds_alternative<Json>(answer)) return false;
    error = error_of(answer);
    return true;
  })) << "every send went through";
  EXPECT_TRUE(error.starts_with("vokra_error:")) << error;
  EXPECT_NE(error.find("Failed to send audio: the connection was lost"), std::string::npos) << error;
  // Leaving off the first letter catches both "canceled" and "Canceled".
  EXPECT_EQ(error.find("anceled"), std::string::npos) << error;
}

TEST_F(LiveCommands, ArgumentsAreCheckedBeforeTheBody) {
  // No session is open either, so an error that names the argument shows that arguments are
  // checked before the session is looked at.
  EXPECT_TRUE(error_of(call("qwen_audio_stream_send", Json::object())).find("pcmB64") != std::string::npos);
  EXPECT_TRUE(error_of(call("qwen_stream_open", Json{{"realtime", true}})).find("config") != std::string::npos);
  // This command needs no arguments, so the empty object passes and the session itself refuses.
  EXPECT_EQ(error_of(call("qwen_audio_stream_finish", Json::object())), "vokra_error:connect_failed:Session is not open");
  // Not one of the three calls may have reached the network.
  EXPECT_TRUE(peer.seen().empty());
}

}  // namespace
}  // namespace vokra::streaming
