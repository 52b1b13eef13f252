// The DashScope inference live session (client id "qwen_audio_stream"): one
// recognition task per session; the reader turns result events into the
// running text, the finish sends finish-task and waits for the task's end.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "providers/dashscope_inference.h"
#include "streaming/live_session.h"

namespace vokra::streaming {

Status qwen_audio_stream_open(const Json& args, const EventSink& events, const LiveEnv& env);
Status qwen_audio_stream_send(const Json& args, const LiveEnv& env);
Result<Json> qwen_audio_stream_finish(const LiveEnv& env);
void qwen_audio_stream_close(const LiveEnv& env);

LiveSession<providers::DashScopeTranscriptState>& qwen_audio_session();
// The task id of the open session; empty when none.
std::string qwen_audio_task_id();

}  // namespace vokra::streaming
