// Clean-up and the connection test against fake OpenAI-compatible and Ollama
// services: what each reply shape answers, what each failure says, and the
// log lines in between.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "polish/connection_test.h"
#include "polish/polish_dispatch.h"
#include "polish_fixture.h"

namespace vokra::polish {
namespace {

using testing::chat_reply;
using testing::FakeLlmServer;

class PolishPaths : public testing::PolishTest {};

TEST_F(PolishPaths, ChatRepliesByShape) {
  struct Case {
    std::string body;
    std::string input;
    std::string want;
    std::string fallback;  // why the input came back ("" for a reply that was used)
    std::string log_step;  // a step line the reply must cause ("" for none)
  };
  const Case cases[] = {
      {chat_reply(R"("  <think>plan</think>\n\nHello  ")"), "hello", "Hello", "", ""},
      {chat_reply(R"("<THIN\u212a>x</think>Hi")"), "hi", "Hi", "", ""},
      {chat_reply(R"(["bare",{"type":"text","text":"Hel"},{"type":"image_url"},{"type":"text","text":"lo"}])"), "x",
       "Hello", "", ""},
      {chat_reply(R"("<think>only reasoning</think>")"), "  keep me  ", "  keep me  ", "reasoning_only",
       "empty_after_strip_thinking"},
      {chat_reply(R"("  ")"), " keep ", " keep ", "no_content", "empty_after_strip_thinking"},
      {chat_reply("null"), "  in put ", "in put", "no_content", "no_content_fallback_to_input"},
      {R"({"choices":[]})", "  in put ", "in put", "no_content", "no_content_fallback_to_input"},
      {R"({"id":"x"})", " <think>a</think>b ", "b", "no_content", "no_content_fallback_to_input"},
      {chat_reply(R"("分析……最终答案：  你好")"), "ni hao", "你好", "", ""},
      // Stopped at the token limit: what came is only the start of the text.
      {R"({"choices":[{"message":{"content":"Dear team, thanks for"},"finish_reason":"length"}]})",
       " dear team thanks for the notes ", " dear team thanks for the notes ", "cut_off", "cut_off_fallback_to_input"},
      {R"({"choices":[{"message":{"content":"Done."},"finish_reason":"stop"}]})", "done", "Done.", "", ""},
      // A byte-order mark, with or without white space around it.
      {"\r\n\xEF\xBB\xBF " + chat_reply(R"("Hello")"), "hello", "Hello", "", ""},
  };
  for (const auto& c : cases) {
    FakeLlmServer fake;
    fake.reply({200, c.body});
    const auto before = c.log_step.empty() ? 0 : log_count(c.log_step);
    auto r = registry_polish(request("openai_compat", fake.base("/v1"), c.input), env);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(r->text, c.want) << c.body;
    EXPECT_EQ(r->fallback, c.fallback) << c.body;
    if (!c.log_step.empty()) {
      EXPECT_EQ(log_count(c.log_step), before + 1) << c.body;
    }
  }
  EXPECT_NE(log().find("no_content_fallback_to_input Response contained no usable content; returned the original text "
                       "[http=200] body_bytes=14 keys=[choices]"),
            std::string::npos);
  EXPECT_NE(log().find("empty_after_strip_thinking Output was empty after removing the reasoning block; returned the "
                       "original text model=test-model raw_chars=29"),
            std::string::npos);
  EXPECT_NE(log().find("ai/openai-compat cut_off_fallback_to_input Reply was cut off at the token limit "
                       "(finish_reason=length); returned the original text model=test-model [http=200]\n"),
            std::string::npos);
}

TEST_F(PolishPaths, ChatStartOkAndFailureLines) {
  FakeLlmServer fake;
  fake.replies({{200, chat_reply(R"("Hi there")")}, {404, "no such route", "text/plain", {{"X-Request-Id", "q1"}}},
                {200, "<html>oops</html>", "text/html"}});
  auto ok = registry_polish(request("groq", fake.base("/openai/v1"), "hi thre"), env);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_NE(log().find("[provider] ai/openai-compat start provider=groq model=test-model chars=7 url=" +
                       fake.base("/openai/v1/chat/completions") + "\n"),
            std::string::npos);
  EXPECT_NE(log().find("[provider] ai/openai-compat ok elapsed=" + std::to_string(ok->elapsed_ms) + "ms chars=8\n"),
            std::string::npos);

  auto missing = registry_polish(request("groq", fake.base("/openai/v1"), "x"), env);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "vokra_error:provider_no_model:API returned error 404 Not Found [http=404 x-request-id=q1]: no such route");
  auto html = registry_polish(request("groq", fake.base("/openai/v1"), "x"), env);
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(html.error().starts_with("vokra_error:connect_failed:Failed to parse response: ")) << html.error();
  EXPECT_TRUE(html.error().ends_with(" [http=200] response excerpt: <html>oops</html>")) << html.error();
  EXPECT_NE(log().find("ai/openai-compat parse_json FAILED Failed to parse response: "), std::string::npos);
}

TEST_F(PolishPaths, RepliesInAnotherCharsetAreDecoded) {
  FakeLlmServer fake;
  // "café" in Latin-1: the é is one byte that is not UTF-8.
  fake.reply({200, chat_reply("\"caf\xE9\""), "application/json; charset=ISO-8859-1"});
  auto r = registry_polish(request("openai_compat", fake.base("/v1"), "x"), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "caf\u00e9");
}

TEST_F(PolishPaths, OllamaRequestAndReplies) {
  FakeLlmServer fake;
  fake.replies({{200, R"({"model":"qwen2.5:7b","response":"  Clean <think>kept</think>\n","done":true})"},
                {200, R"({"response":"   "})"},
                {200, R"({"response":"Dear team, thanks","done":true,"done_reason":"length"})"},
                {500, "boom", "text/plain"},
                {200, "not json", "text/plain"}});
  auto req = request("ollama", fake.base("//"), "dictated", "", "never-sent");
  auto r = registry_polish(req, env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Clean") << "the reasoning is no part of the text";
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/generate");
  EXPECT_FALSE(seen[0].headers.count("Authorization"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"model":"qwen2.5:7b","prompt":"你是语音转文本的校对助手。\n\n<asr_text>\ndictated\n</asr_text>",)"
                          R"("stream":false})");
  EXPECT_NE(log().find("[provider] ai/ollama start model=qwen2.5:7b chars=8 url=" + fake.base("/api/generate") + "\n"),
            std::string::npos);

  EXPECT_EQ(r->fallback, "");
  auto blank = registry_polish(req, env);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->text, "dictated");
  EXPECT_EQ(blank->fallback, "no_content");
  EXPECT_NE(log().find("ai/ollama empty_response_fallback_to_input Ollama returned no content; returned the original "
                       "text model=qwen2.5:7b body_bytes=18 keys=[response]"),
            std::string::npos);

  auto cut = registry_polish(req, env);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->text, "dictated");
  EXPECT_EQ(cut->fallback, "cut_off");
  EXPECT_NE(log().find("ai/ollama cut_off_fallback_to_input Reply was cut off at the token limit (done_reason=length); "
                       "returned the original text model=qwen2.5:7b\n"),
            std::string::npos);

