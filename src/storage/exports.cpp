/*
 * Writes the user's exports: one text file, the history as JSON, or a zip of text files and
 * recordings. Each path is checked for its text and extension, then written through a UserFile
 * that is committed last, and the resolved path is returned. The history export first collects row
 * ids, then alternates between reading a page under the database lock and writing it with the lock
 * free. Both zip exports share one routine, which checks all entry names before it creates
 * anything.
 */
#include "storage/exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <ctime>
#include <sstream>
#include <utility>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/paths.h"
#include "common/user_file.h"
#include "storage/history_query.h"
#include "storage/recordings.h"
#include "storage/sqlite_util.h"
#include "storage/zip_archive.h"

namespace vokra::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kTextExt{"json", "csv", "txt", "md"};
constexpr std::array<std::string_view, 1> kZipExt{"zip"};

// Called after the commit, because canonical() needs the file to exist. If it fails, the path as
// given is returned: the export itself has succeeded.
std::string export_result_path(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return paths::to_text(ec ? path : c);
}

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t i = 0;
  // Compares whole components, so a/../b is refused while a..b passes. The loop runs while i
  // equals the size so that a part after a final slash is looked at too: for docs/ the last pass
  // sees an empty part and then ends.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// Entry names are checked as a whole before the archive is created: a name
// from the page that climbs out of the archive or holds a control character,
// or any name that repeats an earlier one (libzip would silently keep only
// one of them), is refused, and nothing is written.
Status check_entry_names(const std::vector<std::string>& names, std::size_t from_page) {
  // The set holds views into names, so that vector must not change while this runs. The first
  // from_page names come from the page and get the full check; the recordings after them are
  // checked for repeats only. A page entry called audio/a.wav thus collides with the recording
  // a.wav.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (i < from_page && (!safe_entry_name(name) || paths::has_control_char(name)))
      return err(fmt::format("Invalid archive entry name: {}", name));
    if (!seen.insert(name).second) return err(fmt::format("Duplicate archive entry name: {}", name));
  }
  return ok_status();
}

// Bounds both the records in memory and the time the lock is held at a stretch. With 1200 matches
// the pages are 0 to 500, 500 to 1000 and 1000 to 1200, and other database work can run between
// them.
constexpr std::size_t kHistoryExportPage = 500;

// The ids of the matching records, newest first. Only the ids are held: the
// records themselves are read a page at a time while the file is written.
Result<std::vector<std::int64_t>> matching_rowids(Storage& storage, const std::string& keyword) {
  HistoryQuery q;
  q.keyword = keyword;
  const HistoryFilter f = build_history_filter(q);
  auto g = storage.lock();
  auto st = sql::Stmt::prepare(g.db(), fmt::format("SELECT rowid FROM history_records {} ORDER BY list_order ASC", f.clause));
  if (!st) return err(st.error());
  // The clause has a parameter only when there is a pattern, so nothing is bound without one.
  if (f.pattern) st->bind(1, std::string_view(*f.pattern));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto r = st->step();
    if (!r) return err(r.error());
    if (!*r) break;
    ids.push_back(st->column_int(0));
  }
  return ids;
}

// One record as it sits inside "records": every line indented four spaces.
void write_nested_record(std::ostream& out, const Json& record) {
  // The replace handler puts a substitute for invalid UTF-8, where the default would throw. Line
  // breaks inside strings are escaped by dump(), so each raw one found below is layout and
  // indenting after it cannot alter a value.
  const std::string text = record.dump(2, ' ', false, Json::error_handler_t::replace);
  out << "    ";
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.write(text.data() + from, static_cast<std::streamsize>(nl + 1 - from));
    out << "    ";
    from = nl + 1;
  }
  out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
}

}  // namespace

// Anything but an array gives an empty list. A missing name becomes empty text, which
// check_entry_names() later refuses.
std::vector<ExportFile> export_files_from_json(const Json& files) {
  std::vector<ExportFile> out;
  if (!files.is_array()) return out;
  for (const auto& f : files) out.push_back({f.value("name", ""), f.value("content", "")});
  return out;
}

