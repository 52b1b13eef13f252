#include "storage/legacy_import.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/os_error.h"
#include "common/disk_room.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/private_temp.h"
#include "common/web_address.h"
#include "storage/regular_vfs.h"
#include "storage/sqlite_util.h"
#include "storage/storage_time.h"

namespace vokra::storage {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vokra::storage";
constexpr const char* kMarker = "electron_data_migrated_v2";

struct TableCopy {
  const char* table;
  const char* columns;
};

constexpr std::array<TableCopy, 5> kTables{{
    {"history_records",
     "id, list_order, timestamp, favorite, char_count, duration_sec, is_empty, app_id, app_name, audio_file_path, raw_json"},
    {"manual_corrections", "id, list_order, created_at, history_id, raw_json"},
    {"feedback_queue", "id, list_order, created_at, history_id, status, raw_json"},
    {"prompt_presets", "id, list_order, name, raw_json"},
    {"app_prompt_rules", "id, list_order, app_id, name, enabled, priority, raw_json"},
}};

constexpr const char* kUpsertTail =
    " VALUES (?1, ?2, ?3)\nON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
    "excluded.updated_at";

// A failure that says nothing about the earlier file's content: it could not
// be read (or our database written) this time, and a later start may do
// better. A missing table, a file that is no database, or a row our tables
// refuse stays as it is, and marks nothing as left to do.
bool passing_failure(sqlite3* db) {
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_FORMAT:
      return false;
    default:
      return true;
  }
}

// Rows written, and whether something could not be read or written this time.
struct Copied {
  std::int64_t count = 0;
  bool incomplete = false;
};

// How far an earlier start took a step, kept in `db_meta` beside the marker.
// "partial" is written before a table's first row, in a statement of its
// own: a full disk can end the copy's transaction part way and leave what it
// had written committed, and only this says those rows are the import's and
// not the user's, so the next start adds what is missing instead of taking
// the table for one of the user's own.
enum class Progress { None, Partial, Done };

std::string progress_key(std::string_view step) { return fmt::format("electron_data_import_step:{}", step); }

Progress progress_of(sqlite3* dst, std::string_view step) {
  auto st = sql::Stmt::prepare(dst, "SELECT value_json FROM db_meta WHERE key = ?1");
  if (!st) return Progress::None;
  const std::string key = progress_key(step);
  st->bind(1, std::string_view(key));
  auto row = st->step();
  if (!row || !*row) return Progress::None;
  const auto v = st->column_text(0);
  if (v == "\"done\"") return Progress::Done;
  return v == "\"partial\"" ? Progress::Partial : Progress::None;
}

Status note_progress(sqlite3* dst, std::string_view step, Progress p) {
  auto up = sql::Stmt::prepare(dst, std::string("INSERT INTO db_meta (key, value_json, updated_at)") + kUpsertTail);
  if (!up) return err(up.error());
  const std::string key = progress_key(step);
  up->bind(1, std::string_view(key))
      .bind(2, std::string_view(p == Progress::Done ? "\"done\"" : "\"partial\""))
      .bind(3, now_ms());
  return up->run();
}

