// The DashScope realtime live session (client id "qwen_realtime"): with live
// text a reader turns the transcription events into the running text; without
// it the whole socket waits for the finish command, which reads it itself.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "streaming/live_session.h"

namespace vokra::streaming {

struct QwenRealtimeTranscript {
  std::string completed_text;  // completed items joined by "，"
  std::string partial_text;    // the item in progress
  std::optional<std::string> error;
  bool end_sent = false;  // the finish is sending session.finish
  bool done = false;
  std::size_t collected() const { return completed_text.size() + partial_text.size(); }
};

// The commands; `args` as the command table read them.
Status qwen_stream_open(const Json& args, const EventSink& events, const LiveEnv& env);
Status qwen_stream_send(const Json& args, const LiveEnv& env);
Result<Json> qwen_stream_finish(const LiveEnv& env);
void qwen_stream_close(const LiveEnv& env);

LiveSession<QwenRealtimeTranscript>& qwen_realtime_session();
// Whether a socket without live text waits for its finish.
bool qwen_direct_socket_held();
// Bytes that socket received and nobody read yet (tests wait on it).
std::size_t qwen_direct_unread_bytes();

}  // namespace vokra::streaming
