// Gemini generateContent: the recording inline as a base64 WAV beside a
// fixed transcription instruction; the language and the hotwords are
// sentences of that instruction.
#include <fmt/format.h>

#include <unordered_set>

#include "common/base64.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "gemini/asr";
constexpr std::size_t kVocabularyCap = 100;
// The last sentence matters to the reader of the answer: a clip without speech should give an
// empty reply, which gemini_asr_transcribe returns as a success without text.
constexpr std::string_view kInstruction =
    "Transcribe this audio verbatim. Output only the transcript text with natural punctuation. Do not add "
    "explanations, prefixes, quotation marks, timestamps, or speaker labels. If the audio contains no intelligible "
    "speech, output nothing at all.";

// The key travels in a header, which is why both callers refuse an unsendable one before they get
// here.
http::Request gemini_request(const AsrProviderConfig& cfg, const AsrEnv& env, const std::string& model,
                             const std::string& key, std::string body, std::chrono::milliseconds timeout) {
  return json_request(gemini_url(cfg, env.endpoints, model), {{"x-goog-api-key", key}, {"Content-Type", "application/json"}},
                      std::move(body), timeout);
}

// The body is built with a short token in place of the recording, and the same token must reach
// dump_with_audio, or the audio would never be put in.
std::string gemini_body(std::string_view instruction, std::string_view wav) {
  const std::string token = audio_token();
  return dump_with_audio(gemini_request_body(instruction, token), token, wav);
}

// Keeps the first spelling of each term in the order given and compares without regard to case: "
// Kafka ", "kafka" and "" leave only "Kafka".
std::vector<std::string> vocabulary(const std::vector<std::string>& hotwords) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& h : hotwords) {
    // The cap counts kept terms, so blanks and duplicates use up no places.
    if (kept.size() >= kVocabularyCap) break;
    std::string t(text::trim(h));
    if (t.empty() || !seen.insert(unicode_lower(t)).second) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

// Asks contains first because at throws when the place does not exist.
const Json* at_path(const Json& j, const Json::json_pointer& p) {
  return j.contains(p) ? &j.at(p) : nullptr;
}

// The texts of all parts are joined without a separator and only the whole is trimmed: " Hel" and
// "lo " give "Hello". A missing or null step on the way to the parts gives an empty transcript,
// while a wrong type gives an error.
Result<std::string> gemini_transcript(const Json& j) {
  auto parts = answer_at(j, {"candidates", std::size_t{0}, "content", "parts"});
  if (!parts) return err(parts.error());
  if (*parts == nullptr) return std::string();
  if (!(*parts)->is_array()) {
    return err(fmt::format("the answer's \"{}\" is a JSON {}, not an array", "candidates[0].content.parts", (*parts)->type_name()));
  }
  std::string out;
  for (std::size_t i = 0; i < (*parts)->size(); ++i) {
    const Json& part = (**parts)[i];
    if (part.is_null()) continue;
    if (!part.is_object()) {
      return err(fmt::format("the answer's \"{}\" is a JSON {}, not an object", fmt::format("candidates[0].content.parts[{}]", i),
                             part.type_name()));
    }
    // A part's audioTranscription text takes precedence, even when it is an empty string; the
    // part's own "text" is then not read, so the words are not added twice.
    auto audio = answer_at(part, {"audioTranscription", "text"});
    if (!audio) return err(audio.error());
    if (*audio != nullptr) {
      // Indexing a const object needs the member to exist; the non-null result of answer_at has
      // just shown that it does.
      auto text = transcript_member(part["audioTranscription"], "text");
      if (!text) return text;
      out += *text;
    } else {
      // A part with neither text adds nothing, since transcript_member takes an absent member as
      // empty.
      auto text = transcript_member(part, "text");
      if (!text) return text;
      out += *text;
    }
  }
  return std::string(text::trim(out));
}

// Explains an empty transcript for the log, the most telling reason first: a block reason, then
// parts that yielded no words, then the finish reason alone. Every lookup tolerates a missing
// place or another type, as the answer's shape is not certain here.
std::string empty_detail(const Json& j) {
  const Json* block = at_path(j, Json::json_pointer("/promptFeedback/blockReason"));
  if (block != nullptr && block->is_string()) return "blocked by content filter: " + block->get<std::string>();
  const Json* finish = at_path(j, Json::json_pointer("/candidates/0/finishReason"));
  const std::string reason = finish != nullptr && finish->is_string() ? finish->get<std::string>() : "?";
  const Json* parts = at_path(j, Json::json_pointer("/candidates/0/content/parts"));
  if (parts != nullptr && parts->is_array() && !parts->empty()) {
    std::vector<std::string> keys;
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      std::vector<std::string> names;
      for (const auto& [k, v] : part.items()) names.push_back(k);
      // Names are sorted within each part while the parts keep their order: {"text", "a"} followed
      // by {"b"} is listed as a,text,b.
      std::sort(names.begin(), names.end());
      keys.insert(keys.end(), names.begin(), names.end());
    }
    return fmt::format(
        "response had {} part(s) but no field we recognize (keys: {}) finishReason={} -- this is our parsing bug, not "
        "an audio problem",
        parts->size(), fmt::join(keys, ","), reason);
  }
  if (finish != nullptr && finish->is_string()) return "finishReason=" + reason;
  return "no candidates in response";
}

}  // namespace

