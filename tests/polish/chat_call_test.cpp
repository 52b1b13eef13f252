// The OpenAI-compatible exchange against a fake service: exact request
// bytes, the reasoning parameters per provider, model and host, and the one
// retry with its cache.
#include "polish/chat_call.h"

#include <gtest/gtest.h>

#include "polish/connection_test.h"
#include "polish/polish_dispatch.h"
#include "polish_fixture.h"

namespace vokra::polish {
namespace {

using testing::chat_reply;
using testing::FakeLlmServer;

// Runs polish calls through registry_polish, and one connection test through registry_test_ai,
// against a fake service on loopback, then compares what the service recorded with the expected
// bytes. A test queues its replies first, since the service answers from that script, then makes
// the calls and reads seen(). The rejection tests follow one path: a refused first request, a
// second one with a fallback set of parameters, and a cache that lets later calls start with the
// fallback. The number of recorded requests tells whether a retry took place, and the log tells
// why.
class ChatCall : public testing::PolishTest {};

// The base URL ends in a slash, yet the path must come out as /v1/chat/completions with no doubled
// slash.
TEST_F(ChatCall, PolishRequestBytesHeadersAndDefaultPrompt) {
  FakeLlmServer fake;
  fake.reply({200, chat_reply(R"("Cleaned.")")});
  auto r = registry_polish(request("deepseek", fake.base("/v1/"), "um hello & bye"), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Cleaned.");
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Vokra/0.2.5");
  EXPECT_FALSE(seen[0].headers.count("api-key"));
  // The whole body is compared, so member order and spacing count too: members stand in
  // alphabetical order. Inside the raw strings \n is the two-character JSON escape, not a line
  // break. The ampersand in the spoken text arrives as &amp; because the text sits inside a tag.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":1024,"messages":[{"content":"你是语音转文本的校对助手。","role":"system"},)"
            R"({"content":"<asr_text>\num hello &amp; bye\n</asr_text>","role":"user"}],"model":"test-model",)"
            R"("temperature":0.2,"thinking":{"type":"disabled"}})");
}

TEST_F(ChatCall, CustomPromptContextAndMimoKeyHeader) {
  FakeLlmServer fake;
  fake.reply({200, chat_reply(R"("ok")")});
  auto req = request("mimo", fake.base("/v1"), "x'y", "m");
  req.system_prompt = "";  // an empty prompt is sent as it is
  // The empty third field still yields an empty selected_text element, and the angle brackets and
  // quotes in the other fields must arrive as entities, so captured text cannot close a tag early.
  req.text_context = TextContext{"Mail", "Dear <Bob>", "", "\"P.S.\"", false};
  ASSERT_TRUE(registry_polish(req, env).ok());
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("api-key"), "sk-test");
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":1024,"messages":[{"content":"","role":"system"},{"content":"<text_context source=\"Mail\">\n)"
            R"(<text_before>Dear &lt;Bob&gt;</text_before>\n<selected_text></selected_text>\n)"
            R"(<text_after>&quot;P.S.&quot;</text_after>\n</text_context>\n<asr_text>\nx&apos;y\n</asr_text>","role":"user"}],)"
            R"("model":"m","temperature":0.2,"thinking":{"type":"disabled"}})");
}

TEST_F(ChatCall, ConnectionTestSendsTemperatureZero) {
  FakeLlmServer fake;
  fake.reply({200, chat_reply(R"("OK")")});
  ASSERT_TRUE(registry_test_ai({"deepseek", fake.base("/v1"), "k", "m", nullptr}, env).ok());
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Temperature is the bare number 0 and the token limit is 512, against 0.2 and 1024 for
  // polishing, but the provider's thinking member is added here just the same.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":512,"messages":[{"content":"Reply with OK only. Do not output anything else.","role":"system"},)"
            R"({"content":"Connection test","role":"user"}],"model":"m","temperature":0,"thinking":{"type":"disabled"}})");
}

