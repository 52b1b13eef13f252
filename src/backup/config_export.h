// The configuration file writer: the whole configuration ("full"), or the
// hotword groups, text replacements and custom prompt presets a user ticked
// ("selected"), reduced to what another installation can merge.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::backup {

// `selection`: the ConfigExportSelection as read (absent optionals null).
// Answers the written file's path as text.
Result<std::string> export_config(storage::Storage& storage, const Json& selection);

}  // namespace vokra::backup
