// Ed25519 signatures of update packages. The release key's public half is
// built into the program (update_key.cpp); nothing at run time can replace
// it. The signed message names what the package is, so a signature can be
// reused for nothing else:
//   "vokra-update-package\n"
//   "product: vokra\n" "version: <version>\n" "file: <file name>\n"
//   "sha512: <padded base64 SHA-512 of the package>\n"
// The package is streamed once for its digest and never held in memory.
// A signed version that is not newer than the running program's is refused,
// so an old signed package cannot be published again as an update.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra::update {

inline constexpr std::string_view kProduct = "vokra";

// The message a package signature covers.
std::string signed_message(std::string_view version, std::string_view file_name, std::string_view sha512_base64);

// The public key the build names (base64 of 32 bytes); empty when it names
// none. Defined alone in its own file, so a test build can link its own.
std::string_view built_update_public_key();

// The trusted key, or none when the build names none: every package is refused.
std::optional<std::string> trusted_public_key();

// Negative, 0 or positive as `a` is older, equal or newer than `b`; none
// when either is not dot-separated decimal numbers.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks that `version` is newer than the running program and that
// `signature` (base64 of 64 bytes) covers the message above with the
// trusted key. Errors: "Update version {} is not newer than the running
// version {}", "Update package signature is missing or invalid".
Status verify_package_signature(std::string_view version, std::string_view file_name, std::string_view sha512_base64,
                                std::string_view signature);

}  // namespace vokra::update
