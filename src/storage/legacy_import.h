// One-time import of the earlier desktop edition's database from the
// roaming folder. A marker in `db_meta` keeps it from running twice; each
// table is copied inside its own transaction, so a crash mid-copy leaves the
// table empty and the next start copies it again. Nothing is marked while a
// table could not be read or written in full for a passing reason (a lock,
// a journal that could not be rolled back, a full disk): a later start adds
// what this one could not, by id, to the tables this import began.
#pragma once

#include "storage/database.h"

namespace vokra::storage {

void import_legacy_data(Storage& storage);

}  // namespace vokra::storage
