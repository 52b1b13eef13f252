/*
 * Runs one process-wide live transcription session over JSON messages. Open connects and starts
 * the reader, which applies each message to the shared transcript and emits the running text as
 * partials when the session is realtime. Send and finish only build their JSON and leave the
 * session handling to the shared live commands. Finish depends on the reader setting `done` in the
 * transcript, which it does however it stops, except on a teardown.
 */
#include "streaming/gemini_live.h"

#include <fmt/format.h>

#include "providers/asr_builders.h"
#include "providers/live_sockets.h"
#include "providers/provider_log.h"
#include "streaming/live_commands.h"
#include "streaming/live_readers.h"

namespace vokra::streaming {
namespace {

constexpr std::string_view kTag = "gemini/live";
// Declared to the service with every chunk, as "audio/pcm;rate=16000"; nothing here resamples, so
// callers must deliver audio at this rate.
constexpr std::uint32_t kRate = 16000;

// Every turn counts: the reader stops on an error, or once the service has
// heard all the audio after the end was marked (see live_transcripts.h).
void gemini_reader(ReaderScope<GeminiTranscript>& r) {
  bool clean = false;
  std::uint64_t emits = 0;
  std::string last_reason;
  // Whether the session was still open when the reader stopped by itself,
  // read before a finish can see `done` and tear the session down: a
  // reader stopped by a teardown writes no line.
  bool stopped_while_open = false;
  for (;;) {
    auto next = read_json(r, last_reason, true);
    if (next.kind == ReadJson::Kind::Aborted) return;
    if (next.kind == ReadJson::Kind::Ended) {
      stopped_while_open = gemini_session().is_open();
      break;
    }
    if (next.kind == ReadJson::Kind::Skip) continue;
    std::string running;
    // The running text is copied in the same update that applies the message, so the partial sent
    // afterwards matches exactly that state.
    const GeminiApplied applied = r.update([&](GeminiTranscript& t) {
      const GeminiApplied a = apply_gemini_message(next.json, t);
      running = t.running_text();
      if (a == GeminiApplied::Stop) stopped_while_open = gemini_session().is_open();
      return a;
    });
    if (applied == GeminiApplied::Stop) {
      clean = true;
      break;
    }
    if (applied == GeminiApplied::Changed && r.realtime()) {
      if (emits++ == 0) providers::provider_log(kTag, "first_partial", "", "");
      r.partial(running);
    }
  }
  // A teardown can also arrive after the loop was left; the transcript is then no longer this
  // reader's to mark.
  if (r.aborted()) return;
  r.update([&](GeminiTranscript& t) {
    t.done = true;
    // Only an end without the service's own stop counts as an error, and one already recorded is
    // kept. The excerpt limits how much of the last reason enters the text.
    if (!clean && !t.error) {
      t.error = "connection closed before the turn completed: " + providers::log_excerpt(last_reason, 200);
    }
    if (stopped_while_open) {
      providers::provider_log(kTag, "reader_stopped",
                              fmt::format("emits={} interim={} final={} clean={}", emits, t.interim_updates, t.final_pieces,
                                          clean),
                              "");
    }
  });
}

}  // namespace

// Never deleted, so no destructor runs at process exit.
LiveSession<GeminiTranscript>& gemini_session() {
  static auto* s = new LiveSession<GeminiTranscript>("gemini/live", "gemini_live");
  return *s;
}

// Hotwords are not passed to the connection; only their number reaches the log line, 0 when none
// were given. `model` is set by the connect step and read after a successful open.
Result<Json> gemini_live_open(const providers::AsrProviderConfig& config,
                              const std::optional<std::vector<std::string>>& hotwords, bool realtime, EventSink sink,
                              const LiveEnv& env) {
  std::string model;
  Status opened = gemini_session().open(
      [&](const CancelFlag& cancel) -> Result<std::shared_ptr<ws::Duplex>> {
        auto c = providers::gemini_live_connect(config, cancellable(handshake_env(env), cancel));
        if (!c) return err(c.error());
        model = c->model;
        return ws::Duplex::start(std::move(c->socket));
      },
      gemini_reader, std::move(sink), realtime, env);
  if (!opened) return err(opened.error());
  providers::provider_log(kTag, "stream_open",
                          fmt::format("realtime={} model={} hotwords_ignored={}", realtime, model,
                                      hotwords ? hotwords->size() : 0),
                          config.api_key);
  return Json(nullptr);
}

// The base64 text goes into the message undecoded, and is handed over a second time so the session
// can account for the audio it carries.
Result<Json> gemini_live_send(const std::string& pcm_b64, const LiveEnv& env) {
  const std::string message =
      Json{{"realtimeInput", {{"audio", {{"data", pcm_b64}, {"mimeType", fmt::format("audio/pcm;rate={}", kRate)}}}}}}.dump();
  return send_live(gemini_session(), message, pcm_b64, env);
}

// The count of final pieces is used only in the log line for an empty result, as "chunks=0" for
// example.
Result<Json> gemini_live_finish(const LiveEnv& env) {
  return finish_live<GeminiTranscript>(gemini_session(),
                                       {R"({"realtimeInput":{"audioStreamEnd":true}})", "audio_end_send_err_ignored", "chunks"},
                                       [](const GeminiTranscript& t) { return t.final_pieces; }, env);
}

// Ends the session without an end marker or a wait, so text not yet fetched by a finish is given
// up.
Result<Json> gemini_live_close(const LiveEnv& env) {
  gemini_session().teardown(env.timings.close);
  return Json(nullptr);
}

}  // namespace vokra::streaming