// The members the first request adds to the body, per provider, model and host.
TEST_F(ChatCall, ReasoningParametersByRule) {
  FakeLlmServer fake;
  // One queued reply is enough for the whole table, because the fake service repeats its last
  // reply.
  fake.reply({200, chat_reply(R"("ok")")});
  // The rules look at the host name, so these names are made to lead to the fake service; the URLs
  // below carry its port.
  resolve_to_fake({"api.openai.com", "open.bigmodel.cn", "my.openai.azure.com", "openai.azure.com",
                   "x.cognitiveservices.azure.com", "elsewhere.example"},
                  fake.port());
  const std::string port = ":" + std::to_string(fake.port());
  const std::string full =
      R"({"enable_thinking":false,"reasoning":{"effort":"none"},"reasoning_effort":"none","thinking":{"type":"disabled"}})";
  const std::string off = R"({"thinking":{"type":"disabled"}})";
  const std::string forced = R"({"reasoning_effort":"low","thinking":{"type":"enabled"}})";
  struct Case {
    std::string provider, url, model, added;
  };
  // The first row shows that the provider decides before host or model: qwen gets only its own
  // member despite an OpenAI host and a glm-5.3 model. For zhipu the model name picks the set,
  // ignoring case and outer spaces: "  GLM-5.3-Air " gets the forced set, glm-4 the off set. For
  // openai_compat the host decides, again ignoring case, and an unmatched host gets the full set.
  const Case cases[] = {
      {"qwen", "http://api.openai.com" + port, "glm-5.3-x", R"({"enable_thinking":false})"},
      {"zhipu", "http://elsewhere.example" + port, "  GLM-5.3-Air ", forced},
      {"zhipu", "http://elsewhere.example" + port, "glm-4", off},
      {"deepseek", "http://elsewhere.example" + port, "d", off},
      {"openai_compat", "http://api.openai.com" + port + "/v1", "gpt", "{}"},
      {"openai_compat", "http://my.openai.azure.com" + port, "gpt", "{}"},
      {"openai_compat", "http://x.cognitiveservices.azure.com" + port, "gpt", "{}"},
      {"openai_compat", "http://OPEN.BIGMODEL.CN" + port + "/api/paas/v4", "glm", off},
      {"openai_compat", "http://openai.azure.com" + port, "gpt", full},  // the bare domain is no ending
      {"doubao", "http://elsewhere.example" + port, "gpt", full},
  };
  for (const auto& c : cases) {
    auto r = registry_polish(request(c.provider, c.url, "t", c.model), env);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    Json body = Json::parse(fake.seen().back().body);
    // Taking out the four members that every request has leaves just the added ones, or {} when
    // there are none. A new member common to all requests has to join this list, or every row
    // fails.
    for (const char* k : {"max_tokens", "messages", "model", "temperature"}) body.erase(k);
    EXPECT_EQ(canonical_dump(body), c.added) << c.provider << " " << c.url << " " << c.model;
  }
}

TEST_F(ChatCall, SchemelessUrlGetsTheFullSetAndItsTextAsCacheKey) {
  auto r = registry_polish(request("openai_compat", " api.example.com/v1 ", "t", "m"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:provider_unreachable:HTTP request failed: builder error: Bad scheme");
  // The key is the trimmed URL text, a bar and the model, so outer spaces in the setting make no
  // separate entry.
  EXPECT_EQ(thinking_cache_key({"openai_compat", " api.example.com/v1 ", "", "m", nullptr}), "api.example.com/v1|m");
}

TEST_F(ChatCall, ForcedThinkingRejectionRetriesOnceAndIsRemembered) {
  FakeLlmServer fake;
  // Three replies serve two calls: the first call uses up the 400 and "first", the second call
  // gets "second" with its only request.
  fake.replies({{400, R"({"error":{"code":1210,"message":"参数错误"}})"}, {200, chat_reply(R"("first")")},
                {200, chat_reply(R"("second")")}});
  const auto req = request("openai_compat", fake.base("/v1"), "t", "glm-x");
  auto first = registry_polish(req, env);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->text, "first");
  auto second = registry_polish(req, env);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->text, "second");

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].body.find(R"("enable_thinking":false)"), std::string::npos) << seen[0].body;
  EXPECT_NE(seen[0].body.find(R"("reasoning":{"effort":"none"})"), std::string::npos) << seen[0].body;
  // Members are sorted, so this tail pins everything from reasoning_effort on. A leftover
  // enable_thinking would stand at the front of the body, out of its reach, hence the separate
  // search below.
  const std::string forced = R"("reasoning_effort":"low","temperature":0.2,"thinking":{"type":"enabled"}})";
  EXPECT_TRUE(seen[1].body.ends_with(forced)) << seen[1].body;
  EXPECT_EQ(seen[1].body.find("enable_thinking"), std::string::npos);  // the rejected set is not carried over
  EXPECT_TRUE(seen[2].body.ends_with(forced)) << seen[2].body;         // from the cache, at once
  EXPECT_EQ(log_count("thinking_params_rejected"), 1u);
  EXPECT_EQ(log_count("[provider] ai/openai-compat thinking_params_rejected Endpoint rejected our thinking parameters; "
                      "retrying with fallback reason=forced_thinking fallback=low_effort status=400 model=glm-x\n"),
            1u);
}

