// The /ws/transcribe protocol against a scripted recogniser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace vokra::server::test {
namespace {

std::vector<std::string> without_asr(const std::vector<json>& messages) {
  std::vector<std::string> out;
  for (const auto& t : types_of(messages))
    if (t != "asr") out.push_back(t);
  return out;
}

std::vector<json> run_session(WsClient& c, const json& start = {{"cmd", "start"}}, const json& stop = {{"cmd", "stop"}}) {
  c.send_json(start);
  c.send_binary(pcm_silence(0.2));
  c.send_binary(pcm_silence(0.2));
  c.send_json(stop);
  return c.until("done");
}

TEST(Protocol, ReadyThenSessionsAndPingOnOneSocket) {
  ServerConfig cfg = scripted_config(temp_dir("proto"));
  cfg.script.text = "hello there";
  RunningServer s(cfg);
  WsClient c(s.port());
  auto ready = c.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "ready");
  EXPECT_FALSE((*ready)["connection_id"].get<std::string>().empty());
  EXPECT_EQ((*ready)["asr"], true);
  EXPECT_EQ((*ready)["llm"], false);
  EXPECT_EQ((*ready)["capabilities"]["text_context"], true);

  c.send_json({{"cmd", "ping"}});
  auto pong = c.next(10s);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["type"], "pong");

  for (int round = 0; round < 2; ++round) {
    auto msgs = run_session(c, {{"cmd", "start"}, {"source", "live"}, {"hotwords", {"Vokra"}}, {"language", "en"}});
    ASSERT_FALSE(msgs.empty()) << "round " << round;
    EXPECT_EQ(without_asr(msgs), (std::vector<std::string>{"final", "done"}));
    EXPECT_EQ(msgs.front()["type"], "asr") << "running text comes while audio streams";
    const auto& fin = msgs[msgs.size() - 2];
    EXPECT_EQ(fin["asr_text"], "hello there");
    EXPECT_EQ(fin["llm_text"], "hello there");
    EXPECT_EQ(fin["llm_ms"], 0);
    EXPECT_FALSE(fin.contains("llm_debug")) << "no clean-up evidence without a language model";
    EXPECT_FALSE(fin.contains("context_applied"));
    EXPECT_EQ(fin["asr_engine"], "scripted");
    EXPECT_NEAR(fin["duration_sec"].get<double>(), 0.4, 1e-6);
  }
  EXPECT_FALSE(c.next(300ms)) << "nothing after done";
}

TEST(Protocol, SecondStartAbandonsTheOpenSessionSilently) {
  ServerConfig cfg = scripted_config(temp_dir("restart"));
  cfg.script.delay = 300ms;
  RunningServer s(cfg);
  WsClient c(s.port());
  c.next();
  c.send_json({{"cmd", "start"}});
  c.send_binary(pcm_silence(0.2));
  c.send_json({{"cmd", "stop"}});  // the old session is finishing when the new start comes
  c.send_json({{"cmd", "start"}});
  c.send_binary(pcm_silence(0.1));
  c.send_json({{"cmd", "stop"}});
  auto msgs = c.until("done");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(without_asr(msgs), (std::vector<std::string>{"final", "done"}));
  EXPECT_NEAR(msgs[msgs.size() - 2]["duration_sec"].get<double>(), 0.1, 1e-6) << "the final is the new session's";
  EXPECT_FALSE(c.next(600ms)) << "the abandoned session sends nothing";
}

