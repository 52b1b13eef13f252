// The diagnostics zip: one file with everything a support person needs.
//
// Entries, in order: manifest.json, settings.json (secrets masked), the log
// files under logs/ (secrets masked), the screenshots under images/ and
// timeline.json (newest event first, at most 500). The archive is written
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

struct ZipPlaces {
  std::filesystem::path diagnostics_dir;
  std::filesystem::path logs_dir;
  std::int64_t now_unix_ms = 0;
};
ZipPlaces default_zip_places();  // the program's folders, now

// "png", "jpg", "gif", "webp" or "bin" for an exact media type.
std::string image_extension(const std::string& type);

// The entry names under images/, in request order: the last path segment
// of the client's name without control characters, or
// "screenshot-<position>.<ext>" where nothing usable is left; a name met
// before gets "-2", "-3", ... before its extension.
std::vector<std::string> image_entry_names(const std::vector<DiagImage>& images);

Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request, const ZipPlaces& places);
Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request);

}  // namespace vokra::diagnostics
