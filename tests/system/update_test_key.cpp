// The test builds' trusted update key: linked in front of the program's own
// update_key.cpp, so these builds (and only they) accept packages signed
// with the key of update-test-key.json.
#include "system/update_signature.h"

namespace vokra::update {

std::string_view built_update_public_key() { return VOKRA_TEST_UPDATE_PUBLIC_KEY; }

}  // namespace vokra::update
