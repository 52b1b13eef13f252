// The Doubao live session through its four commands against the fake Doubao
// service: attempts and acknowledgement, audio frames and their statistics,
// partial events, every way the reader ends, the bounded finish, and that no
// reader or connection outlives a session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/base64.h"
#include "fake_doubao_peer.h"
#include "live_waits.h"
#include "providers/asr_doubao_stream.h"
#include "streaming/doubao_stream.h"
#include "silent_listener.h"
#include "temp_env.h"

namespace vokra::streaming {
namespace {

using namespace std::chrono_literals;
using testing::doubao_error;
using testing::doubao_response;
using testing::doubao_result;
using Peer = testing::FakeDoubaoPeer;

// Bit 0x2 of the flags splits the type 2 frames in two: flags 0x2 or 0x3 mark the last packet, 0x0
// or 0x1 plain audio. The opening request is type 1 and matches neither test.
bool is_last_packet(const Peer::Frame& f) { return f.type == 2 && (f.flags & 0x2) != 0; }
bool is_audio(const Peer::Frame& f) { return f.type == 2 && (f.flags & 0x2) == 0; }

// The session under test is reached through the free function doubao_session(), not owned by the
// fixture, so a test that leaves it open would hand it to the next one. The destructor therefore
// closes it before looking for leftovers.
class DoubaoStream : public ::testing::Test {
 protected:
  DoubaoStream() {
    env.asr.endpoints.doubao = fake.base();
    testing::wait_for_events(env);
  }
  ~DoubaoStream() override {
    // The close has to run in the destructor's body: the sink given to the session captures
    // `this`, and `mu` and `events` are destroyed right after the body ends.
    doubao_stream_close(env);
    // A non-fatal check, because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a destructor.
    EXPECT_TRUE(settled()) << "readers " << ReaderTask::running() << ", connections " << ws::Duplex::alive();
  }
  static bool settled() { return testing::live_settled(); }

  // An empty `app_id` puts "vokra" in the request as the user id and sends no X-Api-App-Key
  // header; a given one appears in both places, as the one-shot test shows.
  Status open(bool realtime, std::string key = "sk-test-key-1234", std::string app_id = "") {
    return doubao_stream_open(providers::AsrProviderConfig{"doubao_v2", std::move(key), std::move(app_id), nullptr}, 16000,
                              {"Vokra"}, realtime, sink(), env);
  }
  // Takes raw bytes and encodes them, so a test that needs malformed base64 must call
  // doubao_stream_send itself.
  Status send(const std::string& pcm) { return doubao_stream_send(base64::encode(pcm), env); }
  // Each event is kept as its name, a space and the payload's JSON, which lets a test compare
  // name, text and order in one vector. The lock is needed because the reader emits while the test
  // thread may be reading the list.
  EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + payload.dump());
    };
  }
  // Returns a copy made under the lock, so the caller can go through it while more events arrive.
  std::vector<std::string> seen_events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Reads the whole file afresh on each call, so after several sessions in one test the lines of
  // the earlier ones are still in it.
  std::string log() const { return testing::read_file(home.logs() / "vokra.log"); }
  bool logged(const std::string& needle) const { return log().find(needle) != std::string::npos; }
  std::size_t count(const std::string& needle) const {
    const std::string l = log();
    std::size_t n = 0;
    // The next search starts one character after the last hit, so overlapping hits count
    // separately: "aa" is found twice in "aaa".
    for (auto p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) ++n;
    return n;
  }
  // Each audio frame gets the running text so far; the last packet the
  // final result.
  void echo_service() {
    // The script keeps no counter of its own but works from the frames recorded on the connection,
    // so a second connection starts again at t1.
    fake.script([](const Peer::Frame& f, const Peer::Connection& c) -> std::vector<Peer::Action> {
      if (f.type == 1) return {Peer::binary(doubao_response("{}", 0x1))};
      std::size_t audio = 0;
      // The frame being answered is already in `c.frames`: the first audio frame counts itself and
      // gets "t1". The last packet is not audio, so after three chunks it gets "final3".
      for (const auto& seen : c.frames) audio += is_audio(seen) ? 1 : 0;
      if (is_audio(f)) return {Peer::binary(doubao_result(fmt::format("t{}", audio), false))};
      if (is_last_packet(f)) return {Peer::binary(doubao_result(fmt::format("final{}", audio), true))};
      return {};
    });
  }

  testing::TempDataHome home;
  Peer fake;
  LiveEnv env;
  std::mutex mu;
  std::vector<std::string> events;
};

