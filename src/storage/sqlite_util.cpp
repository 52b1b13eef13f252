/*
 * Turns SQLite's C calls into Status and Result values whose errors carry text copied out at the
 * moment of failure. The statement and transaction types own their handle or open scope and end it
 * in their destructors, so an early return needs no cleanup. Failures taken from the connection
 * also leave their primary code in a thread-local that success does not clear.
 */
#include "storage/sqlite_util.h"

namespace vokra::storage::sql {

namespace {
thread_local int g_last_code = SQLITE_OK;
}

int last_error_code() { return g_last_code; }

std::string errmsg(sqlite3* db) {
  // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, becomes 19,
  // SQLITE_CONSTRAINT.
  g_last_code = sqlite3_extended_errcode(db) & 0xff;
  const char* m = sqlite3_errmsg(db);
  return m ? m : "unknown database error";
}

Status exec(sqlite3* db, const char* text) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, text, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    g_last_code = rc & 0xff;
    std::string m = msg ? msg : errmsg(db);
    sqlite3_free(msg);
    return err(m);
  }
  return ok_status();
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &st, nullptr);
  if (rc != SQLITE_OK || st == nullptr) {
    // SQLite answers OK with no statement for blank or comment-only text, so that case needs its
    // own message.
    std::string m = rc == SQLITE_OK ? "empty statement" : errmsg(db);
    sqlite3_finalize(st);
    return err(m);
  }
  return Stmt(db, st);
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

// Keeps the first failure only, and copies its text at once, because the next call on the
// connection may replace it.
void Stmt::note(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) {
    bind_rc_ = rc;
    bind_error_ = errmsg(db_);
  }
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  note(sqlite3_bind_int64(st_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, double value) {
  note(sqlite3_bind_double(st_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may end before the statement runs.
  note(sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Stmt& Stmt::bind_null(int index) {
  note(sqlite3_bind_null(st_, index));
  return *this;
}
Stmt& Stmt::bind_value(int index, sqlite3_value* value) {
  note(sqlite3_bind_value(st_, index, value));
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return err(bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(errmsg(db_));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return err(r.error());
    if (!*r) return ok_status();
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  // sqlite3_reset keeps the bindings; without this, a parameter not bound again would carry its
  // value into the next run.
  sqlite3_clear_bindings(st_);
  bind_rc_ = SQLITE_OK;
  bind_error_.clear();
}

std::optional<std::string> Stmt::column_text(int col) const {
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
  // Fetch the pointer before the length. A zero-length blob gives a null pointer, which becomes an
  // empty string, not nullopt.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
}

Result<std::int64_t> query_int(sqlite3* db, std::string_view text) {
  auto st = Stmt::prepare(db, text);
  if (!st) return err(st.error());
  auto r = st->step();
  if (!r) return err(r.error());
  if (!*r) return err("query returned no rows");
  return st->column_int(0);
}

Result<Transaction> Transaction::begin(sqlite3* db, Kind kind) {
  auto s = exec(db, kind == Kind::Deferred ? "BEGIN DEFERRED" : "SAVEPOINT vokra_sp");
  if (!s) return err(s.error());
  return Transaction(db, kind);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!open_) return err("transaction is not open");
  auto s = exec(db_, kind_ == Kind::Deferred ? "COMMIT" : "RELEASE vokra_sp");
  if (!s) {
    // A failed COMMIT, such as one on a busy database, can leave the transaction open; `s` already
    // holds its error.
    rollback();
    return s;
  }
  open_ = false;
  return ok_status();
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // ROLLBACK TO undoes the work but leaves the savepoint on the stack, so RELEASE must follow it.
  if (kind_ == Kind::Deferred) {
    // A failed statement may already have ended the transaction.
    if (!sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
  } else {
    (void)exec(db_, "ROLLBACK TO vokra_sp; RELEASE vokra_sp");
  }
}

}  // namespace vokra::storage::sql
