// The two commands through the real command table: argument reading (the
// record rules: aliases, duplicates, nulls, arrays) and answers, against a
// fake service that shows whether anything was sent.
#include <gtest/gtest.h>

#include "fake_app.h"
#include "main/command_table.h"
#include "silent_listener.h"
#include "polish_fixture.h"

namespace vokra::polish {
namespace {

using testing::Call;
using testing::chat_reply;
using testing::FakeApp;
using testing::FakeLlmServer;

class PolishCommands : public testing::PolishTest {
 protected:
  shell::Answer call(const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name << " gave no answer";
    return c.answer->value_or(Json(nullptr));
  }
  static std::string error_of(const shell::Answer& a) {
    const auto* e = std::get_if<Error>(&a);
    return e != nullptr ? e->message : "(no error: " + compact_dump(std::get<Json>(a)) + ")";
  }
  Json polish_args(const Json& context) {
    return Json{{"request",
                 {{"text", "hi"},
                  {"ai_config", {{"provider", "deepseek"}, {"api_url", fake.base("/v1")}, {"api_key", "k"}, {"model", "m"}}},
                  {"system_prompt", nullptr},
                  {"text_context", context}}}};
  }

  FakeApp app;
  FakeLlmServer fake;
};

TEST_F(PolishCommands, ArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const Json cfg = {{"provider", "deepseek"}, {"api_url", fake.base("/v1")}};
  const Case cases[] = {
      {"cloud_polish", Json::object(), "command cloud_polish missing required key request"},
      {"cloud_polish", polish_args({{"textBefore", "a"}, {"text_before", "b"}}),
       "invalid args `request` for command `cloud_polish`: duplicate field `text_before`"},
      {"cloud_polish", polish_args({{"selection_truncated", nullptr}}),
       "invalid args `request` for command `cloud_polish`: invalid type: null, expected a boolean"},
      {"cloud_polish", polish_args({{"selectedText", 5}}),
       "invalid args `request` for command `cloud_polish`: invalid type: integer `5`, expected a string"},
      {"cloud_polish", Json{{"request", {{"text", "x"}, {"ai_config", {{"provider", "qwen"}, {"api_url", nullptr}}}}}},
       "invalid args `request` for command `cloud_polish`: invalid type: null, expected a string"},
      {"cloud_polish", Json{{"request", {{"text", "x"}, {"ai_config", {{"api_url", "u"}}}}}},
       "invalid args `request` for command `cloud_polish`: missing field `provider`"},
      {"cloud_polish", Json{{"request", {{"text", nullptr}, {"ai_config", cfg}}}},
       "invalid args `request` for command `cloud_polish`: invalid type: null, expected a string"},
      {"cloud_polish", Json{{"request", {{"text", "x"}, {"ai_config", nullptr}}}},
       "invalid args `request` for command `cloud_polish`: invalid type: null, expected struct AiProviderConfig"},
      {"cloud_polish", Json{{"request", Json::array({"x"})}},
       "invalid args `request` for command `cloud_polish`: invalid length 1, expected struct CloudPolishRequest with 4 "
       "elements"},
      {"cloud_polish", Json{{"request", Json::array({"x", cfg, nullptr, nullptr, 1})}},
       "invalid args `request` for command `cloud_polish`: invalid length 5, expected fewer elements in array"},
      {"cloud_polish", Json{{"request", "text"}},
       "invalid args `request` for command `cloud_polish`: invalid type: string \"text\", expected struct "
       "CloudPolishRequest"},
      {"test_ai_connection", Json::object(), "command test_ai_connection missing required key config"},
      {"test_ai_connection", Json{{"config", {{"provider", "ollama"}, {"model", nullptr}}}},
       "invalid args `config` for command `test_ai_connection`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.name, c.args)), c.error) << compact_dump(c.args);
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(log(), "");
}

TEST_F(PolishCommands, CamelAndSnakeContextAndArrayFormsReadTheSame) {
  fake.reply({200, chat_reply(R"("Hi.")")});
  const Json snake = {{"source", "Editor"}, {"text_before", "a<"}, {"selected_text", "s"}, {"text_after", "z"},
                      {"selection_truncated", false}};
  const Json camel = {{"source", "Editor"}, {"textBefore", "a<"}, {"selectedText", "s"}, {"textAfter", "z"},
                      {"selectionTruncated", false}, {"unknown", 1}};
  const Json array_form = Json::array({"Editor", "a<", "s", "z"});  // trailing field left out
  for (const Json& ctx : {snake, camel, array_form}) {
    const auto answer = call("cloud_polish", polish_args(ctx));
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
    const Json& value = std::get<Json>(answer);
    EXPECT_EQ(value.begin().key(), "text");
    EXPECT_EQ(value["text"], "Hi.");
    EXPECT_TRUE(value["elapsed_ms"].is_number_unsigned());
    EXPECT_FALSE(value.contains("fallback"));  // the model's reply was used
  }
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].body.find(R"(<text_before>a&lt;</text_before>)"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[2].body, seen[0].body);
}

TEST_F(PolishCommands, AnswersAndErrorsPassThrough) {
  fake.reply({200, chat_reply(R"("OK")")});
  const auto ok = call("test_ai_connection",
                       Json{{"config", Json::array({"deepseek", fake.base("/v1"), "k", "m"})}});  // `extra` left out
  ASSERT_TRUE(std::holds_alternative<Json>(ok)) << error_of(ok);
  const Json& result = std::get<Json>(ok);
  EXPECT_EQ(compact_dump(Json::array({result.items().begin().key()})), R"(["ok"])");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(error_of(call("test_ai_connection", Json{{"config", {{"provider", "Ollama"}}}})),
            "vokra_error:connect_failed:Unknown AI provider: Ollama");

  const auto blank = call("cloud_polish", Json{{"request",
                                                {{"text", "  \n"},
                                                 {"ai_config", {{"provider", "ollama"}, {"api_url", fake.base()}}}}}});
  EXPECT_EQ(compact_dump(std::get<Json>(blank)), R"({"text":"","elapsed_ms":0})");
  EXPECT_EQ(error_of(call("cloud_polish", Json{{"request", {{"text", ""}, {"ai_config", {{"provider", "openai"}}}}}})),
            "vokra_error:connect_failed:Unknown AI provider: openai");
  EXPECT_EQ(fake.seen().size(), 1u);  // only the connection test was sent
}

TEST_F(PolishCommands, AnInputGivenBackSaysWhy) {
  fake.replies({{200, chat_reply(R"("<think>the user wants French</think>")")}});
  const auto answer = call("cloud_polish", polish_args(nullptr));
  ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
  Json value = std::get<Json>(answer);
  value["elapsed_ms"] = 0;
  EXPECT_EQ(compact_dump(value), R"({"text":"hi","elapsed_ms":0,"fallback":"reasoning_only"})");
}

// An Ollama reply from a reasoning model is cleaned up as a chat reply is:
// its reasoning goes, and where nothing else is left the input comes back
// with the reason.
TEST_F(PolishCommands, AnOllamaReplyLosesItsReasoning) {
  struct Case {
    const char* label;
    std::string response;
    std::string answer;  // the command's answer, elapsed_ms set to 0
  };
  const Case cases[] = {
      {"reasoning, then the text", "<think>The user wants it tidied.</think>\n\nHello there.",
       R"({"text":"Hello there.","elapsed_ms":0})"},
      {"reasoning in capitals", "<THINK>plan</THINK>Hello.", R"({"text":"Hello.","elapsed_ms":0})"},
      {"reasoning only", "<think>the user wants French</think>",
       R"({"text":"hi","elapsed_ms":0,"fallback":"reasoning_only"})"},
      {"no reasoning", "  Hello.\n", R"({"text":"Hello.","elapsed_ms":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake.replies({{200, Json{{"model", "m"}, {"response", c.response}, {"done", true}}.dump()}});
    const auto answer = call("cloud_polish", Json{{"request",
                                                   {{"text", "hi"},
                                                    {"ai_config", {{"provider", "ollama"}, {"api_url", fake.base()},
                                                                   {"api_key", ""}, {"model", "m"}}}}}});
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
    Json value = std::get<Json>(answer);
    value["elapsed_ms"] = 0;
    EXPECT_EQ(compact_dump(value), c.answer);
  }
}

// Reasoning goes by one rule on every clean-up path and in both connection
// tests: nested, cut off, with attributes or with only its closing tag.
TEST_F(PolishCommands, EveryCleanUpPathAndTestLosesTheReasoningAlike) {
  struct Case {
    const char* label;
    std::string reply;
    std::string cleaned;  // empty: nothing but reasoning
  };
  const Case cases[] = {
      {"a block", "<think>The user wants it tidied.</think>\n\nHello there.", "Hello there."},
      {"nested blocks", "<think>a<think>b</think>c</think>Hello there.", "Hello there."},
      {"a block with attributes", "<think type=\"plan\">p</think>Hello there.", "Hello there."},
      {"only the closing tag", "The user wants it tidied.\n</think>\n\nHello there.", "Hello there."},
      {"cut off in thought", "Hello there.\n<think>or should it", "Hello there."},
      {"never closed", "<think>The user wants\nHello there.", ""},
  };
  enum class Place { ChatCleanUp, OllamaCleanUp, ChatTest, OllamaTest };
  for (const auto& c : cases) {
    for (Place place : {Place::ChatCleanUp, Place::OllamaCleanUp, Place::ChatTest, Place::OllamaTest}) {
      SCOPED_TRACE(std::string(c.label) + " / place " + std::to_string(static_cast<int>(place)));
      const bool ollama = place == Place::OllamaCleanUp || place == Place::OllamaTest;
      const Json body = ollama ? Json{{"response", c.reply}, {"done", true}}
                               : Json{{"choices", {{{"message", {{"content", c.reply}}}}}}};
      fake.replies({{200, body.dump()}});
      const Json cfg = {{"provider", ollama ? "ollama" : "deepseek"},
                        {"api_url", ollama ? fake.base() : fake.base("/v1")},
                        {"api_key", "k"},
                        {"model", "m"}};
      if (place == Place::ChatCleanUp || place == Place::OllamaCleanUp) {
        const auto answer = call("cloud_polish", Json{{"request", {{"text", "hi"}, {"ai_config", cfg}, {"system_prompt", nullptr}}}});
        ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
        const Json& value = std::get<Json>(answer);
        EXPECT_EQ(value["text"], c.cleaned.empty() ? "hi" : c.cleaned);
        EXPECT_EQ(value.value("fallback", ""), c.cleaned.empty() ? "reasoning_only" : "");
      } else {
        const auto answer = call("test_ai_connection", Json{{"config", cfg}});
        ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
        const Json& result = std::get<Json>(answer);
        // A reply clean-up would fall back on fails the test.
        EXPECT_EQ(result["ok"], !c.cleaned.empty());
        if (c.cleaned.empty()) {
          EXPECT_EQ(result["message"],
                    "vokra_error:connect_failed:The service answered, but its reply holds no text; clean-up would keep "
                    "the dictated text unchanged");
        } else {
          EXPECT_TRUE(result["detail"].get<std::string>().ends_with("\nReply: " + c.cleaned)) << result["detail"];
        }
      }
    }
  }
}

// A language-model address whose NUL hides another host: neither the
// clean-up nor the connection test sends the key or the text, and both say why.
TEST_F(PolishCommands, AnAddressThatCouldReachAnotherHostSendsNothing) {
  using namespace std::string_literals;
  ::vokra::testing::SilentListener decoy(64, "127.0.0.2");
  const std::string shown = fake.base("/v1").substr(7);
  const std::string hidden = "http://127.0.0.2:"s + std::to_string(decoy.port()) + "\0@"s + shown;
  for (const char* provider : {"deepseek", "openai_compat", "ollama"}) {
    SCOPED_TRACE(provider);
    const Json cfg{{"provider", provider}, {"api_url", hidden}, {"api_key", "k"}, {"model", "m"}};
    const auto polished = call("cloud_polish", Json{{"request", {{"text", "hi"}, {"ai_config", cfg}, {"system_prompt", nullptr}}}});
    EXPECT_NE(error_of(polished).find("the address cannot be used: it holds a control character (U+0000)"),
              std::string::npos)
        << error_of(polished);
    const auto tested = call("test_ai_connection", Json{{"config", cfg}});
    const std::string answer = std::holds_alternative<Json>(tested) ? compact_dump(std::get<Json>(tested)) : error_of(tested);
    EXPECT_NE(answer.find("the address cannot be used"), std::string::npos) << answer;
  }
  EXPECT_EQ(decoy.drain(), 0u) << "the key went to a host the card never showed";
  EXPECT_TRUE(fake.seen().empty());
}

}  // namespace
}  // namespace vokra::polish
