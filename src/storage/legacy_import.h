// One-time import of the earlier desktop edition's database from the
// roaming folder. A marker in `db_meta` keeps it from running twice; each
// table is copied inside its own transaction, so a crash mid-copy leaves the
// table empty and the next start copies it again. Nothing is marked while a
// table could not be read for a passing reason (a lock, a journal that could
// not be rolled back), so a later start imports what this one could not.
#pragma once

#include "storage/database.h"

namespace vokra::storage {

void import_legacy_data(Storage& storage);

}  // namespace vokra::storage
