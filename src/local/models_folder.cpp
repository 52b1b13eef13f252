#include "local/models_dir.h"
#include "local/models_folder.h"


#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/log.h"
#include "common/opener.h"
#include "common/paths.h"
#include "common/user_file.h"
#include "common/text.h"
#include "local/download_busy.h"
#include "storage/database.h"
#include "storage/settings.h"


namespace vokra::local {
namespace {

constexpr const char* kMovingSuffix = ".vokra-moving";

std::mutex g_opener_mu;
std::optional<std::string> g_opener;

Status open_folder(const std::string& path) {
  std::string program;
  {
    std::lock_guard lock(g_opener_mu);
    program = g_opener.value_or("xdg-open");
  }
  return run_opener(program, path, path);
}

Result<std::string> create_and_open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create directory: {}", os_error_text(ec)));
  const std::string text = paths::to_text(dir);
  // A folder the desktop could not show is not an answer of its path.
  if (auto opened = open_folder(text); !opened) return err(opened.error());
  return text;
}

// Whether `inner` is `outer` or lies below it, by components.
bool is_within(const fs::path& inner, const fs::path& outer) {
  const std::string a = path_key(inner);
  const std::string b = path_key(outer);
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

// Where `p` lies on disk, its links resolved as far as it exists: a folder
// picked through a link may lie inside the old one.
fs::path on_disk(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p : real;
}

Status copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto st = fs::symlink_status(from, ec);
  if (!ec && fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
    if (ec) return err(fmt::format("Failed to copy file: {}", os_error_text(ec)));
    return ok_status();
  }
  if (!ec && fs::is_directory(st)) {
    fs::create_directories(to, ec);
    if (ec) return err(fmt::format("Failed to create directory: {}", os_error_text(ec)));
    fs::directory_iterator it(from, ec);
    if (ec) return err(fmt::format("Failed to read directory: {}", os_error_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return err(fmt::format("Failed to read directory entry: {}", os_error_text(ec)));
      if (auto r = copy_into(it->path(), to / it->path().filename()); !r) return r;
    }
    if (ec) return err(fmt::format("Failed to read directory entry: {}", os_error_text(ec)));
    return ok_status();
  }
  // Through a part file renamed into place: a link already at `to` is
  // replaced rather than written through, and a FIFO at `from` is refused.
  auto out = paths::UserFile::create(to, 0644);
  Status copied = out ? out->copy_from(from, paths::Links::Refuse) : Status(err(out.error()));
  if (copied) copied = out->commit();
  if (!copied) return err(fmt::format("Failed to copy file: {}", copied.error()));
  return ok_status();
}

}  // namespace

void set_folder_opener(std::optional<std::string> opener) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(opener);
}

Json get_models_dir() {
  const fs::path current = models_dir();
  const fs::path def = default_models_dir();
  Json j = Json::object();
  j["current"] = paths::to_text(current);
  j["default_dir"] = paths::to_text(def);
  j["is_custom"] = !same_path(current, def);
  return j;
}

Status copy_path_recursive(const fs::path& from, const fs::path& to) {
  // A copy that fails half-way must never look like a model: it is built
  // under a temporary name and only renamed into place once complete.
  // A single file gets the same from its part file.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return copy_into(from, to);
  fs::path temp = to;
  temp += kMovingSuffix;
  fs::remove_all(temp, ec);
  // Recorded before a byte is copied: a process killed during the copy
  // leaves a folder the next start removes.
  auto building = paths::UnfinishedFolder::create(temp);
  if (!building) return err(fmt::format("Failed to create directory: {}", building.error()));
  if (auto r = copy_into(from, temp); !r) {
    fs::remove_all(temp, ec);
    return r;
  }
  fs::rename(temp, to, ec);
  if (ec) {
    fs::remove_all(temp, ec);
    return err(fmt::format("Failed to copy file: {}", os_error_text(ec)));
  }
  return ok_status();
}