TEST(Protocol, AFloodOfStartsIsOneSessionAndOneLogLine) {
  auto dir = temp_dir("start-flood");
  ServerConfig cfg = scripted_config(dir);
  cfg.log_file = dir + "/server.log";
  RunningServer s(cfg);
  WsClient c(s.port());
  c.next();
  for (int i = 0; i < 2000; ++i) c.send_json({{"cmd", "start"}});
  c.send_binary(pcm_silence(0.1));
  c.send_json({{"cmd", "stop"}});
  auto msgs = c.until("done");
  EXPECT_EQ(without_asr(msgs), (std::vector<std::string>{"final", "done"}));
  s.server->stop();
  const auto log = read_file(dir + "/server.log");
  std::size_t lines = 0;
  for (auto at = log.find("start replaces an open session"); at != std::string::npos;
       at = log.find("start replaces an open session", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "a peer's frames must not each write to the log";
}

struct BadInput {
  const char* name;
  std::function<void(WsClient&)> send;
  std::string error;  // expected error text (substring); empty: none
  int close_code;     // expected close code; 0: the socket stays open
};

TEST(Protocol, BadInputGetsAClearErrorWhileOthersAreServed) {
  ServerConfig cfg = scripted_config(temp_dir("bad"));
  cfg.limits.max_binary_frame = 64000;
  cfg.limits.max_text_frame = 4096;
  cfg.limits.max_session_audio_sec = 1;
  RunningServer s(cfg);
  const std::vector<BadInput> cases = {
      {"non-JSON text", [](WsClient& c) { c.send_text("hello?"); }, "JSON object", 0},
      {"JSON without cmd", [](WsClient& c) { c.send_json({{"type", "x"}}); }, "missing cmd", 0},
      {"unknown cmd", [](WsClient& c) { c.send_json({{"cmd", "dance"}}); }, "unknown command: dance", 0},
      {"audio before start", [](WsClient& c) { c.send_binary(pcm_silence(0.1)); }, "audio received before start", 0},
      {"stop without start", [](WsClient& c) { c.send_json({{"cmd", "stop"}}); }, "stop received without start", 0},
      {"start with bad field", [](WsClient& c) { c.send_json({{"cmd", "start"}, {"hotwords", "x"}}); }, "hotwords", 0},
      {"audio past the cap",
       [](WsClient& c) {
         c.send_json({{"cmd", "start"}});
         for (int i = 0; i < 6; ++i) c.send_binary(pcm_silence(0.2));
       },
       "limit of 1 seconds", 0},
      {"oversized audio frame",
       [](WsClient& c) {
         c.send_json({{"cmd", "start"}});
         c.send_binary(std::string(64002, '\0'));
       },
       "", 1009},
      {"oversized text frame", [](WsClient& c) { c.send_text(std::string(5000, ' ')); }, "", 1009},
  };
  WsClient bystander(s.port());
  bystander.next();
  bystander.send_json({{"cmd", "start"}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsClient c(s.port());
    c.next();
    tc.send(c);
    if (!tc.error.empty()) {
      auto msgs = c.until("error");
      ASSERT_FALSE(msgs.empty());
      EXPECT_NE(msgs.back()["message"].get<std::string>().find(tc.error), std::string::npos) << msgs.back().dump();
    }
    if (tc.close_code) {
      while (c.next()) {
      }
      EXPECT_TRUE(c.closed());
      EXPECT_EQ(c.close_code(), tc.close_code);
    } else {
      auto msgs = run_session(c);  // the same socket still works
      EXPECT_EQ(without_asr(msgs), (std::vector<std::string>{"final", "done"}));
    }
    bystander.send_binary(pcm_silence(0.05));
  }
  bystander.send_json({{"cmd", "stop"}});
  EXPECT_EQ(without_asr(bystander.until("done")), (std::vector<std::string>{"final", "done"}));
}

TEST(Protocol, ClosedMidSessionIsDroppedQuietly) {
  ServerConfig cfg = scripted_config(temp_dir("drop"));
  cfg.limits.max_sessions = 2;
  RunningServer s(cfg);
  for (int i = 0; i < 5; ++i) {  // more than the cap: every dropped socket gave its place back
    WsClient c(s.port());
    c.next();
    c.send_json({{"cmd", "start"}});
    c.send_binary(pcm_silence(0.2));
    if (i % 2) c.send_json({{"cmd", "stop"}});
    c.close();
  }
  // The server gives places back as it notices the closes; wait for that, boundedly.
  auto deadline = std::chrono::steady_clock::now() + kIoLimit;
  std::unique_ptr<WsClient> c;
  for (;;) {
    c = std::make_unique<WsClient>(s.port());
    auto ready = c->next();
    if (ready && (*ready)["type"] == "ready") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "closed sockets never gave their places back";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(without_asr(run_session(*c)), (std::vector<std::string>{"final", "done"}));
}

// A session place is held from a start to its answer, not for as long as a
// socket stays open: starts beyond the cap are told the server is busy, and a
// socket after its stop lets the next client in while it stays open.
TEST(Protocol, SessionsBeyondTheirCapAreRefusedWhileHttpIsServed) {
  ServerConfig cfg = scripted_config(temp_dir("cap"));
  cfg.limits.max_sessions = 2;
  RunningServer s(cfg);
  WsClient a(s.port()), b(s.port()), refused(s.port());
  for (WsClient* c : {&a, &b, &refused}) ASSERT_TRUE(c->next()) << "an open socket needs no session place";
  for (WsClient* c : {&a, &b}) {
    c->send_json({{"cmd", "start"}});
    c->send_binary(pcm_silence(0.2));
    c->send_json({{"cmd", "ping"}});
    ASSERT_FALSE(c->until("pong").empty()) << "the pong says the start before it was handled";
  }
  refused.send_json({{"cmd", "start"}});
  auto busy = refused.next();
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["type"], "error");
  EXPECT_EQ((*busy)["message"], "server busy");
  EXPECT_FALSE(refused.next());
  EXPECT_EQ(refused.close_code(), 1013) << "the client waits before it comes back";
  EXPECT_EQ(http(s.port(), "GET", "/healthz").status, 200) << "HTTP has a cap of its own";
  a.send_json({{"cmd", "stop"}});
  EXPECT_EQ(without_asr(a.until("done")), (std::vector<std::string>{"final", "done"}));
  WsClient next(s.port());
  ASSERT_TRUE(next.next());
  EXPECT_EQ(without_asr(run_session(next)), (std::vector<std::string>{"final", "done"}))
      << "a socket whose session is over holds no place";
  b.send_json({{"cmd", "stop"}});
  EXPECT_EQ(without_asr(b.until("done")), (std::vector<std::string>{"final", "done"}));
  EXPECT_EQ(without_asr(run_session(a)), (std::vector<std::string>{"final", "done"})) << "the kept socket still works";
}

// Sessions that trickle a few bytes keep clear of the idle limit but are no
// dictation: when every place is taken, the slowest gives its place to a new
// start, and a session streaming in real time never does.
TEST(Protocol, SessionsThatTrickleAudioGiveTheirPlaceToANewStart) {
  ServerConfig cfg = scripted_config(temp_dir("trickle"));
  cfg.limits.max_sessions = 4;
  cfg.timings.session_grace = 0ms;
  RunningServer s(cfg);
  WsClient streamer(s.port());
  std::vector<std::unique_ptr<WsClient>> tricklers;
  for (int i = 0; i < 3; ++i) tricklers.push_back(std::make_unique<WsClient>(s.port()));
  auto begin = [](WsClient& c, const std::string& audio) {
    ASSERT_TRUE(c.next());
    c.send_json({{"cmd", "start"}});
    c.send_binary(audio);
    c.send_json({{"cmd", "ping"}});
    ASSERT_FALSE(c.until("pong").empty()) << "the pong says the start before it was handled";
  };
  begin(streamer, pcm_silence(10.0));  // far ahead of real time for as long as the test runs
  for (auto& t : tricklers) begin(*t, std::string(2, '\0'));

  WsClient newcomer(s.port());
  ASSERT_TRUE(newcomer.next());
  EXPECT_EQ(without_asr(run_session(newcomer)), (std::vector<std::string>{"final", "done"}))
      << "a trickle held the place a dictation needs";
  streamer.send_json({{"cmd", "stop"}});
  EXPECT_EQ(without_asr(streamer.until("done")), (std::vector<std::string>{"final", "done"}))
      << "the session streaming audio kept its place";

  int ended = 0;
  for (auto& t : tricklers) {
    t->send_json({{"cmd", "ping"}});
    for (;;) {
      auto m = t->next();
      ASSERT_TRUE(m || t->closed()) << "neither pong nor close";
      if (!m) {
        EXPECT_EQ(t->close_code(), 1013);
        ++ended;
        break;
      }
      if ((*m)["type"] == "pong") break;
      EXPECT_EQ((*m)["type"], "error");
      EXPECT_EQ((*m)["message"], "server busy");
    }
  }
  EXPECT_EQ(ended, 1) << "one trickle makes room for one start";
}

const json kServerBusy = {{"type", "error"}, {"message", "server busy"}};

// Starts a session on an open socket and answers what came back to a ping
// sent after it: a pong, or the error that refused the start.
json start_and_ping(WsClient& c) {
  c.send_json({{"cmd", "start"}});
  c.send_json({{"cmd", "ping"}});
  auto m = c.next();
  return m ? *m : json();
}

// A session that has sent nothing keeps its place through its grace, however
// many starts come; the first start after it takes the place.
TEST(Protocol, ASessionKeepsItsPlaceThroughItsGrace) {
  ServerConfig cfg = scripted_config(temp_dir("grace"));
  cfg.limits.max_sessions = 1;
  cfg.timings.session_grace = 1500ms;
  RunningServer s(cfg);
  WsClient quiet(s.port());
  ASSERT_TRUE(quiet.next());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(start_and_ping(quiet)["type"], "pong");
  for (;;) {
    WsClient next(s.port());
    ASSERT_TRUE(next.next());
    const json answer = start_and_ping(next);
    // The session's age when the server chose it is at most this.
    const auto waited = std::chrono::steady_clock::now() - sent;
    if (answer.value("type", "") == "pong") {
      EXPECT_GE(waited, cfg.timings.session_grace) << "a session gave way inside its grace";
      break;
    }
    ASSERT_EQ(answer, kServerBusy);
    ASSERT_LT(waited, kIoLimit) << "the quiet session never gave way";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(quiet.next().value_or(json()), kServerBusy);
  EXPECT_FALSE(quiet.next());
  EXPECT_EQ(quiet.close_code(), 1013);
}

// A clean-up endpoint that holds its answer until the test lets it go.
class HeldLlm {
 public:
  HeldLlm() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      asked_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 2 * kIoLimit, [this] { return released_; });
      json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Tidied."}}}}}}};
      res.set_content(reply.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldLlm() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool wait_until_asked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kIoLimit, [this] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool released_ = false;
};

// A session past its stop sends no more audio and waits for its answer (here
// a slow clean-up): it never gives its place away, even where every session
// still sending counts as slow.
TEST(Protocol, ASessionPastItsStopNeverGivesWay) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "past its stop" : "before its stop");
    HeldLlm llm;
    ServerConfig cfg = scripted_config(temp_dir("past-stop"));
    cfg.llm.base_url = llm.base_url();
    cfg.llm.model = "tidy-1";
    cfg.llm.timeout = std::chrono::minutes(5);
    cfg.limits.max_sessions = 1;
    cfg.timings.session_grace = 0ms;
    cfg.timings.session_min_rate = std::numeric_limits<std::uint64_t>::max();
    RunningServer s(cfg);
    struct Release {
      HeldLlm& llm;
      ~Release() { llm.release(); }  // before the server waits for its clean-up call
    } release_on_exit{llm};
    WsClient first(s.port());
    ASSERT_TRUE(first.next());
    first.send_json({{"cmd", "start"}});
    first.send_binary(pcm_silence(0.4));
    if (stopped) {
      first.send_json({{"cmd", "stop"}});
      ASSERT_TRUE(llm.wait_until_asked()) << "the clean-up never began";
    } else {
      first.send_json({{"cmd", "ping"}});
      ASSERT_FALSE(first.until("pong").empty());
    }
    WsClient next(s.port());
    ASSERT_TRUE(next.next());
    const json answer = start_and_ping(next);
    if (stopped) {
      EXPECT_EQ(answer, kServerBusy) << "the session waiting for its answer gave way";
      llm.release();
      EXPECT_EQ(without_asr(first.until("done")), (std::vector<std::string>{"final", "done"}));
    } else {
      EXPECT_EQ(answer.value("type", ""), "pong") << "a session still sending should count as slow here";
      const auto ended = first.until("error");
      ASSERT_FALSE(ended.empty());
      EXPECT_EQ(ended.back(), kServerBusy);
    }
  }
}

// Messages up to and including the first "done" or "error".
std::vector<json> until_end(WsClient& c) {
  std::vector<json> out;
  while (auto m = c.next()) {
    out.push_back(*m);
    if ((*m)["type"] == "done" || (*m)["type"] == "error") break;
  }
  return out;
}

// The rate a session must keep is the configured one, for a start that finds
// every session place taken and for one that finds every decoder taken: a
// session sending half of it gives way, one sending twice keeps what it holds.
TEST(Protocol, ASessionGivesWayBelowTheConfiguredRateAndOnlyThere) {
  using Clock = std::chrono::steady_clock;
  for (const bool decoders : {false, true}) {
    for (const bool slow : {true, false}) {
      SCOPED_TRACE(fmt::format("{} run out, the session sends {} the rate", decoders ? "decoders" : "places",
                               slow ? "half" : "twice"));
      ServerConfig cfg = scripted_config(temp_dir("min-rate"));
      cfg.timings.session_grace = 1s;
      cfg.timings.decoder_wait = 3s;
      cfg.timings.decoder_reclaim = std::chrono::minutes(10);  // only the look at the newcomer's arrival
      if (decoders) {
        cfg.max_decoders = 1;
      } else {
        cfg.limits.max_sessions = 1;
      }
      const double rate = static_cast<double>(cfg.timings.session_min_rate) * (slow ? 0.5 : 2.0);
      RunningServer s(cfg);
      WsClient held(s.port());
      ASSERT_TRUE(held.next());
      // The server's clock for the session starts between these two, so the
      // rate it sees is at most (slow) or at least (fast) the one sent.
      const auto before_start = Clock::now();
      const std::string first = pcm_silence(0.1);
      held.send_json({{"cmd", "start"}});
      held.send_binary(first);
      held.send_json({{"cmd", "ping"}});
      ASSERT_FALSE(held.until("pong").empty()) << "the start was taken";
      const auto after_start = Clock::now();
      std::this_thread::sleep_until(after_start + cfg.timings.session_grace + 500ms);
      const auto since = slow ? after_start : before_start;
      const double owed = rate * std::chrono::duration<double>(Clock::now() - since).count() - first.size();
      ASSERT_GT(owed, 0);
      held.send_binary(std::string(static_cast<std::size_t>(owed) & ~std::size_t{1}, '\0'));
      held.send_json({{"cmd", "ping"}});
      ASSERT_FALSE(held.until("pong").empty()) << "the audio was counted";

      WsClient newcomer(s.port());
      ASSERT_TRUE(newcomer.next());
      std::vector<json> answer{start_and_ping(newcomer)};
      if (answer.back().value("type", "") == "pong") {
        newcomer.send_binary(pcm_silence(0.1));
        newcomer.send_json({{"cmd", "stop"}});
        answer = until_end(newcomer);
        ASSERT_FALSE(answer.empty());
      }
      if (slow) {
        EXPECT_EQ(without_asr(answer), (std::vector<std::string>{"final", "done"})) << answer.back().dump();
        const auto ended = held.until("error");
        ASSERT_FALSE(ended.empty()) << "the slow session kept what it held";
        EXPECT_EQ(ended.back(), kServerBusy);
      } else {
        EXPECT_EQ(answer.back()["type"], "error");
        EXPECT_TRUE(answer.back().value("message", "").starts_with("server busy")) << answer.back().dump();
        held.send_json({{"cmd", "stop"}});
        EXPECT_EQ(without_asr(held.until("done")), (std::vector<std::string>{"final", "done"}))
            << "the session above the rate gave way";
      }
    }
  }
}

// Sockets that upgrade and never start a session are only sockets: however
// many stay, a client that dictates is served at once.
TEST(Protocol, SocketsThatNeverStartASessionLockNobodyOut) {
  ServerConfig cfg = scripted_config(temp_dir("idle-sockets"));
  RunningServer s(cfg);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(open_silent_websocket(s.port()));
  WsClient c(s.port());
  auto ready = c.next();
  ASSERT_TRUE(ready) << "closed with " << c.close_code();
  EXPECT_EQ((*ready)["type"], "ready");
  EXPECT_EQ(without_asr(run_session(c)), (std::vector<std::string>{"final", "done"}));
  for (int fd : silent) ::close(fd);
}

// Raw sockets that send part of a request and then nothing.
std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> half_sent(boost::asio::io_context& ioc, std::uint16_t port,
                                                                     int count, const std::string& bytes) {
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> out;
  for (int i = 0; i < count; ++i) {
    auto sock = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    sock->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(*sock, boost::asio::buffer(bytes));
    out.push_back(std::move(sock));
  }
  return out;
}

// Whether the server closed the socket within the limit (reads until EOF).
bool closed_by_server(boost::asio::ip::tcp::socket& sock, std::chrono::milliseconds limit) {
  struct timeval tv {};
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>(limit.count() % 1000 * 1000);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(Protocol, HalfSentRequestsLockNobodyOut) {
  ServerConfig cfg = scripted_config(temp_dir("slowloris"));
  cfg.limits.max_requests = 4;
  cfg.timings.head = 300ms;
  cfg.timings.body_idle = 60s;  // far beyond the test: only the head deadline can close a half head
  // A body that keeps up with the slowest honest rate is no trickle to evict:
  // each has sent 990 bytes, which that rate takes over 16 minutes to owe.
  cfg.timings.body_min_rate = 1;
  RunningServer s(cfg);
  boost::asio::io_context ioc;
  auto heads = half_sent(ioc, s.port(), 20, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  auto bodies = half_sent(ioc, s.port(), 4,
                          "POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1000\r\n\r\n{\"feedback_text\":\"" +
                              std::string(972, 'a'));
  // Requests stuck in their bodies fill the HTTP cap, and only that cap.
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kIoLimit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if ((status = http(s.port(), "GET", "/healthz").status) == 503) break;
  }
  EXPECT_EQ(status, 503);
  WsClient ws(s.port());
  auto ready = ws.next();
  ASSERT_TRUE(ready) << "sessions do not share the HTTP cap";
  EXPECT_EQ((*ready)["type"], "ready");
  EXPECT_EQ(without_asr(run_session(ws)), (std::vector<std::string>{"final", "done"}));
  // Half-sent heads are closed at their own deadline, long before the body limit.
  for (auto& h : heads) EXPECT_TRUE(closed_by_server(*h, 10s)) << "a half-sent head kept its socket";
  bodies.clear();
  for (auto deadline = std::chrono::steady_clock::now() + kIoLimit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if ((status = http(s.port(), "GET", "/healthz").status) == 200) break;
  }
  EXPECT_EQ(status, 200) << "closed requests give their places back";
}

// When every socket the server allows is taken by a peer that sends nothing,
// a new client is still served: a peer that sends nothing gives way, a
// WebSocket with the close code that asks its client to wait. Of those heard
// from, the one heard from the longest ago goes; of those that never sent a
// message, one silent past its grace, else the newest.
TEST(Protocol, PeersThatSendNothingGiveWayWhenSocketsRunOut) {
  constexpr std::size_t kSockets = 16;
  enum class Kind { never_started, after_a_session, kept_alive_http };
  struct Case {
    const char* label;
    Kind kind;
    std::chrono::milliseconds silent_grace;
    bool oldest_goes;
  };
  const Timings defaults;
  for (const Case c : {Case{"upgraded, silent within its grace", Kind::never_started, defaults.silent_grace, false},
                       Case{"upgraded, silent past its grace", Kind::never_started, 0ms, true},
                       Case{"upgraded, idle after its session", Kind::after_a_session, defaults.silent_grace, true},
                       Case{"HTTP kept alive after its answer", Kind::kept_alive_http, defaults.silent_grace, true}}) {
    SCOPED_TRACE(c.label);
    ServerConfig cfg = scripted_config(temp_dir("socket-cap"));
    cfg.limits.max_connections = kSockets;
    cfg.timings.head = std::chrono::minutes(5);  // only giving way can close a kept-alive connection here
    cfg.timings.linger = std::chrono::minutes(5);
    cfg.timings.silent_grace = c.silent_grace;
    RunningServer s(cfg);
    std::vector<std::unique_ptr<WsClient>> sockets;
    boost::asio::io_context ioc;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> kept;
    for (std::size_t i = 0; i < 3 * kSockets; ++i) {
      if (c.kind == Kind::kept_alive_http) {
        auto sock = std::move(half_sent(ioc, s.port(), 1, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").front());
        std::string answer;
        ASSERT_GT(boost::asio::read_until(*sock, boost::asio::dynamic_buffer(answer), "\r\n\r\n"), 0u);
        kept.push_back(std::move(sock));
        continue;
      }
      auto ws = std::make_unique<WsClient>(s.port());
      ASSERT_TRUE(ws->next());
      if (c.kind == Kind::after_a_session) {
        ASSERT_EQ(without_asr(run_session(*ws)), (std::vector<std::string>{"final", "done"}));
      }
      sockets.push_back(std::move(ws));
    }
    WsClient client(s.port());
    auto ready = client.next();
    ASSERT_TRUE(ready) << "closed with " << client.close_code();
    EXPECT_EQ(without_asr(run_session(client)), (std::vector<std::string>{"final", "done"}));
    if (c.kind == Kind::kept_alive_http) {
      EXPECT_TRUE(closed_by_server(*kept.front(), kIoLimit));
      continue;
    }
    // The first to go: the oldest, or the newest when the cap was reached.
    WsClient& went = c.oldest_goes ? *sockets.front() : *sockets[kSockets - 1];
    WsClient& stayed = c.oldest_goes ? *sockets.back() : *sockets.front();
    EXPECT_FALSE(went.next());
    EXPECT_EQ(went.close_code(), 1013);
    EXPECT_FALSE(stayed.next(100ms));
    EXPECT_FALSE(stayed.closed()) << "the " << (c.oldest_goes ? "newest" : "oldest") << " peer kept its socket";
  }
}

// Sockets of the server's port that still hold a descriptor (those the
// server closed may linger in the kernel, but with no descriptor).
std::size_t server_side_sockets(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t n = 0;
  const std::string local = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local_address.ends_with(local) && state != "0A" && inode != "0") ++n;
  }
  return n;
}

// Peers that upgrade and never read, arriving faster than a close can
// linger: each newcomer's place comes from one of them, and those still
// closing are few, so the server's sockets stay within its cap and the few
// told it is busy, and a client that dictates is served.
TEST(Protocol, PeersThatNeverReadCannotRunTheServerOutOfSockets) {
  constexpr std::size_t kSockets = 16;
  ServerConfig cfg = scripted_config(temp_dir("never-read"));
  cfg.limits.max_connections = kSockets;
  cfg.limits.max_busy_answers = 4;
  cfg.timings.linger = std::chrono::minutes(5);  // only the cap can end a close the peer never reads
  RunningServer s(cfg);
  std::vector<int> silent;
  for (std::size_t i = 0; i < 6 * kSockets; ++i) silent.push_back(open_silent_websocket(s.port()));
  WsClient client(s.port());
  auto ready = client.next();
  ASSERT_TRUE(ready) << "closed with " << client.close_code();
  EXPECT_EQ(without_asr(run_session(client)), (std::vector<std::string>{"final", "done"}));
  // The client's own socket and one more newcomer's place beside the cap;
  // cuts already chosen may still be on their way.
  const std::size_t bound = kSockets + cfg.limits.max_busy_answers + 2;
  std::size_t open = server_side_sockets(s.port());
  for (auto deadline = std::chrono::steady_clock::now() + kIoLimit;
       open > bound && std::chrono::steady_clock::now() < deadline; open = server_side_sockets(s.port())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(open, bound);
  for (int fd : silent) ::close(fd);
}

// When every socket holds a running session, none may give way: a newcomer
// is told the server is busy at once, a WebSocket by the error and the close
// code its client waits longer after, an HTTP request by a 503. Past the few
// being told so, one is closed at once. A session's end makes room again.
TEST(Protocol, ANewcomerFindingEverySocketBusyIsToldSo) {
  ServerConfig cfg = scripted_config(temp_dir("all-busy"));
  cfg.limits.max_connections = 3;
  cfg.limits.max_sessions = 3;
  cfg.limits.max_busy_answers = 2;
  cfg.timings.head = std::chrono::minutes(5);  // only the caps decide here
  cfg.timings.linger = std::chrono::minutes(5);
  cfg.timings.session_idle = std::chrono::minutes(5);
  RunningServer s(cfg);
  std::vector<std::unique_ptr<WsClient>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(std::make_unique<WsClient>(s.port()));
    ASSERT_TRUE(running.back()->next());
    running.back()->send_json({{"cmd", "start"}});
    running.back()->send_binary(pcm_silence(0.2));
    running.back()->send_json({{"cmd", "ping"}});
    ASSERT_FALSE(running.back()->until("pong").empty());
  }

  WsClient told(s.port());
  EXPECT_EQ(told.next().value_or(json()), kServerBusy);
  EXPECT_FALSE(told.next());
  EXPECT_EQ(told.close_code(), 1013);
  const HttpReply reply = http(s.port(), "GET", "/healthz");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json_body(), (json{{"error", "busy"}}));

  // Sockets that never answer the close keep the places of those being told.
  std::vector<int> holding;
  bool closed_at_once = false;
  while (!closed_at_once && holding.size() <= cfg.limits.max_busy_answers) {
    RawUpgrade u = raw_upgrade(s.port());
    if (u.head.empty()) {
      closed_at_once = u.closed;
      ::close(u.fd);
      ASSERT_TRUE(closed_at_once) << "neither answered nor closed";
      break;
    }
    holding.push_back(u.fd);
    ASSERT_TRUE(u.upgraded()) << u.head;
    EXPECT_EQ(json::parse(u.first_text(), nullptr, false), kServerBusy) << "served while every socket is busy";
  }
  EXPECT_TRUE(closed_at_once);

  running.front()->send_json({{"cmd", "stop"}});
  EXPECT_EQ(without_asr(running.front()->until("done")), (std::vector<std::string>{"final", "done"}));
  WsClient later(s.port());
  auto ready = later.next();
  ASSERT_TRUE(ready) << "closed with " << later.close_code();
  EXPECT_EQ((*ready)["type"], "ready") << "the socket idle after its session gives way";
  EXPECT_EQ(without_asr(run_session(later)), (std::vector<std::string>{"final", "done"}));
  for (int fd : holding) ::close(fd);
}

// A peer told the server is busy that never completes the close holds one of
// the few places of those being told, never a place of the served: once a
// client with a session leaves, the next one is served.
TEST(Protocol, APeerToldTheServerIsBusyHoldsNoPlaceOfTheServed) {
  ServerConfig cfg = scripted_config(temp_dir("busy-holds"));
  cfg.limits.max_connections = 2;
  cfg.limits.max_sessions = 2;
  cfg.limits.max_busy_answers = 2;
  cfg.timings.head = std::chrono::minutes(5);  // only the caps decide here
  cfg.timings.linger = std::chrono::minutes(5);
  cfg.timings.session_idle = std::chrono::minutes(5);
  RunningServer s(cfg);
  std::vector<std::unique_ptr<WsClient>> running;
  for (int i = 0; i < 2; ++i) {
    running.push_back(std::make_unique<WsClient>(s.port()));
    ASSERT_TRUE(running.back()->next());
    running.back()->send_json({{"cmd", "start"}});
    running.back()->send_json({{"cmd", "ping"}});
    ASSERT_FALSE(running.back()->until("pong").empty());
  }
  // Told the server is busy, and never answering the close.
  RawUpgrade told = raw_upgrade(s.port());
  ASSERT_TRUE(told.upgraded()) << told.head;
  ASSERT_EQ(json::parse(told.first_text(), nullptr, false), kServerBusy);
  running.front()->close();
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kIoLimit;
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    status = http(s.port(), "GET", "/healthz").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << "the left session's place went to nobody";
  ::close(told.fd);
}

// Highest descriptor number the process holds.
int highest_descriptor() {
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  return highest;
}

// Other work (files, decoders, logs) may still take every descriptor the
// process has: a client that comes then is answered at once and not left in
// the listen queue, and once descriptors are free again it is served.
TEST(Protocol, AClientIsAnsweredWhenDescriptorsRunOut) {
  ServerConfig cfg = scripted_config(temp_dir("no-descriptors"));
  RunningServer s(cfg);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below a lowered limit is taken, the client's socket last.
  const rlimit low{static_cast<rlim_t>(highest_descriptor() + 2), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const bool room = !taken.empty();
  if (room) {
    ::close(taken.back());
    taken.pop_back();
  }
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string answer;
  bool ended = false;
  if (client >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{};
    tv.tv_sec = kIoLimit.count();
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[1024];
      for (;;) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n > 0) {
          answer.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        ended = n == 0 || errno == ECONNRESET;
        break;
      }
    }
    ::close(client);
  }
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(room && client >= 0);
  EXPECT_TRUE(ended) << "the client was left waiting";
  // A reset may overtake the answer; what came is the busy answer.
  if (!answer.empty()) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  }
  // The server finds the descriptors free again when it next tries; a busy
  // machine may answer a few more clients as busy before then.
  int status = 0;
  for (const auto until = std::chrono::steady_clock::now() + kIoLimit;
       (status = http(s.port(), "GET", "/healthz").status) == 503 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST(Protocol, BrowserPagesOfForeignOriginsCannotOpenASession) {
  ServerConfig cfg = scripted_config(temp_dir("wsorigin"));
  cfg.allowed_origins = {"https://app.example.com"};
  RunningServer s(cfg);
  for (const char* origin : {"https://evil.example", "null", "http://localhost.evil.example:8787"}) {
    EXPECT_THROW(WsClient(s.port(), {.origin = origin}), std::runtime_error) << origin;
  }
  for (const char* origin : {"", "http://127.0.0.1:50000", "http://localhost", "https://app.example.com"}) {
    WsClient c(s.port(), {.origin = origin});
    auto ready = c.next();
    ASSERT_TRUE(ready) << origin;
    EXPECT_EQ((*ready)["type"], "ready") << origin;
  }
}

// Speech written as tones: word k is a run of samples of value 1000 + k,
// words are apart by `gap` seconds of silence.
std::string tone_speech(int words, double word_sec, double gap_sec, std::vector<std::string>* text) {
  std::string pcm;
  auto append = [&](std::int16_t v, double sec) {
    for (int i = 0; i < static_cast<int>(sec * 16000); ++i) {
      pcm += static_cast<char>(v & 0xff);
      pcm += static_cast<char>((v >> 8) & 0xff);
    }
  };
  for (int k = 1; k <= words; ++k) {
    append(static_cast<std::int16_t>(1000 + k), word_sec);
    append(0, gap_sec);
    text->push_back("w" + std::to_string(1000 + k));
  }
  return pcm;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(Protocol, AWholeRecordingSentAtOnceIsSplitAtPausesAndJoinedInOrder) {
  auto dir = temp_dir("split");
  ServerConfig cfg = scripted_config(dir);
  cfg.script.tones = true;
  cfg.worker_threads = 4;
  cfg.log_file = dir + "/server.log";
  RunningServer s(cfg);
  std::vector<std::string> words;
  // 200 words with pauses, then one 25 s word with no pause at all, then more.
  std::string pcm = tone_speech(200, 0.4, 0.2, &words);
  std::string tail;
  std::vector<std::string> more;
  for (int i = 0; i < static_cast<int>(25 * 16000); ++i) tail += std::string("\x10\x27", 2);  // 10000
  words.push_back("w10000");
  pcm += tail + pcm_silence(0.3) + tone_speech(30, 0.3, 0.3, &more);
  words.insert(words.end(), more.begin(), more.end());
  WsClient c(s.port());
  c.next();
  c.send_json({{"cmd", "start"}, {"source", "history_reprocess"}});
  for (std::size_t off = 0; off < pcm.size(); off += 32000) c.send_binary(pcm.substr(off, 32000));
  c.send_json({{"cmd", "stop"}});
  auto msgs = c.until("done");
  ASSERT_FALSE(msgs.empty());
  const json& fin = msgs[msgs.size() - 2];
  ASSERT_EQ(fin["type"], "final");
  EXPECT_EQ(fin["asr_text"], joined(words)) << "every word once, in order, none cut in two";
  EXPECT_NEAR(fin["duration_sec"].get<double>(), pcm.size() / 32000.0, 1e-6);
  s.server->stop();
  const auto log = read_file(dir + "/server.log");
  auto at = log.find(" pieces on ");
  ASSERT_NE(at, std::string::npos) << "the recording was decoded whole: " << log;
  EXPECT_EQ(log.find(" pieces on 1 decoders"), std::string::npos) << "pieces went to several decoders";
}

TEST(Protocol, AStartedSessionThatFallsSilentIsEndedAndPingsDoNotKeepItAlive) {
  ServerConfig cfg = scripted_config(temp_dir("idle"));
  // Long enough that a loaded machine's late sleeps never look like silence.
  cfg.timings.session_idle = 1500ms;
  RunningServer s(cfg);
  WsClient c(s.port());
  c.next();
  c.send_json({{"cmd", "start"}});
  c.send_binary(pcm_silence(0.1));
  for (int i = 0; i < 20; ++i) {  // audio keeps it going past the limit
    std::this_thread::sleep_for(100ms);
    c.send_binary(pcm_silence(0.1));
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<json> msgs;
  for (int i = 0; i < 30; ++i) {
    c.send_json({{"cmd", "ping"}});
    auto m = c.next(100ms);
    if (m && (*m)["type"] == "error") {
      msgs.push_back(*m);
      break;
    }
  }
  if (msgs.empty()) msgs = c.until("error");
  ASSERT_FALSE(msgs.empty()) << "the quiet session was never ended";
  EXPECT_NE(msgs.back()["message"].get<std::string>().find("no audio for 1.5 s"), std::string::npos)
      << msgs.back().dump();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms) << "audio had kept the session alive";
  EXPECT_EQ(without_asr(run_session(c)), (std::vector<std::string>{"final", "done"})) << "the socket stays usable";
}

// A loaded machine decodes slower than the client speaks: audio still being
// decoded is work in progress, not silence.
TEST(Protocol, ASessionWhoseAudioIsStillDecodingIsNotIdle) {
  ServerConfig cfg = scripted_config(temp_dir("busydecode"));
  cfg.timings.session_idle = 300ms;
  cfg.script.feed_delay = 250ms;  // 2 s of audio takes at least 1 s to decode
  RunningServer s(cfg);
  WsClient c(s.port());
  c.next();
  c.send_json({{"cmd", "start"}});
  c.send_binary(pcm_silence(2.0));
  std::this_thread::sleep_for(700ms);  // past the idle limit, with decoding still going
  c.send_json({{"cmd", "stop"}});
  auto msgs = c.until("done");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(without_asr(msgs), (std::vector<std::string>{"final", "done"})) << msgs.back().dump();
}

TEST(Protocol, ScriptedBehaviours) {
  struct Case {
    const char* name;
    std::function<void(ScriptConfig&)> script;
    std::vector<std::string> expected;  // message types after stop, asr left out; the last ends the session
  };
  const std::vector<Case> cases = {
      {"empty text", [](ScriptConfig& s) { s.text = ""; }, {"final", "done"}},
      {"error", [](ScriptConfig& s) { s.error = "recogniser exploded"; }, {"error"}},
      {"no final", [](ScriptConfig& s) { s.no_final = true; }, {"done"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerConfig cfg = scripted_config(temp_dir("script"));
    tc.script(cfg.script);
    RunningServer s(cfg);
    WsClient c(s.port());
    c.next();
    c.send_json({{"cmd", "start"}});
    c.send_binary(pcm_silence(0.2));
    c.send_json({{"cmd", "stop"}});
    auto msgs = c.until(tc.expected.back());
    EXPECT_EQ(without_asr(msgs), tc.expected);
    EXPECT_FALSE(c.next(300ms)) << "nothing after the session ended";
    if (std::string(tc.name) == "empty text") {
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.front()["type"], "asr");
      EXPECT_EQ(msgs.front()["text"], "") << "an empty asr tells the client nothing was said";
    }
    if (std::string(tc.name) == "error") {
      EXPECT_EQ(msgs.back()["message"], "recogniser exploded");
      c.send_json({{"cmd", "start"}});
      c.send_json({{"cmd", "stop"}});
      EXPECT_EQ(without_asr(c.until("error")), (std::vector<std::string>{"error"})) << "the socket stays usable";
    }
  }
}

TEST(Protocol, ScriptedPongAndCloseQuirks) {
  {
    ServerConfig cfg = scripted_config(temp_dir("nopong"));
    cfg.script.no_pong = true;
    RunningServer s(cfg);
    WsClient c(s.port());
    c.next();
    c.send_json({{"cmd", "ping"}});
    EXPECT_FALSE(c.next(500ms));
    EXPECT_FALSE(c.closed());
  }
  {
    ServerConfig cfg = scripted_config(temp_dir("busy"));
    cfg.script.close_1013 = true;
    RunningServer s(cfg);
    WsClient c(s.port());
    c.next();
    c.send_json({{"cmd", "start"}});
    EXPECT_FALSE(c.next());
    EXPECT_EQ(c.close_code(), 1013);
  }
}

TEST(Protocol, SlowClientsAndSlowResultsDoNotHoldUpOthers) {
  constexpr auto kDelay = 2500ms;
  ServerConfig cfg = scripted_config(temp_dir("slow"));
  cfg.script.delay = kDelay;
  cfg.worker_threads = 1;
  RunningServer s(cfg);
  // A client that never reads, and one that stalls mid-session.
  WsClient deaf(s.port());
  deaf.send_json({{"cmd", "start"}});
  WsClient stalled(s.port());
  stalled.next();
  stalled.send_json({{"cmd", "start"}});
  stalled.send_binary(pcm_silence(0.1));
  // Three results held back on a single worker overlap: one after the other
  // they would take three delays; the bound leaves a busy machine a whole
  // delay of slack without letting a serial wait pass.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(s.port()));
    ASSERT_TRUE(clients.back()->next());
  }
  auto t0 = std::chrono::steady_clock::now();
  for (auto& c : clients) {
    c->send_json({{"cmd", "start"}});
    c->send_binary(pcm_silence(0.2));
    c->send_json({{"cmd", "stop"}});
  }
  for (auto& c : clients) EXPECT_EQ(without_asr(c->until("done")), (std::vector<std::string>{"final", "done"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * kDelay);
}

TEST(Protocol, AClientThatStopsReadingWhileResultsFlowIsDroppedAndOthersGoOn) {
  auto dir = temp_dir("deaf");
  ServerConfig cfg = scripted_config(dir);
  cfg.script.text = std::string(64 << 10, 'a');  // every session answers about 256 KiB
  cfg.limits.max_outbound_bytes = 512 << 10;
  cfg.log_file = dir + "/server.log";
  RunningServer s(cfg);
  WsClient deaf(s.port(), {.receive_buffer = 4096, .reading = false});
  WsClient bystander(s.port());
  bystander.next();
  // Session after session of audio, never reading a result, until the server
  // gives up on it. A loaded server may abandon some sessions for the next
  // start before answering them, so the count is not fixed; the bound is time.
  const std::string log_path = dir + "/server.log";
  bool write_failed = false;
  int sessions = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  try {
    while (read_file(log_path).find("stopped reading") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      deaf.send_json({{"cmd", "start"}});
      for (int i = 0; i < 5; ++i) deaf.send_binary(pcm_silence(0.2));
      deaf.send_json({{"cmd", "stop"}});
      ++sessions;
      bystander.send_json({{"cmd", "ping"}});
      auto pong = bystander.next(10s);
      ASSERT_TRUE(pong && (*pong)["type"] == "pong") << "the server stopped answering others";
    }
  } catch (const std::runtime_error&) {
    write_failed = true;  // the server closed the socket under the writer
  }
  // Reading now: whatever was delivered before the drop, then the end.
  int done = 0;
  while (auto m = deaf.next(10s)) done += (*m)["type"] == "done";
  EXPECT_TRUE(deaf.closed()) << "still connected after " << sessions << " sessions";
  EXPECT_LT(done, sessions) << "the client that did not read was served to the end";
  EXPECT_NE(read_file(log_path).find("stopped reading"), std::string::npos) << "write failed: " << write_failed;
  EXPECT_EQ(without_asr(run_session(bystander)), (std::vector<std::string>{"final", "done"}));
}

// Lines a peer causes with every message it sends are written once in a
// while: a flood grows neither the log nor a standard error nobody reads.
TEST(Protocol, AFloodOfReplacedStartsWritesFewLogLines) {
  auto dir = temp_dir("replaced");
  ServerConfig cfg = scripted_config(dir);
  cfg.log_file = dir + "/server.log";
  RunningServer s(cfg);
  WsClient c(s.port());
  c.next();
  constexpr int kStarts = 300;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarts; ++i) c.send_json({{"cmd", "start"}});
  c.send_json({{"cmd", "ping"}});
  ASSERT_FALSE(c.until("pong").empty()) << "the starts were never all read";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  s.server->stop();
  const std::string log = read_file(dir + "/server.log");
  std::size_t lines = 0;
  for (auto at = log.find("start replaces an open session"); at != std::string::npos;
       at = log.find("start replaces an open session", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << "a replaced start is still told";
  // One line in each ten seconds the flood took, at most.
  EXPECT_LE(lines, static_cast<std::size_t>(2 + seconds / 10)) << kStarts << " starts in " << seconds << " s";
}

}  // namespace
}  // namespace vokra::server::test
