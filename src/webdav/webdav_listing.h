// The backup folder's PROPFIND answer read as the list of backups in it.
//
// The answer goes through expat, in time linear in its size, with document
// types refused (so no entity is ever declared or expanded, and nothing
// external is fetched). The reading stays tolerant: namespace prefixes and
// letter case of element names do not matter, and it never fails: whatever
// cannot be read only drops entries, and text that stops being XML ends the
// reading with the entries completed before it.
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

}  // namespace vokra::webdav
