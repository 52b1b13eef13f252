#include "backup/full_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "backup/backup_document.h"
#include "backup/backup_files.h"
#include "backup/config_file.h"
#include "backup/json_weight.h"
#include "common/disk_room.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "providers/provider_log.h"
#include "storage/recordings.h"
#include "storage/settings.h"
#include "storage/zip_archive.h"

namespace vokra::backup {

namespace {

constexpr std::string_view kLogTarget = "vokra::commands::backup";
constexpr std::uint64_t kEntryLimit = 0xFFFFFFFFull;

struct Recording {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
};

// Recordings of the recordings folder, by name in byte order; folders,
// links and other names are left out, and a folder that cannot be read
// gives none.
std::vector<Recording> list_recordings() {
  std::vector<Recording> out;
  std::error_code ec;
  fs::directory_iterator it(backup_audio_directory(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    Recording r;
    r.path = it->path();
    r.name = paths::to_text(it->path().filename());
    // Only what a restore takes back: never the program's temporary files.
    if (!is_recording_file_name(r.name)) continue;
    r.size = it->file_size(sec);
    if (sec) continue;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<DocumentMember>> document_members(storage::Storage& storage, const ArchiveOptions& options) {
  std::vector<std::string> excluded = device_local_keys();
  excluded.insert(excluded.end(), options.omitted_settings.begin(), options.omitted_settings.end());
  auto settings = storage::all_settings(storage, excluded);
  if (!settings) return err(fmt::format("Failed to read appSettings: {}", settings.error()));
  std::vector<DocumentMember> members{
      {"appSettings", std::move(*settings)},
      {"appVersion", Json(kAppVersion)},
      {"exportedAt", Json(exported_at_now())},
      {"formatVersion", Json(1)},
      {"kind", Json("full")},
      {"scope", Json{{"includeAudio", options.include_audio}, {"includeHistory", options.include_history}}},
      {"promptPresets", std::nullopt},
      {"appPromptRules", std::nullopt},
  };
  if (options.include_history) {
    for (const char* key : {"history", "manualCorrections", "feedbackQueue"}) members.push_back({key, std::nullopt});
  }
  return members;
}

// What the archive says it holds, weighed before a byte of it is read: each
// entry against its cap and against what it takes compressed (the reader
// then stops any entry at its declared size), and the whole the same way.
// No compressed size counts for more than the archive's real size. The
// writer weighs its finished archive with this too; `outcome` ends the
// texts of the ratio refusals.
Result<std::uint64_t> check_declared_sizes(const storage::ZipReader& z, std::uint64_t archive_bytes, const RestoreLimits& limits,
                                           std::string_view outcome) {
  const std::uint64_t entry_cap = std::min(limits.entry_bytes, kEntryLimit);
  std::uint64_t total = 0, compressed = 0;
  for (std::uint64_t i = 0; i < z.count(); ++i) {
    auto e = z.entry(i);
    if (!e) return err(e.error());
    if (e->size > entry_cap) {
      return err(fmt::format("The archive entry {} is too large ({}; at most {} is accepted)", e->name,
                             paths::size_text(e->size, paths::Rounding::Up),
                             paths::size_text(entry_cap, paths::Rounding::Down)));
    }
    total += e->size;  // each at most 4 GiB here
    compressed = std::min(compressed + std::min(e->compressed, archive_bytes), archive_bytes);
  }
  if (total > limits.ratio_floor_bytes && total / limits.max_ratio > compressed) {
    return err(fmt::format("This archive would expand to {} from {} compressed, far more than a backup holds{}",
                           paths::size_text(total, paths::Rounding::Up),
                           paths::size_text(compressed, paths::Rounding::Nearest), outcome));
  }
  // Stored padding can keep the whole archive's ratio low: each entry is
  // weighed on its own as well.
  for (std::uint64_t i = 0; i < z.count(); ++i) {
    auto e = z.entry(i);
    if (!e) return err(e.error());
    const std::uint64_t packed = std::min(e->compressed, archive_bytes);
    if (e->size > limits.ratio_floor_bytes && e->size / limits.max_ratio > packed) {
      return err(
          fmt::format("The archive entry {} would expand to {} from {} compressed, far more than a "
                      "backup holds{}",
                      e->name, paths::size_text(e->size, paths::Rounding::Up),
                      paths::size_text(packed, paths::Rounding::Nearest), outcome));
    }
  }
  return total;
}

// The finished archive as the restore first sees it: its declared sizes and
// ratios, read from its central directory alone.
Status weigh_as_restore(const fs::path& archive, const RestoreLimits& limits) {
  std::error_code ec;
  const std::uint64_t bytes = fs::file_size(archive, ec);
  if (ec) return err(os_error_text(ec));
  auto zip = storage::ZipReader::open(archive);
  if (!zip) return err(zip.error());
  if (!(*zip)->find("backup.json")) return err("backup.json is missing");
  auto declared = check_declared_sizes(**zip, bytes, limits, "");
  if (!declared) return err(declared.error());
  return ok_status();
}

double audio_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 95;
  return std::min(95.0, 5 + 90 * static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

namespace {

// Weighed before the first byte is written: every recording, stored whole,
// with its headers, so a disk too small hears so rather than being filled.
// The document's packed size is known only once it is packed: the archive
// is held to the room left on its way (see write_full_backup_archive).
Status check_room_to_pack(const ArchiveOptions& options, const std::vector<Recording>& recordings,
                          const fs::path& target) {
  constexpr std::uint64_t kEntryOverhead = 512;  // local and central headers, a long name
  constexpr std::uint64_t kSlack = 64 << 10;     // the document's own headers and the end records
  std::uint64_t bytes = kSlack + kEntryOverhead;
  for (const auto& r : recordings) bytes += r.size + kEntryOverhead;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const paths::Room room = paths::room_in(dir, options.limits.reserve_bytes);
  if (room.fits(bytes)) return ok_status();
  return err(paths::room_refusal("save this backup", bytes, "", room, "nothing was written"));
}

}  // namespace

Status write_full_backup_archive(storage::Storage& storage, const ArchiveOptions& options, const fs::path& target,
                                 const BackupProgressSink& progress) {
  fs::path part = target;
  part += ".part";
  const auto report = [&](const BackupProgress& p) {
    if (progress) progress(p);
  };

  std::vector<Recording> recordings;
  if (options.include_audio) recordings = list_recordings();
  BackupProgress p;
  p.total_files = recordings.size();
  for (const auto& r : recordings) p.total_bytes += r.size;
  p.phase = "preparing";
  p.percent = 2;
  report(p);

  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err(fmt::format("Failed to create export directory: {}", os_error_text(ec)));
  }
  if (auto s = check_room_to_pack(options, recordings, target); !s) return s;
  p.phase = "packingData";
  p.current_file = "backup.json";
  p.percent = 5;
  report(p);

  auto fail = [&part](std::string message) -> Status {
    std::error_code rec;
    fs::remove(part, rec);
    return err(std::move(message));
  };
  // The part file is private from its first byte; the archive is written
  // into it and may take what the folder has room for, its reserve kept.
  auto fd = paths::open_regular_file_for_writing(part, O_CREAT | O_TRUNC, 0600);
  if (!fd) return err(fmt::format("Failed to create file: {}", fd.error()));
  ::fchmod(*fd, 0600);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  const std::uint64_t room_cap = paths::room_in(part.parent_path(), options.limits.reserve_bytes).usable;
  // The document is written record by record as libzip packs it; whatever a
  // restore would refuse in it fails the backup there. Declared before the
  // writer, which may still hold its producer.
  auto members = document_members(storage, options);
  if (!members) return fail(members.error());
  DocumentWriter document(storage, std::move(*members), options.limits.value_bytes);
  Status document_status = ok_status();
  std::uint64_t document_bytes = 0;
  const std::uint64_t entry_cap = std::min(options.limits.entry_bytes, kEntryLimit);
  auto writer = storage::ZipWriter::create(*fd, room_cap);
  if (!writer) return fail(fmt::format("Failed to create file: {}", writer.error()));
  auto produce = [&](std::string& out) -> Status {
    Status s = document.next(out);
    document_bytes += out.size();
    if (s && document_bytes > entry_cap) {
      s =
          err(fmt::format("The backup was not saved: its backup.json would take more than {}, more than a "
                          "restore accepts",
                          paths::size_text(entry_cap, paths::Rounding::Down)));
    }
    if (!s) document_status = s;
    return s;
  };
  if (auto s = (*writer)->add_generated("backup.json", produce); !s) return fail(s.error());

  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now() - std::chrono::seconds(1);
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const Recording& r = recordings[i];
    if (r.size > kEntryLimit) return fail("Large file option has not been set");
    auto on_chunk = [&, i](std::uint64_t n) {
      p.phase = "packingAudio";
      p.current_file = recordings[i].name;
      if (n == 0) {  // the recording is done
        p.processed_files = i + 1;
        p.percent = audio_percent(p.processed_bytes, p.total_bytes);
        report(p);
        return;
      }
      p.processed_files = i;
      p.processed_bytes += n;
      if (Clock::now() - last >= std::chrono::milliseconds(150)) {
        p.percent = audio_percent(p.processed_bytes, p.total_bytes);
        report(p);
        last = Clock::now();
      }
    };
    if (auto s = (*writer)->add_streamed_file("audio/" + r.name, r.path, r.size, on_chunk); !s) return fail(s.error());
  }
  if (auto s = (*writer)->close(); !s) {
    if ((*writer)->outgrew()) {
      return fail(paths::room_outgrown("save this backup", room_cap, "the folder", "the partial backup was removed"));
    }
    if (!document_status) return fail(document_status.error());
    if (auto f = (*writer)->file_failure()) {
      return fail(fmt::format("Failed to read audio file {}: {}", recordings[f->first - 1].name, f->second));
    }
    return fail(s.error());
  }
  if (auto s = weigh_as_restore(part, options.limits); !s) {
    return fail(fmt::format("The backup was not saved, since a restore would refuse it. {}", s.error()));
  }
  p.phase = "finalizing";
  p.current_file.reset();
  p.percent = 98;
  report(p);

  // rename() replaces an earlier backup of the same name in one step, so the
  // old file stays whole until the new one is complete.
  fs::rename(part, target, ec);
  if (ec) return fail(fmt::format("Failed to finalize the backup file: {}", os_error_text(ec)));
  return ok_status();
}

bool is_recording_file_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 68 || !name.ends_with(".wav")) return false;
  for (char c : name.substr(0, name.size() - 4)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string last_path_segment(std::string_view text) {
  const auto at = text.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

void remap_history_audio_path(Json& record, const fs::path& audio_dir) {
  if (!record.is_object()) return;
  auto it = record.find("audioFilePath");
  if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    const std::string seg = last_path_segment(it->get_ref<const std::string&>());
    if (is_recording_file_name(seg)) {
      *it = paths::to_text(audio_dir / seg);
    } else {
      record.erase("audioFilePath");
    }
  }
}

Json remap_history_audio_paths(const Json& history, const fs::path& audio_dir) {
  Json out = Json::array();
  for (const Json& record : history) {
    Json copy = record;
    remap_history_audio_path(copy, audio_dir);
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// The restore's own folders and journal beside the recordings folder: the
// backups pack only the recordings folder, so these never travel.
struct RestoreFolders {
  fs::path audio, staging, aside, journal;
};

RestoreFolders restore_folders() {
  const fs::path audio = backup_audio_directory();
  const fs::path data = restore_target_dir();
  return {audio, data / "restore-staging", data / "restore-previous", data / "restore-journal.json"};
}

constexpr std::string_view kRestoreMarker = "lastRestore";

// One restore at a time: they share the staging folder and the journal.
std::mutex g_restore_mutex;

struct JournalEntry {
  std::string name;
  bool had_old = false;
};

struct Journal {
  std::string id;
  std::vector<JournalEntry> entries;
  // Recordings that only the records this restore replaced named: removed
  // once it has committed, never before.
  std::vector<std::string> orphans;
};

std::optional<Journal> read_journal(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  auto fd = paths::open_regular_file(file);
  if (!fd) return std::nullopt;
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (64u << 20)) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object() || !doc->contains("id") || !(*doc)["id"].is_string()) return std::nullopt;
  Journal j;
  j.id = (*doc)["id"].get<std::string>();
  const Json& entries = (*doc)["entries"];
  if (!entries.is_array()) return std::nullopt;
  for (const Json& e : entries) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return std::nullopt;
    JournalEntry je{e["name"].get<std::string>(), e.contains("hadOld") && e["hadOld"] == true};
    // Only names a restore could have placed: nothing outside the folder.
    if (!is_recording_file_name(je.name)) return std::nullopt;
    j.entries.push_back(std::move(je));
  }
  if (doc->contains("orphans")) {
    const Json& orphans = (*doc)["orphans"];
    if (!orphans.is_array()) return std::nullopt;
    for (const Json& o : orphans) {
      if (!o.is_string() || !is_recording_file_name(o.get_ref<const std::string&>())) return std::nullopt;
      j.orphans.push_back(o.get<std::string>());
    }
  }
  return j;
}

Status write_journal(const fs::path& file, const Journal& j) {
  Json entries = Json::array();
  for (const auto& e : j.entries) entries.push_back(Json{{"hadOld", e.had_old}, {"name", e.name}});
  Json doc{{"entries", std::move(entries)}, {"id", j.id}};
  if (!j.orphans.empty()) doc["orphans"] = j.orphans;
  if (auto s = write_private_file(file, canonical_dump(doc)); !s) {
    return err(fmt::format("Failed to write the restore journal: {}", s.error()));
  }
  // The rename that made the journal must itself be on disk before anything moves.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::warn(kLogTarget, "[backup] could not remove {}: {}", paths::to_text(dir), os_error_text(ec));
}

// Puts every original back and removes what the restore placed; each step
// can run again after a crash half-way and still end in the old state.
bool undo_placing(const RestoreFolders& f, const Journal& j) {
  bool all = true;
  for (const auto& e : j.entries) {
    std::error_code ec;
    const fs::path target = f.audio / e.name;
    const fs::path aside = f.aside / e.name;
    if (fs::exists(fs::symlink_status(aside, ec))) {
      fs::rename(aside, target, ec);
      if (ec) {
        log::warn(kLogTarget, "[backup] could not put back {}: {}", e.name, os_error_text(ec));
        all = false;
      }
    } else if (!e.had_old) {
      fs::remove(target, ec);
    }
  }
  return all;
}

// Removes the recordings a committed restore left without a record; a
// crash half-way leaves the journal, and the next start removes the rest.
void remove_orphans(const RestoreFolders& f, const Journal& j) {
  for (const auto& name : j.orphans) {
    std::error_code ec;
    const fs::path file = f.audio / name;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    fs::remove(file, ec);
    if (ec) log::warn(kLogTarget, "[backup] could not remove the recording {}: {}", name, os_error_text(ec));
  }
}

// Ends a restore whose journal is on disk: finished when its database write
// was committed, undone otherwise; then its folders and journal go.
Status settle_journal(storage::Storage& storage, const RestoreFolders& f, const Journal& j) {
  const bool committed = storage::meta_value(storage, kRestoreMarker) == j.id;
  if (!committed && !undo_placing(f, j)) {
    // The journal and the originals stay for the next start to try again.
    return err("An earlier restore could not be undone; its originals are kept for the next start");
  }
  if (committed) remove_orphans(f, j);
  remove_tree(f.aside);
  remove_tree(f.staging);
  std::error_code ec;
  fs::remove(f.journal, ec);
  return ok_status();
}

std::string new_restore_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{}-{}", ns, ::getpid());
}

Status settle_leftovers(storage::Storage& storage, const RestoreFolders& f) {
  std::error_code ec;
  const bool journal = fs::exists(fs::symlink_status(f.journal, ec));
  if (journal) {
    auto j = read_journal(f.journal);
    if (!j) return err("The journal of an earlier restore cannot be read; nothing was changed");
    if (auto s = settle_journal(storage, f, *j); !s) return s;
    log::info(kLogTarget, "[backup] settled a restore that was cut short");
  } else {
    // Without a journal nothing was moved: staged copies are all there is.
    remove_tree(f.staging);
    fs::remove(f.aside, ec);  // only when empty
  }
  fs::path part = f.journal;
  part += ".part";
  fs::remove(part, ec);
  if (fs::exists(fs::symlink_status(f.aside, ec))) {
    return err("Originals of an earlier restore are still set aside; nothing was changed");
  }
  return ok_status();
}

// Recordings written into the staging folder, then put in place under the
// journal's cover; whatever happens before commit() is undone when this goes.
class StagedRecordings {
 public:
  StagedRecordings(storage::Storage& storage, RestoreFolders folders)
      : storage_(storage), f_(std::move(folders)) {}
  ~StagedRecordings() { undo(); }

