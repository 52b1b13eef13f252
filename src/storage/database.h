// The database: one SQLite connection behind one mutex, shared by the process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vokra::storage {

class Storage;

// Shows the warning after a recovery or an in-memory fallback; start-up
// passes the shell's message box. Called on the storage-warning thread.
using WarningBox = std::function<void(const std::string& title, const std::string& text)>;

// Opens the database file, sets a damaged one aside, or falls back to memory.
// Always gives a Storage (ends the process only if even memory fails).
std::shared_ptr<Storage> open_storage_with_recovery(const std::filesystem::path& db_path, WarningBox warn);

// The settings store's read and write of one key. Reading never fails: a
// missing key gives the seeded value of a seeded key, else `fallback`.
Json storage_get(Storage& storage, std::string_view key, const Json& fallback = nullptr);
Status storage_set(Storage& storage, std::string_view key, const Json& value);

}  // namespace vokra::storage
