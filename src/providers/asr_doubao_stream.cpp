// Doubao one-shot recognition over the streaming socket ("bigmodel_nostream"):
// the whole recording in one last-packet frame, then the results until the
// last one. Every wait is bounded (acknowledgement, results by the length of
// the audio), so a silent service fails the dictation instead of hanging it.
#include "providers/asr_doubao_stream.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"
#include "providers/socket_paths.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "doubao/nostream";
constexpr std::string_view kTestTag = "doubao/nostream-test";

// Fractions of a millisecond are dropped: 2.5 becomes 2500 ms, 0.0015 becomes 1 ms.
std::chrono::milliseconds seconds_ms(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// An error frame's failure, the hint of its status code after the frame's
// text in full-width parentheses when there is one: one format for each
// wording, so a page tells the program's hint apart from the service's text.
std::string frame_error(bool at_ack, const DoubaoServerFrame& f) {
  const auto hint = doubao_status_hint(f.text);
  if (at_ack) return hint ? fmt::format("Server error: {}（{}）", f.text, *hint) : fmt::format("Server error: {}", f.text);
  return hint ? fmt::format("Recognition error: {}（{}）", f.text, *hint) : fmt::format("Recognition error: {}", f.text);
}

}  // namespace

// Turns the configured HTTP base into a socket URL: an http base gives ws, while an https base, or
// one with neither prefix, gives wss. No slash is inserted between the parts, so the path has to
// bring its own. Only the local view is shortened; the configured endpoint stays as it was.
std::string doubao_socket_url(const AsrEnv& env, std::string_view path) {
  std::string_view base = env.endpoints.doubao;
  std::string scheme = "wss://";
  if (base.starts_with("https://")) {
    base.remove_prefix(8);
  } else if (base.starts_with("http://")) {
    base.remove_prefix(7);
    scheme = "ws://";
  }
  return scheme + std::string(base) + std::string(path);
}

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of UUID text and the terminating null.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// Shared by the live and the one-shot connect; the live one asks for a request id, the one-shot
// one does not. Ids are generated on each call, so every attempt carries new ones.
ws::ConnectOptions doubao_connect_options(const AsrEnv& env, const DoubaoAuth& auth, std::string_view resource_id,
                                          bool with_request_id, ws::Handshake* handshake, Clock::time_point deadline) {
  ws::ConnectOptions o;
  o.headers.emplace_back("X-Api-Resource-Id", std::string(resource_id));
  if (with_request_id) o.headers.emplace_back("X-Api-Request-Id", new_uuid());
  o.headers.emplace_back("X-Api-Connect-Id", new_uuid());
  o.headers.emplace_back("Connection", "Upgrade");
  for (auto& h : doubao_auth_headers(auth)) o.headers.push_back(std::move(h));
  // The list names the request id even when that header was not added above.
  o.order = {"Host", "X-Api-Resource-Id", "X-Api-Request-Id", "X-Api-Connect-Id", "Sec-WebSocket-Key",
             "Sec-WebSocket-Version", "Connection", "Upgrade"};
  o.user_agent = false;
  // Rounded up: an attempt that times out has then reached the shared
  // deadline, so no further attempt starts in the fraction left over.
  o.timeout = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
  o.extra_ca_file = env.socket_extra_ca_file;
  o.cancel = env.cancel;
  // The caller reads its handshake object after the connect, for the log id or the refusal's
  // status and body, so the object has to outlive the call.
  o.handshake = handshake;
  return o;
}

// Run before each attempt; an empty result means the attempt may start. Cancellation is tested
// first, so it is the reason given when the deadline has passed as well.
std::optional<std::string> doubao_attempt_refused(const AsrEnv& env, Clock::time_point deadline) {
  // A null cancel flag means this connect cannot be cancelled.
  if (env.cancel && env.cancel->load()) return "connect cancelled";
  if (Clock::now() >= deadline) return "timed out while connecting";
  return std::nullopt;
}

void log_doubao_handshake_logid(std::string_view tag, const ws::Handshake& handshake) {
  log::write_log_line(fmt::format("{} [doubao] {} handshake ok logid={}", log::kOriginTag, tag,
                                  printable_header(handshake.headers, "X-Tt-Logid").value_or("<none>")));
}

