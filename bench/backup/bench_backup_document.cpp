// What history costs in a full backup's backup.json, written by the real
// writer: the bytes of one realistic record (English and Chinese dictation),
// how many fit under the cap a restore accepts and how many days of heavy
// use that is; then a backup and a restore of a document just under the
// cap, each in a child process so its peak memory is its own, and what the
// writer's own checks of that document cost.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_files.h"
#include "backup/full_archive.h"
#include "backup/json_weight.h"
#include "common/paths.h"
#include "storage/settings.h"
#include "storage/zip_archive.h"
#include "child_figure.h"

namespace fs = std::filesystem;
using namespace vokra;

namespace {

using bench::Figure;
using bench::measure;

std::shared_ptr<storage::Storage> open_store() {
  storage::OpenError e;
  return storage::storage_open(paths::database_path(), &e);
}

const std::vector<std::string> kWords{
    "the",     "meeting", "tomorrow", "please",  "send",    "report",  "and",     "we",      "should", "check",
    "before",  "Friday",  "client",   "asked",   "about",   "numbers", "in",      "last",    "quarter", "budget",
    "I",       "think",   "it",       "makes",   "sense",   "to",      "move",    "forward", "with",    "plan",
    "update",  "ticket",  "because",  "the",     "build",   "failed",  "again",   "after",   "merge",   "review",
    "thanks",  "for",     "quick",    "reply",   "let's",   "talk",    "later",   "today",   "draft",   "email"};
const std::u32string kHan =
    U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定"
    U"行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些"
    U"然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公"
    U"无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将";

std::string english(std::mt19937& rng, std::size_t chars) {
  std::string out;
  while (out.size() < chars) {
    if (!out.empty()) out += (rng() % 9 == 0) ? ", " : " ";
    out += kWords[rng() % kWords.size()];
  }
  return out + ".";
}

std::string chinese(std::mt19937& rng, std::size_t chars) {
  std::u32string out;
  for (std::size_t i = 0; i < chars; ++i) out += (i % 17 == 16) ? U'，' : kHan[rng() % kHan.size()];
  out += U'。';
  std::string utf8;
  for (char32_t c : out) {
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
  const std::string id = fmt::format("m{:07x}{:04x}", 0x19b2c3d + i * 37, rng() % 0xFFFF);
  const std::string asr = zh ? chinese(rng, 75 + rng() % 20) : english(rng, 260 + rng() % 60);
  const std::string llm = zh ? chinese(rng, 70 + rng() % 20) : english(rng, 250 + rng() % 60);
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
// measured children would then count as their own.
void fill_history(int n, bool zh) {
  const Figure f = measure([&] {
    auto store = open_store();
    std::mt19937 rng(7);
    Json history = Json::array();
    for (int i = 0; i < n; ++i) history.push_back(record(rng, i, zh));
    return storage::storage_set(*store, "history", history).ok() ? 0 : 1;
  });
  if (!f.ok) std::fprintf(stderr, "filling the history failed\n");
}

std::uint64_t document_bytes(const fs::path& archive) {
  auto zip = storage::ZipReader::open(archive);
  if (!zip) return 0;
  auto entry = (*zip)->entry((*zip)->find("backup.json").value_or(0));
  return entry ? entry->size : 0;
}

Figure backup_history(const fs::path& archive) {
  return measure([&] {
    auto store = open_store();
    auto s = backup::write_full_backup_archive(*store, {true, false, {}, {}}, archive, nullptr);
    if (!s) std::fprintf(stderr, "backup failed: %s\n", s.error().c_str());
    return s.ok() ? 0 : 1;
  });
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vokra-bench-document-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  const fs::path archive = root / "backup.zip";
  const std::uint64_t cap = backup::kBackupDocumentLimit;
  std::printf("cap of backup.json: %llu bytes\n", static_cast<unsigned long long>(cap));

  // Per record: the document with 10,000 records against the one with none.
  constexpr int kSample = 10000;
  std::uint64_t per_record[2] = {0, 0};
  std::uint64_t base = 0;
  for (const bool zh : {false, true}) {
    fill_history(0, zh);
    backup_history(archive);
    base = document_bytes(archive);
    fill_history(kSample, zh);
    backup_history(archive);
    const std::uint64_t full = document_bytes(archive);
    per_record[zh] = (full - base) / kSample;
    const std::uint64_t fit = (cap - base) / per_record[zh];
    std::printf("%-8s record: %5llu bytes in backup.json (archive %.1f MB for %d); %7llu fit under the cap: "
                "%4.0f days at 200 a day, %4.0f days at 480 a day\n",
                zh ? "Chinese" : "English", static_cast<unsigned long long>(per_record[zh]),
                static_cast<double>(fs::file_size(archive)) / 1e6, kSample, static_cast<unsigned long long>(fit),
                static_cast<double>(fit) / 200, static_cast<double>(fit) / 480);
  }

  // A document just under the cap: what writing it and restoring it take.
  const int near = static_cast<int>((cap - base) / per_record[0] * 99 / 100);
  fill_history(near, false);
  const Figure write = backup_history(archive);
  const std::uint64_t doc = document_bytes(archive);
  std::printf("backup of %d English records: backup.json %.1f MiB, archive %.1f MiB: %.2f s, peak %.0f MiB%s\n", near,
              static_cast<double>(doc) / (1 << 20), static_cast<double>(fs::file_size(archive)) / (1 << 20),
              write.seconds, write.peak_kib / 1024.0, write.ok ? "" : " (FAILED)");
  ::setenv("XDG_DATA_HOME", (root / "fresh").c_str(), 1);
  const Figure restore = measure([&] {
    auto store = open_store();
    auto s = backup::restore_full_backup_archive(*store, archive);
    if (!s) std::fprintf(stderr, "restore failed: %s\n", s.error().c_str());
    return s.ok() ? 0 : 1;
  });
  std::printf("restore of it into a fresh folder: %.2f s, peak %.0f MiB%s\n", restore.seconds,
              restore.peak_kib / 1024.0, restore.ok ? "" : " (FAILED)");
  {
    auto zip = storage::ZipReader::open(archive).value();
    const std::string text = zip->read_all(*zip->find("backup.json"), cap).value();
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t tree = backup::json_tree_bytes(text, UINT64_MAX);
    const double weigh = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("its tree weighs %.2f times its text (the restore accepts up to %llu); weighing it took %.2f s\n",
                static_cast<double>(tree) / static_cast<double>(text.size()),
                static_cast<unsigned long long>(backup::kTreeBytesPerTextByte), weigh);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return write.ok && restore.ok ? 0 : 1;
}
