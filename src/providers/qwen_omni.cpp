/*
 * Transcribes recorded audio over the Qwen Omni realtime socket, and tests that such a socket
 * opens. A request is decoded and checked, then sent as one attempt: wait for session.created,
 * send the session settings, wait for session.updated, send the audio in paced chunks while
 * reading events, commit, ask for a response and collect the text. An OmniTranscript gathers the
 * words across both reading phases, and the finish step picks the answer from it. A failure that
 * points at the service's traffic limit brings one more attempt, without the initial burst.
 */
#include "providers/qwen_omni.h"

#include <fmt/format.h>

#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/socket_paths.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "qwen/omni";
constexpr std::string_view kTestTag = "qwen/omni-test";
// 3200 bytes are 0.1 s of audio at the 32000 bytes per second used for audio_sec.
constexpr std::size_t kChunkBytes = 3200;
// Message bytes that may go out before pacing begins. They are counted as sent, base64 and JSON
// included: a full chunk becomes about 4.3 kB, so the burst holds some 556 chunks, or 55 s of
// audio.
constexpr std::uint64_t kFirstBurst = 2'400'000;
// Message bytes per second once the burst is used up.
constexpr std::uint64_t kRate = 2'000'000;
constexpr std::string_view kDefaultModel = "qwen3.5-omni-flash-realtime";
constexpr std::string_view kDefaultInstructions =
    "你是一个语音转文字助手。请将用户的语音内容准确转写为文字，保持原意，适当添加标点符号，不要添加任何额外的解释或评论。";
constexpr std::string_view kHotwordHeading = "\n\n请特别注意以下专业术语/词汇的识别：";

std::string omni_model(const AsrProviderConfig& cfg) {
  auto m = extra_string(cfg.extra, "model");
  return m && !m->empty() ? *m : std::string(kDefaultModel);
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Null for a non-object, an absent member or one that is not a string. The pointer leads into
// object, so it is good only while that lives unchanged.
const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Code and message of an "error" event, with the defaults of a malformed one.
std::pair<std::string, std::string> error_fields(const Json& event) {
  std::string code = "-";
  std::string message = "Unknown error";
  // A code or message of another type leaves its default, so a numeric code is reported as "-".
  if (auto e = event.find("error"); e != event.end() && e->is_object()) {
    if (const auto* c = string_member(*e, "code")) code = *c;
    if (const auto* m = string_member(*e, "message")) message = *m;
  }
  return {code, message};
}

ws::ConnectOptions omni_options(const std::string& key, const AsrEnv& env) {
  ws::ConnectOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + key);
  options.headers.emplace_back("Connection", "Upgrade");
  options.order = {"Authorization", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Connection", "Upgrade", "Host"};
  options.timeout = env.timings.socket_connect;
  options.extra_ca_file = env.socket_extra_ca_file;
  options.user_agent = false;
  options.cancel = env.cancel;
  return options;
}

std::string omni_url(const AsrEnv& env, std::string_view model) {
  return fmt::format("{}/api-ws/v1/realtime?model={}", env.endpoints.dashscope_ws, percent_encode(model));
}

std::string session_update(const std::string& instructions) {
  // Text is the only modality asked for. Turn detection is null, so the turn ends by the commit
  // and response.create that qwen_omni_transcribe sends after the last chunk.
  Json session = {{"audio", {{"output", {{"voice", "Tina"}}}}},
                  {"input_audio_format", "pcm"},
                  {"instructions", instructions},
                  {"modalities", Json::array({"text"})},
                  {"turn_detection", nullptr}};
  return Json{{"session", std::move(session)}, {"type", "session.update"}}.dump();
}

// The close handshake's outcome is never reported.
void close_quietly(ws::Client& socket) { socket.close(); }

// Progress of one attempt's upload. wire_bytes counts only messages whose send succeeded; waits
// and waited record the pacing.
struct Sending {
  std::uint64_t chunks = 0;
  std::uint64_t wire_bytes = 0;
  std::uint32_t waits = 0;
  Clock::duration waited{};
  bool completed = false;
};

}  // namespace

