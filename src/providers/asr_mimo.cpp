// Xiaomi MiMo speech recognition through a chat-completions shaped endpoint
// with the fixed model "mimo-v2.5-asr". Hotwords have no place here.
#include <fmt/format.h>

#include "common/base64.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "mimo/asr";
constexpr std::string_view kTestTag = "mimo/asr-test";

// The JSON is built around a token, and dump_with_audio then gets that token together with the
// WAV, so the recording does not have to pass through the Json value. Both calls must use the same
// token. The data URL prefix is part of the JSON string and stays in front of the audio.
std::string mimo_body(std::string_view wav, std::string_view language) {
  const std::string token = audio_token();
  return dump_with_audio(build_mimo_request("data:audio/wav;base64," + token, language), token, wav);
}

// This endpoint takes the key in an "api-key" header as it stands, without the "Bearer " prefix
// the other clients use. A dictation and a test differ just in body and timeout.
http::Request mimo_request(const AsrEnv& env, const std::string& key, std::string body, std::chrono::milliseconds timeout) {
  return json_request(env.endpoints.mimo + "/v1/chat/completions", {{"api-key", key}, {"Content-Type", "application/json"}},
                      std::move(body), timeout);
}

// Keeps two cases apart: an answer in which the path to the content cannot be followed is an
// error, while a null content is an empty transcript. The null check has to come before the
// dereference below it.
Result<std::string> mimo_transcript(const Json& j) {
  auto content = answer_at(j, {"choices", std::size_t{0}, "message", "content"});
  if (!content) return err(content.error());
  if (*content == nullptr) return std::string();
  return chat_content_text(**content);
}

}  // namespace

// Checks audio and key, sends one request without any retry, then reads the answer in stages:
// transport, status, JSON, transcript. Each stage returns its own error, so a later one can rely
// on the earlier ones having passed.
PathResult mimo_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const std::string& key = req.asr_config.api_key;
  log_hotwords_ignored(kTag, req.hotwords, "not_wired_up", key);
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  if (unsendable(key)) return err(unsendable_key_error(kTag, key));
  std::string language = extra_trimmed(req.asr_config.extra, "language");
  // A missing or blank setting becomes "auto", so the request carries a language value in either
  // case; the other clients leave the language out instead.
  if (language.empty()) language = "auto";
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  std::string body = mimo_body(pcm_to_wav(*pcm, req.sample_rate), language);
  provider_log(kTag, "start",
               fmt::format("pcm_bytes={} audio_sec={} rate={} language={}", pcm->size(), seconds_text(seconds),
                           req.sample_rate, language),
               key);
  const auto start = Clock::now();
  // The body holds the whole recording and is moved into the request. It is empty or unspecified
  // afterwards, so a second attempt would have to build it again.
  auto outcome = exchange(env, mimo_request(env, key, std::move(body), env.timings.mimo), start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) return err(send_error(kTag, "Request failed", *f, key));
  const auto& a = std::get<Answer>(outcome);
  // The status is checked before parsing because an error page need not be JSON, and its text is
  // worth more to the user than a parse failure.
  if (!a.success()) return err(provider_error(kTag, "http_status", status_message("MiMo ASR error {} [{}]: {}", a, 300), key));
  auto parsed = answer_json(kTag, a, key);
  if (!parsed) return err(parsed.error());
  auto read = mimo_transcript(*parsed);
  if (!read) return err(provider_error(kTag, "parse_json", parse_failure_message(read.error(), a), key));
  std::string transcript = std::move(*read);
  // Silence is a valid outcome: it is logged with a summary of the body and returned as a success
  // with empty text.
  if (transcript.empty()) {
    provider_log_empty_result(kTag,
                              fmt::format("Response contained no transcript audio_sec={} elapsed={}ms [{}] {}",
                                          seconds_text(seconds), a.elapsed_ms, a.trace, summarize_body(a.body)),
                              key);
    return TranscribeResult{"", a.elapsed_ms};
  }
  provider_log_ok(kTag, a.elapsed_ms, char_count(transcript));
  return TranscribeResult{std::move(transcript), a.elapsed_ms};
}

TestResult mimo_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string& key = cfg.api_key;
  if (unsendable(key)) return test_failed(unsendable_key_error(kTestTag, key), 0);
  const auto start = Clock::now();
  auto outcome = exchange(env, mimo_request(env, key, mimo_body(test_wav(), "auto"), env.timings.mimo_test), start);
  // Read straight after the exchange, so each outcome below reports the same figure and the
  // parsing of the answer is not counted.
  const std::uint64_t elapsed = ms_since(start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) return test_failed(send_error(kTestTag, "Connection failed", *f, key), elapsed);
  const auto& a = std::get<Answer>(outcome);
  // The body has to parse as JSON, but no transcript is looked for, so an answer without any words
  // can still pass.
  if (a.success()) return passed_if_read(answer_json(kTestTag, a, key), test_passed(elapsed));
  return test_failed(provider_error(kTestTag, "http_status", status_message("API error {} [{}]: {}", a, 100), key), elapsed);
}

}  // namespace vokra::providers
