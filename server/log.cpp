#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/paths.h"

namespace vokra::server {
namespace {
std::mutex g_mutex;
std::FILE* g_file = nullptr;
}  // namespace

void set_log_file(const std::string& path) {
  std::lock_guard lock(g_mutex);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  if (path.empty()) return;
  // The log names the server's users and their requests: private, like
  // everything else it stores, even when an older run left it readable.
  // A FIFO named as the log would hold the server's start until a reader came.
  auto fd = vokra::paths::open_regular_file_for_writing(path, O_CREAT | O_APPEND, 0600, vokra::paths::Links::Follow);
  if (!fd) return;
  ::fchmod(*fd, 0600);
  g_file = ::fdopen(*fd, "a");
  if (!g_file) ::close(*fd);
}

bool warning_due(LineStamp& last) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto before = last.load();
  return now - before >= 10 && last.compare_exchange_strong(before, now);
}

void log_line(std::string_view level, std::string_view text) {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  auto line = fmt::format("[{}.{:03}] {} {}\n", stamp, ms, level, text);
  std::lock_guard lock(g_mutex);
  std::fputs(line.c_str(), stderr);
  if (g_file) {
    std::fputs(line.c_str(), g_file);
    std::fflush(g_file);
  }
}

}  // namespace vokra::server
