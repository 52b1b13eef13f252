// Doubao (Volcengine) flash recognition over HTTP. The service reports its
// own outcome in the X-Api-Status-Code header as well as through the HTTP
// status; both are looked at. Credentials come in two console forms.
#include <fmt/format.h>
#include <uuid/uuid.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/doubao_common.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "doubao/flash";
constexpr std::string_view kTestTag = "doubao/flash-test";
constexpr std::string_view kResource = "volc.bigasr.auc_turbo";
// The codes are kept as text because they are compared with a header value, where an empty string
// means that no code was read.
constexpr std::string_view kSuccess = "20000000";
constexpr std::string_view kSilence = "20000003";

std::string new_request_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // A UUID in text form has 36 characters, and uuid_unparse_lower adds a terminating zero.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// Keeps the field visible in log and error texts, so a missing value reads "status=-".
std::string dash_if_empty(const std::string& v) { return v.empty() ? "-" : v; }

// Builds the JSON around a short token in audio.data; dump_with_audio then receives the body, the
// token and the WAV bytes together and returns the text to send. The corpus member exists only
// when there is a hotword context, so the connection test, which passes none, sends a request
// without it. The uid is the app id for legacy credentials and a fixed name otherwise.
std::string flash_body(const DoubaoAuth& auth, std::string_view wav, const std::optional<std::string>& context) {
  Json request = Json::object();
  if (context) request["corpus"] = Json{{"context", *context}};
  request["model_name"] = "bigmodel";
  const std::string token = audio_token();
  Json body = Json::object();
  body["audio"] = Json{{"data", token}};
  body["request"] = std::move(request);
  body["user"] = Json{{"uid", auth.legacy() ? auth.app_id : std::string("vokra")}};
  return dump_with_audio(body, token, wav);
}

// Transcription and the connection test both send through here, so they differ only in body and
// timeout. Each call gets a fresh request id, and the headers that depend on the credential form
// are appended to the common ones.
http::Request flash_request(const AsrEnv& env, const DoubaoAuth& auth, std::string body, std::chrono::milliseconds timeout) {
  http::Headers headers{{"X-Api-Resource-Id", std::string(kResource)},
                        {"X-Api-Request-Id", new_request_id()},
                        {"X-Api-Sequence", "-1"},
                        {"Content-Type", "application/json"}};
  for (auto& h : doubao_auth_headers(auth)) headers.push_back(std::move(h));
  return json_request(env.endpoints.doubao + "/api/v3/auc/bigmodel/recognize/flash", std::move(headers),
                      std::move(body), timeout);
}

// A header that cannot be read becomes an empty text, which the callers treat as no code given.
std::string status_header(const Answer& a, std::string_view name) {
  return printable_header(a.headers, name).value_or("");
}

std::string api_status_message(const std::string& code, const std::string& msg, const Answer& a) {
  // One format for each wording, so the page knows the hint apart from the service's message.
  if (const auto hint = volcengine_status_text(code)) {
    return fmt::format("Doubao ASR error {}（{}）: {} [{}]", code, *hint, msg, a.trace);
  }
  return fmt::format("Doubao ASR error {}: {} [{}]", code, msg, a.trace);
}

}  // namespace