// Tries the same path under the duration resource, then the concurrent one, and returns the
// resource that was accepted along with the socket, so callers can report it. Transcription and
// the connection test share it and differ only in the tag.
Result<DoubaoConnection> doubao_nostream_connect(const DoubaoAuth& auth, std::string_view tag, const AsrEnv& env) {
  const std::string url = doubao_socket_url(env, kDoubaoNostreamPath);
  // Checked before any socket opens, because the credentials travel as request headers.
  if (!auth.sendable()) {
    return err(provider_error(tag, "build_request",
                              "Failed to build request: a credential contains a control character and cannot be sent",
                              auth.key));
  }
  std::string last = "Unknown error";
  // One bound for the attempts together: a host that never answers costs
  // it once, not once per resource id.
  const auto deadline = Clock::now() + env.timings.socket_connect;
  for (std::string_view resource : {kDoubaoResourceDuration, kDoubaoResourceConcurrent}) {
    if (auto stop = doubao_attempt_refused(env, deadline)) {
      last = *stop;
      break;
    }
    ws::Handshake handshake;
    auto socket = ws::Client::connect(url, doubao_connect_options(env, auth, resource, false, &handshake, deadline));
    if (socket) {
      log_doubao_handshake_logid(fmt::format("{} resourceId={} auth={}", tag, resource, auth.label()), handshake);
      return DoubaoConnection{std::move(socket).value(), std::string(resource)};
    }
    last = socket.error();
    // The excerpt shortens only the log line; the error returned after the loop carries the last
    // failure whole.
    provider_log(tag, "connect_attempt_failed",
                 fmt::format("resourceId={} auth={} err={}", resource, auth.label(), log_excerpt(last, 200)), auth.key);
  }
  return err(provider_error(tag, "connect", fmt::format("WebSocket connection failed: {}", last), auth.key));
}

// Legacy credentials identify the user by their app id; the others share one fixed name.
std::string doubao_uid(const DoubaoAuth& auth) { return auth.legacy() ? auth.app_id : "vokra"; }

std::string doubao_missing_credential(std::string_view which) {
  return fmt::format("Doubao ASR is missing {}; complete it in Settings", which);
}

// Builds the JSON that opens both live and one-shot sessions. It has to go out before any audio,
// since it declares how the audio bytes are to be read.
std::string doubao_full_request(std::uint32_t rate, const std::string& uid, const std::vector<std::string>& hotwords) {
  Json request = Json::object();
  // Without a hotword context the corpus key is left out altogether, not sent empty.
  if (auto context = doubao_hotword_context(hotwords)) request["corpus"] = Json{{"context", std::move(*context)}};
  request["enable_itn"] = true;
  request["enable_punc"] = true;
  request["model_name"] = "bigmodel";
  // Goes together with the readers' handling of text: each result replaces the previous one and is
  // never appended.
  request["result_type"] = "full";
  request["show_utterances"] = true;
  Json body = Json::object();
  // Describes 16-bit mono PCM. The rate must be that of the audio sent afterwards; at 16000 one
  // second is 32000 bytes.
  body["audio"] = Json{{"bits", 16}, {"channel", 1}, {"format", "pcm"}, {"rate", rate}};
  body["request"] = std::move(request);
  body["user"] = Json{{"uid", uid}};
  return body.dump();
}

std::optional<std::string> doubao_status_hint(std::string_view error_text) {
  auto parsed = parse_body(std::string(error_text));
  // An error text that is plain words and not a JSON object simply has no hint.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto code = parsed->find("code");
  if (code == parsed->end()) return std::nullopt;
  // Dumping a string would keep its quotes, so strings are read directly: a code of 7 and a code
  // of "7" both look up 7.
  const std::string text = code->is_string() ? code->get<std::string>() : code->dump();
  return volcengine_status_text(text);
}

std::optional<std::string> doubao_code_reason(const ws::Message& close) {
  // Without a reason the close code is not reported either; callers then fall back to the default
  // detail.
  if (!close.close_reason) return std::nullopt;
  return fmt::format("code={} reason={}", close.close_code, log_excerpt(*close.close_reason, 200));
}

std::string doubao_default_detail(const std::optional<std::string>& detail) { return detail.value_or("No details"); }

std::string doubao_unreadable_final(std::string_view why) {
  return fmt::format("the final result cannot be read: {}", why);
}

