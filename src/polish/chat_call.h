// One OpenAI-compatible chat exchange: the base URL rule, the POST with the
// key and its own time-out, and the reasoning switches. Vendors turn a
// model's thinking off with different parameters; the call picks a set by
// provider, model and host, retries once with a fallback when the endpoint
// rejects it, and remembers the accepted fallback per host and model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/answer_body.h"
#include "common/http_client.h"
#include "common/json.h"
#include "polish/polish_env.h"
#include "polish/polish_records.h"

namespace vokra::polish {

// A reply arrived, whatever its status.
struct ChatHttpReply {
  std::uint16_t status = 0;
  std::string body;  // as it came: the answer judge reads it with its Content-Type
  std::optional<std::string> content_type;
  std::string trace_ids;  // response_trace_ids of the status and headers

  // The body as text for quoting in a message or a log line.
  std::string text() const { return answer_text_for_display(body, content_type); }
};

// Send: no reply head (bad URL or header, name lookup, connection, TLS,
// time-out before the head). ReadBody: the head came, the body did not.
struct ChatHttpFailure {
  enum class Stage { Send, ReadBody };
  Stage stage = Stage::Send;
  http::Failure error;
};

using ChatOutcome = std::variant<ChatHttpReply, ChatHttpFailure>;

// The base under which "/chat/completions" is appended: trailing slashes and
// one "/chat/completions" removed; "/v1" added unless the last segment is a
// version ("v" and digits); "/v3" after a path ending in "/api".
std::string normalize_chat_base_url(std::string_view api_url);

// The URL's host lower-cased in ASCII; none when it is not an absolute URL.
std::optional<std::string> url_host_lowercase(std::string_view url);

// "<host>|<model>" (the trimmed api_url when it has no host).
std::string thinking_cache_key(const AiProviderConfig& config);

// {"reasoning_effort":"low","thinking":{"type":"enabled"}}
Json forced_thinking_params();

// Copies the members of `source` into `target` when both are objects.
void merge_json_object(Json& target, const Json& source);

// One POST of `body` (written compactly, keys sorted) with the key headers.
ChatOutcome post_json(const PolishEnv& env, milliseconds timeout, const std::string& url,
                      const AiProviderConfig& config, const Json& body);

// post_json with the reasoning parameters merged in, at most two POSTs.
ChatOutcome chat_completion(const PolishEnv& env, milliseconds timeout, const std::string& url,
                            const AiProviderConfig& config, const Json& body, std::string_view tag);

// The JSON of a reply with a success status as clean-up reads it, or the
// "parse_json" error: clean-up and its connection test judge one body alike.
Result<Json> read_chat_reply(std::string_view tag, const ChatHttpReply& reply, std::string_view key);

}  // namespace vokra::polish
