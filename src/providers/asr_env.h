// What the speech provider paths take from outside, in one record so tests
// can replace it: the HTTP client, the provider hosts, every time limit and
// the protocol cache of OpenAI-compatible endpoints.
//
// The hosts are fixed for users (no setting names them); only tests point
// them at peers on 127.0.0.1, through this record and never through the
// environment, so nothing a user sets by accident can redirect a key.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>

#include "common/http_client.h"

namespace vokra::providers {

using std::chrono::milliseconds;

// Scheme and authority of each provider, without a trailing slash.
struct AsrEndpoints {
  std::string openai = "https://api.openai.com";
  std::string groq = "https://api.groq.com";
  std::string dashscope = "https://dashscope.aliyuncs.com";
  std::string doubao = "https://openspeech.bytedance.com";
  std::string mimo = "https://api.xiaomimimo.com";
  std::string gemini = "https://generativelanguage.googleapis.com";
  std::string openrouter = "https://openrouter.ai";
  // Sockets: scheme and authority of the default host, and the suffix of a
  // workspace's own host ("<workspace id>.<suffix>").
  std::string dashscope_ws = "wss://dashscope.aliyuncs.com";
  std::string dashscope_workspace_suffix = "dashscope.aliyuncs.com";
  // Tests only: one base for every workspace's host, which a peer on
  // 127.0.0.1 cannot otherwise be (empty: "wss://<id>.<suffix>").
  std::string dashscope_workspace_ws;
  std::string gemini_ws = "wss://generativelanguage.googleapis.com";
  std::string openai_ws = "wss://api.openai.com";
};

struct AsrTimings {
  milliseconds transcriptions{60'000};
  milliseconds transcriptions_test{15'000};
  milliseconds chat_audio{120'000};
  milliseconds chat_audio_test{30'000};
  milliseconds qwen_flash{60'000};
  milliseconds qwen_flash_test{15'000};
  milliseconds doubao_flash{60'000};
  milliseconds doubao_flash_test{15'000};
  milliseconds mimo{60'000};
  milliseconds mimo_test{15'000};
  milliseconds gemini{120'000};
  milliseconds gemini_test{30'000};
  milliseconds openrouter{120'000};
  milliseconds openrouter_test{30'000};
  milliseconds socket_connect{15'000};      // TCP, TLS and the WebSocket handshake
  milliseconds socket_send{30'000};         // one message
  milliseconds task_started{15'000};        // DashScope inference: run-task to task-started
  milliseconds session_ack{15'000};         // DashScope realtime: session.update to session.updated
  milliseconds socket_close{2'000};         // a close message written and flushed
  // DashScope realtime one-shot pacing: wire bytes sent at once, then the rate.
  std::uint64_t pace_free_bytes = 2'400'000;
  std::uint64_t pace_bytes_per_second = 2'000'000;
  milliseconds result_base{20'000};         // plus the audio seconds (at most 300 s)
  milliseconds omni_event{10'000};          // Qwen-Omni: silence between events while waiting for one
  milliseconds omni_collect{60'000};        // Qwen-Omni: silence between events of the reply
  milliseconds live_ack{15'000};            // Gemini and OpenAI live: the setup's acknowledgement
};

// Answers larger than this are cut off as unreadable: a transcript is a few
// kilobytes, and a peer streaming without end must not exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

// What a one-shot socket answers when the text it collects from the peer's
// messages passes `max_answer_bytes`: no dictation is that long.
inline std::string too_long_transcript(std::size_t bound) {
  return "The transcript grew past " + std::to_string(bound) + " bytes";
}

class ProtocolCache;

// What the requests of one call saw, for callers that decide on it: a
// protocol probe stops at a peer that took the request and said nothing.
struct ExchangeTrace {
  bool silent_timeout = false;  // a request's limit passed before any byte of its answer
  bool timed_out = false;       // a request's limit passed, answered in part or not at all
};

struct AsrEnv {
  const http::Client* client = nullptr;  // null: the shared client
  AsrEndpoints endpoints;
  AsrTimings timings;
  ProtocolCache* cache = nullptr;        // null: the process-wide cache
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  std::string socket_extra_ca_file;      // tests: the CA of a TLS peer of their own
  // Live opens: set once a newer open will replace this one, which ends
  // its socket waits at once.
  std::shared_ptr<const std::atomic<bool>> cancel;
  ExchangeTrace* trace = nullptr;        // null: nobody asks

  const http::Client& http() const { return client != nullptr ? *client : http::shared_client(); }
  ProtocolCache& protocols() const;
};

}  // namespace vokra::providers
