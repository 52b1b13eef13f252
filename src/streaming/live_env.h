// What the live sessions take from outside, in one record tests can replace:
// the provider hosts and socket limits (shared with the one-shot paths), and
// every wait of the live commands. A silent peer meets one of these limits
// wherever a session waits on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "providers/asr_env.h"

namespace vokra::streaming {

using std::chrono::milliseconds;

struct LiveTimings {
  milliseconds handshake{15'000};     // open: the provider's readiness message or acknowledgement
  milliseconds send{10'000};          // one message written and flushed
  milliseconds close{2'000};          // teardown: the close message sent and flushed
  milliseconds finish_poll{30};       // finish: how often the transcript is looked at
  milliseconds finish_wait{20'000};   // finish of Gemini, OpenAI and DashScope inference
  milliseconds finish_wait_short{15'000};  // finish of DashScope realtime (reader mode) and Doubao
  milliseconds direct_finish{15'000};      // DashScope realtime without live text: finish reads the socket
};

// Emits a named event with its payload to every window; failures are the
// sink's own business (a live reader carries on).
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

struct LiveLimits {
  // Bytes of text one session may collect (its transcript fields together).
  // A dictation's text is a few hundred kilobytes at most; past this the
  // session ends with an error instead of growing with whatever a peer sends.
  std::size_t collected_text = std::size_t{1} << 20;
};

struct LiveEnv {
  providers::AsrEnv asr;  // hosts, socket connect limit, extra CA
  LiveTimings timings;
  LiveLimits limits;
};

// The record the commands use. Tests and the simulated desktop replace it;
// users cannot (the hosts are fixed, so no setting can redirect a key).
std::shared_ptr<const LiveEnv> live_env();
void set_live_env(LiveEnv env);

// The simulated desktop's stand-in hosts ("dashscope_ws", "openai", ... as
// named in AsrEndpoints): only ws:// or http:// URLs on 127.0.0.1.
Status set_test_endpoint(providers::AsrEndpoints& endpoints, std::string_view name, const std::string& url);

}  // namespace vokra::streaming