// With live text the open has two paths to try. The first is refused here with a 403, so the
// session must come up on the second and then behave as if nothing had happened.
TEST_F(DoubaoStream, RealtimeSessionStreamsFramesEmitsPartialsAndFinishesWithTheFinalText) {
  fake.refuse(1, 403, R"({"error":"no access"})");
  echo_service();
  ASSERT_TRUE(open(true));
  EXPECT_TRUE(doubao_session().is_open());
  // The empty chunk is deliberate: it must travel as a frame and count as a packet like the
  // others.
  const std::string chunks[] = {std::string(6400, 'a'), std::string(6400, 'b'), ""};
  // Each chunk reaches the service before the next is sent: a send goes
  // out when it is made, not held back until the finish.
  for (std::size_t i = 0; i < std::size(chunks); ++i) {
    ASSERT_TRUE(send(chunks[i]));
    ASSERT_TRUE(testing::wait_until([&] {
      const auto conns = fake.connections();
      // Connection 0 is the refused attempt. On connection 1 the request is frame 0, so chunk `i`
      // has arrived once there are i + 2 frames: two for the first chunk, four for the third.
      return conns.size() == 2 && conns[1].frames.size() >= i + 2;
    })) << "chunk " << i << " was held back";
    // Sends at least this far apart, which the send statistics must show.
    std::this_thread::sleep_for(120ms);
  }
  auto text = doubao_stream_finish(env);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "final3");
  EXPECT_FALSE(doubao_session().is_open());

  const auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].target, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(conns[1].target, "/api/v3/sauc/bigmodel");
  // The upgrade carries the service's headers in its order and nothing else.
  std::vector<std::string> names;
  for (const auto& [name, value] : conns[1].headers) names.push_back(name);
  // The comparison covers order as well as names, so a header added by the WebSocket library or
  // moved by a change to the upgrade fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Api-Resource-Id", "X-Api-Request-Id", "X-Api-Connect-Id",
                                             "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Connection", "Upgrade",
                                             "X-Api-Key"}));
  EXPECT_EQ(conns[1].header("Connection"), "Upgrade");
  const auto& frames = conns[1].frames;
  // One request, three chunks and the last packet. Checked fatally, since the lines below index up
  // to frames[4].
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].payload, providers::doubao_full_request(16000, "vokra", {"Vokra"}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(is_audio(frames[i + 1]) && frames[i + 1].gzip_ok) << i;
    EXPECT_EQ(frames[i + 1].payload, chunks[i]) << i;
  }
  // The end of the audio is a frame of its own with no sound in it, and its empty payload must
  // still be valid gzip.
  EXPECT_TRUE(is_last_packet(frames[4]) && frames[4].gzip_ok && frames[4].payload.empty());

  // The final result is emitted as a partial too, so three chunks give four events.
  EXPECT_EQ(seen_events(), (std::vector<std::string>{
                               R"(asr-partial {"provider":"doubao","text":"t1"})",
                               R"(asr-partial {"provider":"doubao","text":"t2"})",
                               R"(asr-partial {"provider":"doubao","text":"t3"})",
                               R"(asr-partial {"provider":"doubao","text":"final3"})",
                           }));
  EXPECT_EQ(count("[doubao_stream] emitted first asr-partial"), 1u);
  EXPECT_TRUE(logged("[doubao_stream] connect FAILED realtime=true url=ws://127.0.0.1:"));
  // The refused attempt leaves its status and the response body in the log although the open as a
  // whole succeeds.
  EXPECT_TRUE(logged("err=HTTP 403 Forbidden body={\"error\":\"no access\"}"));
  EXPECT_TRUE(logged("/api/v3/sauc/bigmodel reader spawned"));
  const std::string l = log();
  const auto at = l.find("[doubao_stream] finish start packets=3 max_send_gap_ms=");
  // Must be fatal: with `at` at npos the offset computed below would wrap round and the number
  // would be read from the wrong place.
  ASSERT_NE(at, std::string::npos) << l;
  // std::stoi stops at the first character that is not a digit, so the rest of the log may follow
  // the number. The sends are at least 120 ms apart, and the bound of 100 leaves some room below
  // that.
  EXPECT_GE(std::stoi(l.substr(at + std::string_view("[doubao_stream] finish start packets=3 max_send_gap_ms=").size())), 100);
  // The four frames are the results t1, t2, t3 and final3; the acknowledgement is not among them.
  EXPECT_TRUE(logged("reader stopped clean=true frames=4 emits=4 packets=3"));

  // The session is gone: both commands say so.
  EXPECT_EQ(send("x").error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_EQ(doubao_stream_finish(env).error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_TRUE(logged("[provider] doubao/realtime send_without_session FAILED Session is not open"));
  EXPECT_TRUE(logged("[provider] doubao/realtime finish_without_session FAILED Session is not open"));
}

// The service still answers the audio with "t1", so the empty event list shows that the partial is
// held back, not that none came.
TEST_F(DoubaoStream, WithoutLiveTextOnlyTheOneShotPathIsTriedAndNothingIsEmitted) {
  echo_service();
  // The spaces around the app id are part of the test: both the header and the user id in the
  // request must carry the trimmed "app7".
  ASSERT_TRUE(open(false, "sk-legacy-key-1", " app7 "));
  ASSERT_TRUE(send(std::string(3200, 'c')));
  auto text = doubao_stream_finish(env);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "final1");
  EXPECT_TRUE(seen_events().empty());
  const auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/api/v3/sauc/bigmodel_nostream");
  EXPECT_EQ(conns[0].header("X-Api-App-Key"), "app7");
  EXPECT_NE(conns[0].frames[0].payload.find(R"("uid":"app7")"), std::string::npos);
  EXPECT_FALSE(logged("emitted first asr-partial"));
}

