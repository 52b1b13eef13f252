/*
 * Runs one process-wide live recognition session: open connects and hands the socket to a reader,
 * sends push audio frames through the session's writer, and finish or close tears it down. The
 * reader and the commands meet only in the session's transcript and in one shared set of send
 * statistics. The reader fills in text, end and error, while finish marks the end as sent, waits
 * on that transcript and turns a copy of it into the answer. Send and finish need a session opened
 * before them and answer an error otherwise.
 */
#include "streaming/doubao_stream.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "providers/asr_frame.h"
#include "providers/doubao_protocol.h"
#include "providers/provider_log.h"
#include "streaming/live_verdict.h"

namespace vokra::streaming {
namespace {

using providers::kDoubaoLiveTag;

void stream_line(std::string_view text) { log::write_log_line(fmt::format("{} [doubao_stream] {}", log::kOriginTag, text)); }

std::string error_of(std::string_view step, std::string message) {
  return providers::provider_error(kDoubaoLiveTag, step, std::move(message), "");
}

// Loops until the service ends the stream, the connection fails or the session is torn down. A
// teardown returns at once, skipping the stop line and the error update below, so it is never
// recorded as a failure of the service.
void read_session(ReaderScope<DoubaoTranscript>& r) {
  providers::DoubaoReader reader;
  for (bool reading = true; reading;) {
    ws::Received got = r.next();
    // The end our own close brings is the teardown's, as an abort is.
    if (r.ended_by_our_close(got)) return;
    switch (got.kind) {
      case ws::Received::Kind::Interrupted:
        return;  // torn down: the teardown resets the transcript
      case ws::Received::Kind::Timeout:
        continue;
      case ws::Received::Kind::Failed:
        // When the reader went over its bound, the error is kept as it stands; any other failure
        // goes through the protocol's own handling of a dropped connection.
        if (r.over_bound()) {
          reader.end_error = got.error;
        } else {
          providers::doubao_reader_dropped(reader, got.error);
        }
        reading = false;
        continue;
      case ws::Received::Kind::Message:
        break;
    }
    auto step = providers::doubao_reader_apply(reader, got.message);
    if (step.text) {
      // Each text replaces the stored one, so a later "hello world" overwrites "hello" instead of
      // being appended to it.
      r.update([&](DoubaoTranscript& t) { t.result_text = *step.text; });
      if (r.realtime()) {
        if (++reader.emits == 1) stream_line("emitted first asr-partial");
        r.partial(*step.text);
      }
    }
    if (step.stop) {
      if (reader.clean) r.update([](DoubaoTranscript& t) { take_service_end(t); });
      reading = false;
    }
  }
  log::write_log_line(providers::doubao_reader_stop_line(reader, doubao_send_stats()));
  // An error already in the transcript wins; the reader's closing error only fills an empty slot.
  r.update([&](DoubaoTranscript& t) {
    if (!t.error) t.error = reader.end_error;
  });
}

}  // namespace

LiveSession<DoubaoTranscript>& doubao_session() {
  // Allocated on first use and never deleted, so no destructor runs at process exit. The hook
  // installed here resets the statistics that sends and log lines share.
  static auto* s = [] {
    auto* session = new LiveSession<DoubaoTranscript>(kDoubaoLiveTag, "doubao");
    session->set_hooks([] { doubao_stats().reset(providers::wall_ms()); }, {});
    return session;
  }();
  return *s;
}

providers::DoubaoSendStats& doubao_stats() {
  static providers::DoubaoSendStats stats;
  return stats;
}

std::string doubao_send_stats() { return doubao_stats().render(providers::wall_ms()); }

Status doubao_stream_open(const providers::AsrProviderConfig& config, std::uint32_t sample_rate,
                          const std::vector<std::string>& hotwords, bool realtime, const EventSink& sink,
                          const LiveEnv& env) {
  std::string endpoint;
  // The connect step fills `endpoint` by reference, before the socket is moved out of the
  // connection; it is read only after the open succeeded.
  Status opened = doubao_session().open(
      [&](const CancelFlag& cancel) -> Result<std::shared_ptr<ws::Duplex>> {
        auto conn = providers::doubao_live_connect(config, sample_rate, hotwords, realtime, cancellable(env.asr, cancel),
                                                   env.timings.handshake);
        if (!conn) return err(conn.error());
        endpoint = conn->endpoint;
        return ws::Duplex::start(std::move(conn->socket));
      },
      read_session, sink, realtime, env);
  if (!opened) return opened;
  stream_line(fmt::format("session open realtime={} endpoint={} reader spawned", realtime, endpoint));
  return ok_status();
}

Status doubao_stream_send(std::string_view pcm_b64, const LiveEnv& env) {
  auto pcm = providers::decode_audio(kDoubaoLiveTag, pcm_b64, "");
  if (!pcm) {
    // A chunk that cannot be decoded leaves a hole in the audio, so an open session remembers the
    // loss and finish takes it into its verdict.
    if (doubao_session().is_open()) doubao_session().note_audio_lost("Failed to decode base64 audio");
    return err(pcm.error());
  }
  const std::string frame = providers::encode_doubao_audio(*pcm, false);
  // Stays false if the session never runs the callback, which separates a missing session from a
  // socket write that failed.
  bool had_session = false;
  Status sent = doubao_session().write_audio([&](ws::Duplex& d) -> Status {
    had_session = true;
    auto st = d.send_binary(frame, ws::Clock::now() + env.timings.send);
    if (st) doubao_stats().record_send(providers::wall_ms());
    return st;
  });
  if (sent) return ok_status();
  if (!had_session) return err(error_of("send_without_session", "Session is not open"));
  return err(error_of("send_audio", fmt::format("Failed to send audio: {}", sent.error())));
}

Result<std::string> doubao_stream_finish(const LiveEnv& env) {
  auto& session = doubao_session();
  if (!session.is_open()) return err(error_of("finish_without_session", "Session is not open"));
  stream_line(fmt::format("finish start {}", doubao_send_stats()));
  if (!session.snapshot().done) {
    const std::string last = providers::encode_doubao_audio("", true);
    bool had_session = false;
    Status sent = session.with_writer([&](ws::Duplex& d) {
      had_session = true;
      // Set before the packet goes out, so the reader cannot handle the service's reply to it
      // while the flag is still false.
      session.with_transcript([](DoubaoTranscript& t) { t.end_sent = true; });
      return d.send_binary(last, ws::Clock::now() + env.timings.send);
    });
    // A failed last packet is only logged; the transcript and the verdict below still decide the
    // answer.
    if (!sent && had_session) stream_line(fmt::format("finish send last-packet err={}", sent.error()));
  }
  // With audio already lost the transcript is taken as it is, without spending the wait.
  const bool lost_before = session.audio_lost().has_value();
  DoubaoTranscript t = lost_before ? session.snapshot()
                                   : session.wait_done(env.timings.finish_poll,
                                                       std::chrono::steady_clock::now() + env.timings.finish_wait_short);
  // Read again because a loss may have been noted during the wait, and before the teardown ends
  // the session. `t` is a copy, so the teardown cannot change the answer.
  const auto lost = session.audio_lost();
  session.teardown(env.timings.close);
  // The cast to whole seconds truncates: a limit of 2500 ms is reported as 2s.
  return live_verdict(kDoubaoLiveTag, {t.result_text, t.done, t.error, lost},
                      {"recognition_error", "Recognition error: ",
                       fmt::format("Timed out waiting for the final result after {}s",
                                   std::chrono::duration_cast<std::chrono::seconds>(env.timings.finish_wait_short).count())});
}

void doubao_stream_close(const LiveEnv& env) { doubao_session().teardown(env.timings.close); }

}  // namespace vokra::streaming
