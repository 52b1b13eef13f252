/*
 * Runs a realtime dictation through one process-wide session that all four commands and the reader
 * share. Opening connects the socket and starts the reader, sending appends base64 audio, and
 * finishing sends the commit and answers from the transcript. Meanwhile the reader passes each
 * parsed message, with the audio proven received by then, to `apply_openai_event` and reports the
 * running text. It sets `done` as its last step unless it was aborted.
 */
#include "streaming/openai_live.h"

#include <fmt/format.h>

#include "providers/live_sockets.h"
#include "providers/provider_log.h"
#include "streaming/live_commands.h"
#include "streaming/live_readers.h"

namespace vokra::streaming {
namespace {

constexpr std::string_view kTag = "openai/live";

// Every completed item counts: the reader stops on an error, or once the
// service has heard all the audio after the commit (see live_transcripts.h).
void openai_reader(ReaderScope<OpenAiTranscript>& r) {
  // Stays false only when the stream ended under the reader; the closing update then records a
  // connection error if the transcript holds none.
  bool clean = false;
  std::uint64_t emits = 0;
  std::string last_reason;
  // Whether the session was still open when the reader stopped by itself,
  // read before a finish can see `done` and tear the session down: a
  // reader stopped by a teardown writes no line.
  bool stopped_while_open = false;
  for (;;) {
    auto next = read_json(r, last_reason, false);
    if (next.kind == ReadJson::Kind::Aborted) return;
    if (next.kind == ReadJson::Kind::Ended) {
      stopped_while_open = openai_session().is_open();
      break;
    }
    if (next.kind == ReadJson::Kind::Skip) continue;
    std::string running;
    // The answered ping number is also turned into milliseconds, so an end of audio named in this
    // message can be held against what the service had received when it wrote it.
    const ReceivedAudio received{next.answered, openai_session().audio_ms_through(next.answered)};
    const OpenAiApplied applied = r.update([&](OpenAiTranscript& t) {
      const OpenAiApplied a = apply_openai_event(next.json, t, received);
      running = t.running_text();
      if (a == OpenAiApplied::Stop || a == OpenAiApplied::Error) stopped_while_open = openai_session().is_open();
      return a;
    });
    // Without realtime the deltas are held back, but the client still gets the running text at
    // each completed item and at the stop.
    if (applied == OpenAiApplied::Delta && r.realtime()) {
      if (emits++ == 0) providers::provider_log(kTag, "first_partial", "", "");
      r.partial(running);
    } else if (applied == OpenAiApplied::Completed) {
      r.partial(running);
    } else if (applied == OpenAiApplied::Stop) {
      r.partial(running);
      clean = true;
      break;
    } else if (applied == OpenAiApplied::Error) {
      clean = true;
      break;
    }
  }
  if (r.aborted()) return;
  // `done` and the fallback error are set in one update, so a finish that sees `done` also sees
  // why the session ended. An error already recorded is kept.
  r.update([&](OpenAiTranscript& t) {
    t.done = true;
    if (!clean && !t.error) {
      t.error = "connection closed before the transcript completed: " + providers::log_excerpt(last_reason, 200);
    }
    if (stopped_while_open) {
      providers::provider_log(kTag, "reader_stopped", fmt::format("emits={} deltas={} clean={}", emits, t.deltas, clean), "");
    }
  });
}

}  // namespace

LiveSession<OpenAiTranscript>& openai_session() {
  // Allocated once and never deleted, so the session stays valid even for code still running while
  // the process exits.
  static auto* s = new LiveSession<OpenAiTranscript>("openai/live", "openai_live");
  return *s;
}

Result<Json> openai_live_open(const providers::AsrProviderConfig& config,
                              const std::optional<std::vector<std::string>>& hotwords, bool realtime, EventSink sink,
                              const LiveEnv& env) {
  std::string model;
  Status opened = openai_session().open(
      [&](const CancelFlag& cancel) -> Result<std::shared_ptr<ws::Duplex>> {
        auto c = providers::openai_live_connect(config, hotwords.value_or(std::vector<std::string>{}),
                                                cancellable(handshake_env(env), cancel));
        if (!c) return err(c.error());
        // Copied out for the log line below, which is reached only after a successful open.
        model = c->model;
        return ws::Duplex::start(std::move(c->socket));
      },
      openai_reader, std::move(sink), realtime, env);
  if (!opened) return err(opened.error());
  providers::provider_log(kTag, "stream_open", fmt::format("realtime={} model={}", realtime, model), config.api_key);
  return Json(nullptr);
}

Result<Json> openai_live_send(const std::string& pcm_b64, const LiveEnv& env) {
  return send_live(openai_session(), Json{{"audio", pcm_b64}, {"type", "input_audio_buffer.append"}}.dump(),
                   pcm_b64, env);
}

Result<Json> openai_live_finish(const LiveEnv& env) {
  return finish_live<OpenAiTranscript>(openai_session(),
                                       {R"({"type":"input_audio_buffer.commit"})", "commit_send_err_ignored", "deltas"},
                                       [](const OpenAiTranscript& t) { return t.deltas; }, env);
}

Result<Json> openai_live_close(const LiveEnv& env) {
  openai_session().teardown(env.timings.close);
  return Json(nullptr);
}

}  // namespace vokra::streaming
