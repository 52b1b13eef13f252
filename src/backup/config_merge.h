// The merge of a selected-scope configuration file into the stored hotword
// groups, text replacements and prompt presets. It only plans: the plan
// carries the complete new values, which the import writes in one
// transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/config_file.h"
#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::backup {

struct ImportWarning {
  std::string code;
  std::optional<std::uint64_t> current, limit;
  Json to_json() const;
};

struct SelectedImportPlan {
  std::vector<ImportSection> sections;
  std::vector<ImportWarning> warnings;
  std::optional<Json> prompt_presets;  // the whole new list
  Json settings = Json::object();      // key -> whole new value
  std::uint64_t added = 0, updated = 0, skipped = 0;
};

inline constexpr std::uint64_t kHotwordLimit = 1000;

Result<SelectedImportPlan> validate_selected_config(storage::Storage& storage, const Json& doc);

// Unicode default lower case of the whole text.
std::string unicode_lower(std::string_view text);

}  // namespace vokra::backup
