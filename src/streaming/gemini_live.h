// The Gemini live session: open (connect, setup, reader), send, finish and
// close. The reader turns input transcriptions into running text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "providers/asr_config.h"
#include "streaming/live_env.h"
#include "streaming/live_session.h"
#include "streaming/live_transcripts.h"

namespace vokra::streaming {

LiveSession<GeminiTranscript>& gemini_session();

Result<Json> gemini_live_open(const providers::AsrProviderConfig& config,
                              const std::optional<std::vector<std::string>>& hotwords, bool realtime, EventSink sink,
                              const LiveEnv& env);
Result<Json> gemini_live_send(const std::string& pcm_b64, const LiveEnv& env);
Result<Json> gemini_live_finish(const LiveEnv& env);
Result<Json> gemini_live_close(const LiveEnv& env);

}  // namespace vokra::streaming