  Status open() {
    remove_tree(f_.staging);
    std::error_code ec;
    fs::create_directories(f_.staging, ec);
    if (ec) return err(fmt::format("Failed to create audio directory: {}", os_error_text(ec)));
    return ok_status();
  }

  // Streams one entry into the staging file of `name` (a later entry of the
  // same name replaces an earlier one, as it would on disk).
  Status stage(const storage::ZipReader& zip, std::uint64_t index, const std::string& name, std::uint64_t cap) {
    names_.insert(name);
    const fs::path temp = f_.staging / name;
    auto opened = paths::open_regular_file_for_writing(temp, O_CREAT | O_TRUNC, 0600);
    if (!opened) return err(fmt::format("Failed to write audio file {}: {}", name, opened.error()));
    const int fd = *opened;
    Status s = zip.read(index, cap, [&](std::string_view chunk) -> Status {
      std::size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(fmt::format("Failed to write audio file {}: {}", name, os_error_text(n < 0 ? errno : EIO)));
        done += static_cast<std::size_t>(n);
      }
      return ok_status();
    });
    if (::close(fd) != 0 && s) s = err(fmt::format("Failed to write audio file {}: {}", name, os_error_text(errno)));
    return s;
  }

  // Writes the journal, then moves every staged file to its name, setting
  // aside what stood there. `orphans` are removed once the restore commits.
  Status place(std::vector<std::string> orphans) {
    journal_.id = new_restore_id();
    journal_.orphans = std::move(orphans);
    std::error_code ec;
    for (const auto& name : names_) {
      journal_.entries.push_back({name, fs::exists(fs::symlink_status(f_.audio / name, ec))});
    }
    fs::create_directories(f_.aside, ec);
    if (ec) return err(fmt::format("Failed to create audio directory: {}", os_error_text(ec)));
    if (auto s = write_journal(f_.journal, journal_); !s) return s;
    journaled_ = true;
    for (const auto& e : journal_.entries) {
      const fs::path target = f_.audio / e.name;
      if (fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(target, f_.aside / e.name, ec);
        if (ec) return err(fmt::format("Failed to write audio file {}: {}", e.name, os_error_text(ec)));
      }
      fs::rename(f_.staging / e.name, target, ec);
      if (ec) return err(fmt::format("Failed to write audio file {}: {}", e.name, os_error_text(ec)));
    }
    return ok_status();
  }

