// The OpenAI realtime session: open (connect, session update, reader), send, finish and
// close. The reader turns transcription deltas into running text.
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

LiveSession<OpenAiTranscript>& openai_session();

Result<Json> openai_live_open(const providers::AsrProviderConfig& config,
                              const std::optional<std::vector<std::string>>& hotwords, bool realtime, EventSink sink,
                              const LiveEnv& env);
Result<Json> openai_live_send(const std::string& pcm_b64, const LiveEnv& env);
Result<Json> openai_live_finish(const LiveEnv& env);
Result<Json> openai_live_close(const LiveEnv& env);

}  // namespace vokra::streaming