  auto failed = registry_polish(req, env);
  EXPECT_EQ(failed.error(), "vokra_error:connect_failed:Ollama returned error 500 Internal Server Error [http=500]: boom");
  auto junk = registry_polish(req, env);
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().starts_with("vokra_error:connect_failed:Failed to parse Ollama response: ")) << junk.error();
  EXPECT_TRUE(junk.error().ends_with(" response excerpt: not json")) << junk.error();
}

TEST_F(PolishPaths, OllamaEmptyUrlFailsAtSending) {
  auto r = registry_polish(request("ollama", "  ", "x"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:provider_unreachable:Ollama request failed: builder error: Bad scheme");
}

TEST_F(PolishPaths, ConnectionTestChatResults) {
  FakeLlmServer fake;
  fake.replies({{200, chat_reply(R"("<think>short plan</think>OK")")},
                {200, chat_reply(R"([{"type":"text","text":"OK"}])")},
                {200, chat_reply("42")},
                {200, R"({"choices":[]})"},
                {200, chat_reply(R"("<think>only a plan</think>")")},
                {200, "not json"},
                {401, R"({"error":"bad key"})", "application/json", {{"req-id", "r9"}}}});
  const AiProviderConfig cfg{"openai_compat", fake.base("/v1/chat/completions?key=secret"), "k", "m1", nullptr};
  auto plan = registry_test_ai(cfg, env);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->ok);
  EXPECT_EQ(plan->message, "Connection successful (" + std::to_string(plan->elapsed_ms) + "ms)");
  EXPECT_EQ(plan->detail, "Elapsed: " + std::to_string(plan->elapsed_ms) +
                              "ms\nModel: m1\nSent: system=\"Reply with OK only. Do not output anything else.\" "
                              "user=\"Connection test\"\nReply: OK");
  // The reply is read as clean-up reads it: its text parts are its text.
  auto parts = registry_test_ai(cfg, env);
  EXPECT_TRUE(parts->ok);
  EXPECT_TRUE(parts->detail.ends_with("\nReply: OK")) << parts->detail;
  // A reply clean-up would find no text in (a number, no choice, a plan
  // alone) fails the test: clean-up would keep the dictated text unchanged.
  for (const char* reply : {"a number", "no choice", "a plan alone"}) {
    SCOPED_TRACE(reply);
    auto empty = registry_test_ai(cfg, env);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->ok);
    EXPECT_EQ(empty->message,
              "vokra_error:connect_failed:The service answered, but its reply holds no text; clean-up would keep the "
              "dictated text unchanged");
  }
  // A body clean-up could not read fails the test as it would fail clean-up.
  auto junk = registry_test_ai(cfg, env);
  EXPECT_FALSE(junk->ok);
  EXPECT_NE(junk->message.find(":Failed to parse response: "), std::string::npos) << junk->message;

  auto denied = registry_test_ai(cfg, env);
  ASSERT_TRUE(denied.ok());
  EXPECT_FALSE(denied->ok);
  EXPECT_EQ(denied->message,
            R"(vokra_error:provider_bad_key:API returned 401 Unauthorized [http=401 req-id=r9]: {"error":"bad key"})");
  // The URL in the detail has lost its query (a key is sometimes put there).
  EXPECT_EQ(denied->detail, "Model: m1\nRequest URL: " + fake.base("/v1/chat/completions"));
  EXPECT_EQ(vokra::to_json(*denied).begin().key(), "ok");
  const auto seen = fake.seen();
  EXPECT_EQ(seen.back().path, "/v1/chat/completions");
}

