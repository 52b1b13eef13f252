/*
 * Reduces folder paths to text keys and keeps the held ones in a single process-wide set, next to
 * the change flag and under the same mutex.
 */
#include "local/download_busy.h"

#include <mutex>
#include <unordered_set>

namespace vokra::local {
namespace {

struct BusySet {
  std::mutex mu;
  std::unordered_set<std::string> paths;
  bool changing_models_dir = false;
};

BusySet& busy() {
  static BusySet* s = new BusySet;  // lives to the end of the process
  return *s;
}

}  // namespace

// Purely textual: "C:\Models\\.\asr\" becomes "c:/Models/asr", while "./a" stays "./a" and so
// differs from "a".
std::string path_key(const std::filesystem::path& p) {
  const std::string s = p.string();
  std::string prefix;
  std::size_t i = 0;
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    prefix = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])))) + ":";
    i = 2;
  }
  // The loop below drops empty parts, so the root separator has to be kept here; otherwise "/a"
  // and "a" would share a key.
  if (i < s.size() && (s[i] == '/' || s[i] == '\\')) prefix += '/';
  std::string out;
  bool first = true;
  while (i <= s.size()) {
    const std::size_t end = s.find_first_of("/\\", i);
    const std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    const bool leading_dot = first && part == "." && prefix.empty();
    if (!part.empty() && (part != "." || leading_dot)) {
      if (!out.empty()) out += '/';
      out += part;
      first = false;
    }
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return prefix + out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return path_key(a) == path_key(b); }

DownloadBusyGuard::~DownloadBusyGuard() {
  // A guard that was moved from has no key, so only its last owner releases the folder.
  if (!key_) return;
  auto& b = busy();
  std::lock_guard lock(b.mu);
  b.paths.erase(*key_);
}

Result<DownloadBusyGuard> acquire_download_busy(const std::filesystem::path& model_folder) {
  std::string key = path_key(model_folder);
  auto& b = busy();
  std::lock_guard lock(b.mu);
  // Test and insert happen under one lock, so two claims on the same folder cannot both succeed.
  if (b.changing_models_dir || b.paths.contains(key)) return err(kBusyMessage);
  b.paths.insert(key);
  return DownloadBusyGuard(std::move(key));
}

Status begin_models_dir_change() {
  auto& b = busy();
  std::lock_guard lock(b.mu);
  if (b.changing_models_dir || !b.paths.empty()) return err(kDirChangeBusyMessage);
  b.changing_models_dir = true;
  return ok_status();
}

void end_models_dir_change() {
  auto& b = busy();
  std::lock_guard lock(b.mu);
  b.changing_models_dir = false;
}

}  // namespace vokra::local