// Applies one event to the transcript and tells whether it ends the conversation. Unknown types,
// and events without a string type, change nothing and give the default outcome.
OmniEventOutcome parse_qwen_omni_event(const Json& event, OmniTranscript& transcript) {
  const std::string* type = string_member(event, "type");
  if (type == nullptr) return {};
  if (*type == "error") {
    auto [code, message] = error_fields(event);
    return {OmniEventOutcome::Kind::Failed, std::move(code), std::move(message)};
  }
  if (*type == "response.done") return {OmniEventOutcome::Kind::Completed, {}, {}};
  // Deltas add up, and a non-empty final text then replaces the sum: "Hel" and "lo" make "Hello",
  // and a done event with "Hello." leaves "Hello.". An empty one keeps what the deltas built.
  if (*type == "response.text.delta" || *type == "response.audio_transcript.delta") {
    if (const auto* d = string_member(event, "delta")) transcript.response_text += *d;
  } else if (*type == "response.text.done" || *type == "response.audio_transcript.done") {
    if (const auto* t = string_member(event, "text"); t != nullptr && !t->empty()) transcript.response_text = *t;
    if (const auto* t = string_member(event, "transcript"); t != nullptr && !t->empty()) transcript.response_text = *t;
  } else if (*type == "conversation.item.input_audio_transcription.completed") {
    // Kept apart from the model's answer, as a fallback for when that stays blank.
    if (const auto* t = string_member(event, "transcript")) transcript.input_transcript = *t;
  }
  return {};
}

// Reads until an event of the wanted type comes and returns it whole. An error event, a close, the
// end of the stream, a time-out or unreadable JSON ends the wait with a logged error under the
// step "wait:<type>"; other messages are passed over.
Result<Json> wait_for_omni_event(ws::Client& socket, const std::string& type, std::string_view tag, std::string_view key,
                                 const AsrEnv& env) {
  const std::string step = "wait:" + type;
  for (;;) {
    // The deadline is set anew for each read, so it limits the silence between messages, not the
    // whole wait.
    auto next = socket.read(Clock::now() + env.timings.omni_event);
    if (!next) return err(provider_error(tag, step, fmt::format("Failed to receive message: {}", next.error()), key));
    if (!next->has_value()) return err(provider_error(tag, step, fmt::format("Timed out waiting for {}", type), key));
    const ws::Message& m = **next;
    if (m.kind == ws::Message::Kind::End) {
      return err(provider_error(tag, step, fmt::format("Connection closed while waiting for {}", type), key));
    }
    if (m.kind == ws::Message::Kind::Close) {
      const std::string details = m.close_reason ? fmt::format("code={}, reason={}", m.close_code, log_excerpt(*m.close_reason, 200))
                                                 : std::string("No details");
      return err(provider_error(tag, step, fmt::format("Server closed the connection while waiting for {} ({})", type, details), key));
    }
    if (m.kind != ws::Message::Kind::Text) continue;
    auto event = parse_body(m.data);
    if (!event) return err(provider_error(tag, step, fmt::format("Failed to parse event: {}", event.error()), key));
    const std::string* t = string_member(*event, "type");
    if (t == nullptr) continue;
    if (*t == "error") {
      auto [code, message] = error_fields(*event);
      return err(provider_error(tag, step, fmt::format("Qwen Omni error [{}]: {}", code, message), key));
    }
    if (*t == type) return std::move(event).value();
  }
}

