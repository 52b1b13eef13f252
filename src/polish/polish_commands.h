// The bodies of `cloud_polish` and `test_ai_connection`, from the records the
// command table has read to the answer the client receives.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "polish/polish_env.h"

namespace vokra::polish {

// `request`: a normalised CloudPolishRequest. Answers {"text","elapsed_ms"}.
Result<Json> cloud_polish(const Json& request, const PolishEnv& env = {});
// `config`: a normalised AiProviderConfig. Answers {"ok","message","elapsed_ms","detail"}.
Result<Json> test_ai_connection(const Json& config, const PolishEnv& env = {});

}  // namespace vokra::polish
