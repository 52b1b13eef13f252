// What the Gemini and OpenAI live readers make of one server message: the
// transcript record each keeps between open and teardown, and the rule that
// applies a parsed message to it. Sessions, sockets and events live in the
// session modules; these are plain functions so tests call them directly.
//
// A dictation may span several turns: a service that hears the user's pauses
// closes a turn at each one and goes on listening. Every turn counts, joined
// in order. The finish may answer once the service has heard all the speech
// (`heard_all`), judged only by what the service itself says of its audio:
// - a close that names where the audio it covers ends (OpenAI's
//   `audio_end_ms`) covers the speech when that end reaches into the last
//   audio message with speech;
// - a close that names nothing covers it only when it is the session's one
//   close, it was written after the service received the last speech, and
//   the speech had no pause at which a service could have ended a turn. A
//   service's socket may receive audio long before its recogniser hears it,
//   so with several turns a close may be of any of them.
// What the service had received when it wrote a message is proven by pings:
// each audio message is followed by a ping carrying its number, and a
// service answers pings in the order it reads them, on the stream its
// messages take (`ws::Received::answered`).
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
  std::uint64_t speech_from_ms = 0; // set with `end_sent`: the audio sent before that message
  bool one_stretch = true;          // set with `end_sent`: the speech had no pause a turn could end at
  bool done = false;
  std::string running_text() const { return final_text + interim_text; }
  std::size_t collected() const { return final_text.size() + interim_text.size(); }
};

struct OpenAiTranscript {
  std::string completed_text;  // transcripts of completed items
  std::string partial_text;    // deltas since the last completed item
  std::optional<std::string> error;
  std::uint64_t deltas = 0;
  // Items the service committed, by its item id, and which of them it
  // completed; a completion of an item never committed closes nothing.
  struct Item {
    std::string id;
    std::optional<std::uint64_t> audio_end_ms;  // where the service said the item's audio ends
    bool completed = false;
  };
  std::vector<Item> items;          // at most `kItemsKept`, oldest first
  bool items_dropped = false;       // more items came: nothing more is taken as heard
  // Where speech the service said stopped ends, by item, for a commit that
  // does not say it itself (at most `kItemsKept`).
  std::vector<std::pair<std::string, std::uint64_t>> speech_ends;
  std::uint64_t committed = 0;
  std::uint64_t completed = 0;      // committed items completed
  std::uint64_t heard_through = 0;  // audio messages the service had received at the last commit
  bool end_sent = false;            // the finish committed the rest of the audio
  std::uint64_t last_speech = 0;    // as for Gemini
  std::uint64_t speech_from_ms = 0;
  bool one_stretch = true;
  bool done = false;
  static constexpr std::size_t kItemsKept = 512;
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
// Once the end is marked: whether the service can no longer show that it
// heard all the speech (it closed turns without saying where their audio
// ends, and not as the one close above allows). The finish fails at once,
// and the whole recording is recognised again.
bool never_heard_all(const GeminiTranscript& t);
bool never_heard_all(const OpenAiTranscript& t);
// The error a session that can never show it heard all the speech ends with.
inline constexpr std::string_view kUnprovenClose =
    "the service closed its turns without showing that it heard the whole recording";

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
  // The milliseconds of audio sent before that message (0: none; the
  // largest value once a message could not be decoded).
  std::uint64_t last_speech_from_ms() const;
  // The longest run of windows without speech between the first and the
  // last window with speech, in milliseconds (0: none, or no speech).
  std::uint64_t longest_pause_ms() const;
  // Whether the speech had no pause at which a service could end a turn.
  bool one_stretch() const;
  // The root mean square a window must reach to be speech.
  double threshold() const;

 private:
  static constexpr std::size_t kBins = 200;  // half-decibel bins of window loudness
  std::vector<std::uint64_t> windows_ = std::vector<std::uint64_t>(kBins, 0);
  std::uint64_t window_count_ = 0;
  struct Peak {
    std::uint64_t message;
    double loudest;
    std::uint64_t from_samples;  // samples sent before the message
  };
  // Messages louder than every later one, loudest first.
  std::vector<Peak> peaks_;
  // Each window's loudness bin in order (one byte each: an hour is 360 KB).
  std::vector<std::uint8_t> window_bins_;
  std::uint64_t samples_ = 0;
  bool timeline_known_ = true;  // every message decoded, so `samples_` is the audio sent
  std::uint64_t messages_ = 0;
};

}  // namespace vokra::streaming
