// Ed25519 signatures of update packages. The release key's public half is
// built into the program; the signed message binds the package's SHA-512:
//   "vokra-update-package\n" + <padded base64 SHA-512 of the package>
// so the package is streamed once for its digest and never held in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra::update {

// The message a package signature covers.
std::string signed_message(std::string_view sha512_base64);

// The trusted public key (32 bytes, base64): the build's release key, or
// VOKRA_UPDATE_PUBLIC_KEY for test and development builds that sign
// packages of their own. None when neither is set: every package is refused.
std::optional<std::string> trusted_public_key();

// Checks `signature` (base64 of 64 bytes) over the digest with the trusted
// key. Error: "Update package signature is missing or invalid".
Status verify_package_signature(std::string_view sha512_base64, std::string_view signature);

}  // namespace vokra::update