// A model that answers a megabyte is quoted in part on both tests, and a key
// it echoes across the cut is masked before the cut, never left half.
TEST_F(PolishPaths, AHugeReplyIsQuotedInPartWithItsKeyMaskedAcrossTheCut) {
  const std::string key = "sk-Wx+ab/CDEFGHIJKLMNOPQRSTU";
  const std::string words = std::string(1990, 'a') + key + std::string(1 << 20, 'b');
  FakeLlmServer fake;
  fake.replies({{200, chat_reply("\"" + words + "\"")}, {200, R"({"response":")" + words + R"("})"}});
  for (const char* provider : {"openai_compat", "ollama"}) {
    SCOPED_TRACE(provider);
    const AiProviderConfig cfg{provider, fake.base(std::string(provider) == "ollama" ? "/api" : "/v1"), key, "m1", nullptr};
    auto test = registry_test_ai(cfg, env);
    ASSERT_TRUE(test.ok());
    ASSERT_TRUE(test->ok) << test->message;
    const std::string reply = test->detail.substr(test->detail.find("\nReply: ") + 8);
    EXPECT_LT(reply.size(), 2100u);
    EXPECT_TRUE(reply.ends_with("…")) << reply.substr(reply.size() - 20);
    EXPECT_EQ(reply.find("Wx"), std::string::npos) << reply.substr(1980);
    EXPECT_EQ(reply.find("CDEF"), std::string::npos) << reply.substr(1980);
  }
}

TEST_F(PolishPaths, ConnectionTestOllamaResults) {
  FakeLlmServer fake;
  fake.replies({{200, R"({"response":" <think>p</think>OK "})"},
                {200, R"({"response":42})"},
                {503, "loading model"}});
  const AiProviderConfig cfg{"ollama", fake.base("/api"), "", "", nullptr};
  auto ok = registry_test_ai(cfg, env);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->detail, "Elapsed: " + std::to_string(ok->elapsed_ms) +
                            "ms\nModel: qwen2.5:7b\nSent: \"Reply with OK only. Do not output anything else.\"\n"
                            "Reply: OK");
  EXPECT_EQ(fake.seen()[0].body,
            R"({"model":"qwen2.5:7b","prompt":"Reply with OK only. Do not output anything else.","stream":false})");
  auto number = registry_test_ai(cfg, env);
  EXPECT_FALSE(number->ok);
  EXPECT_EQ(number->message,
            "vokra_error:connect_failed:The service answered, but its reply holds no text; clean-up would keep the "
            "dictated text unchanged");
  auto down = registry_test_ai(cfg, env);
  EXPECT_FALSE(down->ok);
  EXPECT_EQ(down->message, "vokra_error:connect_failed:Ollama returned 503 Service Unavailable: loading model");
  EXPECT_EQ(down->detail, "Model: qwen2.5:7b\nRequest URL: " + fake.base("/api/generate"));
  EXPECT_NE(log().find("[provider] ai/ollama-test http_status FAILED Ollama returned 503"), std::string::npos);
}

