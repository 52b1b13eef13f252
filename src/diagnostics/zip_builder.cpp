/*
 * Packs a support report into one zip: masked settings, a timeline, recent log tails and
 * screenshots. The build runs in a fixed order. It reserves a name, renders settings, timeline and
 * manifest to text, and only then knows how many bytes are left for the logs to share. Which logs
 * were cut flows back into the manifest, so the archive is written after the log copies exist.
 * Once the name is reserved, errors leave through one local lambda that removes the temporary
 * files; a separate sweep picks up what a killed process left.
 */
#include "diagnostics/zip_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/paths.h"
#include "common/secrets.h"
#include "common/time_format.h"
#include "common/version.h"
#include "diagnostics/masking.h"
#include "diagnostics/timeline.h"
#include "storage/recordings.h"
#include "storage/zip_archive.h"

namespace vokra::diagnostics {
namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 in a string, which a log line or client text may hold, is replaced; with the
// strict handler dump would throw and the report would be lost.
std::string indented(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// The last segment of a client's name, without control characters.
std::string safe_segment(const std::string& name) {
  // Control characters go first, so one placed inside a name cannot hide a dot name from the tests
  // below: two dots with a 0x01 between them become ".." and are refused.
  std::string clean;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    clean += c;
  }
  // Both separators count, whatever the platform: "C:\tmp\a.png" gives "a.png", and a name ending
  // in a slash gives an empty one. Empty means unusable, and image_entry_names then makes up a
  // name.
  if (auto slash = clean.find_last_of("/\\"); slash != std::string::npos) clean.erase(0, slash + 1);
  if (clean == "." || clean == ".." || paths::has_control_char(clean)) return {};
  if (clean.size() > 200) return {};
  return clean;
}

// Only the last dot counts: "a.tar.gz" with 2 becomes "a.tar-2.gz". A leading dot starts no
// extension, so ".png" becomes ".png-2".
std::string with_suffix(const std::string& name, int n) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}-{}", name, n);
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// Reserves "diagnostics-<stamp>.zip", or "-2", "-3", ... when a report of
// the same second exists, by creating its ".part" file exclusively.
Result<fs::path> reserve_archive(const fs::path& dir, const std::string& stamp) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name =
        n == 1 ? fmt::format("diagnostics-{}.zip", stamp) : fmt::format("diagnostics-{}-{}.zip", stamp, n);
    const fs::path final_path = dir / name;
    std::error_code ec;
    // A finished report has only its final name and one in progress only its ".part" name, so both
    // must be free. The exclusive open settles a race between two builders: one gets the file, the
    // other sees EEXIST and tries the next number.
    if (fs::exists(final_path, ec)) continue;
    fs::path part = final_path;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return err(os_error_text(errno));
    }
    ::close(fd);
    return final_path;
  }
  return err("Too many diagnostics reports in one second");
}

