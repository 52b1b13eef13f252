// DashScope multimodal generation with "qwen3-asr-flash": the recording as a
// data URL, the hotwords as the system context. Some answers only read the
// context back; such an echo is dropped rather than pasted.
#include <fmt/format.h>

#include <algorithm>

#include "common/base64.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "qwen/asr-flash";
constexpr std::string_view kTestTag = "qwen/asr-flash-test";
constexpr std::string_view kPath = "/api/v1/services/aigc/multimodal-generation/generation";

// Builds one message whose content is an array with a single part, and that part has a single
// member. The member's name tells the kind of part: "text" for the system context, "audio" for the
// data URL.
Json message(std::string_view role, std::string_view member, std::string value) {
  Json part = Json::object();
  part[std::string(member)] = std::move(value);
  Json m = Json::object();
  m["content"] = Json::array({part});
  m["role"] = std::string(role);
  return m;
}

// The JSON tree never holds the recording itself. A token stands after the data URL prefix, and
// dump_with_audio gets the token and the WAV bytes side by side, so the token must be the same
// string in both places. Without parameters the "asr_options" member is left out altogether, which
// is how the connection test asks.
std::string flash_body(std::string context, std::string_view wav, bool with_parameters) {
  const std::string token = audio_token();
  Json input = Json::object();
  input["messages"] = Json::array({message("system", "text", std::move(context)),
                                   message("user", "audio", "data:audio/wav;base64," + token)});
  Json body = Json::object();
  body["input"] = std::move(input);
  body["model"] = "qwen3-asr-flash";
  if (with_parameters) body["parameters"] = Json{{"asr_options", Json{{"enable_itn", true}}}};
  return dump_with_audio(body, token, wav);
}

http::Request flash_request(const AsrEnv& env, const std::string& key, std::string body, std::chrono::milliseconds timeout) {
  return json_request(env.endpoints.dashscope + std::string(kPath),
                      {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, std::move(body), timeout);
}

// Keeps two cases apart that both carry no text: a lookup that fails is an error the caller
// reports as a parse failure, while a null pointer from the lookup counts as an empty transcript.
Result<std::string> flash_transcript(const Json& j) {
  auto content = answer_at(j, {"output", "choices", std::size_t{0}, "message", "content"});
  if (!content) return err(content.error());
  if (*content == nullptr) return std::string();
  return chat_content_text(**content);
}

// Removes every occurrence of `needle`; the number removed.
std::size_t erase_all(std::string& s, std::string_view needle) {
  std::size_t n = 0;
  // The search starts again from the front after each removal, so a match that only forms when its
  // neighbours close up goes too: "aabb" without "ab" becomes "ab", then "", and the count is 2.
  // The needle must not be empty, since an empty one is found at 0 forever.
  for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle)) {
    s.erase(pos, needle.size());
    ++n;
  }
  return n;
}

}  // namespace

// All or nothing: either the whole transcript is judged an echo and an empty string comes back, or
// the transcript returns untouched, never with only some words removed. The erasing works on a
// normalised copy. If that copy is "alphabetaandgamma" and the forms are "alpha", "beta" and
// "gamma", "and" goes first, then the three forms, nothing is left after 3 matches, and the result
// is empty.
std::string strip_hotword_echo(const std::string& transcript, const std::vector<std::string>& hotwords) {
  std::string rest = normalize_for_echo(transcript);
  if (rest.empty()) return transcript;
  for (std::string_view connector : {"和", "与", "跟", "及", "以及", "还有", "and"}) erase_all(rest, connector);
  std::vector<std::string> forms;
  for (const auto& h : hotwords) {
    std::string f = normalize_for_echo(h);
    // A hotword that normalises to nothing must stay out, because erase_all would not end on an
    // empty needle.
    if (!f.empty()) forms.push_back(std::move(f));
  }
  // Longest first, so a short hotword inside a longer one cannot break it up: with "art" ahead of
  // "smart", the text "smart" would shrink to "sm" and never become empty.
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  int matches = 0;
  for (const auto& f : forms) {
    if (rest.find(f) == std::string::npos) continue;
    // Counts hotwords, not occurrences. A form listed twice counts once, because the first pass
    // has already erased it everywhere.
    ++matches;
    erase_all(rest, f);
  }
  // Both conditions are needed. Any leftover means that something besides hotwords was said, and
  // with fewer than three matches a recording of just one or two hotwords keeps its text.
  return rest.empty() && matches >= 3 ? std::string() : transcript;
}

