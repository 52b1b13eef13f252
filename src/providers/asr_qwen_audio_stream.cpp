// qwen_audio_stream one-shot: the whole recording as one task on the
// DashScope inference socket, sent as fast as the socket takes it, then
// finish-task and the results until task-finished or the deadline.
#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "providers/asr_frame.h"
#include "providers/dashscope_inference.h"
#include "providers/provider_log.h"
#include "providers/socket_paths.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "qwen/audio3x";
constexpr std::size_t kChunk = 3200;

// A setting without a workspace id gives an empty string, which leads the connection to the
// default host.
std::string workspace_of(const AsrProviderConfig& cfg) { return extra_string(cfg.extra, "workspaceId").value_or(""); }

}  // namespace

// Runs strictly in phases: connect and start the task, send all audio, send finish-task, and only
// then read. Events that arrive during sending are first seen in the read loop.
PathResult qwen_audio_stream_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  const std::string& key = cfg.api_key;
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  provider_log(kTag, "start",
               fmt::format("pcm_bytes={} audio_sec={} rate={} hotwords={}", pcm->size(), seconds_text(seconds),
                           req.sample_rate, req.hotwords.size()),
               key);
  // Started before connecting, so the reported time covers the handshake, the upload and the wait
  // for results.
  const auto start = Clock::now();
  // Returns only after the service has reported the task as started, so audio may follow at once.
  // The hotwords and the sample rate are fixed here and cannot change later in the task.
  auto task = qwen_audio_stream_connect(cfg, req.hotwords, workspace_of(cfg), req.sample_rate, env);
  if (!task) return err(task.error());
  ws::Client& socket = *task->socket;
  // The last chunk may be short, as substr stops at the end: 10,000 bytes go out as three frames
  // of 3200 and one of 400. Each send gets a deadline of its own, so a long recording is not held
  // to one limit for the whole upload.
  for (std::size_t at = 0; at < pcm->size(); at += kChunk) {
    const std::string_view chunk = std::string_view(*pcm).substr(at, kChunk);
    if (auto sent = socket.send_binary(chunk, Clock::now() + env.timings.socket_send); !sent) {
      return err(provider_error(kTag, "send_audio", fmt::format("Failed to send audio: {}", sent.error()), key));
    }
  }
  // Must carry the id that started the task, and must come after the last audio frame.
  if (auto sent = socket.send_text(dashscope_finish_task(task->task_id).dump(), Clock::now() + env.timings.socket_send);
      !sent) {
    return err(provider_error(kTag, "send_finish", fmt::format("Failed to send finish-task: {}", sent.error()), key));
  }
  DashScopeTranscriptState state;
  // The wait grows with the recording up to 300 seconds: 12.5 seconds of audio add 12,500 ms to
  // the base, 900 seconds add 300,000 ms. The deadline is set once, and arriving events do not
  // extend it.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(std::min(seconds, 300.0)));
  const auto deadline = Clock::now() + env.timings.result_base + limit;
  bool closed = false;
  for (bool reading = true; reading;) {
    auto next = socket.read(deadline);
    if (!next) return err(provider_error(kTag, "recv", fmt::format("Failed to receive result: {}", next.error()), key));
    // A read has three outcomes: an error, no value once the deadline has passed, or a message.
    if (!next->has_value()) {
      return err(provider_error(kTag, "collect_timeout", "Timed out waiting for the recognition result", key));
    }
    const ws::Message& m = **next;
    switch (m.kind) {
      // An ended connection leaves the loop instead of failing, because sentences collected so far
      // may still make a usable transcript; `closed` settles that below.
      case ws::Message::Kind::End:
        closed = true;
        reading = false;
        break;
      case ws::Message::Kind::Close:
        provider_log(kTag, "closed_before_finished", log_excerpt(m.close_reason.value_or("No reason"), 200), key);
        closed = true;
        reading = false;
        break;
      case ws::Message::Kind::Binary:
        break;
      case ws::Message::Kind::Text: {
        auto parsed = parse_body(m.data);
        if (!parsed) break;
        const auto outcome = parse_dashscope_result_event(state, *parsed);
        // Checked after each parsed event and before its outcome is acted on, so an oversized
        // transcript fails even when the task has just finished.
        if (state.collected() > env.max_answer_bytes) {
          socket.close();
          return err(provider_error(kTag, "too_long", too_long_transcript(env.max_answer_bytes), key));
        }
        if (outcome == DashScopeEvent::Failed) {
          return err(provider_error(kTag, "task_failed", fmt::format("Recognition failed: {}", state.error.value_or("")), key));
        }
        if (outcome == DashScopeEvent::Finished) reading = false;
        break;
      }
    }
  }
  socket.close();
  const std::uint64_t elapsed = ms_since(start);
  // A sentence still open when reading stopped counts too: completed "One. " and partial "two"
  // give "One. two".
  std::string transcript(text::trim(state.completed + state.partial));
  // Empty text is an error only when the connection ended first. After task-finished it is a valid
  // result for a recording without speech, logged and returned as empty.
  if (transcript.empty() && closed) {
    return err(provider_error(kTag, "closed_before_finished", "The server closed the connection before returning a result", key));
  }
  if (transcript.empty()) {
    provider_log_empty_result(kTag,
                              fmt::format("Task finished with no transcript audio_sec={} elapsed={}ms events={}",
                                          seconds_text(seconds), elapsed, state.events),
                              key);
    return TranscribeResult{"", elapsed};
  }
  provider_log_ok(kTag, elapsed, char_count(transcript));
  return TranscribeResult{std::move(transcript), elapsed};
}

// Passes once a task has started, which takes a working key, host and model; no audio is sent. The
// verdict stands by then, so the outcome of the closing finish-task is ignored.
TestResult qwen_audio_stream_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const auto start = Clock::now();
  auto task = qwen_audio_stream_connect(cfg, {}, workspace_of(cfg), 16000, env);
  if (!task) return test_failed(task.error(), ms_since(start));
  (void)task->socket->send_text(dashscope_finish_task(task->task_id).dump(), Clock::now() + env.timings.socket_send);
  task->socket->close();
  std::string model = extra_trimmed(cfg.extra, "model");
  // Repeats the fallback of qwen_audio_stream_connect so the message names the model that was
  // used; the two must change together.
  if (model.empty()) model = "qwen-audio-3.0-asr-flash-streaming";
  return test_passed(ms_since(start), "model: " + model);
}

}  // namespace vokra::providers