// Checks run from local to remote: audio, then credentials, and nothing is sent until both are
// usable. The answer is then judged in a fixed order: transport failure, HTTP status, JSON syntax,
// the service's own code, and last the shape of `result`. Reordering these changes which error the
// user sees when several apply.
PathResult doubao_flash_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  const std::string& key = cfg.api_key;
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  std::string wav = pcm_to_wav(*pcm, req.sample_rate);
  auto auth = resolve_doubao_auth(cfg);
  if (!auth) {
    return err(provider_bad_key_error(kTag, "credentials",
                                      fmt::format("Doubao ASR is missing {}; complete it in Settings", auth.error()), key));
  }
  if (!auth->sendable()) return err(unsendable_key_error(kTag, key));
  // Worked out now because the PCM is released before the request, while the log line for an empty
  // result still needs the length.
  const double seconds = audio_seconds(pcm->size(), req.sample_rate);
  provider_log(kTag, "start",
               fmt::format("pcm_bytes={} audio_sec={} rate={} hotwords={} auth={} resourceId={}", pcm->size(),
                           seconds_text(seconds), req.sample_rate, req.hotwords.size(), auth->label(), kResource),
               key);
  std::string body = flash_body(*auth, wav, doubao_hotword_context(req.hotwords));
  *pcm = std::string();
  // The body is complete, so the PCM and WAV buffers are given up before the wait on the network.
  // Assigning a fresh string releases the memory, which clear() need not do.
  wav = std::string();
  // The clock starts once the body is built, so encoding the audio stays out of the measured time.
  const auto start = Clock::now();
  auto outcome = exchange(env, flash_request(env, *auth, std::move(body), env.timings.doubao_flash), start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) return err(send_error(kTag, "HTTP request failed", *f, key));
  const auto& a = std::get<Answer>(outcome);
  log_doubao_response_logid(fmt::format("flash auth={}", auth->label()), a.headers);
  const std::string code = status_header(a, "X-Api-Status-Code");
  const std::string msg = status_header(a, "X-Api-Message");
  // The HTTP status is judged before the body is parsed, since an error page need not be JSON.
  // Both service headers go into the message because they may say more than the status does.
  if (!a.success()) {
    return err(provider_error(kTag, "http_status",
                              fmt::format("Doubao ASR request failed with HTTP {} [{} status={} msg={}]: {}",
                                          status_text(a.status), a.trace, dash_if_empty(code), dash_if_empty(msg),
                                          log_excerpt(a.body, 200)),
                              key));
  }
  auto parsed = answer_json(kTag, a, key);
  if (!parsed) return err(parsed.error());
  // Shared by the two ways to end without words, the silence code and a blank transcript. Both log
  // their cause and succeed with an empty text.
  auto empty = [&](std::string_view cause) {
    provider_log_empty_result(kTag,
                              fmt::format("{} audio_sec={} elapsed={}ms [{} status={} msg={}]", cause,
                                          seconds_text(seconds), a.elapsed_ms, a.trace, dash_if_empty(code),
                                          dash_if_empty(msg)),
                              key);
    return TranscribeResult{"", a.elapsed_ms};
  };
  // Silence is an answer, not a failure: the user simply said nothing.
  if (code == kSilence) return empty(*volcengine_status_text(code));
  if (!code.empty() && code != kSuccess) return err(provider_error(kTag, "api_status", api_status_message(code, msg, a), key));
  // A missing code is logged but not treated as an error; the body then decides the outcome.
  if (code.empty()) provider_log(kTag, "missing_status_header", a.trace, key);
  // The lookup is made only on an object. For any other JSON value the end iterator takes its
  // place, and the next test turns that into the same error as a missing member.
  auto result = parsed->is_object() ? parsed->find("result") : parsed->end();
  if (!parsed->is_object() || result == parsed->end()) {
    return err(provider_error(kTag, "no_result_field",
                              fmt::format("Doubao response contained no recognition result [{} status={}] {}", a.trace,
                                          dash_if_empty(code), summarize_body(a.body)),
                              key));
  }
  // A null result passes this test and ends as an empty transcript. So {} gives no_result_field,
  // {"result":null} gives an empty text, and {"result":[]} gives parse_json.
  if (!result->is_null() && !result->is_object()) {
    return err(provider_error(kTag, "parse_json",
                              parse_failure_message(fmt::format("the answer's \"result\" is a JSON {}, not an object", result->type_name()), a),
                              key));
  }
  if (result->is_object()) {
    auto text = transcript_member(*result, "text");
    if (!text) return err(provider_error(kTag, "parse_json", parse_failure_message(text.error(), a), key));
    if (!text->empty()) {
      std::string transcript = std::move(*text);
      provider_log_ok(kTag, a.elapsed_ms, char_count(transcript));
      return TranscribeResult{std::move(transcript), a.elapsed_ms};
    }
  }
  return empty("Result contained an empty transcript");
}

// Sends the test recording through the same request builder as a real dictation, without hotwords.
// Failures come back as a test result and not as an error; those found before sending report 0 ms.
TestResult doubao_flash_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string& key = cfg.api_key;
  const std::string wav = test_wav();
  auto auth = resolve_doubao_auth(cfg);
  if (!auth) return test_failed(fmt::format("{} has not been configured", auth.error()), 0);
  if (!auth->sendable()) return test_failed(unsendable_key_error(kTestTag, key), 0);
  const auto start = Clock::now();
  auto outcome = exchange(env, flash_request(env, *auth, flash_body(*auth, wav, std::nullopt), env.timings.doubao_flash_test), start);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    return test_failed(send_error(kTestTag, "Connection failed", *f, key), ms_since(start));
  }
  const auto& a = std::get<Answer>(outcome);
  log_doubao_response_logid(fmt::format("flash test auth={}", auth->label()), a.headers);
  const std::string code = status_header(a, "X-Api-Status-Code");
  // Silence passes as well, because the service has accepted the request and processed the
  // recording. Unlike in transcription, the service's code is looked at before the HTTP status;
  // the body is read only when that status is a success too.
  if (code == kSuccess || code == kSilence) {
    return a.success() ? passed_if_read(answer_json(kTestTag, a, key), test_passed(a.elapsed_ms)) : test_passed(a.elapsed_ms);
  }
  if (a.success()) {
    // A rejection can come back with a 2xx status; only the header tells.
    if (code.starts_with('4') || code.starts_with('5')) {
      return test_failed(provider_error(kTestTag, "api_status",
                                        api_status_message(code, status_header(a, "X-Api-Message"), a), key),
                         a.elapsed_ms);
    }
    // Any remaining code, a missing one included, counts as a connection once the body has been
    // read, and the message shows the code so the user can judge it.
    return passed_if_read(answer_json(kTestTag, a, key),
                          ConnectionTestResult{true, fmt::format("Connection successful ({}ms), status code: {}",
                                                                 a.elapsed_ms, code),
                                               a.elapsed_ms, ""});
  }
  // Reached when the HTTP status is a failure and the header holds neither the success nor the
  // silence code.
  return test_failed(provider_error(kTestTag, "http_status",
                                    fmt::format("API error {}: {}", status_text(a.status), log_excerpt(a.body, 100)), key),
                     a.elapsed_ms);
}

}  // namespace vokra::providers