// Each case scripts one way for the session to end, then checks the answer, whether the last
// packet went out, and that nothing is left running before the next case opens.
TEST_F(DoubaoStream, HowTheReaderEndedDecidesWhatFinishAnswers) {
  struct Case {
    const char* name;
    std::vector<Peer::Action> at_audio;  // the service's answer to the first audio frame
    bool last_packet_expected;           // whether finish still sends the last packet
    std::string answer;                  // text, or the error's prefix
    bool ok;
    // Cases that leave this out get a proper final result, so "still running" ends with "final1"
    // in place of its earlier partial.
    std::vector<Peer::Action> at_last = {Peer::binary(doubao_result("final1", true))};  // its answer to the last packet
  };
  const std::string failed = "vokra_error:connect_failed:Recognition error: ";
  const Case cases[] = {
      {"server error", {Peer::binary(doubao_error(55000031, "busy"))}, false,
       "vokra_error:connect_failed:Recognition error: server error: busy", false},
      // An end the service sends before the last packet went out leaves the
      // audio sent after it unheard, though the connection stays open.
      {"benign end before the last packet",
       {Peer::binary(doubao_result("kept", false)), Peer::binary(doubao_error(45000000, "last package has been received"))},
       false, failed + "the service ended the session before the end of the audio was sent", false},
      {"final result before the last packet", {Peer::binary(doubao_result("early", true))}, false,
       failed + "the service ended the session before the end of the audio was sent", false},
      {"benign end after the last packet", {Peer::binary(doubao_result("kept", false))}, true, "kept", true,
       {Peer::binary(doubao_error(45000000, "last package has been received"))}},
      // A final result the answer judge refuses ends nothing: the partial
      // text before it is not the dictation.
      {"final result not UTF-8", {Peer::binary(doubao_result("partial", false))}, true,
       failed + "the final result cannot be read: ", false,
       {Peer::binary(doubao_response("{\"result\":{\"text\":\"partial and m\xff\xfere\"}}", 0x3))}},
      {"final result not JSON", {Peer::binary(doubao_result("partial", false))}, true,
       failed + "the final result cannot be read: ", false, {Peer::binary(doubao_response("{\"result\":{\"text\":", 0x3))}},
      {"closed early", {Peer::close(1000, "done")}, false,
       "vokra_error:connect_failed:Recognition error: server closed the connection before the final result (code=1000 reason=done)",
       false},
      {"dropped", {Peer::drop()}, false,
       "vokra_error:connect_failed:Recognition error: connection ended before the final result", false},
      {"still running", {Peer::binary(doubao_result("partial", false))}, true, "final1", true},
  };
  for (const auto& c : cases) {
    // The script captures copies because `fake` belongs to the fixture and keeps the last script
    // after this function, and `cases` with it, is gone.
    const auto at_audio = c.at_audio;
    const auto at_last = c.at_last;
    fake.script([at_audio, at_last](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
      if (f.type == 1) return {Peer::binary(doubao_response("{}", 0x1))};
      if (is_audio(f)) return at_audio;
      if (is_last_packet(f)) return at_last;
      return {};
    });
    ASSERT_TRUE(open(false)) << c.name;
    ASSERT_TRUE(send("pcm")) << c.name;
    if (!c.last_packet_expected) {
      // Without this wait the finish could send the last packet before the reader has taken the
      // service's answer, and the check on `sent_last` would depend on timing.
      ASSERT_TRUE(testing::wait_until([] { return doubao_session().snapshot().done; })) << c.name;
    }
    auto answer = doubao_stream_finish(env);
    EXPECT_EQ(answer.ok(), c.ok) << c.name;
    // Compared by prefix, since the "cannot be read" errors go on with a detail that the cases do
    // not spell out.
    EXPECT_TRUE((answer.ok() ? *answer : answer.error()).starts_with(c.answer)) << c.name << ": "
                                                                                << (answer.ok() ? *answer : answer.error());
    bool sent_last = false;
    // The fake keeps the connections of all earlier cases; the one at the back belongs to this
    // case.
    for (const auto& f : fake.connections().back().frames) sent_last = sent_last || is_last_packet(f);
    EXPECT_EQ(sent_last, c.last_packet_expected) << c.name;
    EXPECT_TRUE(settled()) << c.name;
  }
}

