// Doubao's streaming socket (Volcengine "sauc"): what the one-shot path, its
// connection test and the live session share — the socket URLs on the
// service's host, the resource attempts, the full client request, the
// handshake's log-id line and the texts that explain errors and closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_env.h"
#include "providers/doubao_common.h"
#include "providers/doubao_protocol.h"

namespace vokra::providers {

inline constexpr std::string_view kDoubaoNostreamPath = "/api/v3/sauc/bigmodel_nostream";
inline constexpr std::string_view kDoubaoResourceDuration = "volc.seedasr.sauc.duration";
inline constexpr std::string_view kDoubaoResourceConcurrent = "volc.seedasr.sauc.concurrent";

// "wss://<the Doubao host><path>": the sockets live on the same host as the
// flash service (a test peer's "http://" base gives "ws://").
std::string doubao_socket_url(const AsrEnv& env, std::string_view path);

// A new random version-4 UUID, lower case.
std::string new_uuid();

// The upgrade request's headers in the service's order, nothing else; the
// connect gives up at `deadline`, the bound of all attempts together.
ws::ConnectOptions doubao_connect_options(const AsrEnv& env, const DoubaoAuth& auth, std::string_view resource_id,
                                          bool with_request_id, ws::Handshake* handshake, ws::Clock::time_point deadline);
// Why no further attempt is made: the open was cancelled or the bound of
// the whole connect has passed; none while attempts may go on.
std::optional<std::string> doubao_attempt_refused(const AsrEnv& env, ws::Clock::time_point deadline);

struct DoubaoConnection {
  std::unique_ptr<ws::Client> socket;
  std::string resource_id;
};

// Tries the two resource ids on the one-shot path; the socket of the first
// that accepts, or the "connect" error with the last attempt's text.
Result<DoubaoConnection> doubao_nostream_connect(const DoubaoAuth& auth, std::string_view tag, const AsrEnv& env);

// "[doubao] <tag> handshake ok logid=<X-Tt-Logid or <none>>".
void log_doubao_handshake_logid(std::string_view tag, const ws::Handshake& handshake);

// The full client request's JSON text.
std::string doubao_full_request(std::uint32_t rate, const std::string& uid, const std::vector<std::string>& hotwords);
// "vokra" for the new-console form, else the app id.
std::string doubao_uid(const DoubaoAuth& auth);
std::string doubao_missing_credential(std::string_view which);

// The hint of the status code of an error text that is JSON with a code the program knows.
std::optional<std::string> doubao_status_hint(std::string_view error_text);
// "code=<n> reason=<excerpt>" of a close message with a close frame.
std::optional<std::string> doubao_code_reason(const ws::Message& close);
std::string doubao_default_detail(const std::optional<std::string>& detail);

// The recognised text of a result payload: result.text when non-empty.
// A payload the answer judge refuses (not JSON, not well-formed text), or a
// result or text of another type than an object and a string, is an error:
// a final result that cannot be read ends no dictation.
Result<std::optional<std::string>> doubao_result_text(std::string_view payload);
// The error of a final result that cannot be read.
std::string doubao_unreadable_final(std::string_view why);

}  // namespace vokra::providers
