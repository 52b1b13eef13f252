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

// The transcript of one inference task; also the live session's record
// (default-constructed is its reset form).
struct DashScopeTranscriptState {
  std::string completed;              // sentences that ended, joined without separator
  std::string partial;                // the sentence in progress
  std::optional<std::string> error;
  std::uint64_t events = 0;           // result events that carried text
  bool end_sent = false;              // a live finish is sending finish-task
  bool done = false;                  // task finished or failed, or the reader stopped
  std::size_t collected() const { return completed.size() + partial.size(); }
};

enum class DashScopeEvent { Nothing, Result, Finished, Failed };

DashScopeEvent parse_dashscope_result_event(DashScopeTranscriptState& state, const Json& message);
// "<error_code>: <error_message>" of a task-failed message.
std::string parse_dashscope_error(const Json& message);
// The finish-task message of a task.
Json dashscope_finish_task(const std::string& task_id);

// "wss://<default host><path>", or the workspace's own host when the
// trimmed workspace id is not empty. A workspace id becomes part of a host
// name only when it is a DNS label (letters, digits, hyphen, 1 to 63), so a
// setting can never send the key to a host of its choosing; any other id
// answers "the workspace id is not a valid host name label".
Result<std::string> dashscope_socket_url(const AsrEndpoints& endpoints, std::string_view workspace,
                                         std::string_view path);
// The host name the "connected" lines show for the default host.
std::string dashscope_default_host(const AsrEndpoints& endpoints);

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
