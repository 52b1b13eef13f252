// The shared live-session frame against a WebSocket peer on 127.0.0.1,
// driven by a small provider of the tests' own: the open sequence, the
// teardown, the reader and its partial events, serialised opens, and that
// nothing (connection threads, readers) outlives a session.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fake_ws_peer.h"
#include "live_waits.h"
#include "streaming/live_session.h"

namespace vokra::streaming {
namespace {

using testing::FakeWsPeer;
using testing::kEventWait;
using namespace std::chrono_literals;

struct ToyTranscript {
  std::string text;
  std::string partial;
  std::optional<std::string> error;
  bool done = false;
  std::size_t collected() const { return text.size() + partial.size(); }
};

// The toy protocol: the client says {"hello":..}, the peer answers
// {"ready":true}; later {"partial":..} replaces the running piece,
// {"final":..} appends it, {"end":true} ends the session.
void toy_reader(ReaderScope<ToyTranscript>& r) {
  for (;;) {
    const auto m = r.next();
    if (m.kind == ws::Received::Kind::Interrupted) return;
    if (m.kind != ws::Received::Kind::Message || m.message.kind != ws::Message::Kind::Text) {
      r.update([&](ToyTranscript& t) {
        if (!t.error) t.error = m.kind == ws::Received::Kind::Failed ? m.error : "closed before the end";
      });
      return;
    }
    const Json j = Json::parse(m.message.data, nullptr, false);
    if (j.contains("end")) return;
    const std::string running = r.update([&](ToyTranscript& t) {
      if (j.contains("partial")) t.partial = j["partial"].get<std::string>();
      if (j.contains("final")) {
        t.text += j["final"].get<std::string>();
        t.partial.clear();
      }
      return t.text + t.partial;
    });
    r.partial(running);
  }
}

class LiveSessionTest : public ::testing::Test {
 protected:
  LiveSessionTest() : session("toy/live", "toy") {
    peer.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) {
      std::vector<FakeWsPeer::Action> out;
      const Json j = Json::parse(f.data, nullptr, false);
      if (j.contains("hello")) out.push_back(FakeWsPeer::text(R"({"ready":true})"));
      if (j.contains("say")) {
        for (const auto& piece : j["say"]) out.push_back(FakeWsPeer::text(piece.dump()));
      }
      if (j.contains("flood")) {
        for (int i = 0; i < j["flood"].get<int>(); ++i) out.push_back(FakeWsPeer::text(R"({"partial":"x"})"));
      }
      if (j.contains("bye")) out.push_back(FakeWsPeer::close("done"));
      return out;
    });
  }
  ~LiveSessionTest() override {
    session.teardown(500ms);
    EXPECT_TRUE(settled()) << "readers " << ReaderTask::running() << ", connections " << ws::Duplex::alive();
  }

  static bool settled() { return testing::live_settled(); }

  LiveSession<ToyTranscript>::Connect connect(std::string path = "/live") {
    return [this, path](const CancelFlag&) -> Result<std::shared_ptr<ws::Duplex>> {
      ws::ConnectOptions o;
      o.timeout = kEventWait;
      auto c = ws::Client::connect(peer.base() + path, o);
      if (!c) return err(c.error());
      auto d = ws::Duplex::start(std::move(c).value());
      if (auto s = d->send_text(R"({"hello":1})", ws::Clock::now() + kEventWait); !s) return err(s.error());
      const auto ready = d->recv(ws::Clock::now() + kEventWait);
      if (ready.kind != ws::Received::Kind::Message || ready.message.kind != ws::Message::Kind::Text) {
        return err("no readiness");
      }
      return d;
    };
  }