PathResult qwen_flash_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const std::string& key = req.asr_config.api_key;
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  // Looked at before any request is built, since the key goes into the Authorization header. The
  // audio checks come first, so an empty recording gets the empty-input answer whatever the key
  // looks like.
  if (unsendable(key)) return err(unsendable_key_error(kTag, key));
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  const auto hotwords = kept_hotwords(req.hotwords);
  // The same filtered list feeds the context here and the echo check further down, so the check
  // compares against the words that were really sent.
  std::string body = flash_body(fmt::format("{}", fmt::join(hotwords, ", ")), pcm_to_wav(*pcm, req.sample_rate), true);
  provider_log(kTag, "start",
               fmt::format("pcm_bytes={} audio_sec={} rate={} hotwords={}", pcm->size(), seconds_text(seconds),
                           req.sample_rate, hotwords.size()),
               key);
  // Taken after the WAV and the body are built, so that work stays out of the elapsed time.
  const auto start = Clock::now();
  auto outcome = exchange(env, flash_request(env, key, std::move(body), env.timings.qwen_flash), start);
  // A Failure means that no answer came at all; an answer with an error status is handled
  // separately below, with the body's message in it.
  if (auto* f = std::get_if<http::Failure>(&outcome)) return err(send_error(kTag, "Request failed", *f, key));
  const auto& a = std::get<Answer>(outcome);
  if (!a.success()) return err(provider_error(kTag, "http_status", status_message("Qwen ASR error {} [{}]: {}", a, 300), key));
  auto parsed = answer_json(kTag, a, key);
  if (!parsed) return err(parsed.error());
  auto read = flash_transcript(*parsed);
  if (!read) return err(provider_error(kTag, "parse_json", parse_failure_message(read.error(), a), key));
  const std::string received = std::move(*read);
  // With no hotwords the context was empty and there is nothing to read back, so the transcript is
  // taken as it came.
  std::string transcript = hotwords.empty() ? received : strip_hotword_echo(received, hotwords);
  if (!transcript.empty()) {
    provider_log_ok(kTag, a.elapsed_ms, char_count(transcript));
    return TranscribeResult{std::move(transcript), a.elapsed_ms};
  }
  // The answer had text but none is left, which only the echo check can cause. The empty-result
  // line below is written as well, and the caller gets a success with empty text, not an error.
  if (!received.empty()) {
    provider_log(kTag, "hotword_echo_stripped",
                 fmt::format("Stripped a {}-character hotword echo hotwords={}", char_count(received), hotwords.size()),
                 key);
  }
  provider_log_empty_result(kTag,
                            fmt::format("Response contained no transcript audio_sec={} elapsed={}ms [{}] {}",
                                        seconds_text(seconds), a.elapsed_ms, a.trace, summarize_body(a.body)),
                            key);
  return TranscribeResult{"", a.elapsed_ms};
}

TestResult qwen_flash_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string& key = cfg.api_key;
  // Elapsed time is 0 because nothing has been sent yet.
  if (unsendable(key)) return test_failed(unsendable_key_error(kTestTag, key), 0);
  const auto start = Clock::now();
  auto outcome = exchange(env, flash_request(env, key, flash_body("", test_wav(), false), env.timings.qwen_flash_test), start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    return test_failed(send_error(kTestTag, "Connection failed", *f, key), ms_since(start));
  }
  const auto& a = std::get<Answer>(outcome);
  // A success status alone is not the end of it: the body also goes through answer_json. Whether
  // it holds a transcript is not looked at.
  if (a.success()) return passed_if_read(answer_json(kTestTag, a, key), test_passed(a.elapsed_ms));
  return test_failed(provider_error(kTestTag, "http_status", status_message("API error {} [{}]: {}", a, 100), key), a.elapsed_ms);
}

}  // namespace vokra::providers
