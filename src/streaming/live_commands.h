// The send, finish and close steps that the Gemini and OpenAI live sessions
// share: one JSON text message per audio batch, an end marker, a polled wait
// for the reader's `done`, and the answer `live_verdict` gives.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/text.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "streaming/live_env.h"
#include "streaming/live_session.h"
#include "streaming/live_verdict.h"

namespace vokra::streaming {

inline constexpr std::string_view kNotOpen = "Session is not open";

// `pcm_b64`: the audio the message carries. A ping carrying the message's
// number follows it: its pong tells which audio the service had received
// when it wrote what comes after (see live_transcripts.h).
template <class T>
Result<Json> send_live(LiveSession<T>& s, std::string_view message, std::string_view pcm_b64, const LiveEnv& env) {
  if (!s.is_open()) return err(providers::provider_error(s.tag(), "send_without_session", std::string(kNotOpen), ""));
  bool had_writer = false;
  Status sent = s.write_audio([&](ws::Duplex& d) {
    had_writer = true;
    Status st = d.send_text(message, ws::Clock::now() + env.timings.send);
    if (!st) return st;
    // The audio went out; a ping that fails only leaves it unproven, and
    // the connection's end is the reader's to report.
    (void)d.ping(s.note_audio_written(pcm_b64), ws::Clock::now() + env.timings.send);
    return st;
  });
  if (!had_writer) return err(providers::provider_error(s.tag(), "send_without_session", std::string(kNotOpen), ""));
  if (!sent) return err(providers::provider_error(s.tag(), "send_audio", fmt::format("Failed to send audio: {}", sent.error()), ""));
  return Json(nullptr);
}

struct FinishShape {
  std::string_view end_marker;      // the JSON text that ends the audio
  std::string_view end_error_step;  // the log step of a failed end marker
  std::string_view count_name;      // "chunks" or "deltas" in the empty-result line
};

// The end marker, the wait, the teardown and the answer of `live_verdict`.
// A session that already lost audio is not waited for, nor one whose service
// has already heard every audio message that carried speech (`heard_all`):
// its transcript as the marker goes is the answer, since a service with
// nothing left to hear may say nothing more; nor one whose service can no
// longer show it heard all of it (`never_heard_all`): that fails at once.
// A service that answers no pings never proves it heard anything: its
// finish waits for its limit.
template <class T>
Result<Json> finish_live(LiveSession<T>& s, const FinishShape& shape, const std::function<std::uint64_t(const T&)>& count,
                         const LiveEnv& env) {
  if (!s.is_open()) return err(providers::provider_error(s.tag(), "finish_without_session", std::string(kNotOpen), ""));
  bool had_writer = false;
  std::optional<T> heard;
  Status sent = s.with_writer([&](ws::Duplex& d) {
    had_writer = true;
    // Under the slot's lock no audio follows: the count is final, and a
    // turn the marker closes is never read as one before it.
    const std::uint64_t end_ping = s.end_ping();
    s.with_transcript([&](T& t) {
      t.end_sent = true;
      t.last_speech = s.last_speech();
      t.speech_from_ms = s.last_speech_from_ms();
      t.one_stretch = s.speech_in_one_stretch();
      t.end_ping = end_ping;
      if (t.done) return;
      if (heard_all(t)) {
        t.done = true;
        heard = t;
      } else if (never_heard_all(t)) {
        t.error = std::string(never_heard_why(t));
        t.done = true;
        heard = t;
      }
    });
    Status st = d.send_text(shape.end_marker, ws::Clock::now() + env.timings.send);
    // Its pong shows what the service wrote after it received the marker.
    if (st) (void)d.ping(end_ping, ws::Clock::now() + env.timings.send);
    return st;
  });
  if (!had_writer) return err(providers::provider_error(s.tag(), "finish_without_session", std::string(kNotOpen), ""));
  if (!sent) providers::provider_log(s.tag(), shape.end_error_step, sent.error(), "");
  const T t = heard            ? *heard
              : s.audio_lost() ? s.snapshot()
                               : s.wait_done(env.timings.finish_poll, ws::Clock::now() + env.timings.finish_wait);
  const std::string text(text::trim(t.running_text()));
  const auto lost = s.audio_lost();
  s.teardown(env.timings.close);
  const std::string timeout =
      text.empty() ? fmt::format("Timed out after {}ms waiting for the transcript; no text arrived", env.timings.finish_wait.count())
                   : fmt::format("Timed out after {}ms waiting for the end of the transcript", env.timings.finish_wait.count());
  auto answer = live_verdict(s.tag(), {text, t.done, t.error, lost}, {"task_failed", "Transcription failed: ", timeout});
  if (!answer) return err(answer.error());
  if (answer->empty()) {
    providers::provider_log_empty_result(s.tag(), fmt::format("Session finished with no transcript {}={}", shape.count_name, count(t)),
                                         "");
  }
  return Json(std::move(*answer));
}

}  // namespace vokra::streaming
