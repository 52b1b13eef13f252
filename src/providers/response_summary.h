// Short texts about an HTTP response for log lines and error messages: the
// status with the request ids services return, the status with its reason
// phrase, and a bounded summary of a body that held no usable text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"

namespace vokra::providers {

// "http=<status>" and then "X-Tt-Logid=..", "x-request-id=..",
// "x-ds-trace-id=..", "req-id=.." for those headers present (first value,
// names matched without case, values of visible ASCII and tabs only).
std::string response_trace_ids(std::uint16_t status, const http::Headers& headers);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(long status);

// "body_bytes=<n> (non-JSON)", or "body_bytes=<n>" with the top-level keys
// of an object and up to about six notable fields (codes, messages, status),
// never the fields that carry recognised or generated text.
std::string summarize_body(std::string_view body);

// The walk behind summarize_body: appends "key=value" items from `value`,
// starting at `depth`, within fixed depth, breadth and count bounds.
void collect_body_fields(const nlohmann::json& value, int depth, std::vector<std::string>& items);

}  // namespace vokra::providers
