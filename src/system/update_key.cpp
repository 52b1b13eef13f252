// The release key's public half, named by the build (CMake's
// VOKRA_UPDATE_PUBLIC_KEY). Alone in this file so that a test build can
// link a definition of its own instead; the shipped program has this one.
#include "system/update_signature.h"

#ifndef VOKRA_UPDATE_PUBLIC_KEY
#define VOKRA_UPDATE_PUBLIC_KEY ""
#endif

namespace vokra::update {

std::string_view built_update_public_key() { return VOKRA_UPDATE_PUBLIC_KEY; }

}  // namespace vokra::update
