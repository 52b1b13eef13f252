// The backup folder's PROPFIND answer read as the list of backups in it.
//
// A small tolerant tag scanner, not an XML parser: namespace prefixes and
// letter case of tag names do not matter, nothing is decoded, and it never
// fails; whatever it cannot read only drops entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vokra::webdav {

struct WebDavBackupEntry {
  std::string name;
  std::uint64_t size = 0;  // 0 when the server lists none
  bool operator==(const WebDavBackupEntry&) const = default;
};

// Backups ("vokra-backup-*.zip"), newest (greatest name) first, each once.
std::vector<WebDavBackupEntry> parse_webdav_listing(std::string_view body);

// The trimmed inner texts of every element with this local name.
std::vector<std::string_view> element_texts(std::string_view text, std::string_view local_name);

}  // namespace vokra::webdav
