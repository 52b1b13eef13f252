// Reads which key a TLS server presents, for certificate errors the browser
// reports by address only.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace vokra::shell {

// Lower-case hex SHA-256 of the SubjectPublicKeyInfo (DER) of the leaf
// certificate the server at `url` (https or wss; host, optional port)
// presents. The handshake must complete, so the server holds the key; the
// certificate itself is not verified, that is the caller's decision.
Result<std::string> server_spki_sha256(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace vokra::shell
