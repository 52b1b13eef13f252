/*
 * Builds a generate request, sends it and turns the reply into polished text or an error.
 * ollama_polish drives the steps: URL, model and prompt first, then ollama_generate, which gives
 * either a failure without a head or an exchange. The status is judged before a failed body read,
 * so an error status is reported as such even when its body was lost. A success body goes through
 * read_ollama_reply, and a reply that is cut off, empty or only reasoning gives back the input
 * text with a fallback reason.
 */
#include "polish/ollama.h"

#include <fmt/format.h>

#include <chrono>

#include "common/answer_body.h"
#include "common/text.h"
#include "polish/chat_call.h"
#include "polish/reply_cleanup.h"
#include "polish/request_text.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::polish {
namespace {

using providers::log_excerpt;

constexpr std::string_view kTag = "ai/ollama";
// Limit handed to log_excerpt for model names and reply bodies, in log lines and error texts
// alike.
constexpr std::size_t kExcerpt = 200;

}  // namespace

std::string ollama_generate_url(std::string_view api_url) {
  // Spaces go first, since a slash followed by a space would not be the last character: "host/api/
  // " becomes "host/api" and then "host/api/generate".
  std::string_view s = text::trim(api_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/api/generate")) return std::string(s);
  if (s.ends_with("/api")) return fmt::format("{}/generate", s);
  return fmt::format("{}/api/generate", s);
}

std::string ollama_failure_text(const http::Failure& failure) {
  // The description alone names no time-out ("error sending request for
  // url (...)"); without it a server that stopped answering reads as one
  // that cannot be reached.
  if (failure.kind == http::FailureKind::Timeout) return fmt::format("request timed out: {}", failure.description());
  // A request that was never built says why, as the speech paths say it.
  if (failure.stage == http::Stage::Build) return providers::transport_error_text(failure);
  return failure.description();
}

std::string ollama_model(const AiProviderConfig& config) {
  return config.model.empty() ? std::string(kOllamaDefaultModel) : config.model;
}

std::variant<OllamaExchange, http::Failure> ollama_generate(const PolishEnv& env, const std::string& url,
                                                            const std::string& model, std::string_view prompt,
                                                            milliseconds timeout) {
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  // Ollama streams a series of JSON objects unless told otherwise, and read_ollama_reply parses
  // the body as one document.
  body["stream"] = false;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = canonical_dump(body);
  req.timeout = timeout;
  // With redirects off, a 3xx status comes back as the reply itself, and ollama_polish reports it
  // as an http_status error.
  req.follow_redirects = false;
  auto outcome = env.http().perform(req);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    // A failure that carries a head means the server answered and only the body was lost, so the
    // caller still gets the status and headers to judge.
    if (!f->head) return std::move(*f);
    // The head is taken out before the failure is moved as a whole; in the other order it would be
    // read from a moved-from object.
    http::Response head = std::move(*f->head);
    return OllamaExchange{std::move(head), std::move(*f)};
  }
  return OllamaExchange{std::move(std::get<http::Response>(outcome)), std::nullopt};
}

Result<Json> read_ollama_reply(std::string_view tag, const OllamaExchange& exchange, std::string_view key) {
  // Tested before parsing, because the body is then empty and would be reported as bad JSON
  // instead of a failed read.
  if (exchange.body_failure) {
    return err(providers::provider_error(
        tag, "read_body", fmt::format("Failed to read response: {}", exchange.body_failure->description()), key));
  }
  const std::optional<std::string> content_type = exchange.reply.header("Content-Type");
  auto parsed = parse_answer_json(exchange.reply.body, content_type);
  if (parsed) return parsed;
  return err(providers::provider_error(
      tag, "parse_json",
      fmt::format("Failed to parse Ollama response: {} response excerpt: {}", parsed.error(),
                  log_excerpt(answer_text_for_display(exchange.reply.body, content_type), kExcerpt)),
      key));
}

