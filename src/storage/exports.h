// Export files: one text file, or a zip of text entries (and, for the full
// export, every saved recording stored uncompressed).
//
// Everything is written to a part file of its own beside the target
// (paths::UserFile) and renamed only when complete, so a failed export
// never destroys an earlier file, nor anything else that stands beside it. Entry
// names that would climb out of the archive, or repeat, are refused before
// anything is written. Recordings are read from their files one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::storage {

struct ExportFile {
  std::string name;
  std::string content;
};

// `files` read from a JSON array of {name, content} (already validated).
std::vector<ExportFile> export_files_from_json(const Json& files);

Result<std::string> save_text_export(std::string_view default_path, std::string_view content);
Result<std::string> save_export_bundle(std::string_view default_path, const std::vector<ExportFile>& files);

// The recordings folder's regular files, in listing order.
std::vector<std::filesystem::path> collect_recordings();

// Progress: {current, total, filename}, sent before each entry.
using ExportProgressSink = std::function<void(const Json&)>;
Result<std::string> write_full_export_zip(std::string_view default_path, const std::vector<ExportFile>& files,
                                          const std::vector<std::filesystem::path>& recordings,
                                          const ExportProgressSink& progress);

// The history as one JSON document ({exportedAt, filters, total, records},
// indented by two spaces), read from the database and written to the file a
// page of records at a time, so its size is bounded by the disk, not by
// memory or a bridge message. The records are those matching `keyword` when
// the export starts; one deleted meanwhile is left out.
struct HistoryExport {
  std::string path;
  std::string keyword;
  std::string exported_at;
};
// Progress: {current, total}, after each page of records.
Result<std::string> write_history_export(Storage& storage, const HistoryExport& request, const ExportProgressSink& progress);

// Checks the name and extension, creates the parent folder; a message when refused.
Status prepare_export_target(std::string_view default_path, bool archive);

}  // namespace vokra::storage
