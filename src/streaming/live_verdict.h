// What a live finish answers. One rule for every live provider: the text is
// the answer only when the session heard all the audio and ended the way the
// service ends a dictation. A session that lost audio (a send that failed, the
// service's error, a connection that ended early, a deadline met) fails,
// whatever text it holds: the words before the loss are not the dictation,
// and the failure lets the client recognise the whole recording again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra::streaming {

struct LiveEnding {
  std::string text;                       // the transcript as the provider composes it
  bool done = false;                      // the session ended before the deadline
  std::optional<std::string> error;       // the service's error, or how the connection ended early
  std::optional<std::string> audio_lost;  // why the first audio send failed
};

// How one provider words its failures.
struct FinishWording {
  std::string_view failed_step;    // "task_failed", "recognition_error"
  std::string_view failed_prefix;  // "Transcription failed: ", "Recognition error: "
  std::string timeout;             // the deadline's message
};

// An end the service sent before the finish sent the end of the audio: it
// covers only what the service had heard by then, and the audio sent after
// it went unheard, though the connection stayed and every send went through.
inline constexpr std::string_view kEndedBeforeTheAudio =
    "the service ended the session before the end of the audio was sent";

// Takes the end a service sent as the end of the session's transcript `t`
// (one with `end_sent`, set by the finish under the transcript's lock before
// it writes the end of the audio): a failure when it came before that.
template <class Transcript>
void take_service_end(Transcript& t) {
  if (!t.end_sent && !t.error) t.error = std::string(kEndedBeforeTheAudio);
}

// The text, or the provider error string (its FAILED line written; a text
// given up is counted in a line of its own).
Result<std::string> live_verdict(std::string_view tag, const LiveEnding& ending, const FinishWording& wording);

}  // namespace vokra::streaming
