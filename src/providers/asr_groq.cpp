// OpenAI-style /audio/transcriptions: one multipart POST per recording. The
// only free-text field, `prompt`, carries a punctuation hint, so hotwords are
// never sent; endpoints that reject the field get the request again without
// it, once.
#include <fmt/format.h>

#include "common/answer_body.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {


// Judges from the body of a failed answer whether the prompt field was the cause. The body has to
// mention "prompt" and also hold one of the refusal words, in any letter case and any order.
// "Unknown field: prompt" gives true; "invalid file" gives false, since a refusal that does not
// name the field would not be cured by leaving it out.
bool rejects_prompt(const std::string& body) {
  const std::string lower = unicode_lower(body);
  if (lower.find("prompt") == std::string::npos) return false;
  for (std::string_view w : {"unknown", "unexpected", "not allowed", "unsupported", "extra", "invalid"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// No Content-Type is set, unlike in the JSON clients: a multipart type has to name the boundary
// used in the encoded form, and the form is still a list of parts here.
http::Request form_request(std::string url, const std::string& key, std::vector<http::FormPart> form,
                           std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Authorization", "Bearer " + key}};
  r.form = std::move(form);
  r.timeout = timeout;
  return r;
}

// The transcript of a successful answer as a dictation reads it, or the
// "read_body" / "parse_json" error. An endpoint that ignores the JSON format
// may answer the transcript as plain text; JSON we could not read is a
// broken answer, never one.
Result<std::string> transcript_of(const TranscriptionsProfile& profile, std::string_view tag, const Answer& a,
                                  const std::string& key) {
  // A success status can arrive before the body breaks off, so a failed read is reported before
  // any parsing; otherwise half a transcript could pass for a whole one.
  if (a.body_error) return err(provider_error(tag, "read_body", fmt::format("Failed to read response: {}", *a.body_error), key));
  const auto content_type = a.header("Content-Type");
  auto body = read_answer_body(a.body, content_type);
  // Two cases end here: a body that read_answer_body refused, and a readable body without JSON
  // from a profile that does not set compat_endpoint. The second has no error text yet, so the
  // body is parsed once more just to obtain one; taking .error() there relies on that parse
  // failing too.
  if (!body || (!body->json && !profile.compat_endpoint)) {
    const std::string why = body ? parse_answer_json(a.body, content_type).error() : body.error();
    return err(provider_error(tag, "parse_json", parse_failure_message(why, a), key));
  }
  // Without JSON this point is reached only when compat_endpoint is set, and the plain text itself
  // is the transcript.
  if (!body->json) return std::move(body->text);
  auto text = transcript_member(*body->json, "text");
  if (!text) return err(provider_error(tag, "parse_json", parse_failure_message(text.error(), a), key));
  // Trimming turns a text of blanks such as "  " into an empty string, which sends the caller down
  // its empty-result branch instead of typing spaces.
  return std::string(text::trim(*text));
}

}  // namespace

// Audio, URL and key are checked in that order, and each failure returns before anything is sent.
// After that the loop makes one request, or two when the prompt is refused. An answer without
// words is a success with empty text, not an error.
PathResult transcriptions_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  const auto profile = transcriptions_profile(cfg.provider, env.endpoints);
  const std::string_view tag = profile.tag;
  const std::string& key = cfg.api_key;
  log_hotwords_ignored(tag, req.hotwords, "prompt_field_used_for_punctuation", key);
  auto pcm = decode_audio(tag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(tag, key);

  // Computed while the samples are still there: they are dropped below, and later log lines still
  // need the length.
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  const auto language = extra_language(cfg.extra);
  const std::string model = transcriptions_model(cfg, profile);
  auto url = transcriptions_url(cfg, profile);
  if (!url) return err(url.error());
  // The key has to pass this before form_request puts it into the Authorization header.
  if (unsendable(key)) return err(unsendable_key_error(tag, key));
  const std::string wav = pcm_to_wav(*pcm, req.sample_rate);
  *pcm = std::string();  // the WAV holds the audio from here on
  provider_log(tag, "start",
               fmt::format("model={} url={} wav_bytes={} audio_sec={} rate={} language={}", log_excerpt(model, 200),
                           http::loggable_url(*url), wav.size(), seconds_text(seconds), req.sample_rate,
                           language.value_or("auto(omitted)")),
               key);

  // Set once outside the loop, so a retry is handed the same start as the first request and not a
  // fresh one.
  const auto start = Clock::now();
  bool use_prompt = true;
  // Ends after two rounds at the latest: each path returns except the retry, and the retry clears
  // use_prompt, which its own condition requires.
  for (;;) {
    // The form is built anew each round because use_prompt may have changed and the request takes
    // the form by move. The WAV must therefore stay intact until the loop ends.
    auto outcome = exchange(env, form_request(*url, key, build_transcriptions_form(wav, model, language, use_prompt),
                                              env.timings.transcriptions),
                            start);
    // A transport failure returns at once; the retry is kept for an endpoint that did answer.
    if (auto* f = std::get_if<http::Failure>(&outcome)) {
      return err(send_error(tag, "Request failed", *f, key));
    }
    auto& a = std::get<Answer>(outcome);
    if (a.success()) {
      auto read = transcript_of(profile, tag, a, key);
      if (!read) return err(read.error());
      std::string transcript = std::move(read).value();
      if (transcript.empty()) {
        provider_log_empty_result(tag,
                                  fmt::format("Response contained no transcript audio_sec={} elapsed={}ms [{}] {}",
                                              seconds_text(seconds), a.elapsed_ms, a.trace, summarize_body(a.body)),
                                  key);
        return TranscribeResult{"", a.elapsed_ms};
      }
      provider_log_ok(tag, a.elapsed_ms, char_count(transcript));
      return TranscribeResult{std::move(transcript), a.elapsed_ms};
    }
    // If the first answer is an error saying "unsupported parameter: prompt", use_prompt goes from
    // true to false and the loop runs again. The same answer to the second request fails the first
    // condition and falls through to the error below.
    if (use_prompt && profile.retry_without_prompt && rejects_prompt(a.body)) {
      provider_log(tag, "retry_without_prompt",
                   "The endpoint rejected the prompt field; retrying without it (Chinese punctuation may be missing). " +
                       log_excerpt(a.body, 200),
                   key);
      use_prompt = false;
      continue;
    }
    return err(provider_error(tag, "http_status", status_message("Transcription error {} [{}]: {}", a, 300), key));
  }
}

// Sends the built-in test recording through the same form and the same transcript reader as a
// dictation, with a time limit of its own and no language.
TestResult transcriptions_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const auto profile = transcriptions_profile(cfg.provider, env.endpoints);
  const std::string test_tag = fmt::format("{}-test", profile.tag);
  const std::string& key = cfg.api_key;
  const std::string model = transcriptions_model(cfg, profile);
  auto url = transcriptions_url(cfg, profile);
  // Nothing has been sent yet, so the elapsed time is given as 0.
  if (!url) return ConnectionTestResult{false, url.error(), 0, ""};
  if (unsendable(key)) {
    return test_failed(unsendable_key_error(profile.tag, key), 0);
  }
  const auto start = Clock::now();
  auto outcome = exchange(env, form_request(*url, key, build_transcriptions_form(test_wav(), model, std::nullopt, true),
                                            env.timings.transcriptions_test),
                          start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    // A failure carries no Answer and so no elapsed_ms; the time is taken from the clock instead.
    return test_failed(send_error(test_tag, "Connection failed", *f, key), ms_since(start));
  }
  const auto& a = std::get<Answer>(outcome);
  if (a.success()) {
    // A 200 that a dictation could not read (a web app's page for every
    // path) is no working endpoint: the choice of protocol must not keep it.
    return passed_if_read(transcript_of(profile, test_tag, a, key), test_passed(a.elapsed_ms));
  }
  return test_failed(provider_error(test_tag, "http_status", status_message("API error {} [{}]: {}", a, 100), key), a.elapsed_ms);
}

}  // namespace vokra::providers
