/*
 * Settles how a live session ended: lost audio is checked first, then a missing end, then the
 * service's error; the first that applies gives the step and message, and only an ending with none
 * of them returns its text.
 */
#include "streaming/live_verdict.h"

#include <fmt/format.h>

#include "common/text.h"
#include "providers/provider_log.h"

namespace vokra::streaming {

Result<std::string> live_verdict(std::string_view tag, const LiveEnding& ending, const FinishWording& wording) {
  std::string step;
  std::string message;
  if (ending.audio_lost) {
    step = "audio_lost";
    message = fmt::format("Audio was lost during the session: {}", *ending.audio_lost);
  } else if (!ending.done) {
    step = "finish_timeout";
    message = wording.timeout;
  } else if (ending.error) {
    step = wording.failed_step;
    message = fmt::format("{}{}", wording.failed_prefix, *ending.error);
  } else {
    return ending.text;
  }
  // Blank text writes no `partial_discarded` line, so that line appears only when words were given
  // up.
  if (!text::trim(ending.text).empty()) {
    providers::provider_log(tag, "partial_discarded", fmt::format("chars={} reason={}", text::char_count(ending.text), step), "");
  }
  return err(providers::provider_error(tag, step, std::move(message), ""));
}

}  // namespace vokra::streaming
