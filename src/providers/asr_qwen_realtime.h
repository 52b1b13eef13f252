// The DashScope realtime socket (model "qwen3-asr-flash-realtime"): opening
// it, configuring its session, and the one-shot recognition and connection
// test that run over a socket of their own. The live session over the same
// socket keeps these steps and adds a reader (src/streaming).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_env.h"

namespace vokra::providers {

inline constexpr std::string_view kQwenRealtimeTag = "qwen/realtime";
inline constexpr std::string_view kQwenRealtimeModel = "qwen3-asr-flash-realtime";

// Opens the socket on the default host, or on the workspace's own host when
// the trimmed workspace id is not empty; `label` only goes into the
// "connected" line. A blank key makes no connection.
Result<std::shared_ptr<ws::Duplex>> qwen_realtime_connect(const std::string& api_key, std::string_view workspace_id,
                                                          std::string_view label, const AsrEnv& env);

// The "session.update" message, members in key order.
std::string qwen_realtime_session_update(const std::vector<std::string>& hotwords, std::uint32_t sample_rate,
                                         const Json& turn_detection);
// Sends it and waits until "session.updated" or `deadline`; other events
// before it are skipped. `key` only keeps the key out of logs and errors;
// `cancel` (a live open's) ends the wait once a newer open replaced it.
Status qwen_realtime_update_session(ws::Duplex& socket, const std::vector<std::string>& hotwords,
                                    std::uint32_t sample_rate, const Json& turn_detection,
                                    ws::Clock::time_point deadline, std::string_view key,
                                    const std::shared_ptr<const std::atomic<bool>>& cancel);

// "No reason" for a close without a close frame, else "code={} reason={}".
std::string describe_close_frame(const ws::Message& close);

// The "error" event's error.message, or "Unknown error".
std::string qwen_realtime_error_detail(const Json& event);

// The type of a JSON object event, empty for anything else.
std::string qwen_realtime_event_type(const Json& event);

}  // namespace vokra::providers