// The partial "some" must not be passed off as the answer when the last packet gets no reply.
TEST_F(DoubaoStream, ASilentServiceTimesOutTheFinishEvenWithSomeText) {
  fake.script([](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
    if (f.type == 1) return {Peer::binary(doubao_response("{}", 0x1))};
    if (is_audio(f)) return {Peer::binary(doubao_result("some", false))};
    return {};
  });
  // The limit also appears in the error, where 1000ms is written as "1s".
  env.timings.finish_wait_short = 1000ms;
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(send("pcm"));
  const auto start = std::chrono::steady_clock::now();
  auto answer = doubao_stream_finish(env);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "vokra_error:provider_timeout:Timed out waiting for the final result after 1s");
  // Two seconds of slack over the one-second limit, enough to tell a bounded finish from one that
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(logged("[provider] doubao/realtime finish_timeout FAILED"));
  // A finish that times out ends the session as well, so no separate close is needed before the
  // next open.
  EXPECT_FALSE(doubao_session().is_open());
}

TEST_F(DoubaoStream, ANewOpenEndsTheRunningSessionFirstEvenWhenItFails) {
  echo_service();
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(send("one"));
  ASSERT_TRUE(send("two"));
  // The fake serves one connection at a time: the second open gets through
  // only because the first connection was closed before it.
  ASSERT_TRUE(open(true));
  // Both sessions reached the fake, one connection each. The count must still be 2 at the end of
  // the test.
  EXPECT_EQ(fake.connections().size(), 2u);
  // The first session had counted two packets, so the zero shows that an open resets the
  // statistics. 25 is the length of the compared text.
  EXPECT_EQ(doubao_send_stats().substr(0, 25), "packets=0 max_send_gap_ms");
  ASSERT_TRUE(send("three"));
  // The trailing space is compared too, so "packets=10" could not pass for one packet.
  EXPECT_EQ(doubao_send_stats().substr(0, 10), "packets=1 ");

  // A key of only a space counts as missing. The open fails before it connects, yet the session
  // that was running has already been ended.
  auto failed = open(true, " ", "app");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "vokra_error:provider_bad_key:Doubao ASR is missing Access Token; complete it in Settings");
  EXPECT_FALSE(doubao_session().is_open());
  EXPECT_EQ(send("x").error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_TRUE(settled());
  EXPECT_EQ(fake.connections().size(), 2u);
}

// An open waiting for the acknowledgement when a newer open arrives gives
// up at once and says it was replaced, in its answer and its log line: no
// time-out happened.
TEST_F(DoubaoStream, AnOpenWaitingForItsAcknowledgementIsReplacedNotTimedOut) {
  fake.script([](const Peer::Frame&, const Peer::Connection&) { return std::vector<Peer::Action>{}; });
  std::optional<Status> first;  // only the newer open ends its wait in time
  // The thread writes `first` and this one reads it only after the join, so it needs no lock.
  std::thread opener([&] { first = open(true); });
  // Once the request has arrived, the first open is past its connect and waiting for the
  // acknowledgement, which is the wait the newer open must cut short.
  ASSERT_TRUE(testing::wait_until([&] { return !fake.connections().empty() && !fake.connections()[0].frames.empty(); }))
      << "the first open never sent its request";

  Peer newer;
  // A copy, because the opener thread is still using `env` through its reference and must not see
  // the endpoint change.
  LiveEnv newer_env = env;
  newer_env.asr.endpoints.doubao = newer.base();
  newer.script([](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
    if (f.type == 1) return {Peer::binary(doubao_response("{}", 0x1))};
    return {};
  });
  const Status second = doubao_stream_open(providers::AsrProviderConfig{"doubao_v2", "sk-test-key-1234", "", nullptr},
                                           16000, {}, true, sink(), newer_env);
  opener.join();
  EXPECT_TRUE(second) << second.error();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), "vokra_error:connect_failed:Session open was replaced by a newer open");
  EXPECT_TRUE(logged("open_replaced FAILED Session open was replaced by a newer open")) << log();
  EXPECT_FALSE(logged("acknowledgement")) << log();
  // The session now talks to `newer`, a local of this test, so it is closed here and not left to
  // the fixture.
  doubao_stream_close(newer_env);
}

