// A Qwen-Omni model on the DashScope realtime socket: the model hears a
// finished recording and writes the transcript as its reply. Reading the
// server's events, waiting for one during the handshake, deciding the
// outcome, one paced attempt, and the recognition with its single retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/results.h"
#include "common/ws_client.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/asr_env.h"

namespace vokra::providers {

struct OmniTranscript {
  std::string response_text;     // the model's reply
  std::string input_transcript;  // the service's own transcription of the audio
  std::size_t collected() const { return response_text.size() + input_transcript.size(); }
};

struct OmniEventOutcome {
  enum class Kind { Continue, Completed, Failed };
  Kind kind = Kind::Continue;
  std::string code;     // Failed
  std::string message;  // Failed
};

struct OmniEndReason {
  enum class Kind { Completed, Closed, StreamEnded };
  Kind kind = Kind::Completed;
  std::string details;  // Closed: the close message described
};

struct OmniResult {
  Result<TranscribeResult> outcome;
  bool retry_without_burst = false;
};

// One server event applied to the texts collected so far.
OmniEventOutcome parse_qwen_omni_event(const Json& event, OmniTranscript& transcript);

// Reads until an event of `type` arrives; an "error" event, a close, the end
// of the stream, a read error or `env.timings.omni_event` of silence fail
// with step "wait:<type>" under `tag`. Never closes the socket.
Result<Json> wait_for_omni_event(ws::Client& socket, const std::string& type, std::string_view tag,
                                 std::string_view key, const AsrEnv& env);

// The result from the collected texts and why collecting ended.
Result<TranscribeResult> qwen_omni_finish_result(OmniTranscript transcript, const OmniEndReason& reason,
                                                 std::uint64_t elapsed_ms, std::string_view detail, std::string_view key);

// "code=<n> reason=<excerpt>" for a close message with a code, else
// "no close frame details".
std::string qwen_omni_close_details(const ws::Message& close);

// A failure marked for the retry without burst when it speaks of too much
// input traffic or of close code 1007.
OmniResult qwen_omni_close_reason(std::string error);

struct OmniAttempt {
  std::string api_key;
  std::string model;
  std::string instructions;
  std::string_view pcm;  // 16 kHz mono 16-bit, never empty
  double audio_sec = 0;
  Clock::time_point start;
  std::uint64_t burst = 0;  // wire bytes sent before pacing begins
  std::uint64_t rate = 0;   // wire bytes per second after the burst; 0 counts as 1
};

// One connection: handshake, paced appends with a drain after each, commit,
// response request, collect, close.
OmniResult qwen_omni_transcribe(const OmniAttempt& attempt, const AsrEnv& env);

// The dispatcher's path for "qwen_omni": the first attempt with burst, and
// one more without it after an input-traffic refusal.
PathResult qwen_omni_with_retry(const CloudTranscribeRequest& req, const AsrEnv& env);

}  // namespace vokra::providers
