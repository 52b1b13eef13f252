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
      {"tail only: ****Wv3nD6fG; head only: ASRKx5h#####", "tail only: *******; head only: ***#####"},
      {"cut: ASRK\u2026D6fG ASRK..D6fG", "cut: *** ***"},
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

// Only ASCII letters, digits, "_" and "-" join a short key into a longer
// word; its masked shape, whose two ends together are the whole key, goes
// whole.
TEST_F(Secrets, AShortKeyBesideOtherScriptsOrMaskedIsRemoved) {
  remember("k7x9Q2z");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"密钥k7x9Q2z无效", "密钥***无效"},
      {"key «k7x9Q2z» invalid", "key «***» invalid"},
      {"ключk7x9Q2z", "ключ***"},
      {"u=k7x9Q2z…", "u=***…"},
      {"masked k7x9****9Q2z.", "masked ***."},
      {"masked k7x9…9Q2z", "masked ***"},
      {"ak7x9Q2z 9k7x9Q2z k7x9Q2zz", "ak7x9Q2z 9k7x9Q2z k7x9Q2zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// An escape ends the word before a key, though its last characters are
// letters or digits; separators around a mask keep the two ends one shape.
TEST_F(Secrets, AShortKeyBetweenEscapesAndSeparatorsIsRemoved) {
  remember("k7x9Q2z");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"%22k7x9Q2z%22", "%22***%22"},
      {"key=%3Dk7x9Q2z&x=1", "key=%3D***&x=1"},
      {R"({"m":""k7x9Q2z""})", R"({"m":""***""})"},
      {R"(line
k7x9Q2z	end "k7x9Q2z)", R"(line
***	end "***)"},
      {"%22k7x9****9Q2z%22", "%22***%22"},
      {"k7x9-****-9Q2z", "***"},
      {"k7x9_###_9Q2z and k7x9-…-9Q2z", "*** and ***"},
      {"head k7x9-**** tail ****-9Q2z", "head ***-**** tail ****-***"},
      // Not escapes, or no mask between: still other words.
      {"%2k7x9Q2z %zzk7x9Q2z \\qk7x9Q2z", "%2k7x9Q2z %zzk7x9Q2z \\qk7x9Q2z"},
      {"k7x9-Q2z k7x9--9Q2z", "k7x9-Q2z k7x9--9Q2z"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// A key of 7 characters or more ends at "-" and "_" as at any separator;
// a longer key travelled in a URL or form comes back percent-encoded. Both
// go whole, wherever the text is headed.
TEST_F(Secrets, KeysBesideJoinersOrPercentEncodedAreRemoved) {
  remember("k7x9Q2z");
  remember("six6ix");  // shorter: "-" and "_" still make it part of a word
  remember("AbCdEf12+GhIj/KlMn34=OpQr");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"key -k7x9Q2z- refused", "key -***- refused"},
      {"k7x9Q2z-invalid", "***-invalid"},
      {"id_k7x9Q2z_x k7x9Q2z_ k7x9Q2z-1", "id_***_x ***_ ***-1"},
      {"six6ix-1 a_six6ix", "six6ix-1 a_six6ix"},
      {"key=AbCdEf12%2BGhIj%2FKlMn34%3DOpQr&x=1", "key=***&x=1"},
      {"key=AbCdEf12%2bGhIj%2fKlMn34%3dOpQr", "key=***"},
      {"masked AbCdEf12%2B****%3DOpQr", "masked ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// A key's first or last characters count only in the masked shapes services
// echo: a password's own words, written bare, stay.
TEST_F(Secrets, PiecesOfAKeyCountOnlyWhereMasked) {
  remember_in("webdav.password", Json("shellfish-2026"));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[shell] bridge: window main connected", "[shell] bridge: window main connected"},
      {"backup of 2026 done; shellfish and fish-2026", "backup of 2026 done; shellfish and fish-2026"},
      {"password shellfish-2026 refused", "password *** refused"},
      {"password shel****2026 refused", "password *** refused"},
      {"password shellfis… refused", "password ***… refused"},
      {"password ...h-2026 refused", "password ...*** refused"},
      {"password shel...2026 refused", "password *** refused"},
      // The program's own words beside dots or an ellipsis stay.
      {"Loading shell... done", "Loading shell... done"},
      {"year..2026", "year..2026"},
      {"Loading shell\u2026 done, the 2026\u2026 of it", "Loading shell\u2026 done, the 2026\u2026 of it"},
      {"shellf... and ...2026 or shel-...", "shellf... and ...2026 or shel-..."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// A setting stored at each keystroke leaves only its last value remembered;
// a key a service was given stays remembered after its setting changes.
TEST_F(Secrets, OnlyASettingsLastValueIsRemembered) {
  const std::string typed = "shellfish-2026";
  for (std::size_t n = 1; n <= typed.size(); ++n) remember_in("webdav.password", Json(typed.substr(0, n)));
  EXPECT_EQ(redact("[shell] shellf shellfish-202 shellfish-2026"), "[shell] shellf shellfish-202 ***");

  remember("used-key-123");
  remember_in("cloudAsr.apiKey", Json("used-key-123"));
  remember_in("cloudAsr.apiKey", Json("newer-key-456"));
  remember_in("", Json::parse(R"({"webdav.password": "other-pw-789", "webdav.url": "https://h"})"));
  EXPECT_EQ(redact("used-key-123 newer-key-456 other-pw-789 shellfish-2026"), "*** *** *** shellfish-2026");
  remember_in("webdav.password", Json(""));
  EXPECT_EQ(redact("other-pw-789"), "other-pw-789");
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
