// Connecting the Gemini and OpenAI live sockets: credentials, the upgrade,
// the setup or session message and its acknowledgement. Live streaming opens
// its sessions through these; the connection tests open one and close it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_clients.h"
#include "providers/asr_config.h"
#include "providers/asr_env.h"

namespace vokra::providers {

struct LiveConnection {
  std::unique_ptr<ws::Client> socket;
  std::string model;
};

// Errors are "vokra_error:" strings under "gemini/live" / "openai/live".
Result<LiveConnection> gemini_live_connect(const AsrProviderConfig& config, const AsrEnv& env);
Result<LiveConnection> openai_live_connect(const AsrProviderConfig& config, const std::vector<std::string>& hotwords,
                                           const AsrEnv& env);

// The service's error text of a Gemini message, with " code=<json>" when it
// names a code; none when the message carries no "error".
std::optional<std::string> parse_gemini_live_error(const Json& message);

// The message of an OpenAI "error" event, or "Unknown error".
std::string openai_error_message(const Json& event);

// At most 100 keywords: trimmed, without markup or line breaks, the first of
// case-insensitive duplicates.
std::vector<std::string> select_openai_keywords(const std::vector<std::string>& hotwords);

// The key for the Gemini socket's query: white space dropped, the rest
// percent-encoded except unreserved characters.
std::string gemini_key_query(std::string_view trimmed_key);

TestResult openai_live_test(const AsrProviderConfig& config, const AsrEnv& env);
TestResult gemini_live_test(const AsrProviderConfig& config, const AsrEnv& env);

}  // namespace vokra::providers
