// A live peer cannot make a session hold one message of any size: past the
// connection's message cap the read fails and the session ends with that
// error, instead of taking the message in as its transcript.
#include <gtest/gtest.h>

#include "common/ws_client.h"
#include "live_fixture.h"
#include "streaming/gemini_live.h"

namespace vokra::streaming {
namespace {

using testing::FakeWsPeer;

class LiveMessageCap : public testing::LiveTest {
 protected:
  LiveMessageCap() { env.asr.endpoints.gemini_ws = peer.base(); }
  ~LiveMessageCap() override {
    (void)gemini_live_close(env);
    EXPECT_TRUE(settled());
  }
};

TEST_F(LiveMessageCap, OneMessageOverTheCapEndsTheSessionWithItsError) {
  // A well-formed transcription whose text alone is past the cap: read
  // whole, it would be the answer.
  const std::string huge =
      Json{{"serverContent", {{"inputTranscription", {{"text", std::string(ws::kMaxMessageBytes + 1, 'a')}}}}}}.dump();
  peer.script([huge](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
    if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"setupComplete":{}})")};
    if (f.data.find("audioStreamEnd") == std::string::npos) return {};
    return {FakeWsPeer::text(huge), FakeWsPeer::text(R"({"serverContent":{"turnComplete":true}})")};
  });
  ASSERT_TRUE(gemini_live_open({"gemini_live_transcribe", "g-key", "", nullptr}, std::nullopt, false, sink(), env).ok());
  auto finished = gemini_live_finish(env);
  ASSERT_FALSE(finished.ok()) << "answered " << finished->get_ref<const std::string&>().size() << " bytes";
  EXPECT_EQ(finished.error(),
            "vokra_error:connect_failed:Transcription failed: connection closed before the turn completed: "
            "The WebSocket message exceeded the locally configured limit");
}

}  // namespace
}  // namespace vokra::streaming
