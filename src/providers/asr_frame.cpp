/*
 * Turns a recording into a request body, performs one HTTP exchange and reads the words out of the
 * JSON that comes back. A path decodes the audio, stops at empty_input when no bytes came out,
 * wraps the PCM as WAV and hands its request to exchange; the Answer then goes through answer_json
 * and the transcript readers. A failure before the response head stays an http::Failure, while one
 * after it is kept in Answer::body_error beside the status. Wrong JSON types become errors naming
 * the place, whereas absent members count as no words. The only state kept between calls is the
 * counter in audio_token.
 */
#include "providers/asr_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cstring>

#include "common/answer_body.h"
#include "common/base64.h"
#include "common/text.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

// WAV numbers are little-endian; shifting byte by byte gives that order whatever the host uses. 44
// (0x2C) goes out as 2C 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Bytes from 0x80 up fail on either kind of platform: a signed char makes them negative, an
// unsigned one puts them above 0x7E. An empty value passes.
bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

void log_hotwords_ignored(std::string_view tag, const std::vector<std::string>& hotwords, std::string_view reason,
                          std::string_view key) {
  if (hotwords.empty()) return;
  provider_log(tag, "hotwords_ignored", fmt::format("count={} reason={}", hotwords.size(), reason), key);
}

Result<std::string> decode_audio(std::string_view tag, std::string_view audio_b64, std::string_view key) {
  auto pcm = base64::decode_to_string(audio_b64);
  if (!pcm) {
    return err(provider_error(tag, "decode_b64", fmt::format("Failed to decode base64 audio: {}", pcm.error()), key));
  }
  return std::move(pcm).value();
}

TranscribeResult empty_input(std::string_view tag, std::string_view key) {
  provider_log_empty_result(tag, kEmptyInputDetail, key);
  return TranscribeResult{};
}

// Two bytes per sample on one channel: 32000 bytes at 16000 Hz are 1.0 s. The rate becomes a
// double before it is doubled, so a large one cannot wrap.
double audio_seconds(std::size_t pcm_bytes, std::uint32_t sample_rate) {
  return static_cast<double>(pcm_bytes) / (static_cast<double>(std::max<std::uint32_t>(sample_rate, 1)) * 2.0);
}

std::string seconds_text(double seconds) { return fmt::format("{:.1f}", seconds); }

std::string pcm_to_wav(std::string_view pcm, std::uint32_t sample_rate) {
  std::string out;
  out.reserve(pcm.size() + 44);
  const auto n = static_cast<std::uint32_t>(pcm.size());
  out += "RIFF";
  // The RIFF size counts what follows this field: the 44 header bytes less the first 8, plus the
  // samples. 16000 bytes of PCM give 16036.
  put_u32(out, n + 36);
  out += "WAVEfmt ";
  // The format chunk is 16 bytes long: format 1 (PCM), one channel, the rate, the bytes per second
  // (32000 at 16000 Hz), 2 bytes per sample frame and 16 bits per sample.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, n);
  out.append(pcm);
  return out;
}

std::string test_wav() { return pcm_to_wav(std::string(16000, '\0'), 16000); }

std::uint64_t ms_since(Clock::time_point start, Clock::time_point end) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // An end before the start counts as 0; converted directly, the negative span would become a huge
  // unsigned number.
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

std::uint64_t char_count(std::string_view text) { return text::char_count(text); }

std::optional<std::string> extra_language(const Json& extra) {
  std::string lang = extra_trimmed(extra, "language");
  if (lang.empty() || lang == "auto") return std::nullopt;
  return lang;
}

// Header names match without regard to ASCII case, and the first match wins when a name is
// repeated.
std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && text::ascii_lower(k) == text::ascii_lower(name)) return v;
  }
  return std::nullopt;
}

std::string transport_error_text(const http::Failure& failure) {
  std::string out = failure.description();
  for (const auto& cause : failure.causes()) {
    // A cause is added only when the text so far does not contain it. "timeout" with the causes
    // "timeout" and "reset" becomes "timeout: reset".
    if (out.find(cause) == std::string::npos) out += ": " + cause;
  }
  return out;
}