// Picks the text of a finished conversation. If both transcripts are blank, a closed or ended
// stream is an error, but a completed one is a success with blank text.
Result<TranscribeResult> qwen_omni_finish_result(OmniTranscript transcript, const OmniEndReason& reason,
                                                 std::uint64_t elapsed_ms, std::string_view detail, std::string_view key) {
  const bool response_blank = blank(transcript.response_text);
  if (response_blank && blank(transcript.input_transcript)) {
    switch (reason.kind) {
      case OmniEndReason::Kind::Closed:
        return err(provider_error(
            kTag, "closed_before_response",
            fmt::format("Server closed the connection before returning any transcript ({}) {}", reason.details, detail), key));
      case OmniEndReason::Kind::StreamEnded:
        return err(provider_error(
            kTag, "stream_ended_before_response",
            fmt::format("The connection ended before returning any transcript (no close frame) {}", detail), key));
      case OmniEndReason::Kind::Completed:
        provider_log_empty_result(kTag, fmt::format("Conversation completed without any transcript {}", detail), key);
        break;
    }
  }
  // The input transcript steps in when the response is blank: a response of " " and an input of
  // "hello" give "hello".
  const bool fallback = response_blank && !transcript.input_transcript.empty();
  std::string chosen = fallback ? std::move(transcript.input_transcript) : std::move(transcript.response_text);
  // A blank result gets no ok line; EMPTY_RESULT was already written for it above.
  if (!blank(chosen)) {
    provider_log_ok(kTag, elapsed_ms, char_count(chosen));
    if (fallback) provider_log(kTag, "used_input_transcript", "Model produced no output; used the input transcript fallback", key);
  }
  return TranscribeResult{std::move(chosen), elapsed_ms};
}

std::string qwen_omni_close_details(const ws::Message& close) {
  if (!close.close_reason) return "no close frame details";
  return fmt::format("code={} reason={}", close.close_code, log_excerpt(*close.close_reason, 200));
}

// Wraps an error and decides whether a slower attempt is worth it. The search runs over the
// finished error string, so it relies on qwen_omni_close_details and wait_for_omni_event writing
// "code=1007" in just that form.
OmniResult qwen_omni_close_reason(std::string error) {
  const std::string lower = text::ascii_lower(error);
  const bool retry = lower.find("input traffic exceeds") != std::string::npos || lower.find("code=1007") != std::string::npos;
  return {err(std::move(error)), retry};
}

namespace {

OmniResult qwen_omni_close_reason_or(Result<TranscribeResult> result) {
  if (!result) return qwen_omni_close_reason(std::move(result).error());
  return {std::move(result), false};
}

}  // namespace

