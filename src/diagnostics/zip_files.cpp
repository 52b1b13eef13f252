#include "diagnostics/zip_files.h"

#include <array>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/user_file.h"
#include "diagnostics/zip_builder.h"
#include "storage/recordings.h"

namespace vokra::diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kZip = {"zip"};

// Zips in the diagnostics folder are the program's own and within the report
// cap; anything else there (a FIFO, a device, a huge file) is refused.
Result<std::vector<std::uint8_t>> read_whole(const fs::path& p) {
  return paths::read_regular_file(p, kReportCap, paths::Links::Follow);
}

}  // namespace

std::optional<fs::path> check_diagnostics_zip_path(std::string_view path, const fs::path& dir) {
  if (!storage::has_extension(path, kZip)) return std::nullopt;
  return storage::resolve_inside_dir(path, dir);
}

Status copy_diagnostics_zip(std::string_view source, std::string_view destination, const fs::path& dir) {
  auto src = check_diagnostics_zip_path(source, dir);
  if (!src) return err("The diagnostics file does not exist");
  if (!storage::has_extension(destination, kZip)) return err("The diagnostics file must be saved as a .zip");

  const fs::path dest{std::string(destination)};
  std::error_code same_ec;
  // Saved onto itself: it is already where the user wants it, and removing
  // the source would remove the only copy.
  if (fs::weakly_canonical(dest, same_ec) == *src && !same_ec) return ok_status();
  auto out = paths::UserFile::create(dest, 0644);
  Status copied = out ? out->copy_from(*src, paths::Links::Refuse) : Status(err(out.error()));
  if (copied) copied = out->commit();
  if (!copied) return err(fmt::format("Failed to copy diagnostics file to {}: {}", dest.string(), copied.error()));
  std::error_code ec;
  fs::remove(*src, ec);  // a zip left behind is harmless
  return ok_status();
}

Result<Json> read_diagnostics_zip(std::string_view path, const fs::path& dir) {
  auto p = check_diagnostics_zip_path(path, dir);
  if (!p) return Json(nullptr);
  auto bytes = read_whole(*p);
  if (!bytes) return err(bytes.error());
  Json out = Json::array();
  for (auto b : *bytes) out.push_back(b);
  return out;
}

Result<std::vector<std::uint8_t>> read_diagnostics_zip_bytes(std::string_view path, const fs::path& dir) {
  auto p = check_diagnostics_zip_path(path, dir);
  if (!p) return std::vector<std::uint8_t>{};
  return read_whole(*p);
}

}  // namespace vokra::diagnostics
