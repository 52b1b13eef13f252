// Chat completions with an audio part: a multimodal chat model is asked to
// transcribe. Hotwords travel as a clause of the system text; the standard
// message form also carries the language there.
#include <fmt/format.h>

#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

// The standard message form gets the default instruction whatever the model is called. Otherwise
// the model name decides, in any letter case: "X-OMNI-1" gets it, "x-audio-1" does not.
bool wants_default_instruction(bool standard, const std::string& model) {
  return standard || unicode_lower(model).find("omni") != std::string::npos;
}

// Null content counts as an empty transcript, while a broken path or content that
// chat_content_text cannot read is an error. The text is trimmed, so an answer of nothing but line
// breaks is also empty and takes the caller's empty-result branch.
Result<std::string> first_choice_text(const Json& j) {
  auto content = answer_at(j, {"choices", std::size_t{0}, "message", "content"});
  if (!content) return err(content.error());
  if (*content == nullptr) return std::string();
  auto text = chat_content_text(**content);
  if (!text) return text;
  return std::string(text::trim(*text));
}

http::Request json_post(std::string url, const std::string& key, std::string body, std::chrono::milliseconds timeout) {
  return json_request(std::move(url), {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                      std::move(body), timeout);
}

}  // namespace

// Prepares the audio, settles the system text, then sends one request and reads the first choice.
// Audio, URL and key problems return before the request body is built.
PathResult chat_audio_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  const auto profile = chat_audio_profile(cfg.provider, env.endpoints);
  const std::string_view tag = profile.tag;
  const std::string& key = cfg.api_key;
  // Set by an exact match on the provider name. It picks the message form in
  // build_chat_audio_request and also forces the default instruction, so both uses must see the
  // same value.
  const bool standard = cfg.provider == "openai_chat_audio_standard";
  auto pcm = decode_audio(tag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(tag, key);

  const std::string model = chat_audio_model(cfg, profile.default_model);
  auto url = chat_audio_url(cfg, profile);
  if (!url) return err(url.error());
  if (unsendable(key)) return err(unsendable_key_error(tag, key));
  const auto language = extra_language(cfg.extra);
  // Has to come before the samples are dropped below, or the logged length would be that of an
  // empty buffer.
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  // From here on the WAV is the one form of the audio in use, so the samples are let go rather
  // than held through the exchange.
  std::string wav = pcm_to_wav(*pcm, req.sample_rate);
  *pcm = std::string();

  // Stays unset when there are no instructions, no default applies and no hotwords are given; the
  // request builder is then told that there is no system text at all, which differs from an empty
  // one.
  std::optional<std::string> system;
  // The user's own instructions replace the default and are not added to it. Blank ones count as
  // not given, so the default may still apply.
  if (std::string instr = extra_trimmed(cfg.extra, "instructions"); !instr.empty()) {
    system = std::move(instr);
  } else if (wants_default_instruction(standard, model)) {
    system = std::string(kDefaultInstruction);
  }
  // Runs after the choice above so that the hotwords extend whichever text was chosen. With "A" as
  // the instruction the result is "A", an empty line and the clause with the terms; with no
  // instruction the clause alone makes up the system text.
  if (auto joined = join_hotwords(req.hotwords)) {
    system = fmt::format("{}\n\n请特别注意以下专业术语/词汇的识别：{}", system.value_or(""), *joined);
  }
  // Because the hotwords were joined in above, "instruction=true" can also mean that they are the
  // sole content. Just their number is logged, not the words.
  provider_log(tag, "start",
               fmt::format("model={} url={} audio_sec={} language={} instruction={} hotwords={}", log_excerpt(model, 200),
                           http::loggable_url(*url), seconds_text(seconds), language.value_or("auto(omitted)"),
                           system ? "true" : "false", req.hotwords.size()),
               key);
  const std::string token = audio_token();
  // The token stands for the audio inside the JSON and must be the one given to dump_with_audio,
  // which receives the WAV to go with it.
  std::string body = dump_with_audio(build_chat_audio_request(model, token, system, language, standard), token, wav);
  const auto start = Clock::now();
  auto outcome = exchange(env, json_post(*url, key, std::move(body), env.timings.chat_audio), start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    return err(send_error(tag, "Request failed", *f, key));
  }
  auto& a = std::get<Answer>(outcome);
  // Handled before the JSON is parsed, so an error answer in plain text or HTML still shows its
  // status and an excerpt.
  if (!a.success()) return err(provider_error(tag, "http_status", status_message("Transcription error {} [{}]: {}", a, 300), key));
  auto parsed = answer_json(tag, a, key);
  if (!parsed) return err(parsed.error());
  auto read = first_choice_text(*parsed);
  if (!read) return err(provider_error(tag, "parse_json", parse_failure_message(read.error(), a), key));
  std::string transcript = std::move(*read);
  // A reply without text is returned as a success; the log line names the model, since in this
  // client the user's settings can change which one was asked.
  if (transcript.empty()) {
    provider_log_empty_result(tag,
                              fmt::format("Response contained no transcript audio_sec={} elapsed={}ms model={} [{}] {}",
                                          seconds_text(seconds), a.elapsed_ms, log_excerpt(model, 200), a.trace, summarize_body(a.body)),
                              key);
    return TranscribeResult{"", a.elapsed_ms};
  }
  provider_log_ok(tag, a.elapsed_ms, char_count(transcript));
  return TranscribeResult{std::move(transcript), a.elapsed_ms};
}

// Asks with the built-in recording, no language and no hotwords.
TestResult chat_audio_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const auto profile = chat_audio_profile(cfg.provider, env.endpoints);
  const std::string_view tag = profile.tag;
  const std::string& key = cfg.api_key;
  const bool standard = cfg.provider == "openai_chat_audio_standard";
  const std::string model = chat_audio_model(cfg, profile.default_model);
  auto url = chat_audio_url(cfg, profile);
  if (!url) return ConnectionTestResult{false, url.error(), 0, ""};
  if (unsendable(key)) {
    return test_failed(unsendable_key_error(tag, key), 0);
  }
  std::optional<std::string> system;
  // The user's instructions are left out here, so the system text depends on the provider name and
  // the model alone.
  if (wants_default_instruction(standard, model)) system = std::string(kDefaultInstruction);
  const std::string token = audio_token();
  std::string body = dump_with_audio(build_chat_audio_request(model, token, system, std::nullopt, standard), token, test_wav());
  const auto start = Clock::now();
  auto outcome = exchange(env, json_post(*url, key, std::move(body), env.timings.chat_audio_test), start);
  // Without an answer there is no elapsed_ms to report, so the time since the start is used.
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    return test_failed(send_error(tag, "Request failed", *f, key), ms_since(start));
  }
  const auto& a = std::get<Answer>(outcome);
  if (a.success()) {
    // Judged as a dictation reads it: a page or broken JSON is no working endpoint.
    return passed_if_read(answer_json(tag, a, key),
                          ConnectionTestResult{true, fmt::format("Connection successful, model: {} ({}ms)", model, a.elapsed_ms),
                                               a.elapsed_ms, ""});
  }
  return test_failed(provider_error(tag, "http_status", status_message("Connection failed {} [{}]: {}", a, 300), key), a.elapsed_ms);
}

}  // namespace vokra::providers
