// Configuration files as the import reads them: the file and its token, the
// kind and version check (shared with the full restore), the check of a
// full-scope file and its one-transaction write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::backup {

struct ConfigFile {
  Json doc;
  std::string token;  // FNV-1a of the file's bytes
};

// Refuses files above this size before reading them; the export writes none
// larger.
inline constexpr std::uint64_t kConfigFileLimit = 64ull << 20;

// `limit`: tests lower it.
Result<ConfigFile> read_config_file(const std::filesystem::path& path, std::uint64_t limit = kConfigFileLimit);

// The document's formatVersion (0 when absent or not an integer), or the
// refusal of a wrong kind or a newer version.
Result<std::int64_t> check_backup_kind(const Json& doc, std::string_view kind, std::int64_t highest);

enum class ConfigScope { Full, Selected };
// The scope the commands accept, or "Unsupported configuration scope or version".
Result<ConfigScope> classify_config_scope(const Json& doc, std::int64_t version);

struct ImportSection {
  std::string kind;
  std::uint64_t total = 0, added = 0, updated = 0, skipped = 0;
  Json to_json() const;
};

Result<std::vector<ImportSection>> validate_full_config(const Json& doc);

// The first address among the settings (a string under a member whose name
// ends in "url", at any depth) that a browser could read as another machine
// than the requests would reach (web_address::judge), as where it lies and
// why, e.g. "appSettings.cloudAi.profiles[0].apiUrl: it holds a backslash";
// none when every address is safe to keep. Keys in `excluded` are never
// written, so they are not judged.
std::optional<std::string> misleading_address(const Json& settings, const std::vector<std::string>& excluded);
Status apply_config_settings(storage::Storage& storage, const Json& doc, const std::vector<std::string>& excluded);
Result<std::string> compute_import_token(storage::Storage& storage, const Json& doc, std::string_view file_token);

// String elements trimmed, empty ones and later repeats dropped.
std::vector<std::string> normalize_hotword_words(const Json* value);

// Built-in prompt preset ids.
bool is_builtin_preset_id(std::string_view id);

}  // namespace vokra::backup