// Has three outcomes callers must tell apart: an error for a payload that cannot be read, an empty
// optional when there is no new text, and the text itself. A result object whose text is "hi"
// gives "hi", an empty result object gives the empty optional, and a result that is an array gives
// an error.
Result<std::optional<std::string>> doubao_result_text(std::string_view payload) {
  using Text = std::optional<std::string>;
  auto parsed = parse_body(std::string(payload));
  if (!parsed) return err(parsed.error());
  if (!parsed->is_object()) return Text{};
  // A result or text of another type is no empty result: its words are lost.
  auto result = parsed->find("result");
  if (result == parsed->end() || result->is_null()) return Text{};
  if (!result->is_object()) return err(fmt::format("the result is {}, not an object", result->type_name()));
  auto text = result->find("text");
  if (text == result->end() || text->is_null()) return Text{};
  if (!text->is_string()) return err(fmt::format("the result's text is {}, not a string", text->type_name()));
  // An empty string counts as no new text, so it cannot wipe out words a caller already holds.
  if (text->get_ref<const std::string&>().empty()) return Text{};
  return Text{text->get<std::string>()};
}

// Runs in a fixed order: decode the audio, resolve the credentials, connect, send the request,
// wait for the acknowledgement, upload, then read until the last result. Bad audio or missing
// credentials therefore fail before any network use.
PathResult doubao_nostream_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  // Used for errors until the credentials are resolved; from then on the resolved key takes its
  // place.
  const std::string& raw_key = req.asr_config.api_key;
  auto pcm = decode_audio(kTag, req.audio_b64, raw_key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, raw_key);
  auto auth = resolve_doubao_auth(req.asr_config);
  if (!auth) return err(provider_bad_key_error(kTag, "credentials", doubao_missing_credential(auth.error()), raw_key));
  const std::string& key = auth->key;
  // The length of the recording sets both the upload bound and the result bound below.
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  provider_log(kTag, "start",
               fmt::format("pcm_bytes={} audio_sec={} rate={} hotwords={} auth={}", pcm->size(), seconds_text(seconds),
                           req.sample_rate, req.hotwords.size(), auth->label()),
               key);
  // The reported time starts here, so it includes connecting and uploading but not the decoding of
  // the audio.
  const auto start = Clock::now();
  auto conn = doubao_nostream_connect(*auth, kTag, env);
  if (!conn) return err(conn.error());
  ws::Client& socket = *conn->socket;

  const std::string request = encode_doubao_full_request(doubao_full_request(req.sample_rate, doubao_uid(*auth), req.hotwords));
  if (auto sent = socket.send_binary(request, Clock::now() + env.timings.socket_send); !sent) {
    return err(provider_error(kTag, "send_request", fmt::format("Failed to send request: {}", sent.error()), key));
  }
  {
    // Reading the reply before the upload means a refused request fails without the recording
    // being sent.
    auto ack = socket.read(Clock::now() + env.timings.task_started);
    if (!ack) {
      return err(provider_error(kTag, "recv_ack", fmt::format("Failed to receive acknowledgement: {}", ack.error()), key));
    }
    // A successful read without a message means the wait ran out, which is a different failure
    // from a broken socket.
    if (!ack->has_value()) {
      return err(provider_error(kTag, "ack_timeout",
                                fmt::format("Timed out waiting for the acknowledgement after {}s",
                                            std::chrono::duration_cast<std::chrono::seconds>(env.timings.task_started).count()),
                                key));
    }
    if ((*ack)->kind == ws::Message::Kind::Binary) {
      auto frame = decode_doubao_frame((*ack)->data);
      if (!frame) return err(provider_error(kTag, "parse_ack", frame.error(), key));
      if (frame->is_error) {
        return err(provider_error(kTag, "server_error_on_ack", frame_error(true, *frame), key));
      }
    }
  }
  {
    // The whole recording in one frame; its upload gets time by its length.
    const std::string audio = encode_doubao_audio(*pcm, true);
    // The encoded frame holds its own copy of the samples, so the original is released before the
    // possibly long upload. The frame itself goes at the end of this block, before the wait for
    // results.
    pcm->clear();
    pcm->shrink_to_fit();
    // A recording of 60 seconds gets the normal send bound plus 60 seconds.
    if (auto sent = socket.send_binary(audio, Clock::now() + env.timings.socket_send + seconds_ms(seconds)); !sent) {
      return err(provider_error(kTag, "send_audio", fmt::format("Failed to send audio: {}", sent.error()), key));
    }
  }
  std::string transcript;
  bool final_received = false;
  std::string last_detail = "(no result packet received)";
  // One deadline for all reads, so partial results do not extend it. A recording of 60 seconds
  // gets the base plus 30 seconds.
  const auto deadline = Clock::now() + env.timings.result_base + seconds_ms(seconds * 0.5);
  for (bool reading = true; reading;) {
    auto next = socket.read(deadline);
    if (!next) return err(provider_error(kTag, "recv", fmt::format("Failed to receive result: {}", next.error()), key));
    if (!next->has_value()) {
      return err(provider_error(kTag, "result_timeout",
                                fmt::format("Timed out waiting for the final result (received_chars={} elapsed={}ms)",
                                            char_count(transcript), ms_since(start)),
                                key));
    }
    const ws::Message& m = **next;
    switch (m.kind) {
      case ws::Message::Kind::End:
        // Leaves the loop with final_received still false, which is turned into an error below.
        reading = false;
        break;
      case ws::Message::Kind::Close: {
        const std::string detail = doubao_default_detail(doubao_code_reason(m));
        socket.close();
        // Partial text received so far is dropped: a close before the last frame fails the whole
        // dictation.
        return err(provider_error(
            kTag, "closed_before_result",
            fmt::format("Doubao closed the connection before recognition completed ({})", detail), key));
      }
      case ws::Message::Kind::Text:
        break;
      case ws::Message::Kind::Binary: {
        auto frame = decode_doubao_frame(m.data);
        if (!frame) return err(provider_error(kTag, "parse_result", frame.error(), key));
        if (frame->is_error) {
          return err(provider_error(kTag, "server_error", frame_error(false, *frame), key));
        }
        // Kept only for the log line written when the final transcript turns out empty.
        last_detail = summarize_body(frame->text);
        auto text = doubao_result_text(frame->text);
        // An unreadable partial result is skipped because a later one can replace it; nothing
        // follows the last one, and the earlier text may be incomplete.
        if (!text && frame->is_last) {
          socket.close();
          return err(provider_error(kTag, "parse_result", doubao_unreadable_final(text.error()), key));
        }
        // The first test rules out an error, the second an absent text. Results of "hel" and then
        // "hello" leave "hello", and a last frame without text keeps what came before.
        if (text && *text) transcript = std::move(**text);
        if (frame->is_last) {
          final_received = true;
          reading = false;
        }
        break;
      }
    }
  }
  socket.close();
  const std::uint64_t elapsed = ms_since(start);
  if (!final_received) {
    return err(provider_error(kTag, "stream_ended_without_result",
                              fmt::format("Doubao connection ended without a final result (received_chars={} elapsed={}ms)",
                                          char_count(transcript), elapsed),
                              key));
  }
  // A final result without words is a success with an empty transcript, not an error; it is logged
  // with the last payload's summary so it can be told apart later.
  if (transcript.empty()) {
    provider_log_empty_result(kTag,
                              fmt::format("Server returned a final result with an empty transcript resourceId={} "
                                          "audio_sec={} elapsed={}ms {}",
                                          conn->resource_id, seconds_text(seconds), elapsed, last_detail),
                              key);
    return TranscribeResult{"", elapsed};
  }
  // The characters are counted before the transcript is moved into the result.
  provider_log_ok(kTag, elapsed, char_count(transcript));
  return TranscribeResult{std::move(transcript), elapsed};
}

// Checks only that the service accepts the upgrade with these credentials under one of the two
// resources. No request or audio is sent, so a pass says nothing about recognition itself.
TestResult doubao_nostream_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  auto auth = resolve_doubao_auth(cfg);
  // Nothing has been timed yet, hence the zero.
  if (!auth) return test_failed(fmt::format("{} has not been configured", auth.error()), 0);
  const auto start = Clock::now();
  auto conn = doubao_nostream_connect(*auth, kTestTag, env);
  if (!conn) return test_failed(conn.error(), ms_since(start));
  conn->socket->close();
  return test_passed(ms_since(start), "Resource: " + conn->resource_id);
}

}  // namespace vokra::providers