namespace {

// A file the export could not write, said with where: the system's text
// alone ("Permission denied") leaves the user guessing what was refused.
Error export_failed(const fs::path& target, std::string_view reason) {
  return Error{fmt::format("Failed to write the export to {}: {}", paths::to_text(target), reason)};
}

}  // namespace

Status prepare_export_target(std::string_view default_path, bool archive) {
  std::span<const std::string_view> allowed = archive ? std::span<const std::string_view>(kZipExt) : kTextExt;
  // Tested before any folder is made, so a refused name leaves nothing behind. A folder that
  // cannot be created is not reported here; creating the file then fails with the reason.
  if (!has_extension(default_path, allowed)) return err(fmt::format("Export file must end with .{}", fmt::join(allowed, " / .")));
  fs::path target{std::string(default_path)};
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
  }
  return ok_status();
}

Result<std::string> save_text_export(std::string_view default_path, std::string_view content) {
  if (auto s = paths::check_path_text(default_path); !s) return err(s.error());
  if (auto s = prepare_export_target(default_path, false); !s) return err(s.error());
  const fs::path target{std::string(default_path)};
  auto out = paths::UserFile::create(target, 0644);
  if (!out) return export_failed(target, out.error());
  if (auto s = out->write(content); !s) return export_failed(target, s.error());
  if (auto s = out->commit(); !s) return export_failed(target, s.error());
  return export_result_path(target);
}

Result<std::string> write_history_export(Storage& storage, const HistoryExport& request, const ExportProgressSink& progress) {
  if (auto s = paths::check_path_text(request.path); !s) return err(s.error());
  if (auto s = prepare_export_target(request.path, false); !s) return err(s.error());
  // Queried before the file is created, so a failed query does not touch the target.
  auto ids = matching_rowids(storage, request.keyword);
  if (!ids) return err(ids.error());
  const fs::path target{request.path};
  auto file = paths::UserFile::create(target, 0644);
  if (!file) return export_failed(target, file.error());
  auto fail = [&](std::string m) -> Result<std::string> {
    file->discard();
    return err(std::move(m));
  };
  const std::size_t total = ids->size();
  std::ostringstream out;
  // Both texts go through dump() to be quoted and escaped, as a keyword may itself contain quotes.
  out << "{\n  \"exportedAt\": " << Json(request.exported_at).dump(-1, ' ', false, Json::error_handler_t::replace)
      << ",\n  \"filters\": {\n    \"keyword\": " << Json(request.keyword).dump(-1, ' ', false, Json::error_handler_t::replace)
      << ",\n    \"favoriteOnly\": false\n  },\n  \"total\": " << total << ",\n  \"records\": ";
  // Counts across pages and chooses the separator: the first record opens the bracket and later
  // ones put a comma before themselves. At zero the bracket was never opened, so the end writes []
  // instead of closing it.
  std::size_t written = 0;
  for (std::size_t from = 0; from < total; from += kHistoryExportPage) {
    const std::size_t to = std::min(total, from + kHistoryExportPage);
    std::vector<Json> page;
    page.reserve(to - from);
    {
      // The lock ends with this block, before any file writing, so a slow disk does not hold up
      // the database.
      auto g = storage.lock();
      auto st = sql::Stmt::prepare(g.db(), "SELECT raw_json FROM history_records WHERE rowid = ?1");
      if (!st) return fail(st.error());
      for (std::size_t i = from; i < to; ++i) {
        st->reset();
        st->bind(1, (*ids)[i]);
        auto r = st->step();
        if (!r) return fail(r.error());
        if (!*r) continue;  // deleted since the export started
        auto raw = st->column_text(0);
        if (!raw) continue;
        if (auto v = parse_json_strict(*raw)) page.push_back(std::move(*v));
      }
    }
    for (const Json& record : page) {
      out << (written++ == 0 ? "[\n" : ",\n");
      write_nested_record(out, record);
    }
    // The first page also carries the header, which was waiting in the buffer. Emptying the buffer
    // afterwards keeps memory to about one page of text.
    if (auto s = file->write(out.view()); !s) return export_failed(target, s.error());
    out.str({});
    // Counts ids gone through, not records written, so it reaches total even if some were deleted
    // meanwhile.
    if (progress) progress(Json{{"current", to}, {"total", total}});
  }
  out << (written == 0 ? "[]" : "\n  ]") << "\n}";
  if (auto s = file->write(out.view()); !s) return export_failed(target, s.error());
  if (auto s = file->commit(); !s) return export_failed(target, s.error());
  return export_result_path(target);
}

