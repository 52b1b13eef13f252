// Bodies the command table answers itself: facts about this installation,
// and the fixed permission record.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::commands {

// Permissions that need granting nowhere on this platform; fixed values.
Json platform_permissions();

// User, device, host and system facts the client sends with reports. Never
// fails: every source has its fallback. Creates `deviceId` on first use.
Json client_runtime_info(storage::Storage& storage);

// PRETTY_NAME of the first os-release file that exists; "Linux" when it
// names none, "Windows" (the client's fallback) when no file can be read or
// the name is not UTF-8.
std::string os_version(const std::vector<std::filesystem::path>& candidates);

// "vokra-" + a random version-4 UUID, lower case.
std::string new_device_id();

}  // namespace vokra::commands
