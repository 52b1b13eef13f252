/*
 * Opens live transcription sockets for Gemini and OpenAI and returns them once the service has
 * accepted the session. Both connect functions follow one path: check the key, connect, send the
 * session settings, then let wait_for_ack read messages until a service-specific judge reports
 * readiness or failure. The order matters, because the acknowledgement answers the settings
 * message. On failure the socket is dropped with the local result; on success it moves to the
 * caller with the model name. The connection tests run this same path and close the socket at
 * once.
 */
#include "providers/live_sockets.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kGeminiTag = "gemini/live";
constexpr std::string_view kOpenAiTag = "openai/live";
// OpenAI's session.update declares this rate to the service; on the Gemini path it appears only in
// the log line.
constexpr std::uint32_t kRate = 16000;
// hotword_capability reports the same number as the streaming cap of openai_live_transcribe, so
// the two must change together.
constexpr std::size_t kMaxKeywords = 100;

// Drops everything up to and including "://"; a base without a scheme is returned whole.
std::string host_of(std::string_view base) {
  const auto scheme = base.find("://");
  return std::string(scheme == std::string_view::npos ? base : base.substr(scheme + 3));
}

ws::ConnectOptions socket_options(const AsrEnv& env) {
  ws::ConnectOptions options;
  options.timeout = env.timings.socket_connect;
  options.extra_ca_file = env.socket_extra_ca_file;
  options.cancel = env.cancel;
  return options;
}

// The pointer refers into the message and is valid only while that message lives unchanged. Null
// covers a non-object, a missing type and a type that is not a string.
const std::string* type_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("type");
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// What a handshake wait makes of one message: ready, a failure, or read on.
enum class Ack { Ready, Ignore };

// Reads until `judge` finds the acknowledgement or the deadline (for the
// whole wait) passes; the end of the stream, a close and a read error fail
// with the texts both services share.
template <class Judge>
Status wait_for_ack(ws::Client& socket, const StepErrors& fail, Clock::time_point deadline, std::string_view ended,
                    std::string_view timeout_step, std::string_view timeout_message, bool binary_as_text, Judge judge) {
  // The deadline is a fixed point in time, so messages that are skipped or ignored do not extend
  // the wait.
  for (;;) {
    auto next = socket.read(deadline);
    if (!next) return err(fail("recv_ack", fmt::format("Failed to receive acknowledgement: {}", next.error())));
    // A successful read without a message means that the deadline passed; it has its own step
    // name, apart from read errors.
    if (!next->has_value()) return err(fail(timeout_step, std::string(timeout_message)));
    const ws::Message& m = **next;
    if (m.kind == ws::Message::Kind::End) return err(fail("closed_before_ready", std::string(ended)));
    if (m.kind == ws::Message::Kind::Close) {
      const std::string reason = m.close_reason ? *m.close_reason : std::string("No reason");
      // The close reason is the peer's text, so it is shortened before it enters the error.
      return err(fail("closed_before_ready", fmt::format("Server closed the session: {}", log_excerpt(reason, 200))));
    }
    if (m.kind == ws::Message::Kind::Binary && !binary_as_text) continue;
    auto parsed = parse_body(m.data);
    // A message that does not parse is skipped and does not end the handshake.
    if (!parsed) continue;
    Result<Ack> verdict = judge(*parsed);
    // The judge has already built its error through the same StepErrors, so it is passed on
    // without a second wrapping.
    if (!verdict) return err(verdict.error());
    if (*verdict == Ack::Ready) return ok_status();
  }
}

// The time covers connecting and the full handshake, on failure as well. A pass therefore means
// that the service accepted the key and the session settings; no audio is sent.
template <class Connect>
TestResult live_test(std::string model, Connect connect) {
  const auto start = Clock::now();
  auto connection = connect();
  if (!connection) return test_failed(connection.error(), ms_since(start));
  connection->socket->close();
  return test_passed(ms_since(start), fmt::format("model: {}", model));
}

}  // namespace

// No value means that the message carries no error member, while an error of an unexpected shape
// still counts and reads "Unknown error". The code is dumped as JSON: message "bad" with code 400
// gives "bad code=400", and a string code keeps its quotes.
std::optional<std::string> parse_gemini_live_error(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto e = message.find("error");
  if (e == message.end()) return std::nullopt;
  std::string text = "Unknown error";
  std::string code;
  if (e->is_object()) {
    if (auto m = e->find("message"); m != e->end() && m->is_string()) text = m->get<std::string>();
    if (auto c = e->find("code"); c != e->end()) code = " code=" + c->dump();
  }
  return text + code;
}