Result<PolishResult> ollama_polish(const CloudPolishRequest& req, const PolishEnv& env) {
  const std::string url = ollama_generate_url(req.ai_config.api_url);
  const std::string model = ollama_model(req.ai_config);
  // The request has a single prompt field, so the instructions and the user's content are joined
  // with a blank line between them.
  const std::string prompt =
      fmt::format("{}\n\n{}", system_prompt_for(req), build_polish_user_content(req.text, req.text_context));

  const auto start = std::chrono::steady_clock::now();
  const std::string& key = req.ai_config.api_key;
  providers::provider_log(kTag, "start",
                          fmt::format("model={} chars={} url={}", log_excerpt(model, kExcerpt), text::char_count(req.text),
                                      http::loggable_url(url)),
                          key);
  auto outcome = ollama_generate(env, url, model, prompt, env.timings.ollama_polish);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    return err(providers::provider_error(kTag, "http_send",
                                         fmt::format("Ollama request failed: {}", ollama_failure_text(*f)), key));
  }
  // These names refer into `outcome`, which is read again for the parse below, so it must not be
  // moved from before then.
  const auto& [head, body_failure] = std::get<OllamaExchange>(outcome);
  // The model's time ends with the head; reading the body is not counted.
  const std::uint64_t elapsed = ms_between(start, head.head_at);
  const auto status = static_cast<std::uint16_t>(head.status);
  const std::string trace = providers::response_trace_ids(status, head.headers);
  // A body that could not be read counts as empty on an error status.
  const std::optional<std::string> content_type = head.header("Content-Type");
  // Serves the error excerpt and the body summary only; parsing goes back to the body as it came.
  const std::string text = answer_text_for_display(head.body, content_type);
  // 299 still passes and 300 does not. Past this point the status is a success, so a failed body
  // read now counts and read_ollama_reply turns it into an error.
  if (status < 200 || status > 299) {
    return err(providers::provider_error(kTag, "http_status",
                                         fmt::format("Ollama returned error {} [{}]: {}", providers::status_text(status),
                                                     trace, log_excerpt(text, kExcerpt)),
                                         key));
  }
  auto parsed = read_ollama_reply(kTag, std::get<OllamaExchange>(outcome), key);
  if (!parsed) return err(parsed.error());
  // Stopped at the prediction limit: the reply reads as complete but is not.
  if (parsed->is_object() && parsed->value("done_reason", Json()) == "length") {
    // The cut-off is handled before the reply text is looked at, so a partial reply is dropped
    // even when it is not empty.
    providers::provider_log(kTag, "cut_off_fallback_to_input",
                            fmt::format("Reply was cut off at the token limit (done_reason=length); returned the "
                                        "original text model={}",
                                        log_excerpt(model, kExcerpt)),
                            key);
    return PolishResult{req.text, elapsed, std::string(kFallbackCutOff)};
  }
  std::string reply = ollama_response_text(*parsed);
  // ollama_response_text gives "" for a body that is no object, a missing or non-string field, and
  // blank text, so they all end here as no_content.
  if (reply.empty()) {
    providers::provider_log(kTag, "empty_response_fallback_to_input",
                            fmt::format("Ollama returned no content; returned the original text model={} {}",
                                        log_excerpt(model, kExcerpt), providers::summarize_body(text)),
                            key);
    return PolishResult{req.text, elapsed, std::string(kFallbackNoContent)};
  }
  // Reasoning models answer through Ollama too: what they thought is no
  // part of the text, as on the OpenAI-compatible path.
  std::string cleaned = strip_reasoning(reply, req.text);
  // The reply had text before the stripping, hence a reason of its own: "<think>abc</think>"
  // leaves nothing and is logged with raw_chars=18.
  if (cleaned.empty()) {
    providers::provider_log(kTag, "empty_after_strip_thinking",
                            fmt::format("Output was empty after removing the reasoning block; returned the original "
                                        "text model={} raw_chars={}",
                                        log_excerpt(model, kExcerpt), text::char_count(reply)),
                            key);
    return PolishResult{req.text, elapsed, std::string(kFallbackReasoningOnly)};
  }
  providers::provider_log_ok(kTag, elapsed, text::char_count(cleaned));
  return PolishResult{std::move(cleaned), elapsed, {}};
}

}  // namespace vokra::polish
