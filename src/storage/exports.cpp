#include "storage/exports.h"

#include <zip.h>

#include <array>
#include <cmath>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/paths.h"
#include "storage/recordings.h"

namespace vokra::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kTextExt{"json", "csv", "txt", "md"};
constexpr std::array<std::string_view, 1> kZipExt{"zip"};

fs::path part_of(const fs::path& target) {
  fs::path p = target;
  p += ".part";
  return p;
}

std::string export_result_path(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return paths::to_text(ec ? path : c);
}

Result<std::string> finish(const fs::path& part, const fs::path& target) {
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    return err(io_error_text(ec));
  }
  return export_result_path(target);
}

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// The entries' DOS time: now in UTC, or 1980-01-01 00:00 when out of range.
void dos_now(zip_uint16_t& time, zip_uint16_t& date) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80 || tm.tm_year > 207) {
    time = 0;
    date = static_cast<zip_uint16_t>(1 << 5 | 1);
    return;
  }
  time = static_cast<zip_uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  date = static_cast<zip_uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string m = zip_error_strerror(&e);
  zip_error_fini(&e);
  return m;
}

// Entry names are checked as a whole before the archive is created: a name
// from the page that climbs out of the archive or holds a control character,
// or any name that repeats an earlier one (libzip would silently keep only
// one of them), is refused, and nothing is written.
Status check_entry_names(const std::vector<std::string>& names, std::size_t from_page) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (i < from_page && (!safe_entry_name(name) || paths::has_control_char(name)))
      return err(fmt::format("Invalid archive entry name: {}", name));
    if (!seen.insert(name).second) return err(fmt::format("Duplicate archive entry name: {}", name));
  }
  return ok_status();
}

// libzip writes every entry when the archive is closed: text entries from
// buffers kept alive until then, recordings straight from their files, one
// at a time, so memory stays flat however large the history is.
class ZipWriter {
 public:
  static Result<std::unique_ptr<ZipWriter>> create(const fs::path& path) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) return err(zip_code_text(code));
    auto w = std::unique_ptr<ZipWriter>(new ZipWriter(z));
    dos_now(w->time_, w->date_);
    return w;
  }
  ~ZipWriter() {
    if (z_) zip_discard(z_);
  }
  Status add_text(const std::string& name, std::string data) {
    auto owned = std::make_unique<std::string>(std::move(data));
    zip_source_t* src = zip_source_buffer(z_, owned->data(), owned->size(), 0);
    if (!src) return err(zip_strerror(z_));
    if (auto s = add(name, src, true); !s) return s;
    buffers_.push_back(std::move(owned));
    return ok_status();
  }
  Status add_file(const std::string& name, const fs::path& file) {
    zip_source_t* src = zip_source_file(z_, file.c_str(), 0, -1);
    if (!src) return err(zip_strerror(z_));
    return add(name, src, false);
  }
  // Called as libzip starts writing each entry (0-based, in the order added).
  void on_entry(std::function<void(std::size_t)> callback) {
    entry_cb_ = std::move(callback);
    zip_register_progress_callback_with_state(z_, 0.0, &ZipWriter::progress, nullptr, this);
  }
  Status close(const fs::path& path) {
    if (zip_get_num_entries(z_, 0) == 0) {
      // libzip removes an archive without entries; an empty export is still a valid zip.
      zip_discard(z_);
      z_ = nullptr;
      static const char kEmpty[22] = {'P', 'K', 5, 6};
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(kEmpty, sizeof kEmpty);
      out.close();
      if (!out) return err(io_error_text(std::error_code(errno, std::generic_category())));
      return ok_status();
    }
    if (zip_close(z_) != 0) return err(zip_strerror(z_));
    z_ = nullptr;
    return ok_status();
  }
  // The entry being written when close failed.
  std::optional<std::size_t> last_started() const { return started_; }

 private:
  explicit ZipWriter(zip_t* z) : z_(z) {}

  Status add(const std::string& name, zip_source_t* src, bool deflate) {
    zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return err(zip_strerror(z_));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(z_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0 ||
        zip_file_set_dostime(z_, i, time_, date_, 0) != 0)
      return err(zip_strerror(z_));
    ++entries_;
    return ok_status();
  }

  // libzip reports entry j of n starting at the fraction j/n; every entry up
  // to the one starting now is announced, in order, exactly once.
  static void progress(zip_t*, double fraction, void* self_ptr) {
    auto* self = static_cast<ZipWriter*>(self_ptr);
    if (!self->entry_cb_ || self->entries_ == 0) return;
    const auto index = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(self->entries_) + 1e-9));
    if (index >= self->entries_) return;
    for (std::size_t next = self->started_ ? *self->started_ + 1 : 0; next <= index; ++next) {
      self->started_ = next;
      self->entry_cb_(next);
    }
  }

  zip_t* z_;
  zip_uint16_t time_ = 0, date_ = 0;
  std::size_t entries_ = 0;
  std::optional<std::size_t> started_;
  std::function<void(std::size_t)> entry_cb_;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

}  // namespace

std::vector<ExportFile> export_files_from_json(const Json& files) {
  std::vector<ExportFile> out;
  if (!files.is_array()) return out;
  for (const auto& f : files) out.push_back({f.value("name", ""), f.value("content", "")});
  return out;
}

Status prepare_export_target(std::string_view default_path, bool archive) {
  std::span<const std::string_view> allowed = archive ? std::span<const std::string_view>(kZipExt) : kTextExt;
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
  const fs::path part = part_of(target);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return err(io_error_text(std::error_code(errno, std::generic_category())));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      std::error_code ec(errno, std::generic_category());
      fs::remove(part, ec);
      return err(io_error_text(ec));
    }
  }
  return finish(part, target);
}

Result<std::string> save_export_bundle(std::string_view default_path, const std::vector<ExportFile>& files) {
  return write_full_export_zip(default_path, files, {}, nullptr);
}

std::vector<fs::path> collect_recordings() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(recordings_dir(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_regular_file(fs::status(it->path(), sec)) && !sec) out.push_back(it->path());
  }
  return out;
}

Result<std::string> write_full_export_zip(std::string_view default_path, const std::vector<ExportFile>& files,
                                          const std::vector<fs::path>& recordings, const ExportProgressSink& progress) {
  if (auto s = paths::check_path_text(default_path); !s) return err(s.error());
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
  const fs::path part = part_of(target);
  auto fail = [&](std::string m) -> Result<std::string> {
    std::error_code ec;
    fs::remove(part, ec);
    return err(std::move(m));
  };
  auto writer = ZipWriter::create(part);
  if (!writer) return fail(writer.error());
  const std::uint64_t total = names.size();
  (*writer)->on_entry([&](std::size_t i) {
    if (progress) progress(Json{{"current", i + 1}, {"total", total}, {"filename", shown[i]}});
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto s = (*writer)->add_text(names[i], files[i].content); !s) return fail(s.error());
  }
  for (std::size_t i = files.size(); i < names.size(); ++i) {
    if (auto s = (*writer)->add_file(names[i], recordings[i - files.size()]); !s)
      return fail(fmt::format("Failed to read audio file {}: {}", shown[i], s.error()));
  }
  if (auto s = (*writer)->close(part); !s) {
    auto at = (*writer)->last_started();
    if (at && *at >= files.size()) return fail(fmt::format("Failed to read audio file {}: {}", shown[*at], s.error()));
    return fail(s.error());
  }
  return finish(part, target);
}

}  // namespace vokra::storage