// Settings once imported are not upserted again: the user may have changed
// them since.
Copied copy_settings(sqlite3* src, sqlite3* dst) {
  Copied out;
  if (progress_of(dst, "app_settings") == Progress::Done) return out;
  auto sel = sql::Stmt::prepare(src, "SELECT key, value_json, updated_at FROM app_settings");
  if (!sel) {
    out.incomplete = passing_failure(src);
    return out;
  }
  auto tx = sql::Transaction::begin(dst);
  auto up = sql::Stmt::prepare(dst, std::string("INSERT INTO app_settings (key, value_json, updated_at)") + kUpsertTail);
  if (!tx || !up) return Copied{0, true};
  for (;;) {
    auto r = sel->step();
    if (!r) {
      out.incomplete = out.incomplete || passing_failure(src);
      break;
    }
    if (!*r) break;
    if (sel->column_type(0) != SQLITE_TEXT || sel->column_type(1) != SQLITE_TEXT || sel->column_type(2) != SQLITE_INTEGER)
      continue;
    const std::string key = *sel->column_text(0), value = *sel->column_text(1);
    // The earlier edition's pages never judged addresses: one a browser
    // reads as another machine than the requests reach stays behind, as an
    // import of settings refuses it.
    if (auto parsed = parse_json_lenient(value)) {
      if (auto found = web_address::misleading_setting(key, *parsed)) {
        log::warn(kTarget, "Setting {} was not imported: the address cannot be used: {}", key, *found);
        continue;
      }
    }
    up->reset();
    up->bind(1, std::string_view(key))
        .bind(2, std::string_view(value))
        .bind(3, sel->column_int(2));
    if (up->run()) {
      ++out.count;
    } else if (passing_failure(dst)) {
      out.incomplete = true;
    }
  }
  if (!out.incomplete && !note_progress(dst, "app_settings", Progress::Done)) out.incomplete = true;
  if (sqlite3_get_autocommit(dst) == 0 && !tx->commit()) return Copied{0, true};
  return out;
}

Copied copy_legacy_table(sqlite3* src, sqlite3* dst, const char* table, const char* columns) {
  const Progress earlier = progress_of(dst, table);
  if (earlier == Progress::Done) return {};
  if (earlier == Progress::None) {
    auto existing = sql::query_int(dst, fmt::format("SELECT COUNT(*) FROM {}", table));
    const std::int64_t have = existing ? *existing : 0;
    if (have > 0) {
      log::info(kTarget, "Table {} already has {} rows, skipping", table, have);
      return {};
    }
  }
  auto sel = sql::Stmt::prepare(src, fmt::format("SELECT {} FROM {} ORDER BY list_order ASC", columns, table));
  if (!sel) {
    log::warn(kTarget, "Cannot read source table {}: {}", table, sel.error());
    return Copied{0, passing_failure(src)};
  }
  if (earlier == Progress::None && !note_progress(dst, table, Progress::Partial)) return Copied{0, true};
  auto tx = sql::Transaction::begin(dst);
  if (!tx) return Copied{0, true};
  const int n = sel->column_count();
  std::vector<std::string> ph;
  for (int i = 1; i <= n; ++i) ph.push_back(fmt::format("?{}", i));
  // A row whose id is already here (an earlier start's) is ignored and counts.
  auto ins = sql::Stmt::prepare(dst, fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table, columns,
                                                 fmt::format("{}", fmt::join(ph, ", "))));
  if (!ins) return Copied{0, true};
  Copied out;
  for (;;) {
    auto r = sel->step();
    if (!r) {
      log::warn(kTarget, "Cannot read source table {}: {}", table, r.error());
      out.incomplete = out.incomplete || passing_failure(src);
      break;
    }
    if (!*r) break;
    ins->reset();
    for (int i = 0; i < n; ++i) ins->bind_value(i + 1, sel->column_value(i));
    if (ins->run()) {
      ++out.count;
    } else if (passing_failure(dst)) {
      out.incomplete = true;
    }
  }
  if (!out.incomplete && !note_progress(dst, table, Progress::Done)) out.incomplete = true;
  // A full disk may already have rolled the transaction back; the rows
  // committed one by one since then stay, and "partial" says so.
  if (sqlite3_get_autocommit(dst) == 0 && !tx->commit()) return Copied{0, true};
  return out;
}

