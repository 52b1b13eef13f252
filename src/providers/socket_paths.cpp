// Until the WebSocket sessions land, the socket paths keep the shared frame
// (decoding, empty audio answered without traffic, missing credentials) and
// then report honestly that the connection cannot be made, with the step and
// tag those sessions will use, so the client shows "unreachable" and keeps
// the recording rather than pasting nothing.
#include "providers/socket_paths.h"

#include <fmt/format.h>

#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/doubao_common.h"
#include "providers/provider_log.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kUnavailable = "WebSocket connections to this service are not available in this build";

ConnectionTestResult unavailable_test(std::string_view tag, const AsrProviderConfig& cfg) {
  return test_failed(provider_error(tag, "connect", std::string(kUnavailable), cfg.api_key), 0);
}

}  // namespace

PathResult doubao_nostream_transcribe(const CloudTranscribeRequest& req, const AsrEnv&) {
  constexpr std::string_view kTag = "doubao/nostream";
  const std::string& key = req.asr_config.api_key;
  auto pcm = decode_audio(kTag, req.audio_b64, key);
  if (!pcm) return err(pcm.error());
  if (pcm->empty()) return empty_input(kTag, key);
  auto auth = resolve_doubao_auth(req.asr_config);
  if (!auth) {
    return err(provider_bad_key_error(kTag, "credentials",
                                      fmt::format("Doubao ASR is missing {}; complete it in Settings", auth.error()), key));
  }
  return err(provider_error(kTag, "connect", std::string(kUnavailable), key));
}

TestResult doubao_nostream_test(const AsrProviderConfig& cfg, const AsrEnv&) {
  auto auth = resolve_doubao_auth(cfg);
  if (!auth) return test_failed(fmt::format("{} has not been configured", auth.error()), 0);
  return unavailable_test("doubao/nostream-test", cfg);
}

}  // namespace vokra::providers