// Runs one attempt over its own socket. The burst and rate come from the caller, which lowers the
// burst to 0 for the second try.
OmniResult qwen_omni_transcribe(const OmniAttempt& a, const AsrEnv& env) {
  const std::string& key = a.api_key;
  auto fail = [&](std::string_view step, std::string message) {
    return qwen_omni_close_reason(provider_error(kTag, step, std::move(message), key));
  };
  if (unsendable("Bearer " + key)) return qwen_omni_close_reason(unsendable_key_error(kTag, key));
  auto connected = ws::Client::connect(omni_url(env, a.model), omni_options(key, env));
  if (!connected) return fail("connect", fmt::format("WebSocket connection failed: {}", connected.error()));
  ws::Client& socket = **connected;
  // Called anew for each send, so a long upload has a limit per message and none for the whole.
  auto send_deadline = [&] { return Clock::now() + env.timings.socket_send; };

  if (auto created = wait_for_omni_event(socket, "session.created", kTag, key, env); !created) {
    return qwen_omni_close_reason(created.error());
  }
  // Sent only after session.created, and audio waits for session.updated, so no chunk goes out
  // before the settings are acknowledged.
  if (auto sent = socket.send_text(session_update(a.instructions), send_deadline()); !sent) {
    return fail("send_session_update", fmt::format("Failed to send session.update: {}", sent.error()));
  }
  if (auto updated = wait_for_omni_event(socket, "session.updated", kTag, key, env); !updated) {
    return qwen_omni_close_reason(updated.error());
  }

  Sending s;
  // Rounds up, so a short last chunk counts: 6401 bytes give (6401 + 3199) / 3200 = 3 chunks, 6400
  // give 2.
  s.chunks = (a.pcm.size() + kChunkBytes - 1) / kChunkBytes;
  OmniTranscript transcript;
  const auto pacing_start = Clock::now();
  // A rate of 0 would divide by zero in the pacing below.
  const double rate = static_cast<double>(a.rate == 0 ? 1 : a.rate);
  const std::string audio = seconds_text(a.audio_sec);
  // A close that arrived while a message was written is the real cause of
  // the failed send, with the service's code and reason.
  auto close_that_ended_a_send = [&]() -> std::optional<ws::Message> {
    if (auto ready = socket.poll(); ready && ready->has_value() && (*ready)->kind == ws::Message::Kind::Close) {
      return std::move(**ready);
    }
    return std::nullopt;
  };
  auto failed_send = [&](std::string_view step, std::string_view what, const std::string& error) {
    if (auto close = close_that_ended_a_send()) {
      return fail(step, fmt::format("Failed to send {}: the server closed the connection: {}", what,
                                    qwen_omni_close_details(*close)));
    }
    return fail(step, fmt::format("Failed to send {}: {}", what, error));
  };
  auto closed_while_sending = [&](std::uint64_t index, const ws::Message& close) {
    return fail("closed_while_sending", fmt::format("Server closed the connection while sending chunk {}/{} (audio={}s): {}",
                                                    index + 1, s.chunks, audio, qwen_omni_close_details(close)));
  };
  for (std::uint64_t index = 0; index < s.chunks && !s.completed; ++index) {
    const std::string_view chunk = a.pcm.substr(index * kChunkBytes, kChunkBytes);
    const std::string message = Json{{"audio", base64::encode(chunk)}, {"type", "input_audio_buffer.append"}}.dump();
    const std::uint64_t wire = s.wire_bytes + message.size();
    // Counted with the message about to go, so it waits until the rate allows all bytes through
    // its end. With a burst of 2,400,000 and a rate of 2,000,000, a total of 3,400,000 is due 0.5
    // s after pacing_start. Measuring from the start lets slow sends use up the wait instead of
    // adding to it.
    if (wire > a.burst) {
      const auto due = pacing_start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(wire - a.burst) / rate));
      const auto now = Clock::now();
      if (due > now) {
        ++s.waits;
        s.waited += due - now;
        std::this_thread::sleep_until(due);
      }
    }
    if (auto sent = socket.send_text(message, send_deadline()); !sent) {
      if (auto close = close_that_ended_a_send()) return closed_while_sending(index, *close);
      // Only a refusal past the burst points at the service's traffic limit.
      return {err(provider_error(kTag, "send_audio",
                                 fmt::format("Failed to send audio chunk {}/{} (wire_bytes={}): {}", index + 1, s.chunks,
                                             s.wire_bytes, sent.error()),
                                 key)),
              s.wire_bytes > a.burst};
    }
    s.wire_bytes = wire;
    // Takes in what has arrived without waiting, so a close, an error or early text is seen
    // between chunks and not only after the upload.
    for (;;) {
      auto ready = socket.poll();
      if (!ready) {
        return fail("recv_while_sending", fmt::format("Read failed while sending chunk {}/{} (audio={}s): {}", index + 1,
                                                      s.chunks, audio, ready.error()));
      }
      if (!ready->has_value()) break;
      const ws::Message& m = **ready;
      // An ended stream only stops this reading; the next send or read has to report it.
      if (m.kind == ws::Message::Kind::End) break;
      if (m.kind == ws::Message::Kind::Close) {
        return closed_while_sending(index, m);
      }
      if (m.kind != ws::Message::Kind::Text) continue;
      auto event = parse_body(m.data);
      if (!event) continue;
      auto outcome = parse_qwen_omni_event(*event, transcript);
      // The collected text is measured after each event, so a flood of deltas stops the attempt
      // early, with an error rather than a cut text.
      if (transcript.collected() > env.max_answer_bytes) {
        close_quietly(socket);
        return fail("too_long", too_long_transcript(env.max_answer_bytes));
      }
      if (outcome.kind == OmniEventOutcome::Kind::Completed) {
        provider_log(kTag, "completed_while_sending", fmt::format("chunks_sent={}/{}", index + 1, s.chunks), key);
        // Ends the outer loop as well, through its condition; the remaining chunks are not sent.
        s.completed = true;
        break;
      }
      if (outcome.kind == OmniEventOutcome::Kind::Failed) {
        close_quietly(socket);
        return fail("server_error_while_sending", fmt::format("Qwen Omni error [{}] while sending chunk {}/{} (audio={}s): {}",
                                                              outcome.code, index + 1, s.chunks, audio, outcome.message));
      }
    }
  }
  provider_log(kTag, "pacing",
               fmt::format("mode={} wire_bytes={} chunks={} burst={} rate={} waits={} waited_ms={} send_ms={}",
                           a.burst > 0 ? "burst" : "throttle_retry", s.wire_bytes, s.chunks, a.burst, a.rate, s.waits,
                           std::chrono::duration_cast<std::chrono::milliseconds>(s.waited).count(), ms_since(pacing_start)),
               key);

  // The service has already finished the response, so commit and response.create are skipped and
  // the text gathered so far is the result.
  if (s.completed) {
    close_quietly(socket);
    const std::uint64_t elapsed = ms_since(a.start);
    return qwen_omni_close_reason_or(qwen_omni_finish_result(
        std::move(transcript), {}, elapsed,
        fmt::format("audio_sec={} elapsed={}ms model={} chunks={} ended_while_sending=true", audio, elapsed, log_excerpt(a.model, 200), s.chunks),
        key));
  }
  // With turn detection off, commit closes the audio and response.create asks for the answer, in
  // that order.
  if (auto sent = socket.send_text(R"({"type":"input_audio_buffer.commit"})", send_deadline()); !sent) {
    return failed_send("send_commit", "commit", sent.error());
  }
  if (auto sent = socket.send_text(R"({"type":"response.create"})", send_deadline()); !sent) {
    return failed_send("send_response_create", "response.create", sent.error());
  }
  provider_log(kTag, "audio_sent", fmt::format("chunks={}", s.chunks), key);

  OmniEndReason reason;
  for (bool collecting = true; collecting;) {
    auto next = socket.read(Clock::now() + env.timings.omni_collect);
    if (!next) {
      // A read error costs the result only if no text came. Otherwise the loop ends and what was
      // gathered counts as the answer, even if response.done was still due.
      if (blank(transcript.response_text) && blank(transcript.input_transcript)) {
        return fail("recv", fmt::format("Failed to receive message: {}", next.error()));
      }
      provider_log(kTag, "recv_error_after_result",
                   fmt::format("A result was already received; treating as success: {}", log_excerpt(next.error(), 200)), key);
      break;
    }
    // Unlike a read error, a time-out fails even when some text has arrived; the message tells how
    // many characters.
    if (!next->has_value()) {
      close_quietly(socket);
      return fail("recv_timeout", fmt::format("Timed out waiting for a response ({}s); audio={}s received_chars={}",
                                              env.timings.omni_collect.count() / 1000, audio,
                                              char_count(transcript.response_text)));
    }
    const ws::Message& m = **next;
    switch (m.kind) {
      // A close is not an error yet: qwen_omni_finish_result makes it one only when no transcript
      // came.
      case ws::Message::Kind::Close:
        reason = {OmniEndReason::Kind::Closed, qwen_omni_close_details(m)};
        provider_log(kTag, "close", reason.details, key);
        collecting = false;
        break;
      case ws::Message::Kind::End:
        reason = {OmniEndReason::Kind::StreamEnded, {}};
        collecting = false;
        break;
      case ws::Message::Kind::Binary:
        break;
      case ws::Message::Kind::Text: {
        auto event = parse_body(m.data);
        // One unreadable event is skipped, not fatal, as the text may still come in others.
        if (!event) break;
        auto outcome = parse_qwen_omni_event(*event, transcript);
        if (transcript.collected() > env.max_answer_bytes) {
          close_quietly(socket);
          return fail("too_long", too_long_transcript(env.max_answer_bytes));
        }
        if (outcome.kind == OmniEventOutcome::Kind::Completed) collecting = false;
        if (outcome.kind == OmniEventOutcome::Kind::Failed) {
          close_quietly(socket);
          return fail("server_error", fmt::format("Qwen Omni error [{}]: {}", outcome.code, outcome.message));
        }
        break;
      }
    }
  }
  close_quietly(socket);
  const std::uint64_t elapsed = ms_since(a.start);
  return qwen_omni_close_reason_or(qwen_omni_finish_result(
      std::move(transcript), reason, elapsed,
      fmt::format("audio_sec={} elapsed={}ms model={} chunks={}", audio, elapsed, log_excerpt(a.model, 200), s.chunks), key));
}

