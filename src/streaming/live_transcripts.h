// What the Gemini and OpenAI live readers make of one server message: the
// transcript record each keeps between open and teardown, and the rule that
// applies a parsed message to it. Sessions, sockets and events live in the
// session modules; these are plain functions so tests call them directly.
//
// A dictation may span several turns: a service that hears the user's pauses
// closes a turn at each one and goes on listening. Every turn counts, joined
// in order. The finish may answer once the service has heard all the speech
// (`heard_all`): it closed a turn after it had received the last audio that
// carried speech, and nothing was heard since; otherwise it waits for the
// close the end of the audio brings. What the service had received when it
// wrote a message is proven by pings: each audio message is followed by a
// ping carrying its number, and a service answers pings in the order it
// reads them, on the stream its messages take (`ws::Received::answered`).
// A close read before that pong may have been written before the audio
// arrived, however late it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vokra::streaming {

struct GeminiTranscript {
  std::string final_text;    // final pieces, in arrival order, no separator
  std::string interim_text;  // the latest interim piece, emptied by a final one
  std::optional<std::string> error;
  std::uint64_t interim_updates = 0;
  std::uint64_t final_pieces = 0;
  std::uint64_t closes = 0;         // turns the service closed
  std::uint64_t heard_through = 0;  // audio messages the service had received when the last turn closed
  bool heard_since_close = false;   // words came after the last close: a turn is open
  bool end_sent = false;            // the finish marked the end of the audio
  std::uint64_t last_speech = 0;    // set with `end_sent`: the last audio message with speech (1-based; 0: none)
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
  std::uint64_t heard_through = 0;  // audio messages the service had received at the last commit
  bool end_sent = false;            // the finish committed the rest of the audio
  std::uint64_t last_speech = 0;    // as for Gemini
  bool done = false;
  std::string running_text() const { return completed_text + partial_text; }
  std::size_t collected() const { return completed_text.size() + partial_text.size(); }
};

// `received`: the audio messages the service had provably received when it
// wrote the message (the highest answered ping before it).
// Turn: a turn closed and reading goes on; Stop: an error, or the service
// has heard all the audio after the end was marked (`done` set).
enum class GeminiApplied { None, Changed, Turn, Stop };
GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t, std::uint64_t received);

// Completed: an item completed and reading goes on; Stop: the service has
// heard all the audio after the end was marked (`done` set).
enum class OpenAiApplied { None, Delta, Completed, Stop, Error };
OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t, std::uint64_t received);

// Whether the service has heard, and answered for, every audio message that
// carried speech: the rule the finish answers by.
bool heard_all(const GeminiTranscript& t);
bool heard_all(const OpenAiTranscript& t);

// Which audio messages of a session carried speech. A window of 10 ms is
// speech when it is clearly louder than the quietest windows of the same
// recording (its noise floor) and above a low absolute floor: quiet speech
// in a quiet room counts, steady noise does not. The floor is the whole
// recording's, so messages are judged again as the floor is learnt. Audio
// that cannot be decoded counts as speech: nothing may be taken as heard
// that was not judged silent.
class SpeechGauge {
 public:
  // Adds one message of 16-bit little-endian PCM as base64; answers its
  // number (1-based).
  std::uint64_t add(std::string_view pcm_b64);
  std::uint64_t messages() const { return messages_; }
  // The last message that carried speech (0: none).
  std::uint64_t last_speech() const;
  // The root mean square a window must reach to be speech.
  double threshold() const;

 private:
  static constexpr std::size_t kBins = 200;  // half-decibel bins of window loudness
  std::vector<std::uint64_t> windows_ = std::vector<std::uint64_t>(kBins, 0);
  std::uint64_t window_count_ = 0;
  // Messages louder than every later one: (number, loudest window), loudest first.
  std::vector<std::pair<std::uint64_t, double>> peaks_;
  std::uint64_t messages_ = 0;
};

}  // namespace vokra::streaming
