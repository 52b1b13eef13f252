#include "storage/exports.h"

#include <zip.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>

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

class ZipWriter {
 public:
  static Result<std::unique_ptr<ZipWriter>> create(const fs::path& path) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) {
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      std::string m = zip_error_strerror(&e);
      zip_error_fini(&e);
      return err(m);
    }
    auto w = std::unique_ptr<ZipWriter>(new ZipWriter(z));
    dos_now(w->time_, w->date_);
    return w;
  }
  ~ZipWriter() {
    if (z_) zip_discard(z_);
  }
  Status add(const std::string& name, std::string data, bool deflate) {
    if (!safe_entry_name(name)) return err(fmt::format("Invalid archive entry name: {}", name));
    auto owned = std::make_unique<std::string>(std::move(data));
    zip_source_t* src = zip_source_buffer(z_, owned->data(), owned->size(), 0);
    if (!src) return err(zip_strerror(z_));
    zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return err(zip_strerror(z_));
    }
    buffers_.push_back(std::move(owned));
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(z_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0 ||
        zip_file_set_dostime(z_, i, time_, date_, 0) != 0)
      return err(zip_strerror(z_));
    return ok_status();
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

 private:
  explicit ZipWriter(zip_t* z) : z_(z) {}
  zip_t* z_;
  zip_uint16_t time_ = 0, date_ = 0;
  // libzip reads the entries' bytes at close time.
  std::vector<std::unique_ptr<std::string>> buffers_;
};

Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return err(io_error_text(std::error_code(errno, std::generic_category())));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(io_error_text(std::error_code(errno, std::generic_category())));
  return data;
}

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
  const std::uint64_t total = files.size() + recordings.size();
  std::uint64_t current = 0;
  auto report = [&](const std::string& name) {
    ++current;
    if (progress) progress(Json{{"current", current}, {"total", total}, {"filename", name}});
  };
  for (const auto& f : files) {
    report(f.name);
    if (auto s = (*writer)->add(f.name, f.content, true); !s) return fail(s.error());
  }
  for (const auto& r : recordings) {
    std::string name = r.has_filename() ? paths::to_text(r.filename()) : "unknown";
    report(name);
    auto data = read_file(r);
    if (!data) return fail(fmt::format("Failed to read audio file {}: {}", name, data.error()));
    if (auto s = (*writer)->add("audio/" + name, std::move(*data), false); !s) return fail(s.error());
  }
  if (auto s = (*writer)->close(part); !s) return fail(s.error());
  return finish(part, target);
}

}  // namespace vokra::storage