  Status open(bool realtime) {
    return session.open(connect(), toy_reader, sink(), realtime, env);
  }
  EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + payload.dump());
    };
  }
  Status say(const Json& pieces) {
    return session.with_writer([&](ws::Duplex& d) { return d.send_text(Json{{"say", pieces}}.dump(), ws::Clock::now() + kEventWait); });
  }
  std::vector<std::string> seen_events() {
    std::lock_guard lock(mu);
    return events;
  }

  FakeWsPeer peer;
  LiveSession<ToyTranscript> session;
  LiveEnv env = [] {
    LiveEnv e;
    e.timings.close = 500ms;
    return e;
  }();
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(LiveSessionTest, TeardownWithNothingOpenMakesNoTrafficAndRepeats) {
  session.teardown(500ms);
  session.teardown(500ms);
  EXPECT_FALSE(session.is_open());
  EXPECT_TRUE(peer.seen().empty());
  EXPECT_EQ(session.with_writer([](ws::Duplex&) { return ok_status(); }).error(), "Session is not open");
  const auto t = session.snapshot();
  EXPECT_TRUE(t.text.empty() && !t.error && !t.done);
}

TEST_F(LiveSessionTest, PartialsCarryTheWholeRunningTextAndFinishTakesTheTranscript) {
  ASSERT_TRUE(open(true));
  EXPECT_TRUE(session.is_open());
  ASSERT_TRUE(say(Json::array({Json{{"partial", "hel"}}, Json{{"final", "hello "}}, Json{{"partial", "wor"}},
                               Json{{"end", true}}})));
  const auto t = session.wait_done(10ms, std::chrono::steady_clock::now() + kEventWait);
  ASSERT_TRUE(t.done);
  EXPECT_EQ(t.text, "hello ");
  EXPECT_EQ(t.partial, "wor");
  EXPECT_FALSE(t.error);
  EXPECT_EQ(seen_events(), (std::vector<std::string>{R"(asr-partial {"provider":"toy","text":"hel"})",
                                                     R"(asr-partial {"provider":"toy","text":"hello "})",
                                                     R"(asr-partial {"provider":"toy","text":"hello wor"})"}));
  // The reader ended by itself: the session stays open until a teardown.
  EXPECT_TRUE(session.is_open());
  session.teardown(500ms);
  EXPECT_FALSE(session.is_open());
  EXPECT_TRUE(session.snapshot().text.empty());
}

TEST_F(LiveSessionTest, WithoutLiveTextNoEventsButTheTranscriptIsKept) {
  ASSERT_TRUE(open(false));
  ASSERT_TRUE(say(Json::array({Json{{"final", "quiet"}}, Json{{"end", true}}})));
  const auto t = session.wait_done(10ms, std::chrono::steady_clock::now() + kEventWait);
  EXPECT_TRUE(t.done);
  EXPECT_EQ(t.text, "quiet");
  EXPECT_TRUE(seen_events().empty());
}

TEST_F(LiveSessionTest, ReopenClosesTheOldConnectionWithoutCodeBeforeConnecting) {
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(open(true));
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].client_closed);
  EXPECT_EQ(seen[0].client_close_code, 0);  // a close frame without code or reason
  EXPECT_EQ(ws::Duplex::alive(), 1u);
  EXPECT_EQ(ReaderTask::running(), 1u);
  ASSERT_TRUE(say(Json::array({Json{{"final", "second"}}, Json{{"end", true}}})));
  EXPECT_EQ(session.wait_done(10ms, std::chrono::steady_clock::now() + kEventWait).text, "second");
}

TEST_F(LiveSessionTest, AFailedOpenAfterASessionLeavesNoSession) {
  ASSERT_TRUE(open(true));
  peer.refuse_with(401);
  const auto st = open(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("401"), std::string::npos) << st.error();
  EXPECT_FALSE(session.is_open());
  EXPECT_EQ(say(Json::array()).error(), "Session is not open");
  EXPECT_TRUE(peer.closed_by_client(0));
  EXPECT_TRUE(settled());
}

TEST_F(LiveSessionTest, TwoProvidersKeepIndependentSessions) {
  LiveSession<ToyTranscript> other("other/live", "other");
  ASSERT_TRUE(open(true));
  // The peer serves one connection at a time, so the second provider talks
  // to a peer of its own.
  FakeWsPeer peer2;
  peer2.script([](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) {
    return std::vector<FakeWsPeer::Action>{FakeWsPeer::text(R"({"ready":true})")};
  });
  const auto connect2 = [&](const CancelFlag&) -> Result<std::shared_ptr<ws::Duplex>> {
    ws::ConnectOptions o;
    o.timeout = kEventWait;
    auto c = ws::Client::connect(peer2.base() + "/live", o);
    if (!c) return err(c.error());
    auto d = ws::Duplex::start(std::move(c).value());
    (void)d->send_text(R"({"hello":1})", ws::Clock::now() + kEventWait);
    (void)d->recv(ws::Clock::now() + kEventWait);
    return d;
  };
  ASSERT_TRUE(other.open(connect2, toy_reader, sink(), true, env));
  other.teardown(500ms);
  EXPECT_FALSE(other.is_open());
  EXPECT_TRUE(session.is_open());
  ASSERT_TRUE(say(Json::array({Json{{"final", "still here"}}, Json{{"end", true}}})));
  EXPECT_EQ(session.wait_done(10ms, std::chrono::steady_clock::now() + kEventWait).text, "still here");
}

