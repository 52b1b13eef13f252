/*
 * Checks the provider id, then the text, and sends a polishing request down one of two roads:
 * Ollama's, or the chat completions call built here. On the chat road openai_compat_polish refuses
 * an unsendable key, sends the request, then tests the status, the JSON, the finish reason and the
 * content in that order. Transport, status and parse failures become errors, while a reply that is
 * cut off, empty or only reasoning returns the user's text with a fallback reason.
 */
#include "polish/polish_dispatch.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "common/answer_body.h"
#include "common/text.h"
#include "polish/chat_call.h"
#include "polish/network_hints.h"
#include "polish/ollama.h"
#include "polish/reply_cleanup.h"
#include "polish/request_text.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::polish {
namespace {

using providers::log_excerpt;

constexpr std::string_view kTag = "ai/openai-compat";
constexpr std::size_t kExcerpt = 200;

// Ids are compared exactly, case included. One that is not listed here is refused by
// registry_polish unless it is "ollama".
constexpr std::array<std::string_view, 8> kChatProviders = {"openai_compat", "deepseek", "qwen",  "zhipu",
                                                            "doubao",        "mimo",     "groq", "openrouter"};

Result<PolishResult> openai_compat_polish(const CloudPolishRequest& req, const PolishEnv& env) {
  const AiProviderConfig& cfg = req.ai_config;
  const std::string url = fmt::format("{}/chat/completions", normalize_chat_base_url(cfg.api_url));
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", system_prompt_for(req)}});
  messages.push_back(Json{{"role", "user"}, {"content", build_polish_user_content(req.text, req.text_context)}});
  Json body = Json::object();
  body["model"] = cfg.model;
  body["temperature"] = 0.2;
  // A long answer can run into this limit; the "length" test below then gives back the input
  // instead of half a text.
  body["max_tokens"] = 1024;
  body["messages"] = std::move(messages);

  const auto start = std::chrono::steady_clock::now();
  const std::string& key = cfg.api_key;
  providers::provider_log(kTag, "start",
                          fmt::format("provider={} model={} chars={} url={}", cfg.provider, log_excerpt(cfg.model, kExcerpt),
                                      text::char_count(req.text), http::loggable_url(url)),
                          key);
  // The key travels in a header, so an unsendable one is refused before any request goes out.
  if (!http::header_value_sendable(cfg.api_key)) {
    return err(
        providers::provider_bad_key_error(kTag, "authorization_header", std::string(kUnsendableKeyMessage), key));
  }

  ChatOutcome outcome = chat_completion(env, env.timings.chat_polish, url, cfg, body, kTag);
  if (auto* f = std::get_if<ChatHttpFailure>(&outcome)) {
    // Only a send failure gets the connection hints; otherwise the server had begun to answer and
    // the description is quoted as it is.
    if (f->stage == ChatHttpFailure::Stage::Send) {
      return err(providers::provider_error(
          kTag, "http_send", fmt::format("HTTP request failed: {}", describe_network_error(f->error)), key));
    }
    return err(providers::provider_error(kTag, "read_body",
                                         fmt::format("Failed to read response: {}", f->error.description()), key));
  }
  const auto& reply = std::get<ChatHttpReply>(outcome);
  // Taken after chat_completion returns, so reading the body is counted here, unlike on the Ollama
  // road.
  const std::uint64_t elapsed = ms_between(start, std::chrono::steady_clock::now());
  if (reply.status < 200 || reply.status > 299) {
    return err(providers::provider_error(kTag, "http_status",
                                         fmt::format("API returned error {} [{}]: {}", providers::status_text(reply.status),
                                                     reply.trace_ids, log_excerpt(reply.text(), kExcerpt)),
                                         key));
  }
  auto parsed = read_chat_reply(kTag, reply, key);
  if (!parsed) return err(parsed.error());
  // A reply stopped at the token limit reads as complete but is not: the
  // rest of the user's text would be lost without notice.
  if (first_choice_finish_reason(*parsed) == "length") {
    providers::provider_log(kTag, "cut_off_fallback_to_input",
                            fmt::format("Reply was cut off at the token limit (finish_reason=length); returned the "
                                        "original text model={} [{}]",
                                        log_excerpt(cfg.model, kExcerpt), reply.trace_ids),
                            key);
    return PolishResult{req.text, elapsed, std::string(kFallbackCutOff)};
  }
  std::optional<std::string> raw = chat_reply_text(*parsed);
  std::string_view fallback;
  if (!raw) {
    providers::provider_log(kTag, "no_content_fallback_to_input",
                            fmt::format("Response contained no usable content; returned the original text [{}] {}",
                                        reply.trace_ids, providers::summarize_body(reply.text())),
                            key);
    // The input stands in for the missing reply and runs through the cleaning below, which trims
    // it. The reason is already set, so the last return still reports no_content.
    raw = req.text;
    fallback = kFallbackNoContent;
  }
  std::string cleaned = strip_reasoning(*raw, req.text);
  if (cleaned.empty()) {
    providers::provider_log(kTag, "empty_after_strip_thinking",
                            fmt::format("Output was empty after removing the reasoning block; returned the original "
                                        "text model={} raw_chars={}",
                                        log_excerpt(cfg.model, kExcerpt), text::char_count(*raw)),
                            key);
    // A reason set above stays. Otherwise a reply of blanks, which chat_reply_text trims to "", is
    // no_content, and one that had text before the stripping is reasoning_only.
    if (fallback.empty()) fallback = raw->empty() ? kFallbackNoContent : kFallbackReasoningOnly;
    return PolishResult{req.text, elapsed, std::string(fallback)};
  }
  providers::provider_log_ok(kTag, elapsed, text::char_count(cleaned));
  return PolishResult{std::move(cleaned), elapsed, std::string(fallback)};
}

}  // namespace

bool is_openai_compatible_provider(std::string_view id) {
  for (std::string_view p : kChatProviders) {
    if (p == id) return true;
  }
  return false;
}

bool is_known_polish_provider(std::string_view id) { return id == "ollama" || is_openai_compatible_provider(id); }

Result<PolishResult> registry_polish(const CloudPolishRequest& request, const PolishEnv& env) {
  const std::string& provider = request.ai_config.provider;
  // Tested before the blank text, so an unknown provider is an error even when there is nothing to
  // polish.
  if (!is_known_polish_provider(provider)) {
    return err(providers::connect_failed_error(fmt::format("Unknown AI provider: {}", provider)));
  }
  // Blank text costs no request: the answer is "" with 0 ms and no fallback reason.
  if (text::trim(request.text).empty()) return PolishResult{"", 0};
  if (provider == "ollama") return ollama_polish(request, env);
  // Only the ids in kChatProviders get this far.
  return openai_compat_polish(request, env);
}

}  // namespace vokra::polish
