// Shared set-up of the speech provider tests: the log in a temporary data
// folder, a fresh protocol cache, every provider host pointed at one fake
// peer, and short time limits.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "fake_peer.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"
#include "providers/protocol_cache.h"
#include "temp_env.h"

namespace vokra::testing {

// Members are built in declaration order and destroyed in reverse, so home outlives the cache, the
// peer and env. Keep env last, because it holds a raw pointer to cache.
class AsrTest : public ::testing::Test {
 protected:
  AsrTest() {
    env.cache = &cache;
    point_at(peer.base());
    auto& t = env.timings;
    // A test that needs a shorter limit overwrites its one field after this, as the timeout test
    // does with mimo.
    for (auto* m : {&t.transcriptions, &t.transcriptions_test, &t.chat_audio, &t.chat_audio_test, &t.qwen_flash,
                    &t.qwen_flash_test, &t.doubao_flash, &t.doubao_flash_test, &t.mimo, &t.mimo_test, &t.gemini,
                    &t.gemini_test, &t.openrouter, &t.openrouter_test}) {
      *m = std::chrono::milliseconds(5000);
    }
  }

  // Paths that take their address from the baseUrl setting are not redirected here; their tests
  // pass the peer's address in extra.
  void point_at(const std::string& base) {
    auto& e = env.endpoints;
    e.openai = e.groq = e.dashscope = e.doubao = e.mimo = e.gemini = e.openrouter = base;
  }

  static providers::CloudTranscribeRequest request(std::string provider, std::string pcm, Json extra = nullptr,
                                                   std::vector<std::string> hotwords = {}, std::string key = "sk-test-key-1234",
                                                   std::string app_id = "") {
    providers::CloudTranscribeRequest r;
    r.audio_b64 = base64::encode(pcm);
    r.sample_rate = 16000;
    r.asr_config = providers::AsrProviderConfig{std::move(provider), std::move(key), std::move(app_id), std::move(extra)};
    r.hotwords = std::move(hotwords);
    return r;
  }

  // The bytes run 3, 10, 17 and so on, wrapping at 256, so the sound is not silence.
  static std::string pcm(std::size_t bytes) {
    std::string p(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>(i * 7 + 3);
    return p;
  }

  // The whole file is read again on each call, so a match may come from an earlier step of the
  // same test.
  std::string log() const { return read_file(home.logs() / "vokra.log"); }
  bool logged(const std::string& needle) const { return log().find(needle) != std::string::npos; }

  TempDataHome home;
  providers::ProtocolCache cache;
  FakePeer peer;
  providers::AsrEnv env;
};

}  // namespace vokra::testing