// The earlier edition, killed mid-write, leaves a hot journal beside its
// database: until it is rolled back the file is not what was committed, and
// a read-only connection cannot roll it back, so every read fails. SQLite
// rolls it back in a private copy of the two files instead; the user's own
// files stay exactly as they are.
class PrivateCopy {
 public:
  ~PrivateCopy() {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // The copy's database path; `database` and `journal` must be regular files.
  Result<fs::path> make(const fs::path& database, const fs::path& journal) {
    auto base = paths::private_temp_dir();
    if (!base) return err(base.error());
    auto dir = paths::own_private_folder(*base / fmt::format("legacy-import-{}", ::getpid()));
    if (!dir) return err(dir.error());
    dir_ = *dir;
    const fs::path copy = dir_ / "vokra.db";
    std::error_code ec;
    fs::remove(copy, ec);
    fs::remove(copy.string() + "-journal", ec);
    if (auto s = copy_file(database, copy, paths::Links::Follow); !s) return err(s.error());
    // The journal is found beside the database by SQLite itself, never
    // through a link.
    if (auto s = copy_file(journal, copy.string() + "-journal", paths::Links::Refuse); !s) return err(s.error());
    return copy;
  }

 private:
  // At most the size the file had when opened, and only while the disk keeps
  // a margin free: the copy never fills the disk.
  Status copy_file(const fs::path& from, const fs::path& to, paths::Links links) {
    auto in = paths::open_regular_file(from, links);
    if (!in) return err(fmt::format("{}: {}", paths::to_text(from), in.error()));
    struct stat st {};
    const bool measured = ::fstat(*in, &st) == 0;
    const std::uint64_t size = measured ? static_cast<std::uint64_t>(st.st_size) : 0;
    constexpr std::uint64_t kMargin = 64ull << 20;
    if (!measured) {
      const int e = errno;
      ::close(*in);
      return err(fmt::format("{}: {}", paths::to_text(from), os_error_text(e)));
    }
    // The copy goes to the temporary folder, often a small tmpfs of its own:
    // the refusal names it, or the user would look for room on the data disk.
    if (const auto room = paths::room_in(dir_, kMargin); !room.fits(size)) {
      ::close(*in);
      return err(paths::room_refusal(fmt::format("copy {}", paths::to_text(from)), size, " in the temporary folder", room,
                                     "the import is tried again at the next start"));
    }
    auto out = paths::open_regular_file_for_writing(to, O_CREAT | O_EXCL, 0600);
    if (!out) {
      ::close(*in);
      return err(out.error());
    }
    std::vector<char> buf(1 << 16);
    std::uint64_t left = size;
    int failure = 0;
    while (left > 0) {
      const ssize_t n = ::read(*in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = n < 0 ? errno : 0;
        break;  // a file that shrank is copied as far as it goes
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(*out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failure = w < 0 ? errno : EIO;
          break;
        }
        done += w;
      }
      if (failure != 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(*in);
    if (::close(*out) != 0 && failure == 0) failure = errno;
    if (failure != 0) return err(os_error_text(failure));
    return ok_status();
  }

  fs::path dir_;
};

// A start killed during the import leaves its private copy (as large as the
// earlier database) behind. Only folders of a process no longer running are
// taken, and only inside the user's own private temporary folder.
void remove_abandoned_copies() {
  const fs::path base = paths::private_temp_path();
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 || !paths::own_private_folder(base)) return;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    constexpr std::string_view kPrefix = "legacy-import-";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 9) continue;
    const std::string digits = name.substr(kPrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat dst {};
    if (::lstat(entry.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::getuid()) continue;
    std::error_code rec;
    fs::remove_all(entry, rec);
  }
}

}  // namespace

void import_legacy_data(Storage& storage) {
  remove_abandoned_copies();
  auto g = storage.lock();
  sqlite3* dst = g.db();
  auto done = sql::query_int(dst, std::string("SELECT COUNT(*) > 0 FROM db_meta WHERE key = '") + kMarker + "'");
  if (done && *done) {
    log::info(kTarget, "Electron data migration already done, skipping");
    return;
  }
  std::optional<std::filesystem::path> found;
  if (auto roaming = paths::roaming_app_data()) {
    for (const char* folder : {"Vokra", "vokra", "Vokra-dev", "vokra-dev"}) {
      auto candidate = *roaming / folder / "vokra.db";
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        found = candidate;
        break;
      }
    }
  }
  if (!found) {
    log::info(kTarget, "No Electron vokra.db found, skipping migration");
    return;
  }
  const std::string source_text = paths::to_text(*found);
  log::info(kTarget, "Found Electron DB at: {}", source_text);
  if (auto fd = paths::open_regular_file(*found, paths::Links::Follow); !fd) {
    std::fprintf(stderr, "Warning: Electron data migration failed: Failed to open Electron DB: %s\n", fd.error().c_str());
    return;
  } else {
    ::close(*fd);
  }
  // A journal beside it may be hot; the copy is read in its place.
  const fs::path journal = found->string() + "-journal";
  PrivateCopy copy;
  fs::path read_from = *found;
  int open_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  if (struct stat jst {}; ::lstat(journal.c_str(), &jst) == 0) {
    auto made = copy.make(*found, journal);
    if (!made) {
      std::fprintf(stderr, "Warning: Electron data migration failed: Failed to open Electron DB: %s\n",
                   made.error().c_str());
      return;
    }
    read_from = *made;
    open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;  // so SQLite can roll the journal back
  }
  sqlite3* src = nullptr;
  // Its sorts (an earlier table may lack the index its order needs) spill
  // beside our own database, not into a temporary folder that may be small.
  const char* ours = sqlite3_db_filename(dst, "main");
  int rc = sqlite3_open_v2(read_from.c_str(), &src, open_flags,
                           ours != nullptr && *ours != '\0' ? sql::regular_only_vfs_in(fs::path(ours).parent_path())
                                                            : sql::regular_only_vfs());
  if (rc != SQLITE_OK) {
    std::string m = src ? sqlite3_errmsg(src) : sqlite3_errstr(rc);
    sqlite3_close_v2(src);
    std::fprintf(stderr, "Warning: Electron data migration failed: Failed to open Electron DB: %s\n", m.c_str());
    return;
  }
  // What keeps the whole file from being read (a lock, a journal that could
  // not be rolled back) shows on its schema; nothing is written then.
  if (auto schema = sql::query_int(src, "SELECT COUNT(*) FROM sqlite_master"); !schema && passing_failure(src)) {
    log::warn(kTarget, "Electron data migration postponed to the next start: {}", schema.error());
    sqlite3_close_v2(src);
    return;
  }
  std::vector<std::pair<std::string, std::int64_t>> summary;
  bool incomplete = false;
  auto note = [&](const char* table, Copied c) {
    summary.emplace_back(table, c.count);
    incomplete = incomplete || c.incomplete;
  };
  note("app_settings", copy_settings(src, dst));
  for (const auto& t : kTables) note(t.table, copy_legacy_table(src, dst, t.table, t.columns));
  sqlite3_close_v2(src);
  if (incomplete) {
    // Marked done, what could not be read now would never be imported.
    log::warn(kTarget, "Electron data migration incomplete, to be tried again at the next start");
    return;
  }
  const std::int64_t t = now_ms();
  const std::string stamp = std::to_string(t);
  const std::string path_json = Json(source_text).dump();
  for (auto [key, value] : {std::pair<const char*, const std::string*>{kMarker, &stamp},
                            {"electron_data_migrated_at", &stamp},
                            {"electron_db_source_path", &path_json}}) {
    auto up = sql::Stmt::prepare(dst, std::string("INSERT INTO db_meta (key, value_json, updated_at)") + kUpsertTail);
    if (!up) continue;
    up->bind(1, std::string_view(key)).bind(2, std::string_view(*value)).bind(3, t);
    (void)up->run();
  }
  std::string text = "[";
  for (std::size_t i = 0; i < summary.size(); ++i)
    text += fmt::format("{}(\"{}\", {})", i ? ", " : "", summary[i].first, summary[i].second);
  text += "]";
  log::info(kTarget, "Electron data migration complete: {}", text);
}

}  // namespace vokra::storage