TEST_F(ChatCall, RejectionsByTheirBody) {
  struct Case {
    std::string body;
    std::string reason;  // empty: no retry
  };
  const Case cases[] = {
      {R"({"error":"Unknown field: enable_thinking"})", "unknown_field=enable_thinking"},
      {R"({"error":"reasoning_effort is not supported"})", "unknown_field=reasoning"},
      {R"({"error":"reasoning_effort is not allowed"})", "forced_thinking"},      // "allowed" holds "low"
      {R"({"error":"REASONING_EFFORT must be LOW"})", "forced_thinking"},
      {R"({"error":"This model does not support disabling thinking"})", "forced_thinking"},
      {R"({"error":"ENABLE_THINKING is unknown"})", ""},                          // member names are case-sensitive
      {R"({"error":"bad request"})", ""},
  };
  for (const auto& c : cases) {
    // A new service for each case makes seen() count that case's requests alone.
    FakeLlmServer fake;
    fake.replies({{400, c.body}, {200, chat_reply(R"("ok")")}});
    polish::ThinkingParamsCache fresh;
    // An empty cache makes each case start with the full set; a fallback remembered from an
    // earlier case would change the first request.
    env.cache = &fresh;
    // The log grows across the cases, so the no-retry branch compares with the count taken before
    // the call.
    const auto before = log_count("thinking_params_rejected");
    auto r = registry_polish(request("openai_compat", fake.base("/v1"), "t", "m"), env);
    const auto seen = fake.seen();
    if (c.reason.empty()) {
      EXPECT_EQ(seen.size(), 1u) << c.body;
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().starts_with("vokra_error:connect_failed:API returned error 400 Bad Request [http=400]: "))
          << r.error();
      EXPECT_EQ(log_count("thinking_params_rejected"), before) << c.body;
    } else {
      ASSERT_EQ(seen.size(), 2u) << c.body;
      EXPECT_TRUE(r.ok()) << r.error();
      // The text after the reason closes it: "unknown_field=reasoning" must be followed by "
      // fallback=", so a reason of reasoning_effort would not match.
      EXPECT_NE(log().find("reason=" + c.reason + " fallback="), std::string::npos) << c.body;
      if (c.reason.starts_with("unknown_field")) {
        // In sorted order the reasoning members would fall between model and temperature, and
        // thinking after temperature, so this tail shows that none of them was sent again.
        EXPECT_TRUE(seen[1].body.ends_with(R"("model":"m","temperature":0.2})")) << seen[1].body;
      }
    }
  }
}

TEST_F(ChatCall, UnknownFieldFallbackSendsNothingFromThenOn) {
  FakeLlmServer fake;
  // The first call takes both replies; the second call gets the 200 again, as the last reply
  // repeats.
  fake.replies({{400, R"({"error":"unrecognized request argument: thinking"})"}, {200, chat_reply(R"("a")")}});
  const auto req = request("openai_compat", fake.base("/v1"), "t", "m");
  ASSERT_TRUE(registry_polish(req, env).ok());
  ASSERT_TRUE(registry_polish(req, env).ok());
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].body.find("enable_thinking"), std::string::npos);
  // Searching for the bare word covers enable_thinking as well as thinking.
  EXPECT_EQ(seen[2].body.find("thinking"), std::string::npos) << seen[2].body;
  EXPECT_NE(log().find("reason=unknown_field=thinking fallback=none status=400 model=m"), std::string::npos);
}

TEST_F(ChatCall, NoRetryWhenNothingOrTheForcedSetWasSent) {
  {
    FakeLlmServer fake;  // the OpenAI host sends no parameters: a rejection goes straight back
    fake.reply({400, R"({"error":"thinking cannot be disabled, enable_thinking"})"});
    resolve_to_fake({"api.openai.com"}, fake.port());
    auto r = registry_polish(request("openai_compat", "http://api.openai.com:" + std::to_string(fake.port()), "t"), env);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(fake.seen().size(), 1u);
  }
  {
    FakeLlmServer fake;  // the model rule already sent the forced set
    // The forced set is itself the fallback for this kind of rejection, so a second request would
    // only repeat the first.
    fake.reply({400, R"({"code":1210})"});
    auto r = registry_polish(request("zhipu", fake.base(), "t", "glm-5.3"), env);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(fake.seen().size(), 1u);
  }
  EXPECT_EQ(log_count("thinking_params_rejected"), 0u);
}

TEST_F(ChatCall, FailedRetryAndFirstSuccessLeaveTheCacheAlone) {
  FakeLlmServer fake;
  // The 401 shows that a retry does not depend on status 400. The first call uses the 401 and the
  // 500, the second call the 200.
  fake.replies({{401, R"({"error":"thinking? \"1210\""})"}, {500, "down"}, {200, chat_reply(R"("a")")}});
  const auto req = request("openai_compat", fake.base("/v1"), "t", "m");
  auto r = registry_polish(req, env);
  ASSERT_FALSE(r.ok());
  // The caller gets the error of the retry, 500, and not the 401 that led to it.
  EXPECT_TRUE(r.error().starts_with("vokra_error:connect_failed:API returned error 500 Internal Server Error")) << r.error();
  // A fallback is remembered only once it has worked; storing it after a failed retry would tie
  // later calls to parameters never seen to succeed.
  EXPECT_FALSE(cache.lookup(thinking_cache_key(req.ai_config)).has_value());
  ASSERT_TRUE(registry_polish(req, env).ok());  // first attempt succeeds
  EXPECT_FALSE(cache.lookup(thinking_cache_key(req.ai_config)).has_value());
}

}  // namespace
}  // namespace vokra::polish
