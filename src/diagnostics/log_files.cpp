#include "diagnostics/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "common/opener.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "storage/recordings.h"


namespace vokra::diagnostics {
namespace fs = std::filesystem;

namespace {

// Bytes appended while the tail is read are included up to this much more.
constexpr std::size_t kAppendSlack = 65'536;

// Reads from `offset` on, at most `limit` bytes.
Result<std::string> read_from(int fd, off_t offset, std::size_t limit) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return err(os_error_text(errno));
  std::string out;
  out.reserve(std::min<std::size_t>(limit, kLogTailBytes));
  char buf[1 << 16];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string log_file_name(std::string_view log_type) {
  if (log_type == "1") return "vokra.1.log";
  if (log_type == "2") return "vokra.2.log";
  if (log_type == "3") return "vokra.3.log";
  return "vokra.log";
}

Result<Json> read_log_file(const fs::path& logs_dir, std::string_view log_type) {
  const fs::path p = logs_dir / log_file_name(log_type);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Json(nullptr);
    return err(os_error_text(errno));
  }
  // Anyone who can write the folder could put a FIFO or a link here.
  auto opened = paths::open_regular_file(p);
  if (!opened) return err(opened.error());
  const int fd = *opened;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool tail = size > kLogTailBytes;
  auto bytes = read_from(fd, tail ? static_cast<off_t>(size - kLogTailBytes) : 0, kLogTailBytes + kAppendSlack);
  ::close(fd);
  if (!bytes) return err(bytes.error());
  std::string text = utf8_lossy(*bytes);
  if (!tail) return Json(std::move(text));
  // The first line is cut in most cases; it starts after the first line feed.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  return Json("... (showing last ~200KB) ...\n" + text);
}

Result<Json> read_log_file(std::string_view log_type) { return read_log_file(paths::logs_dir(), log_type); }

Status open_log_folder(const fs::path& logs_dir, const std::string& program) {
  std::error_code ec;
  if (!fs::exists(logs_dir, ec)) fs::create_directories(logs_dir, ec);  // a failure shows in the file manager

  const std::string folder = paths::to_text(logs_dir);
  return run_opener(program, folder, folder);
}

Status open_log_folder() { return open_log_folder(paths::logs_dir(), "xdg-open"); }

}  // namespace vokra::diagnostics
