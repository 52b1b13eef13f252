// DashScope realtime live session and its send, finish and close commands.
//
// Two modes share the provider: with live text the socket is split between
// the session slot (writing) and the reader; without it the whole socket sits
// in the direct slot and the finish reads the events itself. The open flag
// says which slot the commands use. The teardown never touches the direct
// slot; the next open, the finish or the close empties it.
#include "streaming/qwen_realtime_live.h"

#include <fmt/format.h>

#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "providers/asr_frame.h"
#include "providers/asr_qwen_realtime.h"
#include "providers/provider_log.h"
#include "streaming/live_verdict.h"

namespace vokra::streaming {
namespace {

using providers::kQwenRealtimeTag;
using providers::provider_error;
using providers::qwen_realtime_error_detail;
using providers::qwen_realtime_event_type;
constexpr std::string_view kSeparator = "\xEF\xBC\x8C";  // "，"

void stream_line(std::string_view text) { log::write_log_line(fmt::format("{} [qwen_stream] {}", log::kOriginTag, text)); }

// The session without live text: its whole socket, and why audio sent to it
// was lost, if it was.
struct DirectSession {
  std::shared_ptr<ws::Duplex> socket;
  std::optional<std::string> audio_lost;
};

Guarded<DirectSession>& direct_slot() {
  static auto* slot = new Guarded<DirectSession>();
  return *slot;
}

// Opens of both modes take turns: each empties what the other stored.
OpenTurns& open_turns() {
  static auto* t = new OpenTurns();
  return *t;
}

std::optional<Json> event_of(const ws::Received& r) {
  if (r.kind != ws::Received::Kind::Message || r.message.kind != ws::Message::Kind::Text) return std::nullopt;
  auto j = parse_json_lenient(r.message.data);
  if (!j || !j->is_object() || qwen_realtime_event_type(*j).empty()) return std::nullopt;
  return std::move(j).value();
}

void realtime_reader(ReaderScope<QwenRealtimeTranscript>& r) {
  stream_line("realtime reader spawned");
  std::uint64_t emits = 0;
  for (bool reading = true; reading;) {
    const ws::Received m = r.next();
    // Aborted, or the end our own close brought: the teardown's, no stop line.
    if (m.kind == ws::Received::Kind::Interrupted || r.ended_by_our_close(m)) return;
    if (m.kind == ws::Received::Kind::Failed ||
        (m.message.kind != ws::Message::Kind::Text && m.message.kind != ws::Message::Kind::Binary)) {
      // A close, a read error or the end before session.finished: whatever
      // was sent after the last recognised words went unheard.
      const std::string why = m.kind == ws::Received::Kind::Failed ? m.error
                              : m.message.kind == ws::Message::Kind::Close
                                  ? m.message.close_reason.value_or("no reason")
                                  : std::string("end of stream");
      r.update([&](QwenRealtimeTranscript& t) {
        if (!t.error) t.error = "connection closed before session.finished: " + providers::log_excerpt(why, 200);
      });
      break;
    }
    auto event = event_of(m);
    if (!event) continue;
    const std::string type = qwen_realtime_event_type(*event);
    std::optional<std::string> running;
    bool counted = false;
    // Words of another type are lost words, a partial's too (the finish
    // answers the words not yet completed): the session has failed.
    const auto lost = [&](const std::string& why) { r.update([&](QwenRealtimeTranscript& t) { t.error = why; }); };
    if (type == "conversation.item.input_audio_transcription.text") {
      auto text = providers::transcript_member(*event, "text");
      auto stash = providers::transcript_member(*event, "stash");
      if (!text || !stash) {
        lost(!text ? text.error() : stash.error());
        break;
      }
      const std::string piece = *text + *stash;
      if (piece.empty()) continue;
      running = r.update([&](QwenRealtimeTranscript& t) {
        t.partial_text = piece;
        return t.completed_text + t.partial_text;
      });
      counted = true;
    } else if (type == "conversation.item.input_audio_transcription.delta") {
      auto read = providers::transcript_member(*event, "delta");
      if (!read) {
        lost(read.error());
        break;
      }
      const std::string delta = std::move(*read);
      if (delta.empty()) continue;
      running = r.update([&](QwenRealtimeTranscript& t) {
        t.partial_text += delta;
        return t.completed_text + t.partial_text;
      });
    } else if (type == "conversation.item.input_audio_transcription.completed") {
      // An item's words of another type are lost words: the session has failed.
      auto read = providers::transcript_member(*event, "transcript");
      if (!read) {
        lost(read.error());
        break;
      }
      const std::string transcript = std::move(*read);
      if (transcript.empty()) continue;
      running = r.update([&](QwenRealtimeTranscript& t) {
        if (!t.completed_text.empty()) t.completed_text += kSeparator;
        t.completed_text += transcript;
        t.partial_text.clear();
        return t.completed_text;
      });
    } else if (type == "session.finished") {
      r.update([](QwenRealtimeTranscript& t) { take_service_end(t); });
      reading = false;
    } else if (type == "error") {
      const std::string detail = qwen_realtime_error_detail(*event);
      r.update([&](QwenRealtimeTranscript& t) { t.error = detail; });
      reading = false;
    }
    if (running && r.realtime()) {
      if (counted && emits++ == 0) stream_line("emitted first asr-partial (text)");
      r.partial(*running);
    }
  }
  stream_line(fmt::format("reader stopped emits={}", emits));
}

void close_direct(DirectSession& direct, const LiveEnv& env) {
  if (direct.socket) direct.socket->close(env.timings.close);
  direct.socket.reset();
  direct.audio_lost.reset();
}

Status not_open(std::string_view step) { return err(provider_error(kQwenRealtimeTag, step, "Session is not open", "")); }

// The direct mode's finish: every event of the session is still waiting in
// the socket. Holds the direct slot throughout. Events that had arrived
// before session.finish goes out are read first: a session.finished among
// them was written before the end of the audio was sent.
Result<Json> finish_direct(const LiveEnv& env) {
  auto slot = direct_slot().lock();
  if (!slot->socket) return err(not_open("finish_without_session").error());
  ws::Duplex& socket = *slot->socket;
  LiveEnding ending;
  ending.audio_lost = slot->audio_lost;
  std::uint64_t segments = 0;
  bool end_sent = false;
  // Applies one received thing; true once the session is over.
  const auto apply = [&](const ws::Received& r) {
    if (r.kind == ws::Received::Kind::Failed) {
      ending.done = true;
      ending.error = fmt::format("Failed to receive result: {}", r.error);
      return true;
    }
    if (r.kind == ws::Received::Kind::Timeout || r.kind == ws::Received::Kind::Interrupted) return true;
    if (r.message.kind == ws::Message::Kind::End || r.message.kind == ws::Message::Kind::Close) {
      ending.done = true;
      ending.error = "connection closed before session.finished: " +
                     providers::log_excerpt(r.message.close_reason.value_or("no reason"), 200);
      return true;
    }
    auto event = event_of(r);
    if (!event) return false;
    const std::string type = qwen_realtime_event_type(*event);
    if (type == "conversation.item.input_audio_transcription.completed") {
      auto read = providers::transcript_member(*event, "transcript");
      if (!read) {
        ending.done = true;
        ending.error = read.error();
        return true;
      }
      const std::string transcript = std::move(*read);
      if (transcript.empty()) return false;
      if (!ending.text.empty()) ending.text += kSeparator;
      ending.text += transcript;
      ++segments;
      if (ending.text.size() > env.limits.collected_text) {
        ending.text.clear();
        ending.done = true;
        ending.error = collected_too_long(env.limits.collected_text);
        return true;
      }
    } else if (type == "session.finished") {
      ending.done = true;
      if (!end_sent) ending.error = std::string(kEndedBeforeTheAudio);
      return true;
    } else if (type == "error") {
      ending.done = true;
      ending.error = qwen_realtime_error_detail(*event);
      return true;
    }
    return false;
  };
  bool over = false;
  while (!over && !ending.audio_lost) {
    auto arrived = socket.try_recv();
    if (!arrived) break;
    over = apply(*arrived);
  }
  if (!over && !ending.audio_lost) {
    const auto deadline = ws::Clock::now() + env.timings.direct_finish;
    if (auto sent = socket.send_text(R"({"event_id":"finish","type":"session.finish"})", ws::Clock::now() + env.timings.send);
        !sent) {
      close_direct(*slot, env);
      return err(provider_error(kQwenRealtimeTag, "send_finish", fmt::format("Failed to send finish event: {}", sent.error()), ""));
    }
    end_sent = true;
    while (!apply(socket.recv(deadline))) {
    }
  }
  close_direct(*slot, env);
  auto answer = live_verdict(kQwenRealtimeTag, ending, {"recognition_error", "Recognition error: ", "Timed out waiting for the final transcript"});
  if (!answer) return err(answer.error());
  stream_line(fmt::format("finished completedSegments={} utf8Len={} utf16Len={}", segments, answer->size(),
                          text::utf16_length(*answer)));
  return Json(std::move(*answer));
}

}  // namespace

LiveSession<QwenRealtimeTranscript>& qwen_realtime_session() {
  static auto* s = new LiveSession<QwenRealtimeTranscript>(kQwenRealtimeTag, "qwen");
  return *s;
}

bool qwen_direct_socket_held() { return static_cast<bool>(direct_slot().lock()->socket); }

std::size_t qwen_direct_unread_bytes() {
  auto slot = direct_slot().lock();
  return slot->socket ? slot->socket->queued_bytes() : 0;
}

Status qwen_stream_open(const Json& args, const EventSink& events, const LiveEnv& env) {
  const OpenArgs a = read_open_args(args);
  const std::string& key = a.config.api_key;
  auto turn = open_turns().take();
  if (!turn.current()) return replaced_open(kQwenRealtimeTag);
  const providers::AsrEnv asr = cancellable(env.asr, turn.cancel());
  auto& session = qwen_realtime_session();
  const Json turn_detection = {{"silence_duration_ms", 400}, {"threshold", 0.0}, {"type", "server_vad"}};
  auto connect = [&](const CancelFlag&) -> Result<std::shared_ptr<ws::Duplex>> {
    {
      auto slot = direct_slot().lock();
      close_direct(*slot, env);
    }
    auto socket = providers::qwen_realtime_connect(key, a.workspace_id,
                                                   a.realtime ? "stream realtime=true" : "stream realtime=false", asr);
    if (!socket) return err(socket.error());
    if (auto st = providers::qwen_realtime_update_session(**socket, a.hotwords, 16000, turn_detection,
                                                          ws::Clock::now() + env.timings.handshake, key, asr.cancel);
        !st) {
      return err(st.error());
    }
    return socket;
  };
  if (a.realtime) return session.open(connect, realtime_reader, events, true, env);

  session.teardown(env.timings.close);
  auto socket = connect(turn.cancel());
  if (!socket) return err(socket.error());
  direct_slot().lock()->socket = std::move(socket).value();
  return ok_status();
}

Status qwen_stream_send(const Json& args, const LiveEnv& env) {
  // The client's base64 goes out as it came: decoding it only to check it
  // would cost every 200 ms chunk a copy.
  const std::string pcm_b64 = args.value("pcmB64", std::string());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json m = Json::object();
  m["audio"] = pcm_b64;
  m["event_id"] = fmt::format("audio_{}", now_ms < 0 ? 0 : now_ms);
  m["type"] = "input_audio_buffer.append";
  const std::string message = m.dump();
  const auto write_failed = [](const std::string& why) -> Status {
    return err(provider_error(kQwenRealtimeTag, "send_audio", fmt::format("Failed to send audio: {}", why), ""));
  };
  if (qwen_realtime_session().is_open()) {
    bool held = false;
    auto st = qwen_realtime_session().write_audio([&](ws::Duplex& d) {
      held = true;
      return d.send_text(message, ws::Clock::now() + env.timings.send);
    });
    if (!held) return not_open("send_without_session");
    return st ? st : write_failed(st.error());
  }
  auto slot = direct_slot().lock();
  if (!slot->socket) return not_open("send_without_session");
  auto st = slot->socket->send_text(message, ws::Clock::now() + env.timings.send);
  if (st) return st;
  if (!slot->audio_lost) slot->audio_lost = st.error();
  return write_failed(st.error());
}

Result<Json> qwen_stream_finish(const LiveEnv& env) {
  auto& session = qwen_realtime_session();
  if (!session.is_open()) return finish_direct(env);
  bool held = false;
  auto sent = session.with_writer([&](ws::Duplex& d) -> Status {
    held = true;
    session.with_transcript([](QwenRealtimeTranscript& t) { t.end_sent = true; });
    return d.send_text(R"({"event_id":"finish","type":"session.finish"})", ws::Clock::now() + env.timings.send);
  });
  if (!held) return err(not_open("finish_without_session").error());
  // A session that cannot be told to finish is over: what the reader kept
  // (how the connection ended) or the failed send says why.
  auto t = session.audio_lost() || !sent
               ? session.snapshot()
               : session.wait_done(env.timings.finish_poll, ws::Clock::now() + env.timings.finish_wait_short);
  if (!sent) {
    t.done = true;
    if (!t.error) t.error = fmt::format("Failed to send finish event: {}", sent.error());
  }
  const auto lost = session.audio_lost();
  session.teardown(env.timings.close);
  auto answer = live_verdict(kQwenRealtimeTag, {t.completed_text + t.partial_text, t.done, t.error, lost},
                             {"recognition_error", "Recognition error: ", "Timed out waiting for the final transcript"});
  if (!answer) return err(answer.error());
  return Json(std::move(*answer));
}

void qwen_stream_close(const LiveEnv& env) {
  if (qwen_realtime_session().is_open()) {
    qwen_realtime_session().teardown(env.timings.close);
    return;
  }
  auto slot = direct_slot().lock();
  close_direct(*slot, env);
}

}  // namespace vokra::streaming
