/*
 * Reads the log files, turns their lines into timeline events and selects those of an issue
 * window. read_lines cuts a file into lines and judges its encoding, and parse_log_line makes an
 * event of each line that has the right form. collect_log_events keeps every event, whereas
 * scan_log_window keeps counts and a limited number of the newest. Both gather one file at a time
 * and take its events over only after its end, when it is known to have been read in full and to
 * be UTF-8. Time stamps are compared as text throughout, which matches time order only for
 * fixed-width stamps with the year first.
 */
#include "diagnostics/timeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/paths.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace vokra::diagnostics {
namespace fs = std::filesystem;

namespace {

std::string unicode_lower(std::string_view s) {
  // Level tags are ASCII in practice; ICU only for the rest.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return text::ascii_lower(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// next_char moves `next` past one whole character; `i` follows only once that character proved to
// be white space, so the cut never falls inside a character.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!text::is_white_space(text::next_char(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

// UTF-8 checked byte by byte, so a file can be judged in pieces.
class Utf8Check {
 public:
  void feed(std::string_view s) {
    for (char ch : s) {
      if (!ok_) return;
      const auto b = static_cast<unsigned char>(ch);
      // `need_` counts the continuation bytes still due, and `lo_` and `hi_` bound the next one.
      // For E2 82 AC it goes 2, 1, 0. The state outlives the call, so a character may be split
      // between two pieces.
      if (need_ == 0) {
        if (b < 0x80) continue;
        lo_ = 0x80;
        hi_ = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
          need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
          need_ = 2;
          // The narrower second-byte ranges, here and for F0 and F4, shut out overlong forms,
          // surrogates and code points above U+10FFFF.
          if (b == 0xE0) lo_ = 0xA0;
          if (b == 0xED) hi_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
          need_ = 3;
          if (b == 0xF0) lo_ = 0x90;
          if (b == 0xF4) hi_ = 0x8F;
        } else {
          // A stray continuation byte, C0, C1 and F5 to FF cannot start a character.
          ok_ = false;
        }
        continue;
      }
      if (b < lo_ || b > hi_) {
        ok_ = false;
        continue;
      }
      --need_;
      // Only the byte right after the lead has a narrowed range; later ones get the full range
      // back.
      lo_ = 0x80;
      hi_ = 0xBF;
    }
  }
  // Text that stops in the middle of a character is not valid either.
  bool valid() const { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// The order of the stable sort by time stamp: equal stamps keep their
// reading order (`seq`).
struct Keyed {
  std::uint64_t seq = 0;
  TimelineEvent event;
};
bool before(const Keyed& a, const Keyed& b) {
  if (a.event.ts != b.event.ts) return a.event.ts < b.event.ts;
  return a.seq < b.seq;
}

// One file's share of a window scan; merged only when the file was UTF-8.
struct Share {
  std::uint64_t total = 0, window = 0, errors = 0, warnings = 0;
  std::map<std::string, std::uint64_t> modules;
  std::optional<Keyed> first, last_error;
  std::vector<Keyed> newest;  // a heap: the oldest of the kept at the front
};

// The arguments are swapped because the standard heap functions put the greatest element at the
// front, and here that has to be the oldest.
auto heap_order = [](const Keyed& a, const Keyed& b) { return before(b, a); };

// Holds at most `keep` events, replacing the oldest when a newer one comes. With keep 2 and stamps
// 1 and 3 held, 2 replaces 1, and a further 1 is ignored.
void keep_newest(std::vector<Keyed>& heap, Keyed k, std::size_t keep) {
  if (keep == 0) return;
  if (heap.size() < keep) {
    heap.push_back(std::move(k));
    std::push_heap(heap.begin(), heap.end(), heap_order);
  } else if (before(heap.front(), k)) {
    std::pop_heap(heap.begin(), heap.end(), heap_order);
    heap.back() = std::move(k);
    std::push_heap(heap.begin(), heap.end(), heap_order);
  }
}

// Once kMaxModules names are known, new ones are not recorded, which bounds the map whatever the
// logs contain; known names go on counting.
void count_module(std::map<std::string, std::uint64_t>& modules, const std::string& module) {
  auto it = modules.find(module);
  if (it != modules.end()) {
    ++it->second;
  } else if (modules.size() < kMaxModules) {
    modules.emplace(module, 1);
  }
}

// Calls `each` for every file of the folder that exists, in reading order,
// with its descriptor (or -1 when it cannot be opened).
void for_each_log(const fs::path& dir, const std::function<void(int fd)>& each) {
  for (const std::string& name : log_file_names()) {
    if (!log_exists(dir, name)) continue;
    auto fd = open_log(dir, name);
    // The descriptor is closed right after the call, so `each` must neither close nor keep it.
    each(fd ? *fd : -1);
    if (fd) ::close(*fd);
  }
}

}  // namespace

const std::vector<std::string>& log_file_names() {
  static const std::vector<std::string> names = {"vokra.log", "vokra.1.log", "vokra.2.log", "vokra.3.log"};
  return names;
}

// Reads `[stamp] [level] [module] title`, where the module may be missing: `[10:00:00] [INFO]
// [audio] Started` gives level "info", module "audio" and title "Started". Lines of another form
// give no event.
std::optional<TimelineEvent> parse_log_line(std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;

  // Further opening brackets are dropped from the stamp, so `[[10:00:00]` reads like `[10:00:00]`.
  std::string_view stamp = line.substr(1, close - 1);
  while (!stamp.empty() && stamp.front() == '[') stamp.remove_prefix(1);
  stamp = text::trim(stamp);
  if (stamp.empty() || stamp.front() < '0' || stamp.front() > '9') return std::nullopt;

  std::string_view rest = trim_start(line.substr(close + 1));
  if (rest.empty() || rest.front() != '[') return std::nullopt;
  const std::size_t level_close = rest.find(']');
  if (level_close == std::string_view::npos) return std::nullopt;

  TimelineEvent e;
  e.ts = std::string(stamp);
  e.level = unicode_lower(text::trim(rest.substr(1, level_close - 1)));

  std::string_view remainder = trim_start(rest.substr(level_close + 1));
  if (!remainder.empty() && remainder.front() == '[') {
    const std::size_t module_close = remainder.find(']');
    // A bracket opened here and never closed drops the whole line; it is not taken as part of the
    // title.
    if (module_close == std::string_view::npos) return std::nullopt;
    e.module = std::string(text::trim(remainder.substr(1, module_close - 1)));
    e.title = std::string(text::trim(remainder.substr(module_close + 1)));
  } else {
    e.module = "unknown";
    e.title = std::string(text::trim(remainder));
  }
  return e;
}

// lstat does not follow links, so a link in place of the logs folder is refused even when it leads
// to a folder. The caller owns the descriptor returned.
Result<int> open_log(const fs::path& logs_dir, const std::string& name) {
  struct stat st {};
  if (::lstat(logs_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err("The logs folder is not a folder");
  return paths::open_regular_file(logs_dir / name);
}

// Also true for a link whose target is gone; such an entry is still passed to open_log.
bool log_exists(const fs::path& logs_dir, const std::string& name) {
  struct stat st {};
  return ::lstat((logs_dir / name).c_str(), &st) == 0;
}

// Hands each line to `each` without its line end. The view points into a buffer that is reused, so
// it holds only during the call. Reading stops after `limit` bytes, and a last line without a line
// feed is handed over too.
LineRead read_lines(int fd, std::size_t max_line, std::uint64_t limit,
                    const std::function<void(std::string_view)>& each) {
  LineRead r;
  Utf8Check check;
  std::vector<char> buf(1 << 20);
  std::string pending;
  bool in_pending = false;  // a line began in an earlier piece
  // A long line is kept a little past its limit and masked before it is cut
  // there: cut first, a key could end inside one of its escapes.
  const std::size_t keep = max_line + secrets::reach();
  // `cut`: the line went on past what was kept of it.
  auto emit = [&each, max_line](std::string_view line, bool cut) {
    // On a cut line the last byte kept is not the end of the line, so a carriage return there is
    // left in place.
    if (!cut && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= max_line && !cut) {
      each(line);
    } else {
      each(secrets::excerpt_bytes(line, max_line, cut));
    }
  };
  bool pending_cut = false;
  std::uint64_t read_so_far = 0;
  while (read_so_far < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - read_so_far));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Lines read before the failure have already been handed out, so the caller has to check
      // `ok` before it uses them.
      r.ok = false;
      break;
    }
    if (n == 0) break;
    read_so_far += static_cast<std::uint64_t>(n);
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    check.feed(chunk);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (nl != std::string_view::npos && !in_pending) {
        // A line that lies whole in this chunk is handed on without being copied to `pending`.
        emit(piece.substr(0, keep), piece.size() > keep);
      } else {
        // Bytes beyond `keep` are dropped but remembered as a cut: with keep 100, 70 bytes pending
        // and a piece of 50, 30 are added and 20 dropped. A line of any length therefore takes
        // bounded memory.
        const std::size_t room = keep - std::min(keep, pending.size());
        if (piece.size() > room) pending_cut = true;
        pending.append(piece.substr(0, room));
        in_pending = true;
        if (nl != std::string_view::npos) {
          emit(pending, pending_cut);
          pending.clear();
          pending_cut = false;
          in_pending = false;
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (in_pending && !pending.empty()) emit(pending, pending_cut);
  r.valid_utf8 = check.valid();
  return r;
}

LogScan collect_log_events(const fs::path& logs_dir) {
  LogScan scan;
  std::uint64_t seq = 0;
  std::vector<Keyed> all;
  for_each_log(logs_dir, [&](int fd) {
    ++scan.files_found;
    if (fd < 0) return;  // counted, no events
    std::vector<Keyed> mine;
    const LineRead r = read_lines(fd, kMaxLogLineBytes, UINT64_MAX, [&](std::string_view line) {
      // Numbers run on across the files, so events with equal stamps keep the order in which they
      // were read. A rejected file only leaves a gap.
      if (auto e = parse_log_line(line)) mine.push_back({seq++, std::move(*e)});
    });
    if (!r.ok || !r.valid_utf8) return;
    std::move(mine.begin(), mine.end(), std::back_inserter(all));
  });
  std::stable_sort(all.begin(), all.end(), before);
  scan.events.reserve(all.size());
  for (auto& k : all) scan.events.push_back(std::move(k.event));
  return scan;
}

// An event needs a stamp at or after the window's start; without a start every event counts.
// `total` is raised before that test and so covers the whole log.
WindowScan scan_log_window(const fs::path& logs_dir, std::string_view occurrence, std::int64_t now_ms,
                           std::size_t keep) {
  const auto start = issue_window_start(occurrence, now_ms);
  WindowScan out;
  Share all;
  std::uint64_t seq = 0;
  for_each_log(logs_dir, [&](int fd) {
    ++out.files_found;
    if (fd < 0) return;
    Share mine;
    const LineRead r = read_lines(fd, kMaxLogLineBytes, UINT64_MAX, [&](std::string_view line) {
      auto e = parse_log_line(line);
      if (!e) return;
      ++mine.total;
      Keyed k{seq++, std::move(*e)};
      if (start && k.event.ts < *start) return;
      ++mine.window;
      if (k.event.level == "error") {
        ++mine.errors;
        // Copies the event, as do the lines for `first`, because it is still needed below.
        if (!mine.last_error || before(*mine.last_error, k)) mine.last_error = k;
      } else if (k.event.level == "warning" || k.event.level == "warn") {
        ++mine.warnings;
      }
      count_module(mine.modules, k.event.module);
      if (!mine.first || before(k, *mine.first)) mine.first = k;
      // Moves the event away, so this has to stay its last use.
      keep_newest(mine.newest, std::move(k), keep);
    });
    if (!r.ok || !r.valid_utf8) return;  // a file that is not text gives nothing
    all.total += mine.total;
    all.window += mine.window;
    all.errors += mine.errors;
    all.warnings += mine.warnings;
    // Counts of the same name are added up. The cap applies again here, so names from files read
    // earlier get in first.
    for (const auto& [m, n] : mine.modules) {
      auto it = all.modules.find(m);
      if (it != all.modules.end()) {
        it->second += n;
      } else if (all.modules.size() < kMaxModules) {
        all.modules.emplace(m, n);
      }
    }
    if (mine.first && (!all.first || before(*mine.first, *all.first))) all.first = std::move(mine.first);
    if (mine.last_error && (!all.last_error || before(*all.last_error, *mine.last_error))) {
      all.last_error = std::move(mine.last_error);
    }
    // Merging the kept events is enough: one among the newest overall is also among the newest of
    // its own file.
    for (auto& k : mine.newest) keep_newest(all.newest, std::move(k), keep);
  });
  out.total_events = all.total;
  out.window_events = all.window;
  out.errors = all.errors;
  out.warnings = all.warnings;
  out.modules = std::move(all.modules);
  if (all.first) out.first = std::move(all.first->event);
  if (all.last_error) out.last_error = std::move(all.last_error->event);
  // A heap is only partly ordered, so the events are sorted from old to new before they are handed
  // out.
  std::sort(all.newest.begin(), all.newest.end(), before);
  out.newest.reserve(all.newest.size());
  for (auto& k : all.newest) out.newest.push_back(std::move(k.event));
  return out;
}

LogScan collect_log_events() { return collect_log_events(paths::logs_dir()); }

// Gives the start as text in the form the stamps are compared with, or nothing for "older" and
// unknown words, which means the whole log. There is no matching end: the window of "yesterday"
// includes today.
std::optional<std::string> issue_window_start(std::string_view occurrence, std::int64_t now_ms) {
  if (occurrence == "just_now") return time::format_local(now_ms - 600'000, "%Y-%m-%d %H:%M:%S");
  if (occurrence == "within_1h") return time::format_local(now_ms - 3'600'000, "%Y-%m-%d %H:%M:%S");
  if (occurrence != "today" && occurrence != "yesterday") return std::nullopt;

  // Midnight as text needs only the local date, so a clock change at
  // midnight cannot make the start ambiguous. The day before is found from
  // local noon, which every date has.
  std::time_t secs = static_cast<std::time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (occurrence == "yesterday") {
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before. The -1 in tm_isdst lets it work out daylight saving for that date.
    tm.tm_mday -= 1;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t noon = std::mktime(&tm);
    localtime_r(&noon, &tm);
  }
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string(date) + " 00:00:00";
}

// Applies the same start rule as scan_log_window to events already collected, and keeps their
// order.
std::vector<TimelineEvent> filter_log_window(const std::vector<TimelineEvent>& events, std::string_view occurrence,
                                             std::int64_t now_ms) {
  const auto start = issue_window_start(occurrence, now_ms);
  if (!start) return events;
  std::vector<TimelineEvent> out;
  for (const auto& e : events) {
    if (e.ts >= *start) out.push_back(e);
  }
  return out;
}

std::vector<TimelineEvent> filter_log_window(const std::vector<TimelineEvent>& events, std::string_view occurrence) {
  return filter_log_window(events, occurrence, time::unix_ms_now());
}

Json serialize_timeline_event(const TimelineEvent& e) {
  Json j = Json::object();
  j["ts"] = e.ts;
  j["level"] = e.level;
  j["module"] = e.module;
  j["title"] = e.title;
  // Absent optional members are left out rather than written as null; parse_log_line sets neither
  // of the two.
  if (e.detail) j["detail"] = *e.detail;
  if (e.traceId) j["traceId"] = *e.traceId;
  return j;
}

}  // namespace vokra::diagnostics
