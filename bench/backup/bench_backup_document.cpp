// A lifetime of history through a full backup: 200,000 realistic records
// (VOKRA_BENCH_RECORDS to change it), about 1.1 KB each, backed up and
// restored whole, locally and through a loopback Apache WebDAV. Each step
// runs in a child process and reports how far its resident memory rose
// above what it held before the step; the target is 150 MiB at most.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/full_archive.h"
#include "common/paths.h"
#include "storage/settings.h"
#include "storage/zip_archive.h"
#include "webdav/webdav_backup.h"
#include "webdav/webdav_commands.h"
#include "child_figure.h"
#include "small.h"
#include "webdav_peers.h"

namespace fs = std::filesystem;
using namespace vokra;

namespace {

using bench::Figure;
using bench::measure;

// Which database this opens depends on XDG_DATA_HOME, so use_data has to be called first, and in
// the parent if a child is to see it.
std::shared_ptr<storage::Storage> open_store() {
  storage::OpenError e;
  return storage::storage_open(paths::database_path(), &e);
}

// "the" is listed twice, so it is drawn twice as often as the others: 2 times in 50.
const std::vector<std::string> kWords{
    "the",     "meeting", "tomorrow", "please",  "send",    "report",  "and",     "we",      "should", "check",
    "before",  "Friday",  "client",   "asked",   "about",   "numbers", "in",      "last",    "quarter", "budget",
    "I",       "think",   "it",       "makes",   "sense",   "to",      "move",    "forward", "with",    "plan",
    "update",  "ticket",  "because",  "the",     "build",   "failed",  "again",   "after",   "merge",   "review",
    "thanks",  "for",     "quick",    "reply",   "let's",   "talk",    "later",   "today",   "draft",   "email"};
// UTF-32, so that one index is one whole character; in UTF-8 a random index could land inside one.
// chinese relies on each character here taking three bytes in UTF-8.
const std::u32string kHan =
    U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定"
    U"行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些"
    U"然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公"
    U"无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将";

// Stops at the first word that reaches chars, then adds the full stop. With chars at 260 the
// result has 261 to 270 bytes: at most 259, a two-byte separator and an eight-letter word, then
// the stop.
std::string english(std::mt19937& rng, std::size_t chars) {
  std::string out;
  while (out.size() < chars) {
    if (!out.empty()) out += (rng() % 9 == 0) ? ", " : " ";
    out += kWords[rng() % kWords.size()];
  }
  return out + ".";
}

// chars counts characters, not bytes: 75 of them and the closing stop make 76 characters, or 228
// bytes.
std::string chinese(std::mt19937& rng, std::size_t chars) {
  std::u32string out;
  // Every seventeenth character is a comma, first at i = 16 and then at 33.
  for (std::size_t i = 0; i < chars; ++i) out += (i % 17 == 16) ? U'，' : kHan[rng() % kHan.size()];
  out += U'。';
  std::string utf8;
  for (char32_t c : out) {
    // The three-byte form of UTF-8, right only for U+0800 to U+FFFF, where kHan and both
    // punctuation marks lie. The stop U+3002 becomes E3 80 82. A character outside that range
    // would need another branch.
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return utf8;
}

// One dictation as the client stores it: about 20 seconds of speech, the
// recogniser's text and the cleaned text, timings, the window it went to,
// the providers, and the recording's path.
Json record(std::mt19937& rng, int i, bool zh) {
  // The i * 37 part keeps ids apart, as the random tail can repeat. Record 199,999 adds 7,399,963,
  // which still fits the seven hex digits.
  const std::string id = fmt::format("m{:07x}{:04x}", 0x19b2c3d + i * 37, rng() % 0xFFFF);
  const std::string asr = zh ? chinese(rng, 75 + rng() % 20) : english(rng, 260 + rng() % 60);
  const std::string llm = zh ? chinese(rng, 70 + rng() % 20) : english(rng, 250 + rng() % 60);
  // Records lie 61 seconds apart. The LL suffix is needed: 200,000 * 61,000 is 12.2 billion,
  // beyond 32 bits. The values in braces are evaluated from left to right, so one seed gives the
  // same record each time.
  return Json{{"id", id},
              {"timestamp", 1765432100000LL + i * 61000LL},
              {"asrText", asr},
              {"llmText", llm},
              {"asrMs", 600 + rng() % 900},
              {"llmMs", 900 + rng() % 1500},
              {"durationSec", 21.3 + (rng() % 1000) / 100.0},
              {"audioDurationSec", 19.87 + (rng() % 1000) / 100.0},
              {"asrDurationSec", 19.42 + (rng() % 1000) / 100.0},
              {"charCount", static_cast<int>(llm.size())},
              {"isEmpty", false},
              {"audioFilePath", "/home/alexandra/.local/share/com.vokra.app/audio/" + id + ".wav"},
              {"appId", "vscode"},
              {"appName", "Visual Studio Code"},
              {"windowTitle", "quarterly-report.md - notes - Visual Studio Code"},
              {"processName", "code"},
              {"windowClass", "Code"},
              {"promptPresetId", "intent"},
              {"promptPresetName", "Intent"},
              {"workMode", "cloud_api"},
              {"aiSource", "custom"},
              {"aiStatus", "ok"},
              {"asrProvider", "doubao-flash"},
              {"aiProvider", "deepseek"},
              {"aiModel", "deepseek-chat"}};
}

// In a child, so that the parent's heap never holds the history that the
// measured children would then count as their own; in slices, so the child
// does not hold it all either.
bool fill_history(int n) {
  const Figure f = measure([&] {
    auto store = open_store();
    // A fixed seed, so each run backs up the same history and its figures can be compared.
    std::mt19937 rng(7);
    auto import = storage::Import::begin(*store);
    if (!import || !(*import)->start_collection("history")) return 1;
    std::uint64_t stored = 0;
    for (int i = 0; i < n; ++i) {
      // Records 3, 7, 11 and so on are Chinese. Each r is gone before the next is made, which
      // keeps this child small.
      const Json r = record(rng, i, i % 4 == 3);
      // Dumped here only to count bytes for the average printed below.
      stored += canonical_dump(r).size();
      if (!(*import)->add_item(r)) return 1;
    }
    std::printf("%d records of %.0f bytes each as stored, a quarter of them in Chinese\n", n,
                static_cast<double>(stored) / n);
    // measure ends the child with _exit, which would drop this line if stdout is a pipe or a file
    // and so still holds it in its buffer.
    std::fflush(stdout);
    return (*import)->commit() ? 0 : 1;
  });
  return f.ok;
}

// Returns the kernel's figure in KiB, or -1 if the file does not open or has no such field.
long status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // For "VmRSS:   1234 kB" the name takes 5 characters, the colon is line[5], and atol skips the
    // blanks and stops before the unit. The colon test keeps a longer name with the same start
    // from matching.
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') value = std::atol(line + len + 1);
  }
  std::fclose(f);
  return value;
}

