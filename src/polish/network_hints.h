// The text shown for a chat request that could not be sent: a fixed hint for
// a time-out; for a failure while connecting, the likely cause (name lookup,
// TLS, refused, other) followed by the transport's description; otherwise
// the description alone.
#pragma once

#include <string>

#include "common/http_client.h"

namespace vokra::polish {

std::string describe_network_error(const http::Failure& error);

}  // namespace vokra::polish