Status migrate_models_dir(const fs::path& to, const fs::path& from, bool move_existing) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return err(fmt::format("Failed to create directory: {}", os_error_text(ec)));
  const fs::path probe = to / ".vokra_write_test";
  if (auto written = paths::replace_file(probe, "ok", 0644, paths::Sync::No); !written) {
    return err(fmt::format("Directory is not writable: {}", written.error()));
  }
  fs::remove(probe, ec);
  if (!move_existing) return ok_status();
  if (!has_metadata(from)) return ok_status();
  fs::directory_iterator it(from, ec);
  if (ec) return err(fmt::format("Failed to read old directory: {}", os_error_text(ec)));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(fmt::format("Failed to read directory entry: {}", os_error_text(ec)));
    entries.push_back(it->path());
  }
  if (ec) return err(fmt::format("Failed to read directory entry: {}", os_error_text(ec)));
  const fs::path to_real = on_disk(to);
  const fs::path from_real = on_disk(from);
  for (const auto& entry : entries) {
    // The new folder may lie inside the old one: that entry holds it and is
    // never moved or copied into itself.
    if (is_within(to, entry) || is_within(to_real, from_real / entry.filename())) continue;
    const fs::path dest = to / entry.filename();
    std::error_code exists_ec;
    if (fs::symlink_status(dest, exists_ec).type() != fs::file_type::not_found && !exists_ec) continue;
    fs::rename(entry, dest, ec);
    if (!ec) continue;
    if (auto r = copy_path_recursive(entry, dest); !r) return r;
    std::error_code rm;
    fs::remove_all(entry, rm);  // a source that cannot go stays beside its copy
  }
  return ok_status();
}

Result<std::string> set_models_dir(const Json& dir, bool move_existing,
                                   const std::function<Status(const std::string&)>& save) {
  std::optional<fs::path> chosen;
  std::string trimmed;
  if (dir.is_string()) {
    const std::string raw = dir.get<std::string>();
    trimmed = std::string(text::trim(raw));
    // The file system would stop at a NUL and create the folder at the cut path.
    if (auto checked = paths::check_path_text(trimmed); !checked) return err(checked.error());
    if (!trimmed.empty()) chosen = fs::path(trimmed);
  }
  // A relative folder would move with the program's working folder.
  if (chosen && !chosen->is_absolute()) {
    return err(fmt::format("The models folder must be an absolute path: {}", trimmed));
  }
  const fs::path old = models_dir();
  const fs::path target = chosen ? *chosen : default_models_dir();
  if (!same_path(old, target)) {
    if (auto claim = begin_models_dir_change(); !claim) return err(claim.error());
    struct EndChange {
      ~EndChange() { end_models_dir_change(); }
    } end;
    Status moved = ok_status();
    try {
      moved = migrate_models_dir(target, old, move_existing);
    } catch (const std::exception& e) {
      return err(fmt::format("Model migration task failed: task panicked with message \"{}\"", e.what()));
    }
    if (!moved) return err(moved.error());
    set_models_dir_override(chosen);
  } else {
    set_models_dir_override(chosen);
  }
  if (auto saved = save(chosen ? trimmed : std::string()); !saved) {
    return err(fmt::format("Failed to save setting: {}", saved.error()));
  }
  return chosen ? trimmed : paths::to_text(target);
}

Result<std::string> set_models_dir(const Json& dir, bool move_existing, storage::Storage& storage) {
  // Through the store's writer, as every setting is written; this task runs
  // on the blocking pool and may wait there for the write's result.
  return set_models_dir(dir, move_existing, [&storage](const std::string& value) -> Status {
    auto stored = std::make_shared<std::promise<Status>>();
    auto result = stored->get_future();
    Status queued = storage::set_setting_later(storage, "localAsr.modelsDir", Json(value),
                                               [stored](const Status& done) { stored->set_value(done); });
    if (!queued) return queued;
    return result.get();
  });
}

Result<std::string> open_model_folder(const std::string& model_id) {
  auto dir = model_dir(model_id);
  if (!dir) return err(dir.error());
  return create_and_open(*dir);
}

Result<std::string> open_models_folder() { return create_and_open(models_dir()); }

Status delete_model(const std::string& model_id) {
  auto dir = model_dir(model_id);
  if (!dir) return err(dir.error());
  auto guard = acquire_download_busy(*dir);
  if (!guard) return err(guard.error());
  std::error_code ec;
  if (fs::symlink_status(*dir, ec).type() == fs::file_type::not_found || ec) return ok_status();
  fs::remove_all(*dir, ec);
  if (ec) return err(fmt::format("Failed to delete model: {}", os_error_text(ec)));
  log::info(kRegistryTarget, "Deleted model: {}", model_id);
  return ok_status();
}

}  // namespace vokra::local