// One step in a child: the resident memory the child holds once its store
// is open, and the most it holds while the step runs, both as the kernel
// counts them (the peak is reset before the step).
struct Step {
  double seconds = 0;
  long before_kib = 0, peak_kib = 0;
  long child_peak_kib = 0;  // the child's whole life as wait4 reports it
  bool ok = false;
};

// The child's memory is not the parent's, so the two readings come back through a pipe. The pipe
// has to exist before measure forks. The parent reads only after the child has ended, which works
// because three longs fit in the pipe's buffer.
Step step(const std::function<bool(storage::Storage&)>& body) {
  int fds[2];
  // An empty Step has ok = false, so a missing pipe counts as a failed step.
  if (::pipe(fds) != 0) return {};
  const Figure f = measure([&] {
    ::close(fds[0]);
    auto store = open_store();
    // If this does not open, the step goes on, and the peak then also covers what came before it,
    // such as opening the store.
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);  // resets the peak resident size
      // fputs only fills the buffer; closing the file hands the "5" to the kernel, so the reset is
      // done before the first reading.
      std::fclose(c);
    }
    // Taken after the store is open, so that opening it does not count as growth.
    const long before = status_kib("VmRSS");
    const bool ok = body(*store);
    // VmHWM keeps the highest value since the reset, so reading it after the body still shows a
    // peak that has passed.
    const long numbers[3] = {before, status_kib("VmHWM"), ok ? 1 : 0};
    (void)!::write(fds[1], numbers, sizeof numbers);
    return ok ? 0 : 1;
  });
  ::close(fds[1]);
  // Stays zero if the child died before it wrote. The parent has closed its own write end by now,
  // so the read then meets the end of the pipe and does not wait.
  long numbers[3] = {0, 0, 0};
  (void)!::read(fds[0], numbers, sizeof numbers);
  ::close(fds[0]);
  // The seconds cover the child's whole life, opening the store included. ok needs both the exit
  // status and the flag from the pipe.
  return {f.seconds, numbers[0], numbers[1], f.peak_kib, f.ok && numbers[2] == 1};
}

