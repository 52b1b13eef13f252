// Thin RAII over the SQLite C interface: prepared statements, plain
// execution and transactions. Errors carry SQLite's own message text, which
// is what command answers pass on to the client.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"

namespace vokra::storage::sql {

// The connection's last error as SQLite renders it. Also remembers its
// primary result code for last_error_code().
std::string errmsg(sqlite3* db);

// Primary result code of the last error these helpers reported on this
// thread (a rollback after the failure does not erase it).
int last_error_code();

// Runs one or more statements that return no rows.
Status exec(sqlite3* db, const char* sql);

class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view text);
  Stmt(Stmt&& other) noexcept : db_(other.db_), st_(other.st_) { other.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binding failures are remembered and reported by the next step().
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const std::optional<std::string>& text);  // nullopt: NULL
  Stmt& bind_null(int index);
  Stmt& bind_value(int index, sqlite3_value* value);

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion, expecting no rows of interest.
  Status run();
  void reset();

  int column_type(int col) const { return sqlite3_column_type(st_, col); }
  std::int64_t column_int(int col) const { return sqlite3_column_int64(st_, col); }
  double column_double(int col) const { return sqlite3_column_double(st_, col); }
  // nullopt for NULL; blobs are read as their bytes.
  std::optional<std::string> column_text(int col) const;
  sqlite3_value* column_value(int col) const { return sqlite3_column_value(st_, col); }
  int column_count() const { return sqlite3_column_count(st_); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void note(int rc);
  sqlite3* db_;
  sqlite3_stmt* st_;
  int bind_rc_ = SQLITE_OK;
  std::string bind_error_;
};

// Steps through the rows of `st`, calling `on_row` for each; one that
// answers false stops early. A failed step is the answer: rows read before
// it are never passed off as all there are.
template <class OnRow>
Status each_row(Stmt& st, OnRow&& on_row) {
  for (;;) {
    auto r = st.step();
    if (!r) return err(r.error());
    if (!*r) return ok_status();
    if constexpr (std::is_void_v<std::invoke_result_t<OnRow&>>) {
      on_row();
    } else if (!on_row()) {
      return ok_status();
    }
  }
}

// One integer from the first row of a query.
Result<std::int64_t> query_int(sqlite3* db, std::string_view text);

// A transaction that rolls back unless committed. Savepoints nest inside an
// outer transaction; BEGIN does not.
class Transaction {
 public:
  enum class Kind { Deferred, Savepoint };
  static Result<Transaction> begin(sqlite3* db, Kind kind = Kind::Deferred);
  Transaction(Transaction&& other) noexcept : db_(other.db_), kind_(other.kind_), open_(other.open_) { other.open_ = false; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  Transaction(sqlite3* db, Kind kind) : db_(db), kind_(kind), open_(true) {}
  sqlite3* db_;
  Kind kind_;
  bool open_;
};

}  // namespace vokra::storage::sql
