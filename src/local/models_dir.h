// Where local models live: the models folder (the user's choice, else
// <local data>/com.vokra.app/models) holding one folder per model id.
//
// Nothing else in the program computes these paths, and `model_dir` refuses
// every id that could name anything but one plain folder inside the models
// folder. Nothing here touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vokra::local {

namespace fs = std::filesystem;

fs::path default_models_dir();
// The override when one is set, else the default.
fs::path models_dir();
// Replaces (or with nullopt removes) the override; persists nothing.
void set_models_dir_override(std::optional<fs::path> dir);

// "Invalid model id: <excerpt>" unless the id is 1-96 bytes of
// [A-Za-z0-9._-], does not start with "." and holds no "..".
Result<fs::path> model_dir(std::string_view model_id);

// Start-up: a stored `localAsr.modelsDir` string that is not blank (after
// trimming Unicode white space) becomes the override.
void apply_models_dir_setting(const Json& stored);

// Whether the path's metadata can be read (links followed).
bool has_metadata(const fs::path& p);

}  // namespace vokra::local