// The limit is 153,600 KiB of growth: from 20,000 before, a peak of 170,000 passes and 180,000
// does not. A failed step is never within it.
bool within(const Step& s) { return s.ok && s.peak_kib - s.before_kib <= 150 * 1024; }

void print(const char* what, const Step& s) {
  std::printf("%-40s %6.1f s  before %5.1f MiB  peak %5.1f MiB  growth %5.1f MiB  (child's peak %5.1f MiB)%s\n",
              what, s.seconds, s.before_kib / 1024.0, s.peak_kib / 1024.0, (s.peak_kib - s.before_kib) / 1024.0,
              s.child_peak_kib / 1024.0,
              !s.ok ? "  FAILED" : within(s) ? "" : "  OVER 150 MiB");
  // Puts the row out before the next fork, so no child starts with a copy of it in its buffer.
  std::fflush(stdout);
}

// Reads one item at a time, because it runs inside the measured restore steps and adds to their
// peak. A read error ends the count as the end of the list does; the callers notice, since the
// total then falls short of records.
std::uint64_t count_history(storage::Storage& store) {
  auto reader = storage::CollectionReader::open(store, "history");
  if (!reader) return 0;
  std::uint64_t n = 0;
  for (;;) {
    auto item = (*reader)->next();
    if (!item || !*item) return n;
    ++n;
  }
}

// Asks the zip for the entry's size and does not load the document. An archive that does not open
// gives 0.
std::uint64_t document_bytes(const fs::path& archive) {
  auto zip = storage::ZipReader::open(archive);
  if (!zip) return 0;
  auto entry = (*zip)->entry((*zip)->find("backup.json").value_or(0));
  return entry ? entry->size : 0;
}

// Reaches later calls of open_store in the parent and children forked after this, not one already
// running.
void use_data(const fs::path& dir) { ::setenv("XDG_DATA_HOME", dir.c_str(), 1); }

}  // namespace

