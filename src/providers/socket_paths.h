// The one-shot paths and connection tests that go over the providers' live
// sockets (DashScope realtime and inference, Doubao's binary protocol, the
// OpenAI and Gemini realtime sockets). They keep the shape of every other
// path so the dispatcher stays one table; the socket sessions behind them
// are shared with live streaming.
#pragma once

#include "providers/asr_clients.h"

namespace vokra::providers {

PathResult doubao_nostream_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
PathResult qwen_realtime_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);
PathResult qwen_audio_stream_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env);

TestResult doubao_nostream_test(const AsrProviderConfig& config, const AsrEnv& env);
TestResult qwen_realtime_test(const AsrProviderConfig& config, const AsrEnv& env);
TestResult qwen_audio_stream_test(const AsrProviderConfig& config, const AsrEnv& env);
TestResult qwen_omni_test(const AsrProviderConfig& config, const AsrEnv& env);

}  // namespace vokra::providers
