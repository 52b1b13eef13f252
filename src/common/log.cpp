// The file log. One mutex covers everything from the size check to the last
// byte of a line, so rotation and writing never interleave and every line
// lands whole. Writes go straight to the descriptor (no buffer of ours), so a
// line has reached the kernel when write_log_line returns and survives a crash.
#include "common/os_error.h"
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/time_format.h"
#include "common/version.h"

namespace vokra::log {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kRotateAt = 5'242'880;
constexpr std::string_view kRecordPrefix = kOriginTag;
constexpr const char* kFilterVar = "VOKRA_LOG";
constexpr const char* kStyleVar = "VOKRA_LOG_STYLE";

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // disk full and friends: the caller is never told
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens vokra.log for appending, creating the folder first; -1 when either
// fails. Only a failure to create the folder is reported, on stderr.
int open_log_file() {
  const fs::path dir = paths::logs_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    const std::string msg =
        fmt::format("[log] failed to create log dir {}: {}\n", paths::to_text(dir), os_error_text(ec));
    write_all(STDERR_FILENO, msg);
    return -1;
  }
  const fs::path file = dir / "vokra.log";
  // A link put at our log's name would have our lines appended to the file
  // it names; the link itself goes, and the log is made afresh.
  if (struct stat lst {}; ::lstat(file.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) ::unlink(file.c_str());
  // Opened without waiting and only as a regular file: a FIFO put in its
  // place would otherwise hold the first log line, and with it start-up.
  auto fd = paths::open_regular_file_for_writing(file, O_APPEND | O_CREAT, 0600);
  return fd ? *fd : -1;
}

struct LogFile {
  std::mutex mu;
  int fd = -1;
};

LogFile& log_file() {
  // Created once, even when several threads arrive together, and never
  // destroyed: lines may still come from other threads during exit. The file
  // itself is opened by the first line (a missing handle is always retried).
  static LogFile* f = new LogFile;
  return *f;
}

void rotate(LogFile& f, const fs::path& dir) {
  if (f.fd >= 0) {
    ::close(f.fd);
    f.fd = -1;
  }
  // Each rename is tried whatever became of the one before it.
  std::error_code ec;
  fs::rename(dir / "vokra.2.log", dir / "vokra.3.log", ec);
  fs::rename(dir / "vokra.1.log", dir / "vokra.2.log", ec);
  fs::rename(dir / "vokra.log", dir / "vokra.1.log", ec);
  f.fd = open_log_file();
}

// ---- record filter ---------------------------------------------------------

struct Directive {
  std::string target;  // empty: every target
  int level;           // 0 = off
};

struct Filter {
  std::vector<Directive> directives;  // most specific (longest target) first
  int max_level = 0;
};

std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

// "info", "warn", "vokra::storage=debug,info", "vokra::keyboard" (= trace).
// A directive that cannot be read is skipped.
Filter parse_filter(std::string_view spec) {
  Filter f;
  bool any = false;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    std::string_view part = text::trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives.push_back({"", *lvl});
      } else {
        f.directives.push_back({std::string(part), 5});
      }
    } else {
      auto lvl = parse_level(text::trim(part.substr(eq + 1)));
      if (!lvl) continue;
      f.directives.push_back({std::string(text::trim(part.substr(0, eq))), *lvl});
    }
    any = true;
  }
  if (!any) f.directives.push_back({"", 3});
  // A later directive for the same target wins; then longest target first.
  std::vector<Directive> unique;
  for (auto it = f.directives.rbegin(); it != f.directives.rend(); ++it) {
    bool seen = false;
    for (const auto& u : unique) seen = seen || u.target == it->target;
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives = std::move(unique);
  for (const auto& d : f.directives) f.max_level = std::max(f.max_level, d.level);
  return f;
}

struct FilterSlot {
  std::mutex mu;
  std::shared_ptr<const Filter> filter;
  std::atomic<int> max_level{5};
};

FilterSlot& filter_slot() {
  static FilterSlot* s = new FilterSlot;
  return *s;
}

std::shared_ptr<const Filter> current_filter() {
  FilterSlot& s = filter_slot();
  std::lock_guard lock(s.mu);
  if (!s.filter) {
    const char* v = std::getenv(kFilterVar);
    auto f = std::make_shared<const Filter>(parse_filter(v != nullptr && *v != '\0' ? v : "info"));
    s.max_level.store(f->max_level, std::memory_order_relaxed);
    s.filter = std::move(f);
  }
  return s.filter;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace

std::string escape_log_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_char(s, i);
    switch (c) {
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

namespace {
std::string clean_line(std::string_view text) { return escape_log_text(secrets::redact(text)); }
}  // namespace

void write_log_line(std::string_view text) {
  try {
    const std::string cleaned = clean_line(text);
    LogFile& f = log_file();
    std::lock_guard lock(f.mu);
    const fs::path dir = paths::logs_dir();
    struct stat st {};
    const bool exists = ::lstat((dir / "vokra.log").c_str(), &st) == 0;
    // Another process (a second start) may have rotated the file under us:
    // keep writing to the file at the path, not to the renamed one, so the
    // chain stays one and no file grows past the limit.
    if (f.fd >= 0) {
      struct stat open_st {};
      if (!exists || ::fstat(f.fd, &open_st) != 0 || open_st.st_dev != st.st_dev || open_st.st_ino != st.st_ino) {
        ::close(f.fd);
        f.fd = -1;
      }
    }
    if (exists && static_cast<std::uintmax_t>(st.st_size) >= kRotateAt) rotate(f, dir);
    if (f.fd < 0) f.fd = open_log_file();
    if (f.fd < 0) return;
    std::string line;
    line.reserve(cleaned.size() + 28);
    line += '[';
    line += time::log_timestamp_now();
    line += "] ";
    line += cleaned;
    line += '\n';
    write_all(f.fd, line);
  } catch (...) {
    // Logging must never fail towards the caller, not even from the panic hook.
  }
}

void close_log_file() {
  LogFile& f = log_file();
  std::lock_guard lock(f.mu);
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

void reload_filter() {
  FilterSlot& s = filter_slot();
  {
    std::lock_guard lock(s.mu);
    s.filter.reset();
  }
  (void)current_filter();
}

bool enabled(Level level, std::string_view target) {
  const int lvl = static_cast<int>(level);
  if (lvl > filter_slot().max_level.load(std::memory_order_relaxed)) return false;
  const auto f = current_filter();
  for (const auto& d : f->directives) {
    if (target.starts_with(d.target)) return lvl <= d.level;
  }
  return false;
}

void record(Level level, std::string_view target, std::string_view message) {
  try {
    const std::string text = fmt::format("{} level={} target={} {}", kRecordPrefix, level_name(level), target, message);
    write_log_line(text);
    write_all(STDERR_FILENO, clean_line(text) + "\n");
  } catch (...) {
  }
}

void init_logging() {
  reload_filter();
  (void)std::getenv(kStyleVar);  // colour style: records carry no colour here
  install_panic_hook();
#ifdef __OPTIMIZE__
  constexpr const char* profile = "release";
#else
  constexpr const char* profile = "debug";
#endif
  info("vokra", "Vokra starting version={} profile={} pid={}", kVersion, profile, ::getpid());
  info("vokra", "Log file: {}", paths::to_text(paths::logs_dir() / "vokra.log"));
}

}  // namespace vokra::log