TEST_F(PolishPaths, UnknownProvidersAndBlankTextSendNothing) {
  FakeLlmServer fake;
  fake.reply({200, chat_reply(R"("x")")});
  for (const char* id : {"openai", "OpenAI_Compat", "Ollama", "openai_compat ", ""}) {
    auto r = registry_polish(request(id, fake.base("/v1"), ""), env);
    EXPECT_EQ(r.error(), std::string("vokra_error:connect_failed:Unknown AI provider: ") + id);
    auto t = registry_test_ai({id, fake.base("/v1"), "k", "m", nullptr}, env);
    EXPECT_EQ(t.error(), std::string("vokra_error:connect_failed:Unknown AI provider: ") + id);
  }
  for (const char* provider : {"qwen", "ollama"}) {
    auto blank = registry_polish(request(provider, fake.base("/v1"), " \n\u3000\t"), env);
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank->text, "");
    EXPECT_EQ(blank->elapsed_ms, 0u);
  }
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(PolishPaths, KeyWithALineBreakIsNeverSentOrLogged) {
  FakeLlmServer fake;
  fake.reply({200, chat_reply(R"("x")")});
  const std::string key = "sk-secret\r\nX-Evil: 1";
  auto r = registry_polish(request("openai_compat", fake.base("/v1"), "hi", "m", key), env);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("vokra_error:provider_bad_key:The API key contains a line break")) << r.error();
  auto t = registry_test_ai({"mimo", fake.base("/v1"), "k\n", "m", nullptr}, env);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->ok);
  EXPECT_TRUE(t->message.starts_with("vokra_error:provider_bad_key:")) << t->message;
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(log().find("sk-secret"), std::string::npos);
  EXPECT_NE(log().find("ai/openai-compat authorization_header FAILED code=provider_bad_key"), std::string::npos);
}

TEST_F(PolishPaths, AnEchoedKeyReachesNoMessageLineOrDetail) {
  const std::string key = "gsk_live_0123456789abcdefXYZ";
  const std::string echo = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
  // The 200-character excerpt of this body ends inside the key.
  const std::string padded = std::string(190, '.') + key;
  FakeLlmServer fake;
  fake.replies({{401, echo}, {401, padded, "text/plain"}, {200, R"({"message":"no model for )" + key + R"("})"},
                {400, "Authorization: Bearer " + key}, {500, echo}});
  auto denied = registry_polish(request("openai_compat", fake.base("/v1"), "x", "m", key), env);
  EXPECT_EQ(denied.error(), "vokra_error:provider_bad_key:API returned error 401 Unauthorized [http=401]: "
                            R"({"error":{"message":"Incorrect API key provided: ***"}})");
  auto cut = registry_polish(request("openai_compat", fake.base("/v1"), "x", "m", key), env);
  EXPECT_TRUE(cut.error().ends_with(std::string(190, '.') + "***\u2026")) << cut.error();
  auto summary = registry_polish(request("openai_compat", fake.base("/v1"), "x", "m", key), env);
  EXPECT_EQ(summary->fallback, "no_content");
  const AiProviderConfig cfg{"openai_compat", fake.base("/v1"), key, "m", nullptr};
  auto test = registry_test_ai(cfg, env);
  EXPECT_EQ(test->message, "vokra_error:connect_failed:API returned 400 Bad Request [http=400]: Authorization: Bearer ***");
  auto ollama = registry_polish(request("ollama", fake.base(), "x", "m", key), env);
  EXPECT_TRUE(ollama.error().ends_with("Incorrect API key provided: ***\"}}")) << ollama.error();

  // Nothing of the key, not even the part an excerpt kept, in any line.
  EXPECT_EQ(log().find(key.substr(0, 10)), std::string::npos) << log();
  EXPECT_NE(log().find("no_content_fallback_to_input Response contained no usable content; returned the original text "
                       "[http=200] body_bytes="),
            std::string::npos);
  EXPECT_NE(log().find("message=no model for ***"), std::string::npos) << log();
  // A model's reply quoted on the page loses it too.
  fake.replies({{200, chat_reply(R"("OK, your key is )" + key + R"(")")}});
  auto echoed = registry_test_ai(cfg, env);
  EXPECT_TRUE(echoed->ok);
  EXPECT_TRUE(echoed->detail.ends_with("\nReply: OK, your key is ***")) << echoed->detail;
}

