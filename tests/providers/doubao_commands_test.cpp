// The Doubao live commands through the real command table: arguments as
// the client sends them, partial texts emitted to every window, the final
// text as a JSON string, and close answering null.
#include <gtest/gtest.h>

#include <thread>

#include "asr_fixture.h"
#include "common/base64.h"
#include "fake_app.h"
#include "fake_doubao_peer.h"
#include "live_waits.h"
#include "main/command_table.h"
#include "streaming/live_env.h"

namespace vokra::providers {
namespace {

using testing::Call;
using testing::FakeApp;
using Peer = testing::FakeDoubaoPeer;

// Each command goes through call, which drives the real table and returns the answer, while texts
// pushed to the windows gather in app.emitted and are read through partials.
class DoubaoCommands : public testing::AsrTest {
 protected:
  // The members are already built when this body runs, so fake.base() is usable, and the live
  // environment points at the fake peer before a test opens a session.
  DoubaoCommands() {
    streaming::LiveEnv live;
    live.asr.endpoints.doubao = fake.base();
    testing::wait_for_events(live);
    streaming::set_live_env(live);
  }
  // The session is closed while app and fake still exist, since members are destroyed only after
  // this body. The default environment then replaces the one that names this peer.
  ~DoubaoCommands() override {
    call("doubao_stream_close", Json::object());
    streaming::set_live_env(streaming::LiveEnv{});
  }
  shell::Answer call(const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name << " gave no answer";
    return c.answer->value_or(Json(nullptr));
  }
  // Returns a copy made under the app's lock, so a test can poll or inspect it without holding
  // app.mu.
  std::vector<testing::Emitted> partials() {
    std::lock_guard lock(app.mu);
    return app.emitted;
  }
  FakeApp app;
  Peer fake;
};

TEST_F(DoubaoCommands, ALiveRunThroughTheTable) {
  // Type 1 is the opening request and type 2 is audio. Audio with flags 0 draws a partial, and
  // other flags mark the last packet, which draws the final text.
  fake.script([](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
    if (f.type == 1) return {Peer::binary(testing::doubao_response("{}", 0x1))};
    if (f.type == 2 && f.flags == 0) return {Peer::binary(testing::doubao_result("你", false))};
    if (f.type == 2) return {Peer::binary(testing::doubao_result("你好", true))};
    return {};
  });
  const Json config{{"provider", "doubao_v2"}, {"api_key", "sk-test-key-1234"}};
  // Without sampleRate the open is refused before any connection.
  auto refused = call("doubao_stream_open", Json{{"config", config}});
  ASSERT_TRUE(std::holds_alternative<Error>(refused));
  EXPECT_TRUE(fake.connections().empty());

  auto opened = call("doubao_stream_open", Json{{"config", config}, {"sampleRate", 16000}, {"hotwords", nullptr}, {"realtime", true}});
  ASSERT_TRUE(std::holds_alternative<Json>(opened)) << std::get<Error>(opened).message;
  EXPECT_TRUE(std::get<Json>(opened).is_null());
  auto sent = call("doubao_stream_send", Json{{"pcmB64", base64::encode(std::string(640, 'p'))}});
  ASSERT_TRUE(std::holds_alternative<Json>(sent));
  // Finish waits until the first partial has arrived, so the order of the two events is fixed.
  ASSERT_TRUE(testing::wait_until([&] { return !partials().empty(); }));
  auto finished = call("doubao_stream_finish", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(finished)) << std::get<Error>(finished).message;
  EXPECT_EQ(std::get<Json>(finished), Json("你好"));
  const auto events = partials();
  // The final text is emitted as an event too, besides being the answer to finish.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "asr-partial");
  EXPECT_EQ(events[0].payload.dump(), R"({"provider":"doubao","text":"你"})");
  // A null hotwords argument counts as no hotwords, so the opening request has no corpus.
  EXPECT_EQ(fake.connections()[0].frames[0].payload.find("corpus"), std::string::npos);

  auto closed = call("doubao_stream_close", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(closed));
  EXPECT_TRUE(std::get<Json>(closed).is_null());
  auto late = call("doubao_stream_finish", Json::object());
  ASSERT_TRUE(std::holds_alternative<Error>(late));
  EXPECT_EQ(std::get<Error>(late).message, "vokra_error:connect_failed:Session is not open");
}

}  // namespace
}  // namespace vokra::providers
