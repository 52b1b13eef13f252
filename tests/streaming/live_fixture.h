// Shared set-up of the live-session tests: the log in a temporary data
// folder, a LiveEnv whose provider hosts point at one fake WebSocket peer,
// the events a reader emits, and the check that no reader thread or
// connection outlives a session.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "fake_ws_peer.h"
#include "live_waits.h"
#include "streaming/live_session.h"
#include "temp_env.h"

namespace vokra::testing {

class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    auto& e = env.asr.endpoints;
    e.dashscope_ws = peer.base();
    e.openai = e.groq = e.dashscope = e.doubao = e.mimo = e.gemini = e.openrouter = "http://127.0.0.1:9";
    // Generous by default, so success paths end on the peer's events; each
    // time-out test shortens only the limit it is about.
    wait_for_events(env);
  }

  static bool settled() { return live_settled(); }

  streaming::EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + payload.dump());
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The texts of the asr-partial events, in order.
  std::vector<std::string> partials() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.starts_with("asr-partial ")) out.push_back(Json::parse(e.substr(12))["text"].get<std::string>());
    }
    return out;
  }

  std::string log() const { return read_file(home.logs() / "vokra.log"); }
  bool logged(const std::string& needle) const { return log().find(needle) != std::string::npos; }

  static std::string pcm(std::size_t bytes) {
    std::string p(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>(i * 7 + 3);
    return p;
  }
  static Json send_args(std::string_view bytes) { return Json{{"pcmB64", base64::encode(bytes)}}; }

  TempDataHome home;
  FakeWsPeer peer;
  streaming::LiveEnv env;

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace vokra::testing
