// The Doubao live session's own pieces: the endpoint attempts and the
// handshake up to the acknowledgement, the send statistics, and how the
// reader applies one server message. The session's slots, reader thread
// and commands sit on the shared live-session frame and use these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

inline constexpr std::string_view kDoubaoLiveTag = "doubao/realtime";

struct DoubaoLiveAttempt {
  std::string_view path;
  std::string_view resource_id;
};
// Real-time sessions try the async and the plain paths under both
// resources; sessions without live text only the one-shot path.
std::span<const DoubaoLiveAttempt> doubao_live_attempts(bool realtime);

struct DoubaoLiveConnection {
  std::unique_ptr<ws::Client> socket;
  std::string endpoint;  // the URL that accepted
};

// Credentials, the attempts in order, the full client request and its
// acknowledgement (bounded by the acknowledgement wait). The failure is
// the command's error string.
Result<DoubaoLiveConnection> doubao_live_connect(const AsrProviderConfig& config, std::uint32_t sample_rate,
                                                 const std::vector<std::string>& hotwords, bool realtime,
                                                 const AsrEnv& env, std::chrono::milliseconds ack_wait);

// Four independent atomics: sends update them without a lock, so one
// rendering may mix instants.
struct DoubaoSendStats {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> max_send_gap_ms{0};
  std::atomic<std::uint64_t> last_send_ms{0};
  std::atomic<std::uint64_t> session_start_ms{0};

  void reset(std::uint64_t now_ms);
  void record_send(std::uint64_t now_ms);
  // "packets={} max_send_gap_ms={} since_last_send_ms={} session_ms={}".
  std::string render(std::uint64_t now_ms) const;
};

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_ms();

// The reader's account of one session.
struct DoubaoReader {
  bool clean = false;
  std::uint64_t frames = 0;
  std::uint64_t emits = 0;
  std::optional<std::string> end_error;
};

struct DoubaoReaderStep {
  bool stop = false;
  std::optional<std::string> text;  // the new running text, when the message carried one
};

// Applies one message (End, Close or a frame) to the reader's account.
DoubaoReaderStep doubao_reader_apply(DoubaoReader& reader, const ws::Message& message);
// A receive error of the reading half.
void doubao_reader_dropped(DoubaoReader& reader, std::string_view error);
// Sets the catch-all end error and returns the "reader stopped" line.
std::string doubao_reader_stop_line(DoubaoReader& reader, std::string_view stats);

}  // namespace vokra::providers
