/*
 * Deletes the former engine's leftovers from the models folder and remembers how many bytes that
 * freed. cleanup_legacy_models walks a fixed list of folder names, removes those that qualify,
 * then handles the single weights file. Errors are skipped or logged, never returned. The total
 * sits in an atomic because the work normally runs on a detached thread while others may read it;
 * it is stored once, at the end of a pass.
 */
#include "local/legacy_cleanup.h"

#include <atomic>
#include <thread>

#include "common/os_error.h"
#include "common/log.h"
#include "common/text.h"
#include "local/models_dir.h"

namespace vokra::local {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_reclaimed{0};

constexpr const char* kLegacyIds[] = {"sensevoice-small", "qwen3-asr-0.6b",   "paraformer-zh",   "whisper-tiny",
                                      "whisper-base",     "whisper-small",    "whisper-medium",  "funasr-nano",
                                      "funasr-nano-int8", "fire-red-asr2-ctc", "fire-red-asr2-aed"};

// Lower-cased and without the dot: "model.ONNX" gives "onnx". A name whose only dot comes first,
// such as ".onnx", has no extension here.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

}  // namespace

std::uint64_t dir_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  // The error-code form of increment keeps a failing read from throwing; the total gathered so far
  // is then returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status describes the link itself, which is neither a folder nor a regular file, so a
    // link adds nothing.
    const auto st = fs::symlink_status(it->path(), sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      total += dir_size(it->path());
    } else if (fs::is_regular_file(st)) {
      const auto size = fs::file_size(it->path(), sec);
      total += sec ? 0 : size;
    }
  }
  return total;
}

void cleanup_legacy_models() {
  if (!has_metadata(models_dir())) {
    g_reclaimed.store(0);
    return;
  }
  std::uint64_t total = 0;
  for (const char* id : kLegacyIds) {
    const fs::path folder = models_dir() / id;
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)) || ec) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    bool has_gguf = false;
    bool has_onnx = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string ext = extension_of(it->path());
      // A single .gguf file keeps the folder whatever else it holds, so the search can stop. Only
      // the folder's top level is looked at.
      if (ext == "gguf") {
        has_gguf = true;
        break;
      }
      has_onnx = has_onnx || ext == "onnx";
    }
    // A folder with neither kind of file is kept as well.
    if (has_gguf || !has_onnx) continue;
    // A folder that is itself a link is removed as a link: nothing outside
    // the models folder is deleted through it.
    std::error_code lec;
    // Measured before the removal, since nothing is left to measure afterwards.
    const std::uint64_t bytes = fs::is_symlink(fs::symlink_status(folder, lec)) ? 0 : dir_size(folder);
    fs::remove_all(folder, ec);
    if (ec) {
      log::warn(kLocalAsrTarget, "Failed to remove legacy engine model {}: {}", id, os_error_text(ec));
      // Files deleted before the failure are not counted in the total.
      continue;
    }
    total += bytes;
    log::info(kLocalAsrTarget, "Removed legacy engine model {} ({:.1f} MB)", id, megabytes(bytes));
  }
  const fs::path weights = models_dir() / "silero_vad.onnx";
  std::error_code ec;
  if (fs::is_regular_file(fs::status(weights, ec)) && !ec) {
    std::error_code sec;
    const auto size = fs::file_size(weights, sec);
    // remove answers false when there was nothing to delete, so a file that vanished meanwhile is
    // neither counted nor logged.
    if (fs::remove(weights, ec) && !ec) {
      total += sec ? 0 : size;
      log::info(kLocalAsrTarget, "Removed legacy VAD weights silero_vad.onnx");
    }
  }
  if (total > 0) log::info(kLocalAsrTarget, "Removed {:.1f} MB of legacy engine models", megabytes(total));
  g_reclaimed.store(total);
}

std::uint64_t legacy_models_reclaimed_bytes() { return g_reclaimed.load(); }

void start_legacy_cleanup_thread() { std::thread(cleanup_legacy_models).detach(); }

}  // namespace vokra::local
