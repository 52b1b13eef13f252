// qwen_realtime: the DashScope realtime socket, its session configuration,
// the one-shot recognition (the whole recording paced onto the socket while
// its events are watched, then one commit and one completed transcript) and
// the connection test.
#include "providers/asr_qwen_realtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/dashscope_inference.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"
#include "providers/socket_paths.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = kQwenRealtimeTag;
// Counted in PCM bytes, before encoding. Base64 turns 32,000 bytes into 42,668 characters, and the
// pacing below counts those.
constexpr std::size_t kChunk = 32'000;
constexpr std::string_view kCompleted = "conversation.item.input_audio_transcription.completed";

void stream_line(std::string_view text) { log::write_log_line(fmt::format("{} [qwen_stream] {}", log::kOriginTag, text)); }

// An error here only means "not an event to act on": each caller passes over such a message and
// keeps reading, so the error text goes nowhere.
Result<Json> parse_event(const ws::Message& m) {
  if (m.kind != ws::Message::Kind::Text) return err("not text");
  auto parsed = parse_body(m.data);
  if (!parsed || !parsed->is_object()) return err("not an object");
  return parsed;
}

}  // namespace

std::string describe_close_frame(const ws::Message& close) {
  if (!close.close_reason) return "No reason";
  return fmt::format("code={} reason={}", close.close_code, log_excerpt(*close.close_reason, 200));
}

