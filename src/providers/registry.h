// The one-shot dispatcher and the connection-test dispatcher: the provider
// id alone picks the path, whose answer is returned unchanged.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "common/results.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

Result<TranscribeResult> registry_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env = {});
Result<ConnectionTestResult> registry_test_asr(const AsrProviderConfig& config, const AsrEnv& env = {});

// Command bodies: `request` / `config` as the command table read them.
Result<Json> cloud_transcribe(const Json& request, const AsrEnv& env = {});
// The framed form: the header record and the audio bytes behind it.
Result<Json> cloud_transcribe_raw(const Json& header, std::string_view audio, const AsrEnv& env = {});
Result<Json> test_asr_connection(const Json& config, const AsrEnv& env = {});

}  // namespace vokra::providers
