// The DashScope realtime socket with a Qwen-Omni model: waiting for one
// server event during the handshake, and the connection test.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_env.h"

namespace vokra::providers {

// Reads until an event of `type` arrives; an "error" event, a close, the end
// of the stream, a read error or `env.timings.omni_event` of silence fail
// with step "wait:<type>" under `tag`. Never closes the socket.
Result<Json> wait_for_omni_event(ws::Client& socket, const std::string& type, std::string_view tag,
                                 std::string_view key, const AsrEnv& env);

}  // namespace vokra::providers