// Also removes white space inside the key, which trimming leaves: "ab cd" becomes "abcd".
// next_char moves i past one character, so the slice from begin copies all the bytes of a
// multi-byte character. Encoding comes last, so that it sees only the characters kept.
std::string gemini_key_query(std::string_view trimmed_key) {
  std::string kept;
  for (std::size_t i = 0; i < trimmed_key.size();) {
    const std::size_t begin = i;
    if (!text::is_white_space(text::next_char(trimmed_key, i))) kept += trimmed_key.substr(begin, i - begin);
  }
  return percent_encode(kept);
}

Result<LiveConnection> gemini_live_connect(const AsrProviderConfig& config, const AsrEnv& env) {
  const std::string& raw_key = config.api_key;
  const std::string_view key = text::trim(raw_key);
  const StepErrors fail(kGeminiTag, raw_key, env.cancel);
  if (key.empty()) {
    return err(fail.bad_key("credentials", "Gemini live transcription is missing the API Key; complete it in Settings"));
  }
  std::string model = gemini_live_model(config);
  // The key is part of this URL, so the URL must stay out of logs; the "connected" line below
  // shows the host instead.
  const std::string url = fmt::format("{}/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key={}",
                                      env.endpoints.gemini_ws, gemini_key_query(key));
  auto socket = ws::Client::connect(url, socket_options(env));
  if (!socket) return err(fail("connect", fmt::format("WebSocket connection failed: {}", socket.error())));
  provider_log(kGeminiTag, "connected",
               fmt::format("status={} host={} model={} rate={}", status_text((*socket)->status()),
                           host_of(env.endpoints.gemini_ws), log_excerpt(model, 200), kRate),
               raw_key);
  // The service is sent the prefixed name: "abc" goes out as "models/abc", and a name that has the
  // prefix is not given a second one. The logs and the returned connection keep the configured
  // form.
  const std::string wire_model = model.starts_with("models/") ? model : "models/" + model;
  const Json setup = {{"setup",
                       {{"generationConfig", {{"responseModalities", Json::array({"TEXT"})}}},
                        {"inputAudioTranscription", Json::object()},
                        {"model", wire_model}}}};
  // Sending has its own time limit; the acknowledgement wait starts a new one after the send has
  // succeeded.
  if (auto sent = (*socket)->send_text(setup.dump(), Clock::now() + env.timings.socket_send); !sent) {
    return err(fail("send_setup", fmt::format("Failed to send setup: {}", sent.error())));
  }
  // The true argument lets binary messages be parsed as JSON too, so an acknowledgement that
  // arrives in a binary frame is not skipped.
  auto ready = wait_for_ack(**socket, fail, Clock::now() + env.timings.live_ack,
                            "WebSocket closed before setup completed", "setup_timeout",
                            "Timed out waiting for the live session to start", true, [&](const Json& m) -> Result<Ack> {
                              // Accepts both spellings of the member. Readiness is tested first,
                              // so a message holding both this and an error counts as ready.
                              if (m.is_object() && (m.contains("setupComplete") || m.contains("setup_complete"))) return Ack::Ready;
                              if (auto e = parse_gemini_live_error(m)) {
                                return err(fail("server_error", fmt::format("Server rejected the session: {}", *e)));
                              }
                              return Ack::Ignore;
                            });
  if (!ready) return err(ready.error());
  provider_log(kGeminiTag, "session_ready", fmt::format("model={}", log_excerpt(model, 200)), raw_key);
  return LiveConnection{std::move(socket).value(), std::move(model)};
}

// Keeps the user's order and the first spelling of each keyword, comparing in lower case: " Foo",
// "foo" and "a<b" give just "Foo". Blank entries and those containing angle brackets or line
// breaks are left out.
std::vector<std::string> select_openai_keywords(const std::vector<std::string>& hotwords) {
  std::vector<std::string> selected;
  std::vector<std::string> lowered;
  for (const auto& h : hotwords) {
    // Counts the keywords kept, not the entries read, so skipped and duplicate entries do not use
    // up the limit.
    if (selected.size() == kMaxKeywords) break;
    const std::string_view t = text::trim(h);
    if (t.empty() || t.find_first_of("<>\r\n") != std::string_view::npos) continue;
    std::string lower = unicode_lower(t);
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end()) continue;
    lowered.push_back(std::move(lower));
    selected.emplace_back(t);
  }
  return selected;
}

