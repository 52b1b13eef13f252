// One-time import of the earlier desktop edition's database from the
// roaming folder. A marker in `db_meta` keeps it from running twice; each
// table is copied inside its own transaction, so a crash mid-copy leaves the
// table empty and the next start copies it again.
#pragma once

#include "storage/database.h"

namespace vokra::storage {

void import_legacy_data(Storage& storage);

}  // namespace vokra::storage
