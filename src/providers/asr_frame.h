// The steps every one-shot provider path shares: hotwords it cannot send,
// decoding the recording, answering empty audio without traffic, the WAV
// wrapping, and one HTTP exchange with the failure texts all paths use.
// Each path keeps its own tag, messages and limits; these helpers only make
// sure that logs and errors look alike whatever the provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/result.h"
#include "common/results.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kEmptyInputDetail = "Input audio was empty; provider request was skipped";
inline constexpr std::string_view kUnsendableKeyMessage =
    "The key contains a line break or another control character and cannot be sent; enter it again in Settings";

// Writes "hotwords_ignored count=<n> reason=<reason>" when there are hotwords.
void log_hotwords_ignored(std::string_view tag, const std::vector<std::string>& hotwords, std::string_view reason,
                          std::string_view key);

// The decoded PCM, or the "decode_b64" error of the path.
Result<std::string> decode_audio(std::string_view tag, std::string_view audio_b64, std::string_view key);

// The EMPTY_RESULT line for audio without bytes, and the empty transcript.
TranscribeResult empty_input(std::string_view tag, std::string_view key);

// PCM seconds at a rate (0 counts as 1) and their "{:.1}" text.
double audio_seconds(std::size_t pcm_bytes, std::uint32_t sample_rate);
std::string seconds_text(double seconds);

// 44-byte PCM header (one channel, 16 bits) and the PCM bytes unchanged.
std::string pcm_to_wav(std::string_view pcm, std::uint32_t sample_rate);

// 0.5 s of silence at 16 kHz as a WAV file: what connection tests send.
std::string test_wav();

std::uint64_t ms_since(Clock::time_point start, Clock::time_point end);

// Whole milliseconds from `start` to now.
inline std::uint64_t ms_since(Clock::time_point start) { return ms_since(start, Clock::now()); }

// Number of Unicode scalar values.
std::uint64_t char_count(std::string_view text);

// A language from `extra`: trimmed; empty or exactly "auto" is none.
std::optional<std::string> extra_language(const Json& extra);

// One answered exchange: the head arrived.
struct Answer {
  long status = 0;
  http::Headers headers;
  std::uint64_t elapsed_ms = 0;        // start to the head
  std::string trace;                   // response_trace_ids
  std::string body;                    // empty when it could not be read
  std::optional<std::string> body_error;  // why the body could not be read
  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const;
};

// The text of a transport failure for "Request failed: {}" and the like.
std::string transport_error_text(const http::Failure& failure);

// Sends the request (redirects off, the answer capped) and reports either
// the answer or the transport failure that came before any head.
std::variant<Answer, http::Failure> exchange(const AsrEnv& env, http::Request request, Clock::time_point start);

// A header value that came from settings and cannot travel in a header.
bool unsendable(std::string_view value);

// The value of a response header when it is visible ASCII and tabs only.
std::optional<std::string> printable_header(const http::Headers& headers, std::string_view name);

// A refused status told by the whole `format` ("Transcription error {} [{}]:
// {}": status with phrase, trace, excerpt of the body), one literal that the
// page can know the failure by and tell in the user's language.
using StatusFormat = fmt::format_string<std::string, const std::string&, std::string>;
std::string status_message(StatusFormat format, const Answer& a, std::size_t excerpt);

// "Failed to parse response: {} [{}] response excerpt: {}".
std::string parse_failure_message(std::string_view error, const Answer& a);

// The JSON of a body, or the parser's error (nesting past the reader's bound
// is refused like any other fault).
Result<Json> parse_body(const std::string& body);

// A POST of JSON text with the headers in the given order.
http::Request json_request(std::string url, http::Headers headers, std::string body, std::chrono::milliseconds timeout);

// The "http_send" error: "<lead>: <transport error>".
std::string send_error(std::string_view tag, std::string_view lead, const http::Failure& failure, std::string_view key);

// The transcript member `name` of the object `object`: absent (some
// services leave it out for a clip without speech) is no text; any value
// but a string is a broken answer, never an empty transcript reported as a
// success: "the answer's "text" is a JSON number, not text".
Result<std::string> transcript_member(const Json& object, std::string_view name);
// A chat message's `content`, as `transcript_member` judges it: a string,
// or an array of strings and parts with a "text"; null says nothing.
Result<std::string> chat_content_text(const Json& content);

// One step on the way to where an answer carries its words: a member of an
// object, or an item of an array.
using AnswerStep = std::variant<std::string_view, std::size_t>;
// The value at the end of `path` in `answer`, judged as `transcript_member`
// judges the transcript: a step that is absent or null (a member left out,
// an empty list of choices) leads to no words (null); a step of another type
// than the way needs is a broken answer, never an empty transcript reported
// as a success: "the answer's "choices[0].message" is a JSON string, not an
// object".
Result<const Json*> answer_at(const Json& answer, std::initializer_list<AnswerStep> path);

// The JSON of a successful answer, or its "read_body" / "parse_json" error.
Result<Json> answer_json(std::string_view tag, const Answer& a, std::string_view key);

// The bad-key error for a credential that cannot travel in a header.
std::string unsendable_key_error(std::string_view tag, std::string_view key);

// A placeholder for a recording's base64 text inside a request body, new for
// each call so no user text can equal it.
std::string audio_token();
// The body's JSON text with the token replaced by the base64 of `wav`: the
// recording is encoded once, straight into the text that is sent, instead of
// being copied through the JSON tree and its writer.
std::string dump_with_audio(const Json& body, const std::string& token, std::string_view wav);

ConnectionTestResult test_passed(std::uint64_t elapsed_ms, std::string detail = {});
ConnectionTestResult test_failed(std::string message, std::uint64_t elapsed_ms);

// A connection test's verdict on an answer with a success status. `read` is
// what the path's own dictation reader made of that answer: "Connection
// successful" only when a dictation could read it, else the error it would give.
template <class T>
ConnectionTestResult passed_if_read(const Result<T>& read, ConnectionTestResult passed) {
  if (!read) return test_failed(read.error(), passed.elapsed_ms);
  return passed;
}

}  // namespace vokra::providers
