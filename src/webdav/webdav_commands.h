// The WebDAV commands the settings card calls: test a configuration, list
// the remote backups, back up now, and restore one of them.
#pragma once

#include <string>

#include "backup/full_archive.h"
#include "common/json.h"
#include "common/result.h"
#include "commands/row.h"
#include "storage/database.h"
#include "webdav/webdav_client.h"

namespace vokra::webdav {

Result<Json> webdav_test(const WebDavEnv& env, const WebDavConfig& entered);
Result<Json> webdav_list(storage::Storage& storage, const WebDavEnv& env);
// Downloads the named backup into the staging folder, within the archive
// size and free space `limits` allow, restores it and removes the download.
Status webdav_restore(storage::Storage& storage, const WebDavEnv& env, const std::string& name,
                      const backup::RestoreLimits& limits = {});

shell::Answer cmd_webdav_test(commands::Context& c);
shell::Answer cmd_webdav_list(commands::Context& c);
shell::Answer cmd_webdav_backup_now(commands::Context& c);
shell::Answer cmd_webdav_restore(commands::Context& c);

// The environment of the commands: the shared client, or one that also
// trusts the certificate authority in VOKRA_WEBDAV_EXTRA_CA (a self-hosted
// server with a CA of its own).
const WebDavEnv& command_env();

}  // namespace vokra::webdav
