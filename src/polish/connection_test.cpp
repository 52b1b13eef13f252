#include "polish/connection_test.h"

#include <fmt/format.h>

#include <chrono>

#include "common/answer_body.h"
#include "common/secrets.h"
#include "common/text.h"
#include "polish/chat_call.h"
#include "polish/network_hints.h"
#include "polish/ollama.h"
#include "polish/polish_dispatch.h"
#include "polish/reply_cleanup.h"
#include "providers/provider_log.h"
#include "providers/redaction.h"
#include "providers/response_summary.h"

namespace vokra::polish {
namespace {

using providers::log_excerpt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kExcerpt = 100;

// The reply as the page shows it: a model that answers a megabyte is quoted
// in part, masked before the cut, so its length costs neither the mask nor the page.
constexpr std::size_t kShownReply = 2000;
std::string shown(std::string_view reply, const std::string& key) { return secrets::excerpt(reply, kShownReply, {key}); }

ConnectionTestResult failed(std::string message, std::uint64_t elapsed, std::string_view model, std::string_view url) {
  return ConnectionTestResult{false, std::move(message), elapsed,
                              fmt::format("Model: {}\nRequest URL: {}", model, http::loggable_url(url))};
}

ConnectionTestResult passed(std::uint64_t elapsed, std::string detail) {
  return ConnectionTestResult{true, fmt::format("Connection successful ({}ms)", elapsed), elapsed, std::move(detail)};
}

// A reply with no text in it passes nothing: clean-up would keep the
// dictated text as it was, so the test fails as clean-up would fall back.
constexpr std::string_view kNoReplyText =
    "The service answered, but its reply holds no text; clean-up would keep the dictated text unchanged";

ConnectionTestResult test_chat(const AiProviderConfig& cfg, const PolishEnv& env) {
  constexpr std::string_view kTag = "ai/openai-compat-test";
  const std::string url = fmt::format("{}/chat/completions", normalize_chat_base_url(cfg.api_url));
  if (!http::header_value_sendable(cfg.api_key)) {
    return failed(providers::provider_bad_key_error(kTag, "authorization_header", std::string(kUnsendableKeyMessage),
                                                    cfg.api_key),
                  0, cfg.model, url);
  }
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", kTestInstruction}});
  messages.push_back(Json{{"role", "user"}, {"content", kTestUserMessage}});
  Json body = Json::object();
  body["model"] = cfg.model;
  body["temperature"] = 0;
  body["max_tokens"] = 512;
  body["messages"] = std::move(messages);

  const auto start = Clock::now();
  ChatOutcome outcome = chat_completion(env, env.timings.connection_test, url, cfg, body, kTag);
  const std::uint64_t elapsed = ms_between(start, Clock::now());
  if (auto* f = std::get_if<ChatHttpFailure>(&outcome)) {
    const bool send = f->stage == ChatHttpFailure::Stage::Send;
    const std::string text = send ? fmt::format("Connection failed: {}", describe_network_error(f->error))
                                  : fmt::format("Failed to read response: {}", f->error.description());
    return failed(providers::provider_error(kTag, send ? "http_send" : "read_body", text, cfg.api_key), elapsed,
                  cfg.model, url);
  }
  const auto& reply = std::get<ChatHttpReply>(outcome);
  if (reply.status < 200 || reply.status > 299) {
    const std::string text = fmt::format("API returned {} [{}]: {}", providers::status_text(reply.status), reply.trace_ids,
                                         log_excerpt(reply.text(), kExcerpt));
    return failed(providers::provider_error(kTag, "http_status", text, cfg.api_key), elapsed, cfg.model, url);
  }
  // A reply clean-up could not read fails here with the reason clean-up would give.
  auto parsed = read_chat_reply(kTag, reply, cfg.api_key);
  if (!parsed) return failed(parsed.error(), elapsed, cfg.model, url);
  const std::string answer = strip_reasoning(chat_reply_text(*parsed).value_or(""), kTestUserMessage);
  if (answer.empty()) {
    return failed(providers::provider_error(kTag, "no_content", std::string(kNoReplyText), cfg.api_key), elapsed, cfg.model,
                  url);
  }
  return passed(elapsed, fmt::format("Elapsed: {}ms\nModel: {}\nSent: system=\"{}\" user=\"{}\"\nReply: {}", elapsed,
                                     cfg.model, kTestInstruction, kTestUserMessage, shown(answer, cfg.api_key)));
}

ConnectionTestResult test_ollama(const AiProviderConfig& cfg, const PolishEnv& env) {
  constexpr std::string_view kTag = "ai/ollama-test";
  const std::string url = ollama_generate_url(cfg.api_url);
  const std::string model = ollama_model(cfg);
  const auto start = Clock::now();
  auto outcome = ollama_generate(env, url, model, kTestInstruction, env.timings.connection_test);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    return failed(providers::provider_error(kTag, "http_send",
                                            fmt::format("Connection failed: {}", ollama_failure_text(*f)), cfg.api_key),
                  ms_between(start, Clock::now()), model, url);
  }
  // Time to the head; reading the body is not counted. A body that could not
  // be read counts as empty on an error status.
  const http::Response& head = std::get<OllamaExchange>(outcome).reply;
  const std::optional<std::string> content_type = head.header("Content-Type");
  const std::uint64_t elapsed = ms_between(start, head.head_at);
  if (head.status < 200 || head.status > 299) {
    const std::string message = fmt::format("Ollama returned {}: {}", providers::status_text(head.status),
                                            log_excerpt(answer_text_for_display(head.body, content_type), kExcerpt));
    return failed(providers::provider_error(kTag, "http_status", message, cfg.api_key), elapsed, model, url);
  }
  // A reply clean-up could not read fails here with the reason clean-up would give.
  auto parsed = read_ollama_reply(kTag, std::get<OllamaExchange>(outcome), cfg.api_key);
  if (!parsed) return failed(parsed.error(), elapsed, model, url);
  // What a reasoning model thought is no part of its reply here either.
  std::string reply = strip_reasoning(ollama_response_text(*parsed), kTestInstruction);
  if (reply.empty()) {
    return failed(providers::provider_error(kTag, "no_content", std::string(kNoReplyText), cfg.api_key), elapsed, model,
                  url);
  }
  return passed(elapsed, fmt::format("Elapsed: {}ms\nModel: {}\nSent: \"{}\"\nReply: {}", elapsed, model,
                                     kTestInstruction, shown(reply, cfg.api_key)));
}

}  // namespace

Result<ConnectionTestResult> registry_test_ai(const AiProviderConfig& config, const PolishEnv& env) {
  ConnectionTestResult result;
  if (config.provider == "ollama") {
    result = test_ollama(config, env);
  } else if (is_openai_compatible_provider(config.provider)) {
    result = test_chat(config, env);
  } else {
    return err(providers::connect_failed_error(fmt::format("Unknown AI provider: {}", config.provider)));
  }
  // The page shows the detail as it is: the model's reply and the settings
  // quoted there lose their credentials like every provider text.
  result.detail = providers::redact_secrets(result.detail, config.api_key);
  return result;
}

}  // namespace vokra::polish