// Everything that can fail without traffic comes first: the key, whether it can be sent, the
// base64 and empty audio. After that the order is transport, status, JSON, then the transcript's
// place in it, each with its own error. An answer without words is a success with empty text.
PathResult gemini_asr_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  const std::string key(text::trim(cfg.api_key));
  if (key.empty()) {
    return err(provider_bad_key_error(kTag, "credentials",
                                      "Gemini transcription is missing the API Key; complete it in Settings", cfg.api_key));
  }
  if (unsendable(key)) return err(unsendable_key_error(kTag, key));
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  const std::string model = gemini_model(cfg);
  std::string instruction(kInstruction);
  // This sentence and the one for hotwords begin with a space because they are appended directly
  // after a full stop.
  if (auto language = extra_language(cfg.extra)) instruction += fmt::format(" The audio is in this language: {}.", *language);
  if (!req.hotwords.empty()) {
    auto vocab = vocabulary(req.hotwords);
    // Hotwords that are all blank leave nothing after trimming; without this check the instruction
    // would announce a list of terms and name none.
    if (!vocab.empty()) {
      provider_log(kTag, "hotwords", fmt::format("vocabulary={} of={}", vocab.size(), req.hotwords.size()), key);
      instruction += fmt::format(" These terms may appear in the audio; spell them exactly as written here: {}.",
                                 fmt::join(vocab, ", "));
    }
  }
  const std::string wav = pcm_to_wav(*pcm, req.sample_rate);
  *pcm = std::string();  // the WAV holds the audio from here on
  provider_log(kTag, "start",
               fmt::format("model={} wav_bytes={} audio_sec={} rate={} hotwords={}", log_excerpt(model, 200), wav.size(),
                           seconds_text(seconds), req.sample_rate, req.hotwords.size()),
               key);
  // The clock starts before the body is built, so elapsed_ms covers the base64 encoding as well as
  // the wait for the response head, but not the reading of the body.
  const auto start = Clock::now();
  auto outcome = exchange(
      env, gemini_request(cfg, env, model, key, gemini_body(instruction, wav), env.timings.gemini),
      start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) return err(send_error(kTag, "Request failed", *f, key));
  const auto& a = std::get<Answer>(outcome);
  // The status is judged before the JSON, so a refusal whose body is not JSON is still reported
  // with its status and an excerpt.
  if (!a.success()) {
    return err(provider_error(kTag, "http_status", status_message("Gemini transcription error {} [{}]: {}", a, 300), key));
  }
  auto parsed = answer_json(kTag, a, key);
  if (!parsed) return err(parsed.error());
  auto read = gemini_transcript(*parsed);
  // Valid JSON of the wrong shape gets the same "parse_json" label and wording as text that does
  // not parse; gemini_transcript supplies only the reason.
  if (!read) return err(provider_error(kTag, "parse_json", parse_failure_message(read.error(), a), key));
  std::string transcript = std::move(*read);
  // The reason for the empty text goes to the log alone; the caller sees an empty transcript and
  // the elapsed time.
  if (transcript.empty()) {
    provider_log_empty_result(kTag,
                              fmt::format("Response contained no transcript audio_sec={} elapsed={}ms [{}] {}",
                                          seconds_text(seconds), a.elapsed_ms, a.trace, log_excerpt(empty_detail(*parsed), 200)),
                              key);
    return TranscribeResult{"", a.elapsed_ms};
  }
  provider_log_ok(kTag, a.elapsed_ms, char_count(transcript));
  return TranscribeResult{std::move(transcript), a.elapsed_ms};
}

// Uses the same model choice, URL, headers and body builder as a dictation, with the fixed
// instruction alone and the shorter test limit. The clip is silent, so the test does not ask for
// any words in the answer.
TestResult gemini_asr_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string key(text::trim(cfg.api_key));
  const std::string model = gemini_model(cfg);
  if (unsendable(key)) return test_failed(unsendable_key_error(kTag, key), 0);
  const auto start = Clock::now();
  auto outcome = exchange(
      env, gemini_request(cfg, env, model, key, gemini_body(kInstruction, test_wav()),
                          env.timings.gemini_test),
      start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    // No head arrived, so there is no elapsed_ms to report and the time is measured here instead.
    return test_failed(send_error(kTag, "Connection failed", *f, key), ms_since(start));
  }
  const auto& a = std::get<Answer>(outcome);
  if (a.success()) return passed_if_read(answer_json(kTag, a, key), test_passed(a.elapsed_ms, "model: " + model));
  return test_failed(provider_error(kTag, "http_status", status_message("API error {} [{}]: {}", a, 100), key), a.elapsed_ms);
}

}  // namespace vokra::providers