int main() {
  const int records = static_cast<int>(bench::sized("VOKRA_BENCH_RECORDS", 200'000, 500));
  char tmpl[] = "/tmp/vokra-bench-document-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("TMPDIR", root.c_str(), 1);
  use_data(root / "data");
  const fs::path archive = root / "backup.zip";
  // Without a history there is nothing to measure, so this failure ends the run at once; a step
  // that fails later is only reported and judged at the end.
  if (!fill_history(records)) {
    std::fprintf(stderr, "filling the history failed\n");
    return 1;
  }

  const Step backup = step([&](storage::Storage& store) {
    auto s = backup::write_full_backup_archive(store, {true, false, {}, {}}, archive, nullptr);
    if (!s) std::fprintf(stderr, "backup failed: %s\n", s.error().c_str());
    return s.ok();
  });
  print("local backup", backup);
  const std::uint64_t doc = document_bytes(archive);
  std::printf("  backup.json %.1f MiB (%.0f bytes a record), archive %.1f MiB\n", static_cast<double>(doc) / (1 << 20),
              static_cast<double>(doc) / records, static_cast<double>(fs::file_size(archive)) / (1 << 20));

  use_data(root / "fresh");
  const Step restore = step([&](storage::Storage& store) {
    auto s = backup::restore_full_backup_archive(store, archive);
    if (!s) std::fprintf(stderr, "restore failed: %s\n", s.error().c_str());
    // A restore that reports success but brings back a different number of records fails too. The
    // count runs only if the restore succeeded.
    return s.ok() && count_history(store) == static_cast<std::uint64_t>(records);
  });
  print("local restore into a fresh folder", restore);

  // Through a loopback Apache: the whole scheduled run (packing and upload),
  // then a restore that downloads it into another fresh folder.
  use_data(root / "data");
  vokra::testing::TestCa ca;
  webdav::testing::ApacheDav dav(ca, root / "apache", "bench", "bench-pass");
  {
    auto store = open_store();
    (void)storage::storage_set(*store, "webdav.url", dav.base_url() + "/bench");
    (void)storage::storage_set(*store, "webdav.username", "bench");
    (void)storage::storage_set(*store, "webdav.password", "bench-pass");
    (void)storage::storage_set(*store, "webdav.includeHistory", true);
    (void)storage::storage_set(*store, "webdav.includeAudio", false);
  }
  // The env holds a plain pointer, so the caller passes in the unique_ptr that owns the client and
  // keeps it alive for the whole call. Both steps call this in their child, so no client crosses a
  // fork.
  const auto env_of = [&](std::unique_ptr<http::Client>& client) {
    http::ClientOptions o;
    o.extra_ca_file = ca.ca_cert_path();
    client = std::move(http::Client::create(http::shared_user_agent(), o).value());
    webdav::WebDavEnv env;
    env.client = client.get();
    return env;
  };
  // The backup's file name is known only in the child that made it, so it comes back through a
  // second pipe, opened before the fork, for the restore below.
  std::string name;
  int names[2];
  if (::pipe(names) != 0) return 1;
  const Step upload = step([&](storage::Storage& store) {
    std::unique_ptr<http::Client> client;
    auto r = webdav::webdav_backup_now(store, env_of(client), [](const Json&) {});
    if (!r) {
      std::fprintf(stderr, "WebDAV backup failed: %s\n", r.error().c_str());
      return false;
    }
    // Nobody reads until this child has ended; a short file name fits in the pipe's buffer, so the
    // write does not block.
    const std::string file = (*r)["fileName"].get<std::string>();
    (void)!::write(names[1], file.data(), file.size());
    return true;
  });
  ::close(names[1]);
  char buf[512];
  // The write end is closed first, so an upload that failed and sent nothing gives 0 here and does
  // not hang.
  const ssize_t n = ::read(names[0], buf, sizeof buf);
  ::close(names[0]);
  // No terminating zero is sent; n alone gives the length.
  if (n > 0) name.assign(buf, static_cast<std::size_t>(n));
  print("WebDAV backup run (pack and upload)", upload);

  use_data(root / "fresh-dav");
  {
    // This new store gets only the connection settings, so the records counted after the restore
    // must have come from the server.
    auto store = open_store();
    (void)storage::storage_set(*store, "webdav.url", dav.base_url() + "/bench");
    (void)storage::storage_set(*store, "webdav.username", "bench");
    (void)storage::storage_set(*store, "webdav.password", "bench-pass");
  }
  // The child sees name as it was at the fork, so it must be filled in before this step starts.
  const Step download = step([&](storage::Storage& store) {
    std::unique_ptr<http::Client> client;
    auto s = webdav::webdav_restore(store, env_of(client), name);
    if (!s) std::fprintf(stderr, "WebDAV restore failed: %s\n", s.error().c_str());
    return s.ok() && count_history(store) == static_cast<std::uint64_t>(records);
  });
  print("WebDAV restore (download and restore)", download);

  std::error_code ec;
  fs::remove_all(root, ec);
  // All four steps have already run; this only combines their verdicts.
  const bool all = within(backup) && within(restore) && within(upload) && within(download);
  std::printf("%s\n", all ? "every step stayed within 150 MiB of what it held before" : "A STEP FAILED OR WENT OVER");
  // The small mode only proves the steps still run; memory is judged at full size.
  if (bench::small_mode()) return backup.ok && restore.ok && upload.ok && download.ok ? 0 : 1;
  return all ? 0 : 1;
}
