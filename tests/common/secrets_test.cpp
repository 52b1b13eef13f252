#include "common/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "temp_env.h"

namespace vokra::secrets {
namespace {

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { forget_all(); }
  void TearDown() override { forget_all(); }
};

TEST_F(Secrets, EveryEchoedShapeOfAKeyIsRemoved) {
  remember("ASRKx5hTq2Lm9Pz7Wv3nD6fG");
  remember(" k7x9Q2z\n");  // trimmed; a short key
  remember("sk-Zq81/cd34ef56\"gh78");
  remember("abc");  // too short to be told from words: never searched
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Incorrect API key provided: ASRKx5hTq2Lm9Pz7Wv3nD6fG.", "Incorrect API key provided: ***."},
      {"Incorrect API key provided: ASRKx5hT****D6fG", "Incorrect API key provided: ***"},
      {"key ASRK...D6fG and ASRKx5hT\u2026", "key *** and ***\u2026"},
      {"tail only: ****Wv3nD6fG; head only: ASRKx5h", "tail only: *******; head only: ***"},
      {"prefixASRKx5hTq2Lm9Pz7Wv3nD6fGsuffix", "prefix***suffix"},  // a long key anywhere
      {"invalid key k7x9Q2z, refused", "invalid key ***, refused"},
      {"{\"key\":\"k7x9Q2z\"} key=k7x9Q2z", "{\"key\":\"***\"} key=***"},
      {"k7x9Q2zz and xk7x9Q2z and k7x9-Q2z", "k7x9Q2zz and xk7x9Q2z and k7x9-Q2z"},  // not the word
      {R"({"message":"key sk-Zq81\/cd34ef56\"gh78 refused"})", R"({"message":"key *** refused"})"},
      {R"(masked sk-Zq81\/c****\"gh78)", "masked ***"},
      {"abc abcd", "abc abcd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
  // Keys given for one call only count for that call.
  EXPECT_EQ(redact("pw hunter2-long-password", {"hunter2-long-password"}), "pw ***");
  EXPECT_EQ(redact("pw hunter2-long-password"), "pw hunter2-long-password");
}

TEST_F(Secrets, SettingsNameTheirCredentialsAtAnyDepth) {
  const Json settings = Json::parse(R"({
    "cloudAsr.apiKey": "asr-key-1", "cloudAsr.appId": "4567890", "webdav.password": "pw-12345",
    "cloudAsr.profiles": [{"apiKey": "profile-key", "otherKey": "other-key", "model": "whisper-1"}],
    "cloudAi.apiKey": "", "shortcutPTT": "ControlRight", "aiMaxTokens": 200
  })");
  std::vector<std::string> found = secrets_in("", settings);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"4567890", "asr-key-1", "other-key", "profile-key", "pw-12345"}));
  EXPECT_EQ(secrets_in("webdav.password", Json("pw-2")), std::vector<std::string>{"pw-2"});
  EXPECT_TRUE(secrets_in("webdav.url", Json("https://h")).empty());
}

TEST_F(Secrets, TheFileLogNeverWritesARememberedKey) {
  testing::TempDataHome home;
  remember_in("cloudAsr.apiKey", Json("ASRKx5hTq2Lm9Pz7Wv3nD6fG"));
  log::write_log_line("[provider] FAILED Incorrect API key provided: ASRKx5hT****D6fG");
  log::close_log_file();
  const std::string log = testing::read_file(home.logs() / "vokra.log");
  EXPECT_NE(log.find("Incorrect API key provided: ***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ASRK"), std::string::npos) << log;
  EXPECT_EQ(log.find("D6fG"), std::string::npos) << log;
}

}  // namespace
}  // namespace vokra::secrets
