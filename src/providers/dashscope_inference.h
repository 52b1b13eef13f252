// The DashScope inference socket ("/api-ws/v1/inference"): one recognition is
// one task. Opening a task (connect, run-task, task-started) and reading its
// events are shared by the one-shot path and live streaming.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

struct DashScopeTranscriptState {
  std::string completed;
  std::string partial;
  std::optional<std::string> error;
  std::uint64_t events = 0;
  bool finished = false;
};

enum class DashScopeEvent { Nothing, Result, Finished, Failed };

DashScopeEvent parse_dashscope_result_event(DashScopeTranscriptState& state, const Json& message);
// "<error_code>: <error_message>" of a task-failed message.
std::string parse_dashscope_error(const Json& message);
// The finish-task message of a task.
Json dashscope_finish_task(const std::string& task_id);

struct InferenceTask {
  std::unique_ptr<ws::Client> socket;
  std::string task_id;
};

// Connects (the workspace's host when a workspace id is given), sends
// run-task with the hotwords as vocabulary and waits for task-started.
Result<InferenceTask> qwen_audio_stream_connect(const AsrProviderConfig& config, const std::vector<std::string>& hotwords,
                                                const std::string& workspace_id, std::uint32_t sample_rate,
                                                const AsrEnv& env);

}  // namespace vokra::providers