Result<LiveConnection> openai_live_connect(const AsrProviderConfig& config, const std::vector<std::string>& hotwords,
                                           const AsrEnv& env) {
  const std::string& raw_key = config.api_key;
  const std::string_view key = text::trim(raw_key);
  const StepErrors fail(kOpenAiTag, raw_key, env.cancel);
  if (key.empty()) {
    return err(fail.bad_key("credentials", "OpenAI transcription is missing the API Key; complete it in Settings"));
  }
  std::string model = openai_live_model(config);
  const std::string bearer = fmt::format("Bearer {}", key);
  // Tested before connecting, so a key that cannot travel in a header gets its own credentials
  // error and opens no socket. The header uses the trimmed key, so surrounding white space does no
  // harm.
  if (unsendable(bearer)) {
    return err(fail.bad_key("authorization_header", "Invalid Authorization header: failed to parse header value"));
  }
  ws::ConnectOptions options = socket_options(env);
  options.headers = {{"Authorization", bearer}, {"openai-beta", "realtime=v1"}, {"User-Agent", "Vokra/" VOKRA_VERSION}};
  auto socket = ws::Client::connect(env.endpoints.openai_ws + "/v1/realtime?intent=transcription", options);
  if (!socket) return err(fail("connect", fmt::format("WebSocket connection failed: {}", socket.error())));
  provider_log(kOpenAiTag, "connected",
               fmt::format("status={} model={} rate={}", status_text((*socket)->status()), log_excerpt(model, 200), kRate), raw_key);
  Json transcription = {{"delay", "low"}};
  const auto keywords = select_openai_keywords(hotwords);
  // With nothing selected the keywords member is left out entirely, not sent as an empty list. It
  // has to be added before the transcription object is moved into the update below.
  if (!keywords.empty()) {
    provider_log(kOpenAiTag, "hotwords", fmt::format("keywords={} of={}", keywords.size(), hotwords.size()), raw_key);
    transcription["keywords"] = keywords;
  }
  transcription["model"] = model;
  const Json update = {
      {"session",
       {{"audio",
         {{"input", {{"format", {{"rate", kRate}, {"type", "audio/pcm"}}}, {"transcription", std::move(transcription)},
                     {"turn_detection", nullptr}}}}},
        {"type", "transcription"}}},
      {"type", "session.update"}};
  if (auto sent = (*socket)->send_text(update.dump(), Clock::now() + env.timings.socket_send); !sent) {
    return err(fail("send_session_update", fmt::format("Failed to send session.update: {}", sent.error())));
  }
  // Unlike the Gemini wait, this one passes false, so binary messages are skipped unread.
  auto ready = wait_for_ack(**socket, fail, Clock::now() + env.timings.live_ack,
                            "WebSocket closed before the session became ready", "session_ready_timeout",
                            "Timed out waiting for the transcription session to start", false, [&](const Json& m) -> Result<Ack> {
                              const std::string* type = type_of(m);
                              if (type == nullptr) return Ack::Ignore;
                              // Either event name counts as the acknowledgement; other types,
                              // apart from "error", are ignored and reading goes on.
                              if (*type == "transcription_session.updated" || *type == "session.updated") return Ack::Ready;
                              if (*type == "error") {
                                return err(fail("server_error",
                                                fmt::format("Server rejected the session: {}", openai_error_message(m))));
                              }
                              return Ack::Ignore;
                            });
  if (!ready) return err(ready.error());
  provider_log(kOpenAiTag, "session_ready", fmt::format("model={}", log_excerpt(model, 200)), raw_key);
  return LiveConnection{std::move(socket).value(), std::move(model)};
}

// Falls back to "Unknown error" when the error member is missing or not an object, or when its
// message is not a string, so the caller has text to show in each case.
std::string openai_error_message(const Json& event) {
  if (auto e = event.find("error"); e != event.end() && e->is_object()) {
    if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
  }
  return "Unknown error";
}

// Passes no hotwords, so the test's session.update carries no keywords member.
TestResult openai_live_test(const AsrProviderConfig& config, const AsrEnv& env) {
  return live_test(openai_live_model(config), [&] { return openai_live_connect(config, {}, env); });
}

TestResult gemini_live_test(const AsrProviderConfig& config, const AsrEnv& env) {
  return live_test(gemini_live_model(config), [&] { return gemini_live_connect(config, env); });
}

}  // namespace vokra::providers