TEST_F(DoubaoStream, BadChunksAreRefusedAndEmptyOnesStillCount) {
  echo_service();
  ASSERT_TRUE(open(false));
  // Skips the helper, which would have encoded the text into valid base64.
  auto bad = doubao_stream_send("not base64!", env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("vokra_error:connect_failed:Failed to decode base64 audio: ")) << bad.error();
  // A chunk that cannot be decoded never becomes a packet, and the session stays usable for the
  // next send.
  EXPECT_EQ(doubao_send_stats().substr(0, 10), "packets=0 ");
  ASSERT_TRUE(doubao_stream_send("", env));
  EXPECT_EQ(doubao_send_stats().substr(0, 10), "packets=1 ");
  doubao_stream_close(env);
  // Closing a session that is already closed must do no harm.
  doubao_stream_close(env);
  const auto frames = fake.connections()[0].frames;
  // The request and the empty chunk. The refused chunk put nothing on the wire, and a close,
  // unlike a finish, sends no last packet.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(is_audio(frames[1]) && frames[1].gzip_ok && frames[1].payload.empty());
}

// A write that fails is no packet: the statistics keep the last good send.
TEST_F(DoubaoStream, AFailedWriteLeavesTheSendStatisticsAsTheyWere) {
  echo_service();
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(send(std::string(6400, 'a')));
  const std::uint64_t last = doubao_stats().last_send_ms.load();
  // Noise does not compress, so this frame cannot be on the wire at once;
  // with no time for the write, it fails.
  std::string noise(4u << 20, '\0');
  // A fixed seed gives the same 4 MiB of noise in each run.
  std::mt19937 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  // Set only now, so that the first send still had its normal time limit.
  env.timings.send = 0ms;
  auto failed = send(noise);
  ASSERT_FALSE(failed);
  // The search starts at the colon and leaves the error code before it open.
  EXPECT_NE(failed.error().find(":Failed to send audio: "), std::string::npos) << failed.error();
  EXPECT_EQ(doubao_stats().packets.load(), 1u);
  EXPECT_EQ(doubao_stats().last_send_ms.load(), last);
}

// A host that takes the connection and never answers the upgrade costs the
// open one connect bound, whatever the number of attempts.
TEST_F(DoubaoStream, ASilentHostCostsOneConnectBoundForAllAttempts) {
  env.asr.timings.socket_connect = 300ms;
  // With live text there are two paths to try, without it one; both must end after a single
  // connection.
  for (bool realtime : {true, false}) {
    SCOPED_TRACE(realtime);
    // A fresh listener for each pass, so that `drain` counts the connections of this pass alone.
    testing::SilentListener silent;
    env.asr.endpoints.doubao = silent.url("http");
    auto st = open(realtime);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().ends_with(":WebSocket connection failed: timed out while connecting")) << st.error();
    EXPECT_EQ(silent.drain(), 1u) << "each attempt took a bound of its own";
  }
}

TEST_F(DoubaoStream, AFloodOfPartialsEndsCleanlyWithoutLeaks) {
  fake.script([](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
    if (f.type == 1) return {Peer::binary(doubao_response("{}", 0x1))};
    if (is_audio(f)) {
      std::vector<Peer::Action> flood;
      for (int i = 0; i < 3000; ++i) {
        // Doubled braces are literal ones to fmt, so the first message reads
        // {"result":{"text":"w0"}}.
        flood.push_back(Peer::binary(doubao_response(fmt::format(R"({{"result":{{"text":"w{}"}}}})", i), 0x1, false)));
      }
      return flood;
    }
    if (is_last_packet(f)) return {Peer::binary(doubao_result("done", true))};
    return {};
  });
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(send("pcm"));
  auto text = doubao_stream_finish(env);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "done");
  // The 3000 partials plus the final "done": none may be dropped or merged, however fast they
  // come.
  EXPECT_EQ(seen_events().size(), 3001u);
}

}  // namespace
}  // namespace vokra::streaming