std::string qwen_realtime_event_type(const Json& event) {
  if (!event.is_object()) return {};
  auto t = event.find("type");
  return t != event.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// Falls back to a fixed text when the error object or its message is missing or of another type,
// so a failure is still reported with words.
std::string qwen_realtime_error_detail(const Json& event) {
  if (auto e = event.find("error"); e != event.end() && e->is_object()) {
    if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
  }
  return "Unknown error";
}

// The checks run before any network use, in the order key, URL, header value. The socket comes
// back as a Duplex, which lets the caller look for events between sends; the session is not
// configured yet, so qwen_realtime_update_session has to follow.
Result<std::shared_ptr<ws::Duplex>> qwen_realtime_connect(const std::string& api_key, std::string_view workspace_id,
                                                          std::string_view label, const AsrEnv& env) {
  const StepErrors fail(kTag, api_key, env.cancel);
  if (text::trim(api_key).empty()) {
    return err(fail.bad_key("credentials", "Qwen ASR is missing the API Key; complete it in Settings"));
  }
  const std::string workspace(text::trim(workspace_id));
  // A workspace id that is not a valid host label fails here, before the key is put into a header.
  auto url = dashscope_socket_url(env.endpoints, workspace,
                                  fmt::format("/api-ws/v1/realtime?model={}", kQwenRealtimeModel));
  if (!url) return err(fail("build_request", "Failed to build request: " + url.error()));
  const std::string bearer = "Bearer " + api_key;
  if (unsendable(bearer)) {
    return err(fail.bad_key("authorization_header", "Invalid Authorization header: failed to parse header value"));
  }
  ws::ConnectOptions options;
  options.headers.emplace_back("Authorization", bearer);
  options.headers.emplace_back("User-Agent", "Vokra/0.2.5");
  options.timeout = env.timings.socket_connect;
  options.extra_ca_file = env.socket_extra_ca_file;
  options.cancel = env.cancel;
  auto socket = ws::Client::connect(*url, options);
  if (!socket) return err(fail("connect", fmt::format("WebSocket connection failed: {}", socket.error())));
  // The line says only "generic" or "workspace", so the workspace id itself stays out of the log.
  stream_line(fmt::format("connected status={} model={} {} host={}", status_text(socket.value()->status()),
                          kQwenRealtimeModel, label, workspace.empty() ? "generic" : "workspace"));
  return ws::Duplex::start(std::move(socket).value());
}

std::string qwen_realtime_session_update(const std::vector<std::string>& hotwords, std::uint32_t sample_rate,
                                         const Json& turn_detection) {
  Json transcription = Json::object();
  // Without usable hotwords the corpus member is left out, not sent empty.
  if (auto corpus = join_hotwords(hotwords)) transcription["corpus"] = Json{{"text", *corpus}};
  transcription["language"] = "zh";
  Json session = Json::object();
  session["input_audio_format"] = "pcm";
  session["input_audio_transcription"] = std::move(transcription);
  session["modalities"] = Json::array({"text"});
  session["sample_rate"] = sample_rate;
  // The one-shot and the test pass JSON null, which is sent as an explicit null and not dropped.
  // With no turn detection the one-shot has to commit the audio buffer itself.
  session["turn_detection"] = turn_detection;
  Json m = Json::object();
  m["event_id"] = "init_session";
  m["session"] = std::move(session);
  m["type"] = "session.update";
  return canonical_dump(m);
}

Status qwen_realtime_update_session(ws::Duplex& socket, const std::vector<std::string>& hotwords,
                                    std::uint32_t sample_rate, const Json& turn_detection,
                                    ws::Clock::time_point deadline, std::string_view key,
                                    const std::shared_ptr<const std::atomic<bool>>& cancel) {
  const StepErrors fail(kTag, key, cancel);
  // The send and the wait for the answer share one deadline, so a slow send leaves less time for
  // the acknowledgement.
  if (auto sent = socket.send_text(qwen_realtime_session_update(hotwords, sample_rate, turn_detection), deadline); !sent) {
    return err(fail("send_session_update", fmt::format("Failed to send session.update: {}", sent.error())));
  }
  for (;;) {
    // A cancellable wait looks at its flag between short slices.
    const auto until = cancel ? std::min(deadline, Clock::now() + std::chrono::milliseconds(50)) : deadline;
    const ws::Received r = socket.recv(until);
    // Tells the end of a slice from the end of the wait. With 5 seconds left and a cancel flag, a
    // quiet server gives a timeout every 50 ms, and each goes round again until the deadline is
    // reached or the open has been replaced. Without a flag the slice is the whole wait, so the
    // first timeout is final.
    if (r.kind == ws::Received::Kind::Timeout && until < deadline && !fail.replaced()) continue;
    switch (r.kind) {
      // An interrupted wait and a replaced open end up here too, beside the real timeout.
      case ws::Received::Kind::Timeout:
      case ws::Received::Kind::Interrupted:
        return err(fail("ack_timeout", "Timed out waiting for session.updated"));
      case ws::Received::Kind::Failed:
        return err(fail("recv_ack", fmt::format("Failed to receive acknowledgement: {}", r.error)));
      case ws::Received::Kind::Message:
        break;
    }
    if (r.message.kind == ws::Message::Kind::End) {
      return err(fail("closed_before_ready", "WebSocket closed before the session became ready"));
    }
    if (r.message.kind == ws::Message::Kind::Close) {
      const std::string details = describe_close_frame(r.message);
      stream_line("closed before ready: " + log_excerpt(details, 400));
      return err(fail("closed_before_ready", "Server closed the session: " + details));
    }
    auto event = parse_event(r.message);
    // Messages that are not text, or not a JSON object, do not end the wait.
    if (!event) continue;
    const std::string type = qwen_realtime_event_type(*event);
    if (type == "session.updated") {
      stream_line("session updated");
      return ok_status();
    }
    // A refusal may come in place of the acknowledgement; returning now spares the caller the rest
    // of the deadline. Any other event type falls through to the next read.
    if (type == "error") {
      return err(fail("server_error", "Server error: " + qwen_realtime_error_detail(*event)));
    }
  }
}

// One socket serves one recording: connect, configure, send all chunks while watching for trouble,
// commit once, then wait for one completed transcript. Text is returned only when that transcript
// arrives; nothing partial is kept, unlike in the inference path.
PathResult qwen_realtime_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const std::string& key = req.asr_config.api_key;
  auto decoded = decode_audio(kTag, req.audio_b64, key);
  if (!decoded) return err(decoded.error());
  if (decoded->empty()) return empty_input(kTag, key);
  const std::string pcm = std::move(decoded).value();
  const double seconds = audio_seconds(pcm.size(), req.sample_rate);
  const std::string workspace = extra_string(req.asr_config.extra, "workspaceId").value_or("");
  provider_log(kTag, "oneshot_start",
               fmt::format("pcm_bytes={} audio_sec={} hotwords={}", pcm.size(), seconds_text(seconds), req.hotwords.size()),
               key);
  // Covers everything from the connection on, including the waits for pacing and the closing of
  // the socket.
  const auto start = Clock::now();
  auto connected = qwen_realtime_connect(key, workspace, "oneshot", env);
  if (!connected) return err(connected.error());
  ws::Duplex& socket = **connected;
  // Audio must wait for this acknowledgement, because the sample rate and the hotwords take effect
  // with the session update.
  if (auto st = qwen_realtime_update_session(socket, req.hotwords, req.sample_rate, Json(nullptr),
                                             Clock::now() + env.timings.session_ack, key, env.cancel);
      !st) {
    return err(st.error());
  }

  const auto send_start = Clock::now();
  // Rounds up: 80,000 bytes give (80,000 + 31,999) / 32,000 = 3 chunks, of 32,000, 32,000 and
  // 16,000 bytes. Empty audio has already returned above, so there is at least one.
  const std::uint64_t chunks = (pcm.size() + kChunk - 1) / kChunk;
  // Counts whole JSON messages as sent, with the base64 growth and the member names, not PCM
  // bytes.
  std::uint64_t wire_bytes = 0;
  std::uint32_t waits = 0;
  for (std::uint64_t index = 0; index < chunks; ++index) {
    Json append = Json::object();
    append["audio"] = base64::encode(std::string_view(pcm).substr(index * kChunk, kChunk));
    append["type"] = "input_audio_buffer.append";
    const std::string message = append.dump();
    // The first bytes go at once; beyond them the average rate from the
    // send start stays under the service's limit.
    const std::uint64_t w = wire_bytes + message.size();
    // Both tests protect the arithmetic: the unsigned difference cannot wrap below zero, and a
    // rate of 0 turns pacing off instead of dividing by it. With 100,000 free bytes and 50,000 per
    // second, a message that brings the total to 150,000 may leave no earlier than 1 second after
    // the send start. As the time is measured from that start and not from the previous chunk, a
    // slow send is made up for by shorter waits.
    if (w > env.timings.pace_free_bytes && env.timings.pace_bytes_per_second > 0) {
      const auto not_before =
          send_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           static_cast<double>(w - env.timings.pace_free_bytes) /
                           static_cast<double>(env.timings.pace_bytes_per_second)));
      if (not_before > Clock::now()) {
        // Counts only chunks that really slept, so the log shows whether pacing or the network set
        // the speed.
        ++waits;
        std::this_thread::sleep_until(not_before);
      }
    }
    if (auto sent = socket.send_text(message, Clock::now() + env.timings.socket_send); !sent) {
      return err(provider_error(kTag, "send_audio",
                                fmt::format("Failed to send audio chunk {}/{} (wire_bytes={}): {}", index + 1, chunks,
                                            wire_bytes, sent.error()),
                                key));
    }
    // Raised only after the send succeeded, so the error above reports the bytes that went out
    // before the failing chunk.
    wire_bytes = w;
    // What the service said meanwhile, without waiting for more.
    while (auto r = socket.try_recv()) {
      // Reading between chunks brings a failure to light early; otherwise a long recording would
      // be paced out to the end before anyone noticed.
      if (r->kind == ws::Received::Kind::Failed) {
        return err(provider_error(kTag, "recv_while_sending",
                                  fmt::format("Read failed while sending chunk {}/{}: {}", index + 1, chunks, r->error), key));
      }
      // Leaves only this inner loop; sending goes on with the next chunk.
      if (r->kind != ws::Received::Kind::Message || r->message.kind == ws::Message::Kind::End) break;
      if (r->message.kind == ws::Message::Kind::Close) {
        return err(provider_error(kTag, "closed_while_sending",
                                  fmt::format("Server closed the connection while sending chunk {}/{} (audio={}s): {}",
                                              index + 1, chunks, seconds_text(seconds), describe_close_frame(r->message)),
                                  key));
      }
      auto event = parse_event(r->message);
      // Only errors matter at this point. Other events are taken off the queue and dropped, since
      // the transcript is awaited after the commit.
      if (event && qwen_realtime_event_type(*event) == "error") {
        socket.close(env.timings.socket_close);
        return err(provider_error(kTag, "server_error_while_sending",
                                  fmt::format("Recognition error while sending chunk {}/{}: {}", index + 1, chunks,
                                              qwen_realtime_error_detail(*event)),
                                  key));
      }
    }
  }
  provider_log(kTag, "oneshot_pacing",
               fmt::format("wire_bytes={} chunks={} waits={} send_ms={}", wire_bytes, chunks, waits, ms_since(send_start)),
               key);
  // With turn detection off, this is what marks the recording as complete. It has to follow the
  // last append, and it is sent once.
  if (auto sent = socket.send_text(R"({"type":"input_audio_buffer.commit"})", Clock::now() + env.timings.socket_send);
      !sent) {
    return err(provider_error(kTag, "send_commit", fmt::format("Failed to commit audio: {}", sent.error()), key));
  }

  // Half the audio length, capped at 300 seconds, on top of the base: 60 seconds of audio add 30,
  // and 1200 seconds count as 600 and add 300. The clock starts after the commit, so time spent
  // pacing does not use it up.
  const auto deadline = Clock::now() + env.timings.result_base +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.5 * std::min(seconds, 600.0)));
  std::string transcript;
  for (bool collecting = true; collecting;) {
    const ws::Received r = socket.recv(deadline);
    if (r.kind == ws::Received::Kind::Timeout || r.kind == ws::Received::Kind::Interrupted) {
      return err(provider_error(kTag, "collect_timeout", "Timed out waiting for the recognition result", key));
    }
    if (r.kind == ws::Received::Kind::Failed) {
      return err(provider_error(kTag, "recv", fmt::format("Failed to receive result: {}", r.error), key));
    }
    // Any end of the connection before the completed event is an error, because there is no
    // collected text to fall back on.
    if (r.message.kind == ws::Message::Kind::End) {
      return err(provider_error(kTag, "closed_before_completed", "The connection ended before returning a result", key));
    }
    if (r.message.kind == ws::Message::Kind::Close) {
      return err(provider_error(kTag, "closed_before_completed",
                                "The server closed the connection before returning a result: " +
                                    describe_close_frame(r.message),
                                key));
    }
    auto event = parse_event(r.message);
    // Unreadable messages are skipped, and so are events of types not handled below, without
    // extending the deadline.
    if (!event) continue;
    const std::string type = qwen_realtime_event_type(*event);
    if (type == "error") {
      return err(provider_error(kTag, "recognition_error", "Recognition error: " + qwen_realtime_error_detail(*event), key));
    }
    if (type == kCompleted) {
      auto t = transcript_member(*event, "transcript");
      // A transcript that cannot be read fails the request, so it is not mistaken for silence.
      if (!t) return err(provider_error(kTag, "recognition_error", "Recognition error: " + t.error(), key));
      transcript = std::string(text::trim(*t));
      // The first completed event ends the loop, matching the single commit. The session.finish
      // that follows is a courtesy: the transcript is already in hand, so its outcome is ignored.
      collecting = false;
    }
  }
  (void)socket.send_text(R"({"event_id":"finish","type":"session.finish"})", Clock::now() + env.timings.socket_send);
  socket.close(env.timings.socket_close);
  const std::uint64_t elapsed = ms_since(start);
  // A completed event with blank text is a success: it is logged as an empty result and returned,
  // not turned into an error.
  if (transcript.empty()) {
    provider_log_empty_result(
        kTag, fmt::format("Commit completed with no transcript audio_sec={} elapsed={}ms", seconds_text(seconds), elapsed),
        key);
  } else {
    provider_log_ok(kTag, elapsed, char_count(transcript));
  }
  return TranscribeResult{std::move(transcript), elapsed};
}

// Goes as far as an acknowledged session, with no hotwords and no audio, so it checks the key, the
// host and the configuration step but no recognition.
TestResult qwen_realtime_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const auto start = Clock::now();
  const std::string workspace = extra_string(cfg.extra, "workspaceId").value_or("");
  auto connected = qwen_realtime_connect(cfg.api_key, workspace, "test", env);
  if (!connected) return test_failed(connected.error(), ms_since(start));
  if (auto st = qwen_realtime_update_session(**connected, {}, 16000, Json(nullptr), Clock::now() + env.timings.session_ack,
                                             cfg.api_key, env.cancel);
      !st) {
    return test_failed(st.error(), ms_since(start));
  }
  (*connected)->close(env.timings.socket_close);
  return test_passed(ms_since(start), fmt::format("model: {}", kQwenRealtimeModel));
}

}  // namespace vokra::providers