// Checks the request, fills the attempt and runs it at most twice. Audio is decoded before the key
// is looked at, so empty audio gets the empty-input answer even without a key.
PathResult qwen_omni_with_retry(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const std::string& key = req.asr_config.api_key;
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  if (blank(key)) {
    return err(provider_bad_key_error(kTag, "credentials", "Qwen-Omni is missing the API Key; complete it in Settings", key));
  }
  OmniAttempt a;
  a.api_key = key;
  a.model = omni_model(req.asr_config);
  auto instructions = extra_string(req.asr_config.extra, "instructions");
  a.instructions = instructions && !instructions->empty() ? *instructions : std::string(kDefaultInstructions);
  // Hotwords go after custom instructions as well as after the default ones.
  if (auto joined = join_hotwords(req.hotwords)) a.instructions += std::string(kHotwordHeading) + *joined;
  a.pcm = *pcm;
  a.audio_sec = static_cast<double>(pcm->size()) / 32000.0;
  provider_log(kTag, "start",
               fmt::format("pcm_bytes={} audio_sec={} model={} hotwords={}", pcm->size(), seconds_text(a.audio_sec), log_excerpt(a.model, 200),
                           req.hotwords.size()),
               key);
  // Set once for both attempts, so the elapsed time of a retried request includes the first try.
  a.start = Clock::now();
  a.burst = kFirstBurst;
  a.rate = kRate;
  OmniResult first = qwen_omni_transcribe(a, env);
  if (first.outcome || !first.retry_without_burst) return std::move(first.outcome);
  provider_log(kTag, "rate_limited_retry", fmt::format("retrying once without burst: {}", log_excerpt(first.outcome.error(), 200)),
               key);
  // With a burst of 0 the first byte is already paced: 1,000,000 message bytes are due after 0.5
  // s. The second attempt's own retry flag is ignored, so there is no third.
  a.burst = 0;
  return std::move(qwen_omni_transcribe(a, env).outcome);
}

// Opens a socket and waits for session.created only; it sends neither settings nor audio, so a
// pass shows nothing about transcription itself.
TestResult qwen_omni_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string model = omni_model(cfg);
  if (unsendable("Bearer " + cfg.api_key)) return test_failed(unsendable_key_error(kTestTag, cfg.api_key), 0);
  const auto start = Clock::now();
  auto socket = ws::Client::connect(omni_url(env, model), omni_options(cfg.api_key, env));
  if (!socket) {
    return test_failed(provider_error(kTestTag, "connect", fmt::format("Connection failed: {}", socket.error()), cfg.api_key),
                       ms_since(start));
  }
  auto created = wait_for_omni_event(**socket, "session.created", kTestTag, cfg.api_key, env);
  (*socket)->close();
  const std::uint64_t elapsed = ms_since(start);
  if (!created) {
    ConnectionTestResult r = test_failed(created.error(), elapsed);
    r.detail = fmt::format("Protocol handshake failed after {}ms", elapsed);
    return r;
  }
  return ConnectionTestResult{true, fmt::format("Connection successful, model: {} ({}ms)", model, elapsed), elapsed, ""};
}

}  // namespace vokra::providers
