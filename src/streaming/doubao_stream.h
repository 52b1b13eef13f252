// The Doubao live session and its four commands: open (attempts, full
// request, acknowledgement, reader), send (one audio frame per chunk, with
// send statistics), finish (the last packet, then the reader's final result
// within a bounded wait) and close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "providers/asr_config.h"
#include "providers/asr_doubao_realtime.h"
#include "streaming/live_env.h"
#include "streaming/live_session.h"

namespace vokra::streaming {

struct DoubaoTranscript {
  std::string result_text;  // the service sends the whole text so far; each replaces the last
  std::optional<std::string> error;
  bool end_sent = false;  // the finish is sending the last packet
  bool done = false;
  std::size_t collected() const { return result_text.size(); }
};

LiveSession<DoubaoTranscript>& doubao_session();
providers::DoubaoSendStats& doubao_stats();
// The statistics line of log lines ("packets=.. max_send_gap_ms=.. ...").
std::string doubao_send_stats();

Status doubao_stream_open(const providers::AsrProviderConfig& config, std::uint32_t sample_rate,
                          const std::vector<std::string>& hotwords, bool realtime, const EventSink& sink,
                          const LiveEnv& env);
Status doubao_stream_send(std::string_view pcm_b64, const LiveEnv& env);
Result<std::string> doubao_stream_finish(const LiveEnv& env);
void doubao_stream_close(const LiveEnv& env);

}  // namespace vokra::streaming
