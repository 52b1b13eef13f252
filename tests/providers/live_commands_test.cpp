// The Gemini and OpenAI live commands through the real command table: the
// rows read their arguments, reach the sessions and report partial texts to
// every window; a session that is not open is refused.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "fake_ws_peer.h"
#include "main/command_table.h"
#include "streaming/live_env.h"
#include "temp_env.h"

namespace vokra::streaming {
namespace {

using testing::Call;
using testing::FakeApp;
using testing::FakeWsPeer;
using namespace std::chrono_literals;

class LiveCommands : public ::testing::Test {
 protected:
  // The commands take no environment argument, so it is installed through set_live_env before a
  // test opens a session. Both endpoints point at the one peer, whose address exists because
  // members are built before this body runs.
  LiveCommands() {
    LiveEnv env;
    env.asr.endpoints.openai_ws = env.asr.endpoints.gemini_ws = peer.base();
    env.timings.finish_wait = 2s;
    set_live_env(env);
  }
  // Both closes go out whether or not a session was opened, since closing without one answers
  // null. They run while app and peer still exist; only then is the default environment put back
  // for later tests.
  ~LiveCommands() override {
    call("openai_live_close", Json::object());
    call("gemini_live_close", Json::object());
    set_live_env(LiveEnv{});
  }
  // Work may still be queued in app after the dispatch, so run_pending comes before the answer is
  // read. If none came, the expectation fails and null is returned, which lets the test run on.
  shell::Answer call(const std::string& name, Json args) {
    Call c(name, shell::Payload(std::move(args)));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name << " gave no answer";
    return c.answer->value_or(Json(nullptr));
  }
  // An answer without an error yields its dumped JSON, so a comparison with an expected message
  // fails readably instead of throwing.
  static std::string error_of(const shell::Answer& a) {
    const auto* e = std::get_if<Error>(&a);
    return e != nullptr ? e->message : "(no error: " + std::get<Json>(a).dump() + ")";
  }
  vokra::testing::TempDataHome home;
  FakeWsPeer peer;
  FakeApp app;
};

TEST_F(LiveCommands, OpenSendFinishReachTheSessionAndPartialsEveryWindow) {
  // The frame just received is already counted in s.frames, so size 1 means the session
  // configuration. A later frame containing append gets a partial text; anything else, here what
  // finish sends, gets the closing events.
  peer.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
    if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"type":"session.updated"})")};
    if (f.data.find("append") != std::string::npos) {
      return {FakeWsPeer::text(R"({"delta":"hi","type":"conversation.item.input_audio_transcription.delta"})")};
    }
    return {FakeWsPeer::text(R"({"item_id":"i1","type":"input_audio_buffer.committed"})"),
            FakeWsPeer::text(R"({"item_id":"i1","transcript":"hi.","type":"conversation.item.input_audio_transcription.completed"})")};
  });
  const Json config{{"provider", "openai_live_transcribe"}, {"api_key", "k"}};
  const auto opened = call("openai_live_open", Json{{"config", config}, {"hotwords", {"Vokra"}}, {"realtime", true}});
  ASSERT_TRUE(std::holds_alternative<Json>(opened)) << error_of(opened);
  EXPECT_EQ(std::get<Json>(opened), Json(nullptr));
  EXPECT_EQ(std::get<Json>(call("openai_live_send", Json{{"pcmB64", "QUJD"}})), Json(nullptr));
  // The answer to the send does not show that the frame arrived; waiting for two frames,
  // configuration and audio, does.
  ASSERT_TRUE(peer.wait_until([](const auto& s) { return !s.empty() && s[0].frames.size() == 2; }));
  const auto finished = call("openai_live_finish", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(finished)) << error_of(finished);
  EXPECT_EQ(std::get<Json>(finished), Json("hi."));
  EXPECT_NE(peer.seen().at(0).frames.at(0).data.find(R"("keywords":["Vokra"])"), std::string::npos);
  std::lock_guard lock(app.mu);
  ASSERT_GE(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].target, "*");
  EXPECT_EQ(app.emitted[0].event, "asr-partial");
  EXPECT_EQ(app.emitted[0].payload, Json({{"provider", "openai_live"}, {"text", "hi"}}));
}

TEST_F(LiveCommands, WithoutASessionSendAndFinishAreRefusedAndCloseIsQuiet) {
  for (const char* name : {"gemini_live_send", "openai_live_send"}) {
    EXPECT_EQ(error_of(call(name, Json{{"pcmB64", ""}})), "vokra_error:connect_failed:Session is not open") << name;
  }
  for (const char* name : {"gemini_live_finish", "openai_live_finish"}) {
    EXPECT_EQ(error_of(call(name, Json::object())), "vokra_error:connect_failed:Session is not open") << name;
  }
  for (const char* name : {"gemini_live_close", "openai_live_close"}) {
    EXPECT_EQ(std::get<Json>(call(name, Json::object())), Json(nullptr)) << name;
  }
  // A bad argument is refused by the table before the session is touched.
  EXPECT_NE(error_of(call("gemini_live_send", Json{{"pcmB64", 5}})).find("pcmB64"), std::string::npos);
  // Neither the refusals nor the closes may open a connection.
  EXPECT_TRUE(peer.seen().empty());
}

}  // namespace
}  // namespace vokra::streaming
