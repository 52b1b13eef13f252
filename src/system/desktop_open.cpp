#include "system/desktop_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/paths.h"

extern char** environ;

namespace vokra::desktop {

namespace fs = std::filesystem;

namespace {

std::mutex g_opener_mu;
std::optional<std::string> g_opener;

std::string opener() {
  std::lock_guard lock(g_opener_mu);
  return g_opener.value_or("xdg-open");
}

Status launch(const std::string& uri) {
  const std::string program = opener();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(uri.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return err(fmt::format("Failed to open folder: {} (os error {})", std::strerror(rc), rc));
  // Not waited for by the caller; reaped here so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return ok_status();
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status open_folder(std::string_view folder_path) {
  const std::string text(folder_path);
  std::error_code ec;
  if (text.empty() || paths::has_control_char(text) || !fs::is_directory(fs::path(text), ec)) {
    return err(fmt::format("Folder does not exist: {}", text));
  }
  return launch(file_uri(fs::absolute(fs::path(text), ec)));
}

Status reveal_file_in_folder(std::string_view file_path) {
  const std::string text(file_path);
  const fs::path p(text);
  std::error_code ec;
  if (!p.is_absolute() || paths::has_control_char(text) || !fs::exists(p, ec)) {
    return err(fmt::format("File does not exist: {}", text));
  }
  // The opener cannot select an item, so the folder that holds it opens.
  const fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
  return launch(file_uri(folder.lexically_normal()));
}

void set_opener_for_test(std::optional<std::string> program) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(program);
}

}  // namespace vokra::desktop
