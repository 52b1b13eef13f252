// The fixed selection of settings a diagnostics report carries.
#pragma once

#include "common/json.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::diagnostics {

// Fifteen settings, each as the store gives it (its default, or null when
// it has none), members in byte order of their names.
Json collect_settings(storage::Storage& storage);

}  // namespace vokra::diagnostics
