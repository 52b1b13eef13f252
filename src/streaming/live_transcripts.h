// What the Gemini and OpenAI live readers make of one server message: the
// transcript record each keeps between open and teardown, and the rule that
// applies a parsed message to it. Sessions, sockets and events live in the
// session modules; these are plain functions so tests call them directly.
//
// A dictation may span several turns: a service that hears the user's pauses
// closes a turn at each one and goes on listening. Every turn counts, joined
// in order. The finish may answer once the service has heard all the speech:
// its last close came after the last audio that carried speech was sent, and
// nothing was heard since (`heard_all`); otherwise it waits for the close the
// end of the audio brings. `audio_sent` is the number of audio messages the
// session had written when a message was applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vokra::streaming {

struct GeminiTranscript {
  std::string final_text;    // final pieces, in arrival order, no separator
  std::string interim_text;  // the latest interim piece, emptied by a final one
  std::optional<std::string> error;
  std::uint64_t interim_updates = 0;
  std::uint64_t final_pieces = 0;
  std::uint64_t heard_through = 0;  // audio messages written when the last turn closed
  bool heard_since_close = false;   // words came after the last close: a turn is open
  bool end_sent = false;            // the finish marked the end of the audio
  std::uint64_t last_speech = 0;    // set with `end_sent`: the last audio message with speech (1-based; 0: none)
  bool closed_after_end = false;    // a turn closed once the end was marked
  bool done = false;
  std::string running_text() const { return final_text + interim_text; }
  std::size_t collected() const { return final_text.size() + interim_text.size(); }
};

struct OpenAiTranscript {
  std::string completed_text;  // transcripts of completed items
  std::string partial_text;    // deltas since the last completed item
  std::optional<std::string> error;
  std::uint64_t deltas = 0;
  // Items the service committed and completed. A service that sends no
  // commit event has each completion stand for its commit.
  std::uint64_t committed = 0;
  std::uint64_t completed = 0;
  std::uint64_t heard_through = 0;  // audio messages written when the last item was committed
  bool end_sent = false;            // the finish committed the rest of the audio
  std::uint64_t last_speech = 0;    // as for Gemini
  bool closed_after_end = false;    // an item was committed once the end was marked
  bool done = false;
  std::string running_text() const { return completed_text + partial_text; }
  std::size_t collected() const { return completed_text.size() + partial_text.size(); }
};

// Turn: a turn closed and reading goes on; Stop: an error, or the service
// has heard all the audio after the end was marked (`done` set).
enum class GeminiApplied { None, Changed, Turn, Stop };
GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t, std::uint64_t audio_sent);

// Completed: an item completed and reading goes on; Stop: the service has
// heard all the audio after the end was marked (`done` set).
enum class OpenAiApplied { None, Delta, Completed, Stop, Error };
OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t, std::uint64_t audio_sent);

// Whether the service has heard, and answered for, every audio message that
// carried speech: the rule the finish answers by.
bool heard_all(const GeminiTranscript& t);
bool heard_all(const OpenAiTranscript& t);

// Whether a batch of 16-bit little-endian PCM (as base64) carries sound
// above the microphone's quiet floor. Audio that cannot be read counts as
// speech: nothing may be taken as heard that was not judged silent.
bool carries_speech(std::string_view pcm_b64);

}  // namespace vokra::streaming
