// Shared set-up of the polishing tests: the log in a temporary data folder,
// a fresh reasoning-parameter cache, short time limits, and requests built
// for a fake service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "fake_llm_server.h"
#include "polish/polish_env.h"
#include "polish/polish_records.h"
#include "temp_env.h"

namespace vokra::testing {

class PolishTest : public ::testing::Test {
 protected:
  PolishTest() {
    env.cache = &cache;
    env.timings.chat_polish = std::chrono::milliseconds(5000);
    env.timings.ollama_polish = std::chrono::milliseconds(5000);
    env.timings.connection_test = std::chrono::milliseconds(5000);
  }

  // A client that sends the given host names to 127.0.0.1 at `port`.
  void resolve_to_fake(const std::vector<std::string>& hosts, int port, const std::string& extra_ca = "") {
    http::ClientOptions o;
    o.extra_ca_file = extra_ca;
    for (const auto& h : hosts) o.resolve.push_back(h + ":" + std::to_string(port) + ":127.0.0.1");
    auto c = http::Client::create(http::shared_user_agent(), o);
    ASSERT_TRUE(c.ok()) << c.error();
    client = std::move(c).value();
    env.client = client.get();
  }

  static polish::CloudPolishRequest request(std::string provider, std::string api_url, std::string text,
                                            std::string model = "test-model", std::string key = "sk-test") {
    polish::CloudPolishRequest r;
    r.text = std::move(text);
    r.ai_config = polish::AiProviderConfig{std::move(provider), std::move(api_url), std::move(key), std::move(model),
                                           nullptr};
    return r;
  }

  std::string log() const { return read_file(home.logs() / "vokra.log"); }
  std::size_t log_count(const std::string& needle) const {
    const std::string l = log();
    std::size_t n = 0;
    for (auto p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) ++n;
    return n;
  }

  TempDataHome home;
  polish::ThinkingParamsCache cache;
  std::unique_ptr<http::Client> client;
  polish::PolishEnv env;
};

}  // namespace vokra::testing
