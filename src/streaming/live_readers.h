// Reading one server message as JSON for the Gemini and OpenAI readers, and
// the record their connect steps wait with.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "providers/asr_env.h"
#include "streaming/live_env.h"
#include "streaming/live_session.h"

namespace vokra::streaming {

struct ReadJson {
  enum class Kind { Json, Skip, Ended, Aborted };
  Kind kind = Kind::Skip;
  Json json;
  std::uint64_t answered = 0;  // Json: the highest ping answered before it
};

// The next message as JSON. Ended: the stream ended, was closed (the reason
// kept in `last_reason`, "no reason" for a close without body) or failed
// (its error kept). Skip: text that is not JSON (nesting past the reader's
// bound counts as not JSON), binary messages unless `binary_as_text`, pings.
template <class T>
ReadJson read_json(ReaderScope<T>& r, std::string& last_reason, bool binary_as_text) {
  const ws::Received got = r.next();
  switch (got.kind) {
    case ws::Received::Kind::Interrupted:
      return {ReadJson::Kind::Aborted, {}};
    case ws::Received::Kind::Failed:
      last_reason = got.error;
      return {ReadJson::Kind::Ended, {}};
    case ws::Received::Kind::Timeout:
      return {ReadJson::Kind::Skip, {}};
    case ws::Received::Kind::Message:
      break;
  }
  const ws::Message& m = got.message;
  if (m.kind == ws::Message::Kind::End) return {ReadJson::Kind::Ended, {}};
  if (m.kind == ws::Message::Kind::Close) {
    last_reason = m.close_reason ? *m.close_reason : std::string("no reason");
    return {ReadJson::Kind::Ended, {}};
  }
  if (m.kind == ws::Message::Kind::Binary && !binary_as_text) return {ReadJson::Kind::Skip, {}};
  auto j = parse_json_lenient(m.data);
  if (!j) return {ReadJson::Kind::Skip, {}};
  return {ReadJson::Kind::Json, std::move(j).value(), got.answered};
}

// The provider record for a live connect: the handshake limit of the live
// timings replaces the one-shot acknowledgement limit.
inline providers::AsrEnv handshake_env(const LiveEnv& env) {
  providers::AsrEnv asr = env.asr;
  asr.timings.live_ack = env.timings.handshake;
  return asr;
}

}  // namespace vokra::streaming
