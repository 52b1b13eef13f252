// OpenRouter's audio transcription endpoint: one JSON request with the
// recording inline. Its generation id and usage figures go into the log
// lines and error texts, so a bill can be matched to a dictation.
#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "openrouter/asr";
constexpr std::string_view kReferer = "https://vokra.app";

// Shared by dictation and test, so both send the same headers to the same URL. HTTP-Referer and
// X-Title are how OpenRouter tells which app a request belongs to; the Authorization header
// expects the key already trimmed by the caller.
http::Request openrouter_request(const AsrProviderConfig& cfg, const AsrEnv& env, const std::string& key,
                                 std::string body, std::chrono::milliseconds timeout) {
  return json_request(openrouter_url(cfg, env.endpoints),
                      {{"Authorization", "Bearer " + key},
                       {"HTTP-Referer", std::string(kReferer)},
                       {"X-Title", "Vokra"},
                       {"Content-Type", "application/json"}},
                      std::move(body), timeout);
}

// Builds the JSON around a token and hands the same token to dump_with_audio with the WAV. An
// unset language is passed on as unset, not as a word such as "auto".
std::string openrouter_body(std::string_view model, std::string_view wav, const std::optional<std::string>& language) {
  const std::string token = audio_token();
  return dump_with_audio(openrouter_request_body(model, token, language), token, wav);
}

// Gives "-" both when the header is absent and when printable_header yields nothing for it, so the
// "gen=" field in logs and errors is filled in either case.
std::string generation_id(const Answer& a) {
  if (!a.header("x-generation-id")) return "-";
  return printable_header(a.headers, "x-generation-id").value_or("-");
}

}  // namespace

// Unlike the other clients this one settles the key before it decodes the audio, so a missing key
// is reported even when the recording is bad or empty as well.
PathResult openrouter_asr_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  log_hotwords_ignored(kTag, req.hotwords, "protocol_has_no_slot", cfg.api_key);
  // Blanks around a pasted key are removed, so " abc " is sent as "abc". The request, the checks
  // and the later log calls all use this trimmed copy.
  const std::string key(text::trim(cfg.api_key));
  // Tested after trimming, so a key of nothing but spaces also counts as missing and gets the
  // message that points to Settings.
  if (key.empty()) {
    return err(provider_bad_key_error(kTag, "credentials", "OpenRouter is missing the API Key; complete it in Settings",
                                      cfg.api_key));
  }
  if (unsendable(key)) return err(unsendable_key_error(kTag, key));
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  // Taken from the sample buffer before it is emptied below; the start line and the empty-result
  // line both need it.
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  const std::string model = openrouter_model(cfg);
  const auto language = extra_language(cfg.extra);
  const std::string wav = pcm_to_wav(*pcm, req.sample_rate);
  *pcm = std::string();  // the WAV holds the audio from here on
  provider_log(kTag, "start",
               fmt::format("model={} wav_bytes={} audio_sec={} rate={} language={}", log_excerpt(model, 200), wav.size(),
                           seconds_text(seconds), req.sample_rate, language.value_or("auto(omitted)")),
               key);
  const auto start = Clock::now();
  // The body is built in place and given away to the request. There is one attempt, so no copy is
  // kept.
  auto outcome = exchange(
      env, openrouter_request(cfg, env, key, openrouter_body(model, wav, language),
                              env.timings.openrouter),
      start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) return err(send_error(kTag, "Request failed", *f, key));
  const auto& a = std::get<Answer>(outcome);
  // Read before the status is looked at, because a failed request may have an id too and the error
  // text below quotes it.
  const std::string gen = generation_id(a);
  if (!a.success()) {
    return err(provider_error(kTag, "http_status",
                              fmt::format("OpenRouter transcription error {} [{}] gen={}: {}", status_text(a.status),
                                          a.trace, gen, log_excerpt(a.body, 300)),
                              key));
  }
  auto parsed = answer_json(kTag, a, key);
  if (!parsed) return err(parsed.error());
  // A missing or unusable "text" member is a parse error, whereas one that is present but blank
  // becomes an empty transcript after the trim.
  auto text = transcript_member(*parsed, "text");
  if (!text) return err(provider_error(kTag, "parse_json", parse_failure_message(text.error(), a), key));
  std::string transcript(text::trim(*text));
  // Collected before the empty check, so that a dictation which gave no words still has its usage
  // in the log.
  const std::string usage = parse_usage(*parsed);
  if (transcript.empty()) {
    provider_log_empty_result(kTag,
                              fmt::format("Response contained no transcript model={} audio_sec={} elapsed={}ms [{}] gen={} {}",
                                          log_excerpt(model, 200), seconds_text(seconds), a.elapsed_ms, a.trace, gen, usage),
                              key);
    return TranscribeResult{"", a.elapsed_ms};
  }
  // Logged as a line of its own on success; the empty branch above puts the same id and usage into
  // its single line and returns before this.
  provider_log(kTag, "usage", fmt::format("model={} gen={} {}", log_excerpt(model, 200), gen, usage), key);
  provider_log_ok(kTag, a.elapsed_ms, char_count(transcript));
  return TranscribeResult{std::move(transcript), a.elapsed_ms};
}

// Trims the key as a dictation does, then sends the test recording without a language and under
// its own time limit.
TestResult openrouter_asr_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string key(text::trim(cfg.api_key));
  const std::string model = openrouter_model(cfg);
  if (unsendable(key)) return test_failed(unsendable_key_error(kTag, key), 0);
  const auto start = Clock::now();
  auto outcome = exchange(
      env, openrouter_request(cfg, env, key, openrouter_body(model, test_wav(), std::nullopt),
                              env.timings.openrouter_test),
      start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    // No answer arrived, so the time comes from the clock and not from an Answer.
    return test_failed(send_error(kTag, "Connection failed", *f, key), ms_since(start));
  }
  const auto& a = std::get<Answer>(outcome);
  // The answer must parse as JSON to pass, but its "text" member is not examined. The model is
  // named in the message, so the user sees which one the settings led to.
  if (a.success()) return passed_if_read(answer_json(kTag, a, key), test_passed(a.elapsed_ms, "model: " + model));
  // The generation id is included here as well, so a failed test can be looked up like a failed
  // dictation.
  return test_failed(provider_error(kTag, "http_status",
                                    fmt::format("API error {} [{}] gen={}: {}", status_text(a.status), a.trace,
                                                generation_id(a), log_excerpt(a.body, 150)),
                                    key),
                     a.elapsed_ms);
}

}  // namespace vokra::providers
