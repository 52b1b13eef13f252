/*
 * Routes a recognition request or a connection test to the functions registered for the configured
 * provider id. Both dispatchers look the id up in one constant table and call through the row's
 * function pointer; an unknown id becomes an error before any provider code runs. The JSON entry
 * points turn the command's record into typed values, go through the same dispatchers and convert
 * the answer back. No mutable state is held here, so calls need no particular order.
 */
#include "providers/registry.h"

#include <fmt/format.h>

#include <utility>

#include "common/base64.h"
#include "providers/asr_clients.h"
#include "providers/provider_log.h"
#include "providers/live_sockets.h"
#include "providers/qwen_omni.h"
#include "providers/socket_paths.h"

namespace vokra::providers {
namespace {

using Path = PathResult (*)(const CloudTranscribeRequest&, const AsrEnv&);
using Test = TestResult (*)(const AsrProviderConfig&, const AsrEnv&);

struct Route {
  std::string_view id;
  Path transcribe;
  Test test;
};

// Ids may share functions: "aliyun" runs the same pair as "qwen". The two columns are independent,
// so "openai_live_transcribe" transcribes through transcriptions_transcribe but is tested by
// openai_live_test. Keep ids unique, because the lookup stops at the first match.
constexpr Route kRoutes[] = {
    {"doubao", doubao_flash_transcribe, doubao_flash_test},
    {"doubao_v2", doubao_nostream_transcribe, doubao_nostream_test},
    {"qwen", qwen_flash_transcribe, qwen_flash_test},
    {"aliyun", qwen_flash_transcribe, qwen_flash_test},
    {"qwen_realtime", qwen_realtime_transcribe, qwen_realtime_test},
    {"qwen_audio_stream", qwen_audio_stream_transcribe, qwen_audio_stream_test},
    {"qwen_omni", qwen_omni_with_retry, qwen_omni_test},
    {"qwen_chat_audio", chat_audio_transcribe, chat_audio_test},
    {"mimo", mimo_transcribe, mimo_test},
    {"groq_whisper", transcriptions_transcribe, transcriptions_test},
    {"openai_transcribe", transcriptions_transcribe, transcriptions_test},
    {"openai_live_transcribe", transcriptions_transcribe, openai_live_test},
    {"openai_compat", compat_choice_transcribe, compat_choice_test},
    {"openai_compat_transcribe", transcriptions_transcribe, transcriptions_test},
    {"openai_chat_audio", chat_audio_transcribe, chat_audio_test},
    {"openai_chat_audio_standard", chat_audio_transcribe, chat_audio_test},
    {"gemini_transcribe", gemini_asr_transcribe, gemini_asr_test},
    {"gemini_live_transcribe", gemini_asr_transcribe, gemini_live_test},
    {"openrouter_transcribe", openrouter_asr_transcribe, openrouter_asr_test},
};

// Compares exactly, so "Qwen" finds no row. The pointer refers to the constant table and stays
// valid for the whole run; null means an unknown id.
const Route* find_route(std::string_view id) {
  for (const auto& r : kRoutes) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::string not_implemented(std::string_view id) {
  return connect_failed_error(fmt::format("ASR provider \"{}\" is not implemented", id));
}

}  // namespace

Result<TranscribeResult> registry_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const Route* r = find_route(req.asr_config.provider);
  if (r == nullptr) return err(not_implemented(req.asr_config.provider));
  return r->transcribe(req, env);
}

Result<ConnectionTestResult> registry_test_asr(const AsrProviderConfig& config, const AsrEnv& env) {
  const Route* r = find_route(config.provider);
  if (r == nullptr) return err(not_implemented(config.provider));
  return r->test(config, env);
}

namespace {
Result<Json> answer(Result<TranscribeResult> r) {
  if (!r) return err(r.error());
  return to_json(*r);
}
}  // namespace

Result<Json> cloud_transcribe(const Json& request, const AsrEnv& env) {
  return answer(registry_transcribe(transcribe_request_from(request), env));
}

Result<Json> cloud_transcribe_raw(const Json& header, std::string_view audio, const AsrEnv& env) {
  CloudTranscribeRequest req = transcribe_request_from(header);
  // The request carries audio as base64 text, so the raw bytes are encoded here, replacing any
  // audio the header brought.
  req.audio_b64 = base64::encode(audio);
  return answer(registry_transcribe(req, env));
}

Result<Json> test_asr_connection(const Json& config, const AsrEnv& env) {
  auto r = registry_test_asr(asr_config_from(config), env);
  if (!r) return err(r.error());
  return to_json(*r);
}

}  // namespace vokra::providers
