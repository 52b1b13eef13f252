// Where backups and configuration files go, what they are named, which
// settings never travel, and how their JSON documents are written.
//
// Documents are rendered with the members of every object in ascending byte
// order, two spaces of indent, and every character above U+001F as it is,
// so the same data always gives the same bytes (the import token hashes them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppVersion = "0.2.5";

// Settings that belong to one installation: a full backup neither carries
// nor restores them.
const std::vector<std::string>& device_local_keys();
// The same plus `stats`: configuration files leave these out.
const std::vector<std::string>& config_excluded_keys();

// "Vokra Backups" in Downloads, else Documents, else the application's
// local folder, else ./com.vokra.app. Creates nothing.
fs::path default_backup_directory();
// default_backup_directory()/<prefix>-<local %Y-%m-%d_%H-%M-%S-mmm>.<extension>
fs::path timestamped_file_name(std::string_view prefix, std::string_view extension);
// The local time stamp of backup names, from one clock reading.
std::string backup_time_stamp(std::int64_t unix_ms);
// The recordings folder as backup and restore see it.
fs::path backup_audio_directory();

// Now in UTC as RFC 3339 with "+00:00": a fraction of 3, 6 or 9 digits,
// the fewest that keep every non-zero digit, none when it is zero.
std::string exported_at_now();
std::string exported_at(std::int64_t unix_ns);

// Pretty-printed, keys sorted at every depth, no line end after the last brace.
std::string render_document(const Json& doc);

// 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// Removes the unfinished files a crash left in the backup folder: the
// ".part" of a backup or configuration file and the zip library's temporary
// file beside it. Answers how many were removed.
std::size_t remove_partial_backups();

// Writes `bytes` to `target` through "<target>.part" (mode 0600), renamed
// at the end; the system's text when it fails, with no partial file left.
Status write_private_file(const fs::path& target, std::string_view bytes);

}  // namespace vokra::backup
