// What the Gemini and OpenAI live readers make of one server message: the
// transcript record each keeps between open and teardown, and the rule that
// applies a parsed message to it. Sessions, sockets and events live in the
// session modules; these are plain functions so tests call them directly.
//
// A dictation may span several turns: a service that hears the user's pauses
// closes a turn at each one and goes on listening. Every turn counts, joined
// in order. The finish may answer once the service has heard all the speech
// (`heard_all`), judged only by what the service itself says of its audio:
// - OpenAI: an item the service committed after it received our own commit
//   covers all audio sent; an item that names where its audio ends
//   (`audio_end_ms`) covers the speech when that end reaches into the last
//   audio message with speech, and an end beyond the audio the service had
//   received when it wrote it is no end at all: nothing of that session is
//   believed. A close that names nothing covers the speech only when it is
//   the session's one close, written after the service received the last
//   speech, and the speech had no pause at which a turn could end.
// - Gemini: its input transcription comes in no fixed order with its turn
//   closes, and nothing it sends says that the transcription is complete.
//   Its live text is never the answer when the recording had speech or the
//   service heard words; a recording without either ends with the service's
//   close (a JSON true).
// What the service had received when it wrote a message is proven by pings:
// each audio message is followed by a ping carrying its number (our commit
// by one more), and a service answers pings in the order it reads them, on
// the stream its messages take (`ws::Received::answered`).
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

// Set by the finish for every provider when it marks the end of the audio,
// under the slot's lock, so no audio follows them.
struct EndMark {
  bool end_sent = false;            // the finish marked the end of the audio
  std::uint64_t last_speech = 0;    // the last audio message with speech (1-based; 0: none)
  std::uint64_t speech_from_ms = 0; // the audio sent before that message
  bool one_stretch = true;          // the speech had no pause a turn could end at
  std::uint64_t end_ping = 0;       // the ping that follows the end marker (0: none yet)
};

struct GeminiTranscript : EndMark {
  std::string final_text;    // final pieces, in arrival order, no separator
  std::string interim_text;  // the latest interim piece, emptied by a final one
  std::optional<std::string> error;
  std::uint64_t interim_updates = 0;
  std::uint64_t final_pieces = 0;
  std::uint64_t closes = 0;  // turns the service closed
  bool done = false;
  std::string running_text() const { return final_text + interim_text; }
  std::size_t collected() const { return final_text.size() + interim_text.size(); }
};

struct OpenAiTranscript : EndMark {
  std::string completed_text;  // transcripts of completed items
  std::string partial_text;    // deltas since the last completed item
  std::optional<std::string> error;
  std::uint64_t deltas = 0;
  // Items by the service's item id: those it committed, and those it
  // completed, each text taken once. A completion of an item never
  // committed closes nothing.
  struct Item {
    std::string id;
    std::optional<std::uint64_t> audio_end_ms;  // where the service said the item's audio ends
    bool committed = false;
    bool completed = false;
    bool after_end = false;  // committed after the service received our commit
  };
  std::vector<Item> items;          // at most `kItemsKept`, oldest first
  bool items_dropped = false;       // more items came: nothing more is taken as heard
  bool end_unbelievable = false;    // an end named beyond the audio the service had: nothing is taken as heard
  // Where speech the service said stopped ends, by item, for a commit that
  // does not say it itself (at most `kItemsKept`).
  std::vector<std::pair<std::string, std::uint64_t>> speech_ends;
  std::uint64_t committed = 0;
  std::uint64_t completed = 0;      // committed items completed
  std::uint64_t heard_through = 0;  // audio messages the service had received at the last commit
  bool commit_answered = false;     // after the end: a commit arrived, or the refusal of ours
  bool done = false;
  static constexpr std::size_t kItemsKept = 512;
  std::string running_text() const { return completed_text + partial_text; }
  std::size_t collected() const { return completed_text.size() + partial_text.size(); }
};

// Turn: a turn closed and reading goes on; Stop: an error, or the session
// is settled after the end was marked (`done` set, `error` when the live
// text is no answer).
enum class GeminiApplied { None, Changed, Turn, Stop };
GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t);

// What the service had provably received when it wrote a message: the
// highest answered ping, and the milliseconds of audio sent up to it
// (none: audio of unknown length was sent).
struct ReceivedAudio {
  std::uint64_t messages = 0;
  std::optional<std::uint64_t> ms = 0;
};
// Completed: an item completed and reading goes on; Stop: the session is
// settled after the end was marked (`done` set).
enum class OpenAiApplied { None, Delta, Completed, Stop, Error };
OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t, ReceivedAudio received);

// Whether the service has heard, and answered for, every audio message that
// carried speech: the rule the finish answers by.
bool heard_all(const GeminiTranscript& t);
bool heard_all(const OpenAiTranscript& t);
// Once the end is marked: whether the service can no longer show that it
// heard all the speech. The finish fails at once, and the whole recording
// is recognised again.
bool never_heard_all(const GeminiTranscript& t);
bool never_heard_all(const OpenAiTranscript& t);
// The error a session that can never show it heard all the speech ends with.
inline constexpr std::string_view kUnprovenClose =
    "the service closed its turns without showing that it heard the whole recording";
// Gemini's: nothing it sends shows that its transcript is whole.
inline constexpr std::string_view kUnprovableTranscript =
    "the service never shows that its transcript covers the whole recording";
// An end of audio named beyond the audio the service had received.
inline constexpr std::string_view kUnbelievableEnd =
    "the service named an end of audio beyond the audio it had received";
// Why a session that can never show it heard all the speech fails.
std::string_view never_heard_why(const GeminiTranscript& t);
std::string_view never_heard_why(const OpenAiTranscript& t);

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
  // The milliseconds of audio sent so far, rounded up (none once a message
  // could not be decoded).
  std::optional<std::uint64_t> sent_ms() const;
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