TEST_F(PolishPaths, ErrorBodiesAreQuotedUpToTheirLimit) {
  // 150 + 200 characters, no line break: each message keeps its limit and "…".
  const std::string body = std::string(150, 'a') + std::string(200, 'b');
  const auto quoted = [&](std::size_t n) { return ": " + body.substr(0, n) + "\u2026"; };
  FakeLlmServer fake;
  fake.reply({502, body, "text/plain"});
  const AiProviderConfig chat{"deepseek", fake.base("/v1"), "k", "m", nullptr};
  const AiProviderConfig ollama{"ollama", fake.base(), "", "m", nullptr};
  struct Case {
    std::string what;
    std::string message;
    std::size_t limit;
  };
  const Case cases[] = {
      {"chat clean-up", registry_polish(request("deepseek", fake.base("/v1"), "x"), env).error(), 200},
      {"Ollama clean-up", registry_polish(request("ollama", fake.base(), "x"), env).error(), 200},
      {"chat test", registry_test_ai(chat, env)->message, 100},
      {"Ollama test", registry_test_ai(ollama, env)->message, 100},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.message.ends_with(quoted(c.limit))) << c.what << ": " << c.message;

  fake.replies({{200, body, "text/plain"}});  // not JSON: the parse failures quote 200 characters
  EXPECT_TRUE(registry_polish(request("deepseek", fake.base("/v1"), "x"), env).error().ends_with(quoted(200)));
  EXPECT_TRUE(registry_polish(request("ollama", fake.base(), "x"), env).error().ends_with(quoted(200)));
}

// A reply without end fails the read at the cap, in the clean-up and the
// test alike, instead of filling memory until the time limit.
TEST_F(PolishPaths, AnEndlessReplyIsABodyFailureAtItsCap) {
  FakeLlmServer fake;
  fake.handle_with([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(64 * 1024, ' ');
      return sink.write(piece.data(), piece.size());
    });
  });
  const AiProviderConfig chat{"openai_compat", fake.base("/v1"), "k", "m", nullptr};
  const AiProviderConfig ollama{"ollama", fake.base(), "", "m", nullptr};
  const std::string tail = "): the answer is larger than 16777216 bytes";
  struct Case {
    std::string what;
    std::string message;
    std::string url;
  };
  const Case cases[] = {
      {"chat clean-up", registry_polish(request("openai_compat", fake.base("/v1"), "x"), env).error(),
       fake.base("/v1/chat/completions")},
      {"Ollama clean-up", registry_polish(request("ollama", fake.base(), "x"), env).error(), fake.base("/api/generate")},
      {"chat test", registry_test_ai(chat, env)->message, fake.base("/v1/chat/completions")},
      // The Ollama test times only the head, but fails on a body clean-up could not read.
      {"Ollama test", registry_test_ai(ollama, env)->message, fake.base("/api/generate")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.message.starts_with("vokra_error:")) << c.what << ": " << c.message;
    EXPECT_TRUE(c.message.ends_with(":Failed to read response: error reading response body for url (" + c.url + tail))
        << c.what << ": " << c.message;
  }
}

// A reply of a hundred thousand members is read whole (its cost is in the
// JSON benchmark): the test still finds the reply among them.
TEST_F(PolishPaths, ConnectionTestReadsAReplyOfManyMembers) {
  std::string wide = R"({"choices":[{"message":{"content":"OK"}}])";
  for (int i = 0; i < 100000; ++i) wide += fmt::format(R"(,"k{}":{})", i, i);
  wide += R"(,"choices":[{"message":{"content":"last OK"}}]})";
  FakeLlmServer fake;
  fake.reply({200, wide});
  auto r = registry_test_ai({"openai_compat", fake.base("/v1"), "k", "m", nullptr}, env);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok) << r->message;
  EXPECT_TRUE(r->detail.ends_with("\nReply: last OK")) << r->detail;
}

TEST(PolishTimings, DefaultLimitsOfTheThreeRequests) {
  // What the commands run with when nothing is injected.
  const PolishEnv defaults;
  EXPECT_EQ(defaults.timings.chat_polish, std::chrono::seconds(60));
  EXPECT_EQ(defaults.timings.ollama_polish, std::chrono::seconds(90));
  EXPECT_EQ(defaults.timings.connection_test, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vokra::polish
