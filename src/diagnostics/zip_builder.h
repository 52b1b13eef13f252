// The diagnostics zip: one file with everything a support person needs.
//
// Entries, in order: manifest.json, settings.json (secrets masked), the log
// files under logs/ (secrets masked), the screenshots under images/ and
// timeline.json (newest event first, at most 500). No field or file carries
// a credential the program holds (common/secrets.h). The whole report stays
// within the companion server's cap: the logs get what the other entries
// leave, the newest part of each, and the manifest's "truncatedLogs" lists
// every log that was cut. Logs are streamed through masked temporary copies
// beside the archive, never held whole in memory, and never read through a
// symbolic link. The archive is written
// as "<name>.zip.part" and renamed when complete, so a half-written file
// never carries the final name; two reports in one second get distinct
// names. Screenshot names are reduced to a safe last segment and made
// unique, so no entry can point outside the archive's folder when unpacked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::diagnostics {

struct DiagImage {
  std::string name;  // may be empty: a name is made up
  std::string type;  // media type as the client gave it
  std::vector<std::uint8_t> data;
};

struct DiagnosticsZipRequest {
  std::string description;
  std::string issueType;  // empty: "unspecified"
  std::string issueOccurrence;
  Json settings;
  std::vector<DiagImage> images;
};

inline constexpr std::size_t kMaxTimelineInZip = 500;
// What the companion server takes as one report.
inline constexpr std::uint64_t kReportCap = 32ull * 1024 * 1024;

struct ZipPlaces {
  std::filesystem::path diagnostics_dir;
  std::filesystem::path logs_dir;
  std::int64_t now_unix_ms = 0;
  // The archive's contents stay below this many bytes before compression.
  std::uint64_t report_cap = kReportCap;
};
ZipPlaces default_zip_places();  // the program's folders, now

// "png", "jpg", "gif", "webp" or "bin" for an exact media type.
std::string image_extension(const std::string& type);

// The entry names under images/, in request order: the last path segment
// of the client's name without control characters, or
// "screenshot-<position>.<ext>" where nothing usable is left; a name met
// before gets "-2", "-3", ... before its extension.
std::vector<std::string> image_entry_names(const std::vector<DiagImage>& images);

// Removes what a report cut short leaves in `dir`: "<name>.zip.part", the
// masked log copies "<name>.zip.part.<n>" and the zip library's temporary
// "<name>.zip.part.XXXXXX". Answers how many were removed.
std::size_t remove_partial_reports(const std::filesystem::path& dir);

Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request, const ZipPlaces& places);
Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request);

}  // namespace vokra::diagnostics