TEST_F(LiveSessionTest, AServerCloseEndsTheReaderWithAnErrorAndKeepsTheFlag) {
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(session.with_writer(
      [](ws::Duplex& d) { return d.send_text(R"({"bye":1})", ws::Clock::now() + kEventWait); }));
  const auto t = session.wait_done(10ms, std::chrono::steady_clock::now() + kEventWait);
  EXPECT_TRUE(t.done);
  EXPECT_EQ(t.error, "closed before the end");
  EXPECT_TRUE(session.is_open());
  EXPECT_FALSE(session.reader_running());
  // A send still finds the writing side and fails at the socket.
  EXPECT_FALSE(say(Json::array()));
}

TEST_F(LiveSessionTest, OverlappingOpensLeaveOneSessionAndLeakNothing) {
  std::vector<std::thread> openers;
  std::atomic<std::size_t> ok{0};
  std::mutex mu;
  std::vector<std::string> refusals;
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back([&] {
      auto st = open(true);
      if (st) {
        ++ok;
      } else {
        std::lock_guard lock(mu);
        refusals.push_back(st.error());
      }
    });
  }
  for (auto& t : openers) t.join();
  // Opens still waiting when a newer one came were given up; the rest
  // connected one after another.
  EXPECT_GE(ok.load(), 1u);
  for (const auto& r : refusals) EXPECT_TRUE(r.ends_with(":Session open was replaced by a newer open")) << r;
  EXPECT_EQ(ws::Duplex::alive(), 1u);
  EXPECT_EQ(ReaderTask::running(), 1u);
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), ok.load());
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].client_closed) << i;
}