// Every string of a JSON value without the remembered secrets.
Json redacted(const Json& v) {
  if (v.is_string()) return secrets::redact(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(redacted(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = redacted(it.value());
    return out;
  }
  return v;
}

// A line of a copied log, cut here when longer: masking works line by line.
constexpr std::size_t kMaxCopiedLine = 1 << 20;
// Room for the archive's own headers and the manifest's list of cut logs.
constexpr std::uint64_t kArchiveOverhead = 256 * 1024;

struct LogCopy {
  std::string name;
  fs::path temp;
  std::uint64_t original = 0;
  std::uint64_t included = 0;
  bool cut = false;  // lines were left out (masking alone shortens a copy too)
};

// The newest part of one log, at most `budget` bytes from a whole line on,
// masked line by line into `temp` (created here, mode 0600).
Status copy_log_tail(int fd, std::uint64_t size, std::uint64_t budget, LogCopy& copy) {
  const int out = ::open(copy.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return err(os_error_text(errno));
  // With 1000 bytes and a budget of 300 the reading starts at byte 700. A log that fits is read
  // from its start.
  const bool cut = size > budget;
  if (cut && ::lseek(fd, static_cast<off_t>(size - budget), SEEK_SET) < 0) {
    const int e = errno;
    ::close(out);
    return err(os_error_text(e));
  }
  copy.cut = cut;
  bool skip_first = cut;  // most likely the end of a line that began before
  bool full = false;
  std::string failure;
  std::string line;
  read_lines(fd, kMaxCopiedLine, budget, [&](std::string_view raw) {
    if (skip_first) {
      skip_first = false;
      return;
    }
    // The callback cannot stop read_lines, so after a full budget or a write error the remaining
    // lines are read and ignored. Shorter later lines are not squeezed in either, which keeps the
    // copy free of gaps.
    if (full || !failure.empty()) return;
    line = secrets::redact(mask_secrets_in_text(raw));
    line += '\n';
    // Masking may lengthen a line and a line feed is added to each, so the read limit alone does
    // not keep the copy within the budget.
    if (copy.included + line.size() > budget) {
      full = true;
      copy.cut = true;
      return;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(out, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = os_error_text(n < 0 ? errno : EIO);
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    copy.included += line.size();
  });
  if (::close(out) != 0 && failure.empty()) failure = os_error_text(errno);
  if (!failure.empty()) return err(failure);
  return ok_status();
}

// The logs that exist, copied newest first; each gets an equal share of
// what is left of the budget, and what one does not use passes on.
std::vector<LogCopy> copy_logs(const fs::path& logs_dir, const fs::path& part, std::uint64_t budget) {
  struct Source {
    std::string name;
    int fd;
    std::uint64_t size;
  };
  std::vector<Source> sources;
  for (const std::string& name : log_file_names()) {
    auto fd = open_log(logs_dir, name);
    if (!fd) continue;  // missing, unreadable, a link or no file: left out
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
      ::close(*fd);
      continue;
    }
    sources.push_back({name, *fd, static_cast<std::uint64_t>(st.st_size)});
  }
  std::vector<LogCopy> copies;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& src = sources[i];
    // With 300 bytes and three logs the first may take 100. If it uses 40, 260 are left and the
    // second may take 130. A log that fails takes nothing from the budget.
    const std::uint64_t share = budget / (sources.size() - i);
    LogCopy copy{src.name, fs::path(part.string() + "." + std::to_string(i)), src.size, 0};
    if (copy_log_tail(src.fd, src.size, share, copy)) {
      budget -= std::min(budget, copy.included);
      copies.push_back(std::move(copy));
    } else {
      std::error_code ec;
      fs::remove(copy.temp, ec);  // this log is left out
    }
    ::close(src.fd);
  }
  return copies;
}

}  // namespace

ZipPlaces default_zip_places() { return {paths::diagnostics_dir(), paths::logs_dir(), time::unix_ms_now()}; }

std::string image_extension(const std::string& type) {
  if (type == "image/png") return "png";
  if (type == "image/jpeg" || type == "image/jpg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  return "bin";
}

std::vector<std::string> image_entry_names(const std::vector<DiagImage>& images) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string name = safe_segment(images[i].name);
    if (name.empty()) name = fmt::format("screenshot-{}.{}", i + 1, image_extension(images[i].type));
    std::string unique = name;
    // The number goes onto the first name, not the last try, so three times "a.png" gives "a.png",
    // "a-2.png" and "a-3.png". Made-up names are in the set too, and a client's own "a-2.png" met
    // earlier is stepped over.
    for (int n = 2; taken.count(unique) != 0; ++n) unique = with_suffix(name, n);
    taken.insert(unique);
    out.push_back("images/" + unique);
  }
  return out;
}

// Goes by names alone, and a report in progress uses the same ones, so call this only while none
// is being built.
std::size_t remove_partial_reports(const fs::path& dir) {
  const auto ours = [](std::string_view name) {
    if (!name.starts_with("diagnostics-")) return false;
    const auto at = name.rfind(".zip.part");
    if (at == std::string_view::npos) return false;
    // The 9 is the length of ".zip.part". What follows must be nothing, or a dot and one to six
    // letters or digits: ".0" from copy_logs matches, ".backup1" does not. A finished ".zip" has
    // already dropped out.
    std::string_view rest = name.substr(at + 9);
    if (rest.empty()) return true;
    if (rest.front() != '.') return false;
    rest.remove_prefix(1);
    return !rest.empty() && rest.size() <= 6 &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  return paths::remove_own_files(dir, ours);
}

Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request, const ZipPlaces& places) {
  std::error_code ec;
  fs::create_directories(places.diagnostics_dir, ec);
  if (ec) return err(os_error_text(ec));

  auto reserved = reserve_archive(places.diagnostics_dir, time::format_local(places.now_unix_ms, "%Y%m%d-%H%M%S"));
  if (!reserved) return err(reserved.error());
  const fs::path final_path = *reserved;
  fs::path part = final_path;
  part += ".part";

  std::vector<LogCopy> copies;
  // Both lambdas capture by reference, so they see the copies assigned later. Removing a missing
  // file is no error, so cleanup may run a second time when the rename fails.
  auto cleanup = [&] {
    std::error_code ignored;
    for (const auto& c : copies) fs::remove(c.temp, ignored);
  };
  auto fail = [&](const std::string& message) -> Result<std::string> {
    cleanup();
    std::error_code ignored;
    fs::remove(part, ignored);
    return err(message);
  };

  // What leaves the machine carries no credential of this program, in
  // whatever field or file it hides.
  const std::string settings = indented(sorted_keys(redacted(mask_settings(request.settings))));

  const WindowScan scan = scan_log_window(places.logs_dir, request.issueOccurrence, places.now_unix_ms, kMaxTimelineInZip);
  Json events = Json::array();
  for (auto it = scan.newest.rbegin(); it != scan.newest.rend(); ++it) {
    TimelineEvent e = *it;
    e.title = secrets::redact(mask_secrets_in_text(e.title));
    events.push_back(serialize_timeline_event(e));
  }
  const std::string timeline = indented(events);

  Json manifest = Json::object();
  manifest["appVersion"] = std::string(kVersion);
  manifest["description"] = secrets::redact(request.description);
  manifest["generatedAt"] = time::format_local(places.now_unix_ms, "%Y-%m-%d %H:%M:%S");
  manifest["imageCount"] = request.images.size();
  manifest["issueOccurrence"] = secrets::redact(request.issueOccurrence);
  manifest["issueType"] = request.issueType.empty() ? std::string("unspecified") : secrets::redact(request.issueType);
  manifest["platform"] = "win32";

  // The logs take what the rest leaves of the report's cap, newest part
  // first, so the report is never too large for the server to take.
  std::uint64_t fixed = kArchiveOverhead + settings.size() + timeline.size() + indented(manifest).size();
  for (const auto& img : request.images) fixed += img.data.size() + img.name.size();
  // When the other entries already fill the cap, a plain unsigned subtraction would wrap to a huge
  // budget. With 0 a non-empty log is still copied, as an empty file marked as cut.
  const std::uint64_t log_budget = places.report_cap > fixed ? places.report_cap - fixed : 0;
  copies = copy_logs(places.logs_dir, part, log_budget);
  Json cut = Json::array();
  for (const auto& c : copies) {
    if (!c.cut) continue;
    cut.push_back(Json{{"file", c.name}, {"includedBytes", c.included}, {"originalBytes", c.original}});
  }
  if (!cut.empty()) manifest["truncatedLogs"] = std::move(cut);

  auto writer = storage::ZipWriter::create(part, places.now_unix_ms);
  if (!writer) return fail(writer.error());
  storage::ZipWriter& zip = **writer;

  if (auto s = zip.add_text("manifest.json", indented(manifest)); !s) return fail(s.error());
  if (auto s = zip.add_text("settings.json", settings); !s) return fail(s.error());
  for (const auto& c : copies) {
    if (auto s = zip.add_file("logs/" + c.name, c.temp, true); !s) return fail(s.error());
  }
  const auto names = image_entry_names(request.images);
  for (std::size_t i = 0; i < request.images.size(); ++i) {
    auto& data = request.images[i].data;
    const std::string name = secrets::redact(names[i]);
    if (auto s = zip.add_text(name, std::string(data.begin(), data.end())); !s) return fail(s.error());
    // Frees each picture's bytes as soon as they are handed over, which is why the request is
    // taken by value.
    data.clear();
    data.shrink_to_fit();
  }
  if (auto s = zip.add_text("timeline.json", timeline); !s) return fail(s.error());

  // The masked copies stay until the archive is closed, since the writer may read them as late as
  // that.
  if (auto s = zip.close(part); !s) return fail(s.error());
  cleanup();
  fs::rename(part, final_path, ec);
  if (ec) return fail(os_error_text(ec));
  return paths::to_text(final_path);
}

Result<std::string> build_diagnostics_zip(DiagnosticsZipRequest request) {
  return build_diagnostics_zip(std::move(request), default_zip_places());
}

}  // namespace vokra::diagnostics
