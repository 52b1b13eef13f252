// The configuration file writer: the whole configuration ("full"), or the
// hotword groups, text replacements and custom prompt presets a user ticked
// ("selected"), reduced to what another installation can merge.
#pragma once

#include <cstdint>
#include <string>

#include "backup/config_file.h"
#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::backup {

// `selection`: the ConfigExportSelection as read (absent optionals null).
// Answers the written file's path as text. Writes nothing that the import
// would refuse for its size (`limit`, which tests lower) or for the values
// it holds.
Result<std::string> export_config(storage::Storage& storage, const Json& selection,
                                  std::uint64_t limit = kConfigFileLimit);

}  // namespace vokra::backup