Result<std::string> save_export_bundle(std::string_view default_path, const std::vector<ExportFile>& files) {
  return write_full_export_zip(default_path, files, {}, nullptr);
}

std::vector<fs::path> collect_recordings() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(recordings_dir(), ec), end;
  // A recordings folder that cannot be opened, or does not exist yet, counts as having no
  // recordings, so the export goes on without them.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A link could lead out of the data folder, and hidden names are the
    // program's own unfinished files: neither is a recording.
    std::error_code sec;
    if (it->path().filename().native().starts_with('.')) continue;
    if (fs::is_regular_file(it->symlink_status(sec)) && !sec) out.push_back(it->path());
  }
  return out;
}

Result<std::string> write_full_export_zip(std::string_view default_path, const std::vector<ExportFile>& files,
                                          const std::vector<fs::path>& recordings, const ExportProgressSink& progress) {
  if (auto s = paths::check_path_text(default_path); !s) return err(s.error());
  // Both lists share one index: text files first, then recordings. With two files and three
  // recordings, index 3 is recordings[1].
  std::vector<std::string> names;
  std::vector<std::string> shown;  // what the progress events carry
  for (const auto& f : files) {
    names.push_back(f.name);
    shown.push_back(f.name);
  }
  for (const auto& r : recordings) {
    std::string name = r.has_filename() ? paths::to_text(r.filename()) : "unknown";
    names.push_back("audio/" + name);
    shown.push_back(std::move(name));
  }
  if (auto s = check_entry_names(names, files.size()); !s) return err(s.error());
  if (auto s = prepare_export_target(default_path, true); !s) return err(s.error());

  const fs::path target{std::string(default_path)};
  auto out = paths::UserFile::create(target, 0644);
  if (!out) return export_failed(target, out.error());
  auto writer = ZipWriter::create(*out);
  if (!writer) return err(writer.error());
  // The callback refers to total, shown and progress, which therefore have to outlive close(),
  // where entries can still be reported.
  const std::uint64_t total = names.size();
  (*writer)->on_entry([&](std::size_t i) {
    if (progress) progress(Json{{"current", i + 1}, {"total", total}, {"filename", shown[i]}});
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto s = (*writer)->add_text(names[i], files[i].content); !s) return err(s.error());
  }
  for (std::size_t i = files.size(); i < names.size(); ++i) {
    if (auto s = (*writer)->add_file(names[i], recordings[i - files.size()]); !s)
      return err(fmt::format("Failed to read audio file {}: {}", shown[i], s.error()));
  }
  if (auto s = (*writer)->close(); !s) {
    // libzip reads added files while it closes the archive, so an unreadable recording may show up
    // only here. The last entry started tells which it was; an index below files.size() is a text
    // entry, and the failure is then put down to the target.
    auto at = (*writer)->last_started();
    if (at && *at >= files.size()) return err(fmt::format("Failed to read audio file {}: {}", shown[*at], s.error()));
    return export_failed(target, s.error());
  }
  // The writer was built on the output file, so it is destroyed before that file is committed.
  writer->reset();
  if (auto s = out->commit(); !s) return export_failed(target, s.error());
  return export_result_path(target);
}

}  // namespace vokra::storage