std::variant<Answer, http::Failure> exchange(const AsrEnv& env, http::Request request, Clock::time_point start) {
  // With redirects off, a 3xx answer comes back with its own status, for which Answer::success()
  // is false.
  request.follow_redirects = false;
  std::string body;
  bool too_large = false;
  const std::size_t cap = env.max_answer_bytes;
  request.on_body = [&](std::string_view chunk) {
    // A chunk that would pass the cap is dropped whole; reaching the cap exactly is still allowed.
    // With a cap of 10 and 8 bytes held, 2 more fit and 3 more are refused. The flag lets the
    // failure branch below tell this stop from a transport fault.
    if (body.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto outcome = env.http().perform(request);
  Answer a;
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    if (env.trace != nullptr && f->kind == http::FailureKind::Timeout) {
      env.trace->timed_out = true;
      if (!f->head) env.trace->silent_timeout = true;
    }
    // Once a head has arrived the caller gets an Answer even though the body failed, so the status
    // and trace can still be reported. The partial body is not handed on; body_error says why.
    if (!f->head) return std::move(*f);
    a.status = f->head->status;
    a.headers = std::move(f->head->headers);
    a.elapsed_ms = ms_since(start, f->head->head_at);
    a.body_error = too_large ? fmt::format("the answer is larger than {} bytes", cap) : transport_error_text(*f);
  } else {
    auto& r = std::get<http::Response>(outcome);
    a.status = r.status;
    a.headers = std::move(r.headers);
    a.elapsed_ms = ms_since(start, r.head_at);
    a.body = std::move(body);
  }
  a.trace = response_trace_ids(static_cast<std::uint16_t>(a.status), a.headers);
  return a;
}

bool unsendable(std::string_view value) { return !http::header_value_sendable(value); }

// The first header of that name decides: if its value is not printable the result is none, even
// when a later one of the same name would do.
std::optional<std::string> printable_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::ascii_lower(k) == text::ascii_lower(name)) {
      if (!visible_ascii_or_tab(v)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::string status_message(StatusFormat format, const Answer& a, std::size_t excerpt) {
  return fmt::format(format, status_text(a.status), a.trace, log_excerpt(a.body, excerpt));
}

std::string parse_failure_message(std::string_view error, const Answer& a) {
  return fmt::format("Failed to parse response: {} [{}] response excerpt: {}", error, a.trace, log_excerpt(a.body, 200));
}

Result<Json> parse_body(const std::string& body) { return parse_answer_json(body); }

// Only a missing member counts as no text. A member that is present but null is an error here,
// unlike in answer_at, where null also means absent.
Result<std::string> transcript_member(const Json& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it == object.end()) return std::string();
  if (!it->is_string()) return err(fmt::format("the answer's \"{}\" is a JSON {}, not text", name, it->type_name()));
  return it->get<std::string>();
}

// Parts are joined without a separator, and an object without "text" adds nothing: ["a", {"text":
// "b"}, null] gives "ab". One part of a wrong type fails the whole content.
Result<std::string> chat_content_text(const Json& content) {
  if (content.is_null()) return std::string();
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return err(fmt::format("the answer's \"content\" is a JSON {}, not text", content.type_name()));
  std::string joined;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& part = content[i];
    if (part.is_string()) {
      joined += part.get_ref<const std::string&>();
    } else if (part.is_object()) {
      auto text = transcript_member(part, "text");
      if (!text) return text;
      joined += *text;
    } else if (!part.is_null()) {
      return err(fmt::format("the answer's \"{}\" is a JSON {}, not text", fmt::format("content[{}]", i), part.type_name()));
    }
  }
  return joined;
}

// The returned pointer refers into `answer`, which must outlive it. The type of the final value is
// left to the caller; only the values stepped through are checked. `where` grows with each step,
// so {"choices", 0, "message"} reads "choices[0].message" in an error.
Result<const Json*> answer_at(const Json& answer, std::initializer_list<AnswerStep> path) {
  const Json* at = &answer;
  std::string where;
  for (const AnswerStep& step : path) {
    if (const auto* name = std::get_if<std::string_view>(&step)) {
      // Checked before `where` is extended, so the error names the value that has the wrong type
      // and not the member looked for in it.
      if (!at->is_object()) return err(fmt::format("the answer's \"{}\" is a JSON {}, not an object", where, at->type_name()));
      const auto it = at->find(std::string(*name));
      if (where.empty()) {
        where = *name;
      } else {
        where += fmt::format(".{}", *name);
      }
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      const std::size_t index = std::get<std::size_t>(step);
      if (!at->is_array()) return err(fmt::format("the answer's \"{}\" is a JSON {}, not an array", where, at->type_name()));
      where += fmt::format("[{}]", index);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    }
    if (at->is_null()) return nullptr;
  }
  return at;
}

http::Request json_request(std::string url, http::Headers headers, std::string body, std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

std::string send_error(std::string_view tag, std::string_view lead, const http::Failure& failure, std::string_view key) {
  return provider_error(tag, "http_send", fmt::format("{}: {}", lead, transport_error_text(failure)), key);
}

// The status is not looked at, so callers test success() first. body_error has to be handled
// before parsing: the body is empty then, and a failed read would be reported as bad JSON.
Result<Json> answer_json(std::string_view tag, const Answer& a, std::string_view key) {
  if (a.body_error) {
    return err(provider_error(tag, "read_body", fmt::format("Failed to read response: {}", *a.body_error), key));
  }
  auto parsed = parse_answer_json(a.body, a.header("Content-Type"));
  if (!parsed) return err(provider_error(tag, "parse_json", parse_failure_message(parsed.error(), a), key));
  return parsed;
}

std::string unsendable_key_error(std::string_view tag, std::string_view key) {
  return provider_bad_key_error(tag, "authorization_header", std::string(kUnsendableKeyMessage), key);
}

// The counter keeps two tokens of one process apart even if the random draws repeat, and being
// atomic it does so across threads. The token has no character that JSON escapes, so it appears
// unchanged in the dumped text, where dump_with_audio searches for it.
std::string audio_token() {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device rd;
  return fmt::format("@@audio-{:016x}{:08x}@@", (static_cast<std::uint64_t>(rd()) << 32) | rd(), counter++);
}

// Only the first occurrence is replaced, and without one the text is returned as it is. Base64 has
// no characters that need JSON escaping, so it can go straight between the quotes that held the
// token.
std::string dump_with_audio(const Json& body, const std::string& token, std::string_view wav) {
  const std::string text = body.dump();
  const auto at = text.find(token);
  if (at == std::string::npos) return text;
  std::string b64 = base64::encode(wav);
  std::string out;
  out.reserve(text.size() - token.size() + b64.size());
  out.append(text, 0, at);
  out.append(b64);
  b64 = std::string();
  out.append(text, at + token.size());
  return out;
}

ConnectionTestResult test_passed(std::uint64_t elapsed_ms, std::string detail) {
  return ConnectionTestResult{true, fmt::format("Connection successful ({}ms)", elapsed_ms), elapsed_ms, std::move(detail)};
}

ConnectionTestResult test_failed(std::string message, std::uint64_t elapsed_ms) {
  return ConnectionTestResult{false, std::move(message), elapsed_ms, ""};
}

}  // namespace vokra::providers
