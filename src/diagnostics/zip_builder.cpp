#include "diagnostics/zip_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/time_format.h"
#include "common/version.h"
#include "diagnostics/masking.h"
#include "diagnostics/timeline.h"
#include "storage/recordings.h"
#include "storage/zip_archive.h"

namespace vokra::diagnostics {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return storage::io_error_text(std::error_code(e, std::generic_category())); }

std::string indented(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The last segment of a client's name, without control characters.
std::string safe_segment(const std::string& name) {
  std::string clean;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    clean += c;
  }
  if (auto slash = clean.find_last_of("/\\"); slash != std::string::npos) clean.erase(0, slash + 1);
  if (clean == "." || clean == ".." || paths::has_control_char(clean)) return {};
  if (clean.size() > 200) return {};
  return clean;
}

std::string with_suffix(const std::string& name, int n) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}-{}", name, n);
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// Reserves "diagnostics-<stamp>.zip", or "-2", "-3", ... when a report of
// the same second exists, by creating its ".part" file exclusively.
Result<fs::path> reserve_archive(const fs::path& dir, const std::string& stamp) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name =
        n == 1 ? fmt::format("diagnostics-{}.zip", stamp) : fmt::format("diagnostics-{}-{}.zip", stamp, n);
    const fs::path final_path = dir / name;
    std::error_code ec;
    if (fs::exists(final_path, ec)) continue;
    fs::path part = final_path;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return err(errno_text(errno));
    }
    ::close(fd);
    return final_path;
  }
  return err("Too many diagnostics reports in one second");
}

}  // namespace

ZipPlaces default_zip_places() { return {paths::diagnostics_dir(), paths::logs_dir(), time::unix_ms_now()}; }

std::string image_extension(const std::string& type) {
  if (type == "image/png") return "png";
  if (type == "image/jpeg" || type == "image/jpg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  return "bin";
}

std::vector<std::string> image_entry_names(const std::vector<DiagImage>& images) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string name = safe_segment(images[i].name);
    if (name.empty()) name = fmt::format("screenshot-{}.{}", i + 1, image_extension(images[i].type));
    std::string unique = name;
    for (int n = 2; taken.count(unique) != 0; ++n) unique = with_suffix(name, n);
    taken.insert(unique);
    out.push_back("images/" + unique);
  }
  return out;
}

Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request, const ZipPlaces& places) {
  std::error_code ec;
  fs::create_directories(places.diagnostics_dir, ec);
  if (ec) return err(storage::io_error_text(ec));

  auto reserved = reserve_archive(places.diagnostics_dir, time::format_local(places.now_unix_ms, "%Y%m%d-%H%M%S"));
  if (!reserved) return err(reserved.error());
  const fs::path final_path = *reserved;
  fs::path part = final_path;
  part += ".part";

  auto fail = [&part](const std::string& message) -> Result<std::string> {
    std::error_code ignored;
    fs::remove(part, ignored);
    return err(message);
  };

  auto writer = storage::ZipWriter::create(part, places.now_unix_ms);
  if (!writer) return fail(writer.error());
  storage::ZipWriter& zip = **writer;

  Json manifest = Json::object();
  manifest["appVersion"] = std::string(kVersion);
  manifest["description"] = request.description;
  manifest["generatedAt"] = time::format_local(places.now_unix_ms, "%Y-%m-%d %H:%M:%S");
  manifest["imageCount"] = request.images.size();
  manifest["issueOccurrence"] = request.issueOccurrence;
  manifest["issueType"] = request.issueType.empty() ? std::string("unspecified") : request.issueType;
  manifest["platform"] = "win32";
  if (auto s = zip.add_text("manifest.json", indented(manifest)); !s) return fail(s.error());

  // The client masks too; these are masked here again because what leaves
  // the machine must not depend on every caller remembering to.
  if (auto s = zip.add_text("settings.json", indented(sorted_keys(mask_settings(request.settings)))); !s) {
    return fail(s.error());
  }

  for (const std::string& name : log_file_names()) {
    auto bytes = read_file(places.logs_dir / name);
    if (!bytes) continue;  // missing or unreadable: left out
    if (auto s = zip.add_text("logs/" + name, mask_secrets_in_text(*bytes)); !s) return fail(s.error());
  }

  const auto names = image_entry_names(request.images);
  for (std::size_t i = 0; i < request.images.size(); ++i) {
    auto& data = request.images[i].data;
    if (auto s = zip.add_text(names[i], std::string(data.begin(), data.end())); !s) return fail(s.error());
    data.clear();
    data.shrink_to_fit();
  }

  const auto window = filter_log_window(collect_log_events(places.logs_dir).events, request.issueOccurrence,
                                        places.now_unix_ms);
  Json timeline = Json::array();
  for (auto it = window.rbegin(); it != window.rend() && timeline.size() < kMaxTimelineInZip; ++it) {
    TimelineEvent e = *it;
    e.title = mask_secrets_in_text(e.title);
    timeline.push_back(serialize_timeline_event(e));
  }
  if (auto s = zip.add_text("timeline.json", indented(timeline)); !s) return fail(s.error());

  if (auto s = zip.close(part); !s) return fail(s.error());
  fs::rename(part, final_path, ec);
  if (ec) return fail(storage::io_error_text(ec));
  return paths::to_text(final_path);
}

Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request) {
  return build_diagnostics_zip(std::move(request), default_zip_places());
}

}  // namespace vokra::diagnostics
