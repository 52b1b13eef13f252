// Known folders on Linux, read from the XDG variables at every call so that a
// test can move the whole data folder by changing the environment.
#include "common/os_error.h"
#include "common/paths.h"
#include "common/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/disk_room.h"
#include "common/utf8.h"

namespace vokra::paths {
namespace {

// A variable set to nothing counts as unset, so callers fall back to their defaults instead of
// building paths from an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// XDG base variables count only when they hold an absolute path.
std::optional<fs::path> xdg_base(const char* var, const char* home_relative) {
  if (auto v = env(var)) {
    fs::path p(*v);
    // A relative value is passed over, not an error: XDG_DATA_HOME=data with HOME=/home/u still
    // gives /home/u/.local/share.
    if (p.is_absolute()) return p;
  }
  if (auto home = env("HOME")) return fs::path(*home) / home_relative;
  return std::nullopt;
}

// A real user-dirs.dirs is well under a kilobyte.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

// Reads one entry such as XDG_DOCUMENTS_DIR="$HOME/Documents" from
// user-dirs.dirs; only "$HOME/..." and absolute values are meaningful. The
// file is the user's to replace, so a FIFO or device there must neither
// block start-up nor fill memory: such a file counts as absent.
std::optional<fs::path> user_dir(const char* key, const char* fallback) {
  // HOME may be missing here: an absolute entry can still be used, since the config folder may
  // come from XDG_CONFIG_HOME alone.
  const auto home = env("HOME");
  if (auto config = roaming_app_data()) {
    auto bytes = read_regular_file(*config / "user-dirs.dirs", kUserDirsLimit, Links::Follow);
    std::string_view text;
    // The view points into `bytes`, which must stay alive through the loop. When the read failed
    // the view stays empty, the loop is skipped and the fallback is used.
    if (bytes) text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The "=" is part of the prefix so that a longer key beginning with the same letters does not
    // match.
    const std::string prefix = std::string(key) + "=";
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      // A last line without a newline gives npos: the whole rest was taken as the line, so all of
      // it is dropped and the loop ends.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      std::string_view rest(line);
      rest.remove_prefix(start);
      if (!rest.starts_with(prefix)) continue;
      rest.remove_prefix(prefix.size());
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
      // The size test keeps a lone quote from serving as both the opening and the closing one, and
      // keeps size() - 2 below from wrapping.
      if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
      rest = rest.substr(1, rest.size() - 2);
      if (rest.starts_with("$HOME")) {
        if (!home) continue;
        std::string_view tail = rest.substr(5);
        // "$HOMEX/a" leaves "X/a", which names another variable, so the line is skipped.
        if (!tail.empty() && tail.front() != '/') continue;
        while (tail.starts_with("/")) tail.remove_prefix(1);
        // The leading slashes had to go first, because joining an absolute right side would
        // discard the home folder: "$HOME/Documents" leaves "/Documents", then "Documents", then
        // /home/u/Documents. A bare "$HOME" is the home folder itself.
        return tail.empty() ? fs::path(*home) : fs::path(*home) / tail;
      }
      // The first usable entry wins; a value of any other shape lets the search go on to later
      // lines.
      if (rest.starts_with("/")) return fs::path(rest);
    }
  }
  if (home) return fs::path(*home) / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_app_data() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> roaming_app_data() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<fs::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

fs::path temp_dir() {
  if (auto t = env("TMPDIR")) return fs::path(*t);
  return fs::path("/tmp");
}

std::optional<fs::path> runtime_dir() {
  auto run = env("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload turns a missing or unreadable folder into "none" instead of an
  // exception.
  if (!run || !fs::is_directory(*run, ec)) return std::nullopt;
  return fs::path(*run);
}

std::optional<fs::path> session_bus_socket() {
  auto run = runtime_dir();
  if (!run) return std::nullopt;
  std::error_code ec;
  fs::path bus = *run / "bus";
  if (!fs::is_socket(bus, ec)) return std::nullopt;
  return bus;
}

fs::path app_data_dir() { return local_app_data().value_or(fs::path(".")) / kAppIdentifier; }
fs::path logs_dir() { return app_data_dir() / "logs"; }
fs::path database_path() { return app_data_dir() / "vokra.db"; }
fs::path audio_dir() { return app_data_dir() / "audio"; }
fs::path diagnostics_dir() { return app_data_dir() / "diagnostics"; }
fs::path webview_data_dir() { return app_data_dir() / "EBWebView"; }

std::string to_text(const fs::path& p) { return utf8_lossy(p.native()); }

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The cast to unsigned matters: where char is signed, the bytes of non-ASCII text would be
    // negative and pass for values below 0x20.
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

Status check_path_text(std::string_view text) {
  if (has_control_char(text)) return err("Invalid path: it contains a control character");
  return ok_status();
}

namespace {

Error os_error(int e) { return err(os_error_text(e)); }

}  // namespace

fs::path private_temp_path() { return temp_dir() / fmt::format("vokra-{}", ::getuid()); }

Result<fs::path> private_temp_dir() { return own_private_folder(private_temp_path()); }

Result<fs::path> own_private_folder(const fs::path& path) {
  // An existing entry is no failure yet; it must pass the checks below, as a newly made folder
  // does too.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report its target, so the link
  // test could not work.
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return err(fmt::format("{} is a symbolic link", to_text(path)));
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} is not a folder", to_text(path)));
  if (st.st_uid != ::getuid()) return err(fmt::format("{} belongs to another user", to_text(path)));
  // 077 covers the group's and others' rights: 0750 & 077 is 050 and is refused, 0700 gives 0 and
  // passes.
  if ((st.st_mode & 077) != 0) return err(fmt::format("{} is open to other users", to_text(path)));
  return path;
}

Result<int> open_regular_file(const fs::path& path, Links links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return os_error(errno);
  struct stat st {};
  // The type is asked of the open descriptor, not the path, so the file checked is the file that
  // will be read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) return os_error(EISDIR);  // what reading it would have said
    return err(std::string(kNotRegularFile));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<int> open_regular_file_for_writing(const fs::path& path, int flags, unsigned mode, Links links) {
  // `mode` matters only when `flags` holds O_CREAT. A FIFO that does have a reader opens here and
  // is turned away by the type check below.
  const int fd = ::open(path.c_str(), O_WRONLY | flags | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0),
                        static_cast<mode_t>(mode));
  // A FIFO with no reader answers ENXIO here instead of waiting for one.
  if (fd < 0) return errno == ENXIO ? err(std::string(kNotRegularFile)) : os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(std::string(kNotRegularFile));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Status replace_file(const fs::path& target, std::string_view bytes, unsigned mode, Sync sync) {
  fs::path part = target;
  part += ".part";
  // The part name is ours: whatever a crash or anyone else left there goes.
  ::unlink(part.c_str());
  // O_EXCL makes the open fail if the name is taken again after the unlink, so the bytes go only
  // into a newly created file.
  auto fd = open_regular_file_for_writing(part, O_CREAT | O_EXCL, mode);
  if (!fd) return err(fd.error());
  ::fchmod(*fd, static_cast<mode_t>(mode));  // not narrowed by the umask
  std::size_t done = 0;
  int failure = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: of 100 bytes the first may take 60, and the next
    // round sends the other 40.
    const ssize_t n = ::write(*fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it; going on could loop for ever.
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (failure == 0 && sync == Sync::Yes && ::fsync(*fd) != 0) failure = errno;
  // close can report a write error that came late, so it counts as well, but an earlier failure
  // keeps its own number.
  if (::close(*fd) != 0 && failure == 0) failure = errno;
  // The part file lies in the target's folder, so the rename stays on one file system and swaps
  // the name in one step: readers see the old content or the new.
  if (failure == 0 && ::rename(part.c_str(), target.c_str()) == 0) return ok_status();
  // `failure` is still 0 only when the rename failed. Its errno is saved before the unlink can
  // overwrite it.
  if (failure == 0) failure = errno;
  ::unlink(part.c_str());
  return os_error(failure);
}

Result<std::vector<std::uint8_t>> read_regular_file(const fs::path& path, std::size_t limit, Links links) {
  auto fd = open_regular_file(path, links);
  if (!fd) return err(fd.error());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int e = errno;
      ::close(*fd);
      return os_error(e);
    }
    if (n == 0) break;
    // Checked before the bytes are added, so `out` never grows past `limit`. A file of exactly
    // `limit` bytes passes; one byte more is refused.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(*fd);
      return err(fmt::format("the file is larger than {}", size_text(limit, Rounding::Down)));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(*fd);
  return out;
}

std::size_t remove_own_files(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that is missing or cannot be read counts as nothing removed.
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // `ours` sees the name with invalid UTF-8 replaced, while the checks and the removal below use
    // the real path.
    if (!ours(to_text(it->path().filename()))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code rec;
    // A file that cannot be removed is left out of the count and does not stop the scan.
    if (fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

}  // namespace vokra::paths