  const std::string& id() const { return journal_.id; }
  // Whether the restore brings a recording of this name.
  bool staged(const std::string& name) const { return names_.contains(name); }

  // The database holds the restore: the set-aside originals, the
  // recordings nothing names any more and the journal go.
  void commit() {
    remove_orphans(f_, journal_);
    remove_tree(f_.aside);
    remove_tree(f_.staging);
    std::error_code ec;
    fs::remove(f_.journal, ec);
    journaled_ = false;
    names_.clear();
  }

 private:
  void undo() {
    if (journaled_) {
      (void)settle_journal(storage_, f_, journal_);
    } else {
      remove_tree(f_.staging);
      std::error_code ec;
      fs::remove(f_.aside, ec);  // made just before a journal that failed
    }
  }

  storage::Storage& storage_;
  RestoreFolders f_;
  std::set<std::string> names_;
  Journal journal_;
  bool journaled_ = false;
};

Status check_free_space(std::uint64_t needed, const fs::path& audio, const RestoreLimits& limits) {
  const paths::Room room = paths::room_in(audio, limits.reserve_bytes);
  if (room.fits(needed)) return ok_status();
  return err(paths::room_refusal("restore this backup", needed, "", room, "nothing was changed"));
}

// Recordings in `audio` that only replaced records named, by file name; the
// ones the restore brings itself stay.
std::vector<std::string> orphan_names(const std::vector<std::string>& paths_named, const fs::path& audio,
                                      const StagedRecordings& staged) {
  std::set<std::string> out;
  const fs::path folder = audio.lexically_normal();
  for (const auto& text : paths_named) {
    const fs::path p = fs::path(text).lexically_normal();
    if (p.parent_path() != folder) continue;  // not ours to remove
    const std::string name = paths::to_text(p.filename());
    if (is_recording_file_name(name) && !staged.staged(name)) out.insert(name);
  }
  return {out.begin(), out.end()};
}

// The archive entries a restore writes to disk: its recordings.
bool staged_entry(const storage::ZipReader::Entry& e, std::string* file = nullptr) {
  if (e.name.size() <= 6 || !e.name.starts_with("audio/") || e.directory) return false;
  std::string name = last_path_segment(std::string_view(e.name).substr(6));
  if (!is_recording_file_name(name)) return false;
  if (file != nullptr) *file = std::move(name);
  return true;
}

bool is_list_member(const std::string& key) {
  return key == "history" || key == "manualCorrections" || key == "feedbackQueue" || key == "promptPresets" ||
         key == "appPromptRules";
}

// The collections the document replaces, read past once before anything is
// touched. It stops where the history begins, the one that can be large;
// what follows it (in a backup's order, a few corrections and presets) is
// left out, which only ever counts more. A document that cannot be read
// says so later, where it is read for real.
std::vector<std::string> replaced_collections(const storage::ZipReader& z, std::uint64_t doc_index,
                                              std::uint64_t entry_cap, std::uint64_t value_limit) {
  static constexpr std::string_view kEnough = "history begins";
  std::vector<std::string> out;
  DocumentVisitor visitor;
  visitor.wanted = is_list_member;
  visitor.streamed = is_list_member;
  visitor.member = [](const std::string&, Json) { return ok_status(); };  // no list: nothing replaced
  visitor.list = [&](const std::string& key) -> Status {
    out.push_back(key);
    return key == "history" ? err(std::string(kEnough)) : ok_status();
  };
  (void)read_document(z, doc_index, entry_cap, value_limit, visitor);
  return out;
}

// What a restore takes from the data folder's disk at its peak, just before
// its transaction is committed and the log given back:
// - every recording it stages, in whole blocks; the files they replace, and
//   the ones only replaced records named, are set aside or removed only
//   once it has committed, so they free nothing before the peak;
// - the log: every page the transaction writes, once (a page written again
//   is written over in place). Those are the pages of the collections it
//   replaces (each is cleared, and a deleted page is written out zeroed) and
//   the pages of the new records, which reuse the freed ones first; the
//   document's size stands for the new records;
// - what the database file grows by when the log is copied into it: only
//   the new records beyond the pages freed and those already free.
// What the records really take is weighed again as they are written.
std::uint64_t restore_peak(storage::Storage& storage, const storage::ZipReader& z, std::uint64_t doc_index,
                           std::uint64_t entry_cap, const RestoreLimits& limits) {
  constexpr std::uint64_t kBlock = 4096;
  constexpr std::uint64_t kFrameHeader = 24, kLogHeader = 32;
  std::uint64_t recordings = 0;
  for (std::uint64_t i = 0; i < z.count(); ++i) {
    auto e = z.entry(i);
    if (e && staged_entry(*e)) recordings += (e->size + kBlock - 1) / kBlock * kBlock;
  }
  const std::uint64_t doc = z.entry(doc_index) ? z.entry(doc_index)->size : 0;
  const storage::DatabasePages db =
      storage::database_pages(storage, replaced_collections(z, doc_index, entry_cap, limits.value_bytes));
  const auto pages = [&](std::uint64_t bytes) { return (bytes + db.page_size - 1) / db.page_size; };
  const std::uint64_t log = std::max(pages(db.held_bytes), pages(doc)) * (db.page_size + kFrameHeader) + kLogHeader;
  const std::uint64_t reused = db.held_bytes + db.free_bytes;
  const std::uint64_t growth = doc > reused ? pages(doc - reused) * db.page_size : 0;
  return recordings + log + growth;
}

}  // namespace