// Only the newest open matters: one waiting for its turn when a newer one
// arrives is given up, and the one holding the turn is told to stop.
TEST(OpenTurnsTest, WaitingOpensAreGivenUpForTheNewest) {
  OpenTurns turns;
  std::optional<OpenTurns::Turn> first(turns.take());
  ASSERT_TRUE(first->current());
  EXPECT_FALSE(first->cancel()->load());
  std::optional<bool> second_current, third_current;
  std::thread second([&] { second_current = turns.take().current(); });
  while (turns.arrived() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(first->cancel()->load()) << "the running open was not told";
  std::thread third([&] { third_current = turns.take().current(); });
  while (turns.arrived() < 3) std::this_thread::sleep_for(1ms);
  first.reset();
  second.join();
  third.join();
  EXPECT_EQ(second_current, false);
  EXPECT_EQ(third_current, true);
  EXPECT_TRUE(turns.take().current());
}

TEST_F(LiveSessionTest, AFloodOfPartialsStillEndsCleanlyAtTeardown) {
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(session.with_writer(
      [](ws::Duplex& d) { return d.send_text(R"({"flood":20000})", ws::Clock::now() + kEventWait); }));
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  session.teardown(500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(settled());
  EXPECT_FALSE(session.is_open());
}

TEST_F(LiveSessionTest, ASilentPeerCannotHoldTheTeardownPastItsBound) {
  ASSERT_TRUE(open(true));
  peer.script({});  // from now on the peer answers nothing
  const auto start = std::chrono::steady_clock::now();
  session.teardown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(settled());
}

// A message tells the highest ping whose pong was read before it: a message
// the peer wrote before it read a ping is not credited with that ping, though
// the ping had gone out before the message arrived.
TEST(DuplexPongs, AMessageIsCreditedOnlyWithThePongsReadBeforeIt) {
  FakeWsPeer peer;
  std::atomic<bool> second_ping_sent{false};
  peer.script([&](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> std::vector<FakeWsPeer::Action> {
    // The answer to "b" waits until the ping after "b" has left the client,
    // so it reaches the client after that ping but before its pong.
    if (f.data == "b") (void)testing::wait_until([&] { return second_ping_sent.load(); });
    return {FakeWsPeer::text("re:" + f.data)};
  });
  ws::ConnectOptions o;
  o.timeout = kEventWait;
  auto c = ws::Client::connect(peer.base(), o);
  ASSERT_TRUE(c.ok()) << c.error();
  auto d = ws::Duplex::start(std::move(c).value());
  const auto soon = [] { return ws::Clock::now() + kEventWait; };
  ASSERT_TRUE(d->send_text("a", soon()));
  ASSERT_TRUE(d->ping(1, soon()));
  const auto first = d->recv(soon());
  ASSERT_EQ(first.message.data, "re:a");
  EXPECT_EQ(first.answered, 0u) << "written before the peer read the ping";
  ASSERT_TRUE(d->send_text("b", soon()));
  ASSERT_TRUE(d->ping(2, soon()));
  second_ping_sent = true;
  const auto second = d->recv(soon());
  ASSERT_EQ(second.message.data, "re:b");
  EXPECT_EQ(second.answered, 1u);
  ASSERT_TRUE(d->send_text("c", soon()));
  ASSERT_TRUE(d->ping(3, soon()));
  const auto third = d->recv(soon());
  ASSERT_EQ(third.message.data, "re:c");
  EXPECT_EQ(third.answered, 2u);
}

// A peer whose close is already in the client's buffer when the client's
// own close goes out: when the close's write completes while a read holds
// Beast's read lock but has not yet taken the close frame, Beast's read
// waits for the write lock our close holds while our close waits for the
// read lock, and neither ever ends. The order depends on the connection's
// thread, so the scene is played several times; every release must end.
TEST(DuplexRelease, EndsEvenWhenBeastLeavesOperationsWaitingOnEachOther) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  for (int round = 0; round < 20; ++round) {
    asio::io_context peer_io;
    asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> written{false};
    std::thread peer([&] {
      websocket::stream<asio::ip::tcp::socket> ws(peer_io);
      acceptor.accept(ws.next_layer());
      ws.accept();
      // A text message and a close frame in one write, so one read of the
      // client's takes both.
      const std::string frames{"\x81\x01" "A" "\x88\x02\x03\xe8", 7};
      asio::write(ws.next_layer(), asio::buffer(frames));
      written = true;
      boost::system::error_code ec;
      for (char sink[256]; !ec;) ws.next_layer().read_some(asio::buffer(sink), ec);
    });
    ws::ConnectOptions o;
    o.timeout = kEventWait;
    auto c = ws::Client::connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), o);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(testing::wait_until([&] { return written.load(); }));
    // One message fills the channel: reading pauses with the close frame
    // still in Beast's buffer.
    auto d = ws::Duplex::start(std::move(c).value(), 1);
    ASSERT_TRUE(testing::wait_until([&] { return d->reading_paused(); }));
    std::thread closer([&] { d->close(100ms); });
    while (!d->closing()) std::this_thread::yield();
    // Taking the message resumes reading right behind the close.
    EXPECT_EQ(d->recv(ws::Clock::now()).message.data, "A");
    closer.join();

    auto released = std::make_shared<std::atomic<bool>>(false);
    std::thread releaser([d = std::move(d), released]() mutable {
      d.reset();
      *released = true;
    });
    const bool ended = testing::wait_until([&] { return released->load(); });
    if (!ended) {
      releaser.detach();
      peer.detach();
      FAIL() << "round " << round << ": the connection's thread never ended";
    }
    releaser.join();
    peer.join();
  }
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  Guarded<std::vector<int>> g;
  std::vector<std::thread> waiters;
  std::optional<Guarded<std::vector<int>>::Lock> held(g.lock());
  std::atomic<int> queued{0};
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      ++queued;
      g.lock()->push_back(i);
    });
    // Each waiter takes its ticket before the next one starts.
    while (queued.load() != i + 1) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(*g.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace vokra::streaming
