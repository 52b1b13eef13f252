// The models folder commands: where the folder is, moving it (with or
// without the models in it), showing a folder in the file manager and
// deleting one model. Moves and deletions are guarded by the download busy
// set, so neither runs while a download writes into the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::local {

inline constexpr const char* kRegistryTarget = "vokra::models::registry";

// {"current", "default_dir", "is_custom"}
Json get_models_dir();

// `dir`: the chosen folder (null or blank: the default); answers the target
// folder as text. `save` stores the setting (the database in the program).
Result<std::string> set_models_dir(const Json& dir, bool move_existing,
                                   const std::function<Status(const std::string&)>& save);
Result<std::string> set_models_dir(const Json& dir, bool move_existing, storage::Storage& storage);

Status migrate_models_dir(const std::filesystem::path& to, const std::filesystem::path& from, bool move_existing);
// Copies `from` to `to` without following links; what lands at `to` is
// complete, since it is built under a temporary name and renamed at the end.
Status copy_path_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

Result<std::string> open_model_folder(const std::string& model_id);
Result<std::string> open_models_folder();
Status delete_model(const std::string& model_id);

// How a folder is shown: `xdg-open` with the path as its one argument, no
// shell, its failure answered (run_opener). Tests name another program.
void set_folder_opener(std::optional<std::string> program);

}  // namespace vokra::local
