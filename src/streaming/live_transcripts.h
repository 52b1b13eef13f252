// What the Gemini and OpenAI live readers make of one server message: the
// transcript record each keeps between open and teardown, and the rule that
// applies a parsed message to it. Sessions, sockets and events live in the
// session modules; these are plain functions so tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace vokra::streaming {

struct GeminiTranscript {
  std::string final_text;    // final pieces, in arrival order, no separator
  std::string interim_text;  // the latest interim piece, emptied by a final one
  std::optional<std::string> error;
  std::uint64_t interim_updates = 0;
  std::uint64_t final_pieces = 0;
  bool done = false;
  std::string running_text() const { return final_text + interim_text; }
  std::size_t collected() const { return final_text.size() + interim_text.size(); }
};

struct OpenAiTranscript {
  std::string completed_text;  // transcripts of completed items
  std::string partial_text;    // deltas since the last completed item
  std::optional<std::string> error;
  std::uint64_t deltas = 0;
  bool done = false;
  std::string running_text() const { return completed_text + partial_text; }
  std::size_t collected() const { return completed_text.size() + partial_text.size(); }
};

enum class GeminiApplied { None, Changed, Stop };
GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t);

enum class OpenAiApplied { None, Delta, Completed, Error };
OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t);

}  // namespace vokra::streaming
