// The /ws/transcribe protocol against a scripted recogniser.
#include <gtest/gtest.h>

#include <functional>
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
  cfg.limits.max_connections = 2;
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

TEST(Protocol, SocketsBeyondTheCapAreRefused) {
  ServerConfig cfg = scripted_config(temp_dir("cap"));
  cfg.limits.max_connections = 2;
  RunningServer s(cfg);
  WsClient a(s.port()), b(s.port());
  ASSERT_TRUE(a.next());
  ASSERT_TRUE(b.next());
  WsClient refused(s.port());
  EXPECT_FALSE(refused.next());
  EXPECT_EQ(refused.close_code(), 1013);
  EXPECT_EQ(http(s.port(), "GET", "/healthz").status, 503);
  a.close();
  int status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kIoLimit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    if ((status = http(s.port(), "GET", "/healthz").status) == 200) break;
  }
  EXPECT_EQ(status, 200) << "a closed socket gives its place back";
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

TEST(Protocol, AClientThatStopsReadingIsDropped) {
  ServerConfig cfg = scripted_config(temp_dir("deaf"));
  cfg.limits.max_outbound_bytes = 64;  // less than the ready message
  RunningServer s(cfg);
  WsClient c(s.port());
  EXPECT_FALSE(c.next());
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace vokra::server::test
