// DashScope inference live session and its send, finish and close commands.
// Besides the frame's objects the provider keeps the task id of the open
// session, which the finish-task message names.
#include "streaming/qwen_audio_live.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "streaming/live_verdict.h"

namespace vokra::streaming {
namespace {

using providers::DashScopeEvent;
using providers::DashScopeTranscriptState;
using providers::provider_error;
using providers::provider_log;
constexpr std::string_view kTag = "qwen/audio3x";
// The most bytes of decoded audio that go into one binary message.
constexpr std::size_t kChunk = 3200;

// The provider's objects, made together so the teardown's last step (empty
// the task id) is in place before any session exists.
struct Provider {
  LiveSession<DashScopeTranscriptState> session{kTag, "qwen_audio_stream"};
  Guarded<std::string> task_id;
  Provider() {
    // The hook keeps `this`, which stays valid because the one `Provider` is created on the heap,
    // never moved and never deleted.
    session.set_hooks({}, [this] { task_id.lock()->clear(); });
  }
};

Provider& provider() {
  static auto* p = new Provider();
  return *p;
}

Guarded<std::string>& task_id_slot() { return provider().task_id; }

// Folds each service event into the shared transcript until the task finishes or fails, or the
// stream ends, and then sets `done`. An aborted reader returns without setting it, so `done` means
// that the session ended by itself.
void inference_reader(ReaderScope<DashScopeTranscriptState>& r) {
  std::uint64_t emits = 0;
  bool clean = false;
  std::string last_reason;
  // Whether the session was still open when the reader stopped by itself,
  // read before a finish can see `done` and tear the session down: a
  // reader stopped by a teardown writes no line.
  bool stopped_while_open = false;
  for (bool reading = true; reading;) {
    const ws::Received m = r.next();
    if (m.kind == ws::Received::Kind::Interrupted) return;  // aborted: ends where it is
    if (ws::ends_stream(m)) {
      stopped_while_open = qwen_audio_session().is_open();
      // A stream that ended in some other way than a failure or a close message leaves
      // `last_reason` empty.
      if (m.kind == ws::Received::Kind::Failed) {
        last_reason = m.error;
      } else if (m.message.kind == ws::Message::Kind::Close) {
        last_reason = m.message.close_reason.value_or("no reason");
      }
      break;
    }
    // Messages that are not text, and text that does not parse as JSON, are passed over without
    // ending the session.
    if (m.message.kind != ws::Message::Kind::Text) continue;
    const auto parsed = parse_json_lenient(m.message.data);
    if (!parsed) continue;
    const Json& j = *parsed;
    std::string running;
    const DashScopeEvent e = r.update([&](DashScopeTranscriptState& t) {
      const DashScopeEvent result = providers::parse_dashscope_result_event(t, j);
      // A finish event that arrives before `end_sent` is set records an error here, so text
      // covering only the audio heard so far is not returned as the whole dictation.
      if (result == DashScopeEvent::Finished) take_service_end(t);
      // Copied inside the update, so the partial can be sent afterwards without holding on to the
      // transcript.
      running = t.completed + t.partial;
      if (result == DashScopeEvent::Finished || result == DashScopeEvent::Failed) {
        stopped_while_open = qwen_audio_session().is_open();
      }
      return result;
    });
    if (e == DashScopeEvent::Finished || e == DashScopeEvent::Failed) {
      // A failed task counts as clean too: the service ended it by an event of its own, so the
      // closing update must not blame the connection.
      clean = true;
      reading = false;
    } else if (e == DashScopeEvent::Result && r.realtime()) {
      if (emits++ == 0) provider_log(kTag, "first_partial", "", "");
      r.partial(running);
    }
  }
  if (r.aborted()) return;
  r.update([&](DashScopeTranscriptState& t) {
    t.done = true;
    // Only an end without a finished or failed event gets this message, and an error recorded
    // earlier is kept because it is closer to the cause.
    if (!clean && !t.error) {
      t.error = "connection closed before task-finished: " + providers::log_excerpt(last_reason, 200);
    }
    if (stopped_while_open) {
      provider_log(kTag, "reader_stopped", fmt::format("emits={} events={} clean={}", emits, t.events, clean), "");
    }
  });
}

Status not_open(std::string_view step) { return err(provider_error(kTag, step, "Session is not open", "")); }

}  // namespace

LiveSession<DashScopeTranscriptState>& qwen_audio_session() { return provider().session; }

std::string qwen_audio_task_id() { return *task_id_slot().lock(); }

Status qwen_audio_stream_open(const Json& args, const EventSink& events, const LiveEnv& env) {
  const OpenArgs a = read_open_args(args);
  auto& slot = task_id_slot();
  std::string task_id;
  // The new task id stays in a local while connecting and reaches the shared slot through the last
  // callback given to `open`, so the connect step itself never touches the id in the slot.
  auto connect = [&](const CancelFlag& cancel) -> Result<std::shared_ptr<ws::Duplex>> {
    auto task = providers::qwen_audio_stream_connect(a.config, a.hotwords, a.workspace_id, 16000,
                                                     cancellable(env.asr, cancel));
    if (!task) return err(task.error());
    task_id = task->task_id;
    return ws::Duplex::start(std::move(task->socket));
  };
  auto st = qwen_audio_session().open(connect, inference_reader, events, a.realtime, env,
                                      [&] { *slot.lock() = task_id; });
  if (!st) return st;
  provider_log(kTag, "stream_open", fmt::format("realtime={}", a.realtime), a.config.api_key);
  return ok_status();
}

Status qwen_audio_stream_send(const Json& args, const LiveEnv& env) {
  auto& session = qwen_audio_session();
  if (!session.is_open()) return not_open("send_without_session");
  auto pcm = base64::decode_to_string(args.value("pcmB64", std::string()));
  if (!pcm) {
    std::string message = fmt::format("Failed to decode base64 audio: {}", pcm.error());
    // Audio that cannot be decoded never reaches the service, so it is noted as lost: the finish
    // then fails with `audio_lost` instead of returning a text with a gap.
    session.note_audio_lost(message);
    return err(provider_error(kTag, "decode_b64", std::move(message), ""));
  }
  // Tells a session that went away after the `is_open` check from a failed send: if the callback
  // never ran, the answer is "Session is not open".
  bool held = false;
  auto st = session.write_audio([&](ws::Duplex& d) -> Status {
    held = true;
    // Decoded audio of 8000 bytes leaves as messages of 3200, 3200 and 1600 bytes; empty audio
    // sends nothing and succeeds. The deadline is taken anew for each chunk, so this call may take
    // up to three times `timings.send`. The first failed chunk stops the rest.
    for (std::size_t at = 0; at < pcm->size(); at += kChunk) {
      if (auto sent = d.send_binary(std::string_view(*pcm).substr(at, kChunk), ws::Clock::now() + env.timings.send); !sent) {
        return sent;
      }
    }
    return ok_status();
  });
  if (!held) return not_open("send_without_session");
  if (!st) return err(provider_error(kTag, "send_audio", fmt::format("Failed to send audio: {}", st.error()), ""));
  return ok_status();
}

Result<Json> qwen_audio_stream_finish(const LiveEnv& env) {
  auto& session = qwen_audio_session();
  if (!session.is_open()) return err(not_open("finish_without_session").error());
  // Read before the teardown, whose last step empties the slot.
  const std::string task_id = qwen_audio_task_id();
  bool held = false;
  (void)session.with_writer([&](ws::Duplex& d) -> Status {
    held = true;
    // Set before the finish message is written: a service that answers at once would otherwise
    // have its end taken for one that came before the end of the audio.
    session.with_transcript([](DashScopeTranscriptState& t) { t.end_sent = true; });
    if (auto sent = d.send_text(providers::dashscope_finish_task(task_id).dump(), ws::Clock::now() + env.timings.send); !sent) {
      // A failed send is only logged, since the wait below still settles the outcome: the reader
      // reports how the session ended, or the deadline passes.
      provider_log(kTag, "finish_send_err_ignored", sent.error(), "");
    }
    return ok_status();
  });
  if (!held) return err(not_open("finish_without_session").error());
  // Once audio is lost the verdict is a failure whatever the service still sends, so the
  // transcript is taken as it stands instead of waiting for the end.
  const auto t = session.audio_lost() ? session.snapshot()
                                      : session.wait_done(env.timings.finish_poll, ws::Clock::now() + env.timings.finish_wait);
  const std::string text(text::trim(t.completed + t.partial));
  // Asked again after the wait, because a send may have failed in the meantime; `live_verdict`
  // puts such a loss before every other outcome.
  const auto lost = session.audio_lost();
  session.teardown(env.timings.close);
  auto answer = live_verdict(kTag, {text, t.done, t.error, lost},
                             {"task_failed", "Recognition failed: ", "Timed out waiting for the final transcript"});
  if (!answer) return err(answer.error());
  // An empty text from a session that ended properly is a success: it is logged and returned as an
  // empty string, not as an error.
  if (answer->empty()) {
    providers::provider_log_empty_result(kTag, fmt::format("Task finished with no transcript events={}", t.events), "");
  }
  return Json(std::move(*answer));
}

void qwen_audio_stream_close(const LiveEnv& env) { qwen_audio_session().teardown(env.timings.close); }

}  // namespace vokra::streaming