fs::path restore_target_dir() { return backup_audio_directory().parent_path(); }

std::string archive_too_large(std::uint64_t bytes, const RestoreLimits& limits) {
  return fmt::format("The backup archive is too large to restore ({}; at most {} is accepted); nothing was changed",
                     paths::size_text(bytes, paths::Rounding::Up),
                     paths::size_text(limits.archive_bytes, paths::Rounding::Down));
}

void recover_interrupted_restore(storage::Storage& storage) {
  std::lock_guard lock(g_restore_mutex);
  if (auto s = settle_leftovers(storage, restore_folders()); !s) log::warn(kLogTarget, "[backup] {}", s.error());
}

Status restore_full_backup_archive(storage::Storage& storage, const fs::path& archive,
                                   const std::vector<std::string>& kept_settings, const RestoreLimits& limits,
                                   std::shared_ptr<const storage::AddedRecords> since,
                                   const std::function<void()>& staged_hook) {
  if (!since) since = storage.watch_added_records();
  auto fd = paths::open_regular_file(archive, paths::Links::Follow);
  if (!fd) {
    return err(fmt::format("Failed to open file: {}", fd.error()));
  }
  struct stat st {};
  const std::uint64_t archive_bytes = ::fstat(*fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
  ::close(*fd);
  if (archive_bytes > limits.archive_bytes) return err(archive_too_large(archive_bytes, limits));
  auto zip = storage::ZipReader::open(archive);
  if (!zip) return err(fmt::format("Not a valid backup archive: {}", zip.error()));
  const storage::ZipReader& z = **zip;

  auto doc_index = z.find("backup.json");
  auto doc_entry = doc_index ? z.entry(*doc_index) : Result<storage::ZipReader::Entry>(Error{""});
  if (!doc_index || !doc_entry || doc_entry->name != "backup.json") {
    return err("The archive is missing backup.json and may not be a Vokra full backup");
  }
  auto declared = check_declared_sizes(z, archive_bytes, limits, "; it was not restored and nothing was changed");
  if (!declared) return err(declared.error());

  const RestoreFolders folders = restore_folders();
  std::error_code ec;
  fs::create_directories(folders.audio, ec);
  if (ec) return err(fmt::format("Failed to create audio directory: {}", os_error_text(ec)));
  const std::uint64_t entry_cap = std::min(limits.entry_bytes, kEntryLimit);
  if (auto s = check_free_space(restore_peak(storage, z, *doc_index, entry_cap, limits), folders.audio, limits); !s) {
    return s;
  }

  std::lock_guard lock(g_restore_mutex);
  if (auto s = settle_leftovers(storage, folders); !s) return s;

  // Every other entry is opened and read to its end (so its CRC is checked)
  // before anything of the user's is touched; recordings land in staging files.
  StagedRecordings staged(storage, folders);
  if (auto s = staged.open(); !s) return s;
  for (std::uint64_t i = 0; i < z.count(); ++i) {
    if (i == *doc_index) continue;
    auto e = z.entry(i);
    if (!e) return err(e.error());
    const std::string& name = e->name;
    const bool audio_entry = name.size() > 6 && name.starts_with("audio/") && !e->directory;
    std::string file;
    if (audio_entry && !staged_entry(*e, &file)) {
      log::warn(kLogTarget, "[backup] skipped an archive entry that is not a recording: {}",
                providers::log_excerpt(last_path_segment(std::string_view(name).substr(6)), 80));
    }
    if (audio_entry && !file.empty()) {
      if (auto s = staged.stage(z, i, file, entry_cap); !s) return s;
    } else {
      if (auto s = z.read(i, entry_cap, [](std::string_view) { return ok_status(); }); !s) return s;
    }
  }

  if (staged_hook) staged_hook();

  // The document goes into one transaction record by record as it is read;
  // the transaction (declared after the staged recordings, so it ends
  // first and frees the database for their undoing) commits only once
  // everything is read and in place.
  auto import = storage::Import::begin(storage, since);
  if (!import) return err(fmt::format("Failed to write configuration: {}", import.error()));
  storage::Import& in = **import;
  std::vector<std::string> excluded = device_local_keys();
  excluded.insert(excluded.end(), kept_settings.begin(), kept_settings.end());
  const auto written = [](Status s) {
    return s ? s : err(fmt::format("Failed to write configuration: {}", s.error()));
  };
  // The disk must hold the log and, once it is copied, the database it
  // grows, with the reserve still free: refused as soon as it would not,
  // and rolled back, which gives the log back.
  const auto room_to_commit = [&]() -> Status {
    auto settle = in.bytes_to_settle();
    if (!settle) return written(err(settle.error()));
    return check_free_space(*settle, folders.audio, limits);
  };
  constexpr std::uint64_t kItemsPerRoomCheck = 32;
  std::uint64_t items = 0;
  const auto is_list = is_list_member;
  Json kind = Json::object();  // what says this is a full backup, and of which version
  DocumentVisitor visitor;
  visitor.wanted = [&](const std::string& key) {
    return is_list(key) || key == "appSettings" || key == "kind" || key == "formatVersion";
  };
  visitor.streamed = is_list;
  visitor.member = [&](const std::string& key, Json value) -> Status {
    if (key == "kind" || key == "formatVersion") {
      kind[key] = std::move(value);
      return ok_status();
    }
    if (key == "appSettings" && value.is_object()) {
      // Refused before the write: the transaction and the staged
      // recordings are then undone, so nothing of the backup stays.
      if (auto found = misleading_address(value, excluded)) {
        return err(fmt::format("The backup holds an address that cannot be used ({}); nothing was restored", *found));
      }
      return written(in.settings(value, excluded));
    }
    return ok_status();  // a list that is none leaves its collection as it is
  };
  visitor.list = [&](const std::string& key) { return written(in.start_collection(key)); };
  visitor.item = [&](const std::string& key, Json item) {
    if (key == "history") remap_history_audio_path(item, folders.audio);
    if (auto s = written(in.add_item(item)); !s) return s;
    return ++items % kItemsPerRoomCheck == 0 ? room_to_commit() : ok_status();
  };
  visitor.not_an_object = "This is not a valid Vokra full-data backup file";
  if (auto s = read_document(z, *doc_index, entry_cap, limits.value_bytes, visitor); !s) {
    if (s.error().starts_with("unsupported Zip archive") || s.error().starts_with("invalid Zip archive: Invalid local"))
      return err("The archive is missing backup.json and may not be a Vokra full backup");
    return s;
  }
  if (auto v = check_backup_kind(kind, "full", 1); !v) return err(v.error());
  if (auto s = room_to_commit(); !s) return s;

  auto replaced = in.unnamed_replaced_recordings();
  if (!replaced) return written(err(replaced.error()));
  if (auto s = staged.place(orphan_names(*replaced, folders.audio, staged)); !s) return s;
  // The marker commits with the data: a crash after this point is finished
  // at the next start, one before it is undone.
  if (auto s = in.meta(storage::MetaEntry{std::string(kRestoreMarker), staged.id()}); !s) return written(s);
  if (auto s = in.commit(); !s) return written(s);
  (*import).reset();
  staged.commit();
  return ok_status();
}

}  // namespace vokra::backup
