// The backup rows through the real command table: argument refusals, the
// progress events around a full export, and the folder command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "backup/backup_commands.h"
#include "backup/backup_files.h"
#include "backup/config_file.h"
#include "backup/full_archive.h"
#include "backup_fixture.h"
#include "fake_app.h"
#include "main/command_table.h"
#include "size_of_text.h"
#include "small_file_system.h"
#include "storage/zip_archive.h"

namespace vokra::backup::testing {
namespace {

using vokra::testing::Call;
using vokra::testing::FakeApp;

class BackupCommands : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    app.registry.manage<storage::Storage>(shared_store());
  }
  std::shared_ptr<storage::Storage> shared_store() {
    storage::OpenError e;
    store_ = storage::storage_open(paths::database_path(), &e);
    return store_;
  }
  shell::Answer call(const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name;
    return c.answer->value_or(Json(nullptr));
  }
  static std::string error_of(const shell::Answer& a) {
    const auto* e = std::get_if<Error>(&a);
    return e != nullptr ? e->message : "(no error: " + compact_dump(std::get<Json>(a)) + ")";
  }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : app.emitted) {
      if (e.event == "backup-export-progress") out.push_back(e.payload);
    }
    return out;
  }

  // For the writes the store's writer answers later, from its own thread.
  shell::Answer call_and_wait(const std::string& name, shell::Payload args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.wait()) << name << " was never answered";
    return c.answer->value_or(Json(nullptr));
  }
  // A restart: every connection to the store closed, then opened again.
  void restart(const std::string& home) {
    app.registry.manage<storage::Storage>(std::shared_ptr<storage::Storage>());
    store_.reset();
    reopen(home);
    app.registry.manage<storage::Storage>(shared_store());
  }
  // What a finished dictation stores: its recording, then its record.
  void dictate(const std::string& id) {
    const std::string header = Json{{"id", id}, {"sampleRate", 16000}}.dump();
    shell::Bytes body;
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>((header.size() >> (8 * i)) & 0xff));
    body.insert(body.end(), header.begin(), header.end());
    body.resize(body.size() + 32000, 1);  // a second of sound
    const shell::Answer saved = call_and_wait("save_pcm_as_wav_raw", body);
    ASSERT_TRUE(std::holds_alternative<Json>(saved)) << id << ": " << error_of(saved);
    const shell::Answer added = call_and_wait(
        "history_add", Json{{"record", {{"id", id}, {"llmText", "dictated " + id}, {"audioFilePath", std::get<Json>(saved)}}}});
    ASSERT_TRUE(std::holds_alternative<Json>(added)) << id << ": " << error_of(added);
  }

  FakeApp app;
  std::shared_ptr<storage::Storage> store_;
};

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

TEST_F(BackupCommands, ExportFullReportsThenAnswersItsPath) {
  write_bytes(paths::audio_dir() / "rec_1.wav", std::string(1000, 'a'));
  write_bytes(paths::audio_dir() / "rec_2.wav", std::string(3000, 'b'));
  const shell::Answer a = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", true}}}});
  ASSERT_TRUE(std::holds_alternative<Json>(a)) << error_of(a);
  const std::string path = std::get<Json>(a).get<std::string>();
  const auto events = progress();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front()["phase"], "preparing");
  const Json& last = events.back();
  EXPECT_EQ(last.dump(), Json({{"status", "completed"}, {"phase", "completed"}, {"filePath", path}, {"currentFile", nullptr},
                               {"processedFiles", 2}, {"totalFiles", 2}, {"processedBytes", 4000}, {"totalBytes", 4000},
                               {"percent", 100.0}, {"error", nullptr}})
                             .dump());
  for (const auto& e : events) EXPECT_EQ(e["filePath"], path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupCommands, AFailedExportCarriesTheLastTotals) {
  write_bytes(paths::audio_dir() / "rec_1.wav", std::string(1000, 'a'));
  // The backup folder cannot be made: a file stands where it would go.
  fs::remove_all(root() / "a" / "Downloads");
  write_bytes(root() / "a" / "Downloads", "not a folder");
  const shell::Answer a = call("export_full", Json{{"scope", {{"includeHistory", false}, {"includeAudio", true}}}});
  const std::string error = error_of(a);
  EXPECT_TRUE(error.starts_with("Failed to create export directory: ")) << error;
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  const Json last = events.back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"], error);
  EXPECT_EQ(last["totalFiles"], 1);
  EXPECT_EQ(last["totalBytes"], 1000);
  EXPECT_EQ(last["processedFiles"], 0);
  EXPECT_EQ(last["percent"], 0.0);
}

// The files the backup folder holds, by name.
std::vector<std::string> backup_folder() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(default_backup_directory(), ec)) names.push_back(e.path().filename());
  return names;
}

std::uint64_t document_size(const std::string& archive) {
  auto zip = storage::ZipReader::open(archive).value();
  return zip->entry(zip->find("backup.json").value()).value().size;
}

class DocumentCapTest : public BackupCommands {
 protected:
  void lower_caps(std::uint64_t backup, std::uint64_t config) {
    auto caps = std::make_shared<DocumentCaps>();
    caps->backup.value_bytes = backup;  // stands for the 16 MiB one record of backup.json may take
    caps->config = config;                 // stands for the 64 MiB an import reads
    app.registry.manage<DocumentCaps>(caps);
  }
  // Pads the setting "pad" until `command` writes a document of exactly `cap`
  // bytes, and answers its path. The time stamp inside may differ in length
  // from one run to the next, so each try corrects by what the last measured.
  std::string write_at_cap(const std::string& command, const Json& args, std::uint64_t cap,
                           const std::function<std::uint64_t(const std::string&)>& size_of) {
    std::int64_t pad = 0;
    for (int tries = 0; tries < 20; ++tries) {
      set("pad", std::string(static_cast<std::size_t>(pad), 'p'));
      const shell::Answer a = call(command, args);
      std::uint64_t size = 0;
      if (const auto* ok = std::get_if<Json>(&a)) {
        const std::string path = ok->get<std::string>();
        size = size_of(path);
        if (size == cap) return path;
        fs::remove(path);
      } else {
        // Over the cap by what a longer time stamp added: the refusal gives
        // the size as a person reads it, so step back and measure again.
        const std::string e = error_of(a);
        if (e.find("would take ") == std::string::npos) {
          ADD_FAILURE() << e;
          return "";
        }
        pad = std::max<std::int64_t>(0, pad - 16);
        continue;
      }
      pad += static_cast<std::int64_t>(cap) - static_cast<std::int64_t>(size);
    }
    ADD_FAILURE() << command << " never wrote exactly " << cap << " bytes";
    return "";
  }
  Json some_history() {
    Json history = Json::array();
    for (int i = 0; i < 20; ++i) history.push_back(Json{{"id", fmt::format("h{}", i)}, {"text", fmt::format("note {}", i)}});
    return history;
  }
};

TEST_F(DocumentCapTest, AFullBackupTheRestoreWouldRefuseFailsAndLeavesNothing) {
  lower_caps(4096, kConfigFileLimit);
  set("history", Json::array({Json{{"id", "h0"}, {"text", "fine"}}, Json{{"id", "h1"}, {"text", std::string(5000, 'x')}}}));
  write_bytes(paths::audio_dir() / "rec_1.wav", std::string(1000, 'a'));
  const shell::Answer a = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", true}}}});
  const std::string error = error_of(a);
  EXPECT_TRUE(error.starts_with("The backup was not saved: an item of history would take ")) << error;
  EXPECT_TRUE(error.ends_with(" KiB in backup.json and a restore accepts at most 4.0 KiB")) << error;
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["error"], error);
  EXPECT_EQ(backup_folder(), std::vector<std::string>{});
}

// A history far larger than any one value of the document travels whole
// through the real commands, records and their order exactly as they were.
TEST_F(DocumentCapTest, ALargeHistoryIsBackedUpAndRestoredWhole) {
  // The document is two hundred times what one value of it may take.
  lower_caps(64 << 10, kConfigFileLimit);
  constexpr int kRecords = 12000;
  Json history = Json::array();
  for (int i = 0; i < kRecords; ++i) {
    history.push_back(Json{{"id", fmt::format("h{:05}", i)},
                           {"timestamp", 1765432100000LL + i * 61000LL},
                           {"asrText", fmt::format("dictation {} {}", i, std::string(400 + i % 300, 'w'))},
                           {"llmText", fmt::format("Dictation {}, cleaned. {}", i, std::string(380 + i % 250, 'c'))},
                           {"durationSec", 21.5 + i % 10},
                           {"audioFilePath", fmt::format("/old/home/audio/rec_{}.wav", i % 3)},
                           {"appName", "Visual Studio Code"}});
  }
  set("history", history);
  set("manualCorrections", Json::array({Json{{"id", "m1"}, {"historyId", "h00001"}, {"createdAt", 5}}}));
  const shell::Answer a = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", false}}}});
  ASSERT_TRUE(std::holds_alternative<Json>(a)) << error_of(a);
  const std::string path = std::get<Json>(a).get<std::string>();
  EXPECT_GT(document_size(path), 10u << 20);
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed");

  set("history", Json::array({Json{{"id", "newer"}, {"timestamp", 1}}}));
  set("manualCorrections", Json::array());
  const shell::Answer restored = call("import_full", Json{{"inPath", path}});
  ASSERT_TRUE(std::holds_alternative<Json>(restored)) << error_of(restored);
  const Json back = get("history");
  ASSERT_EQ(back.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    Json want = history[static_cast<std::size_t>(i)];
    want["audioFilePath"] = paths::to_text(paths::audio_dir() / fmt::format("rec_{}.wav", i % 3));
    ASSERT_EQ(back[static_cast<std::size_t>(i)], sorted_keys(want)) << i;
  }
  EXPECT_EQ(get("manualCorrections").size(), 1u);
}

TEST_F(DocumentCapTest, AConfigurationTheImportWouldRefuseIsNotWritten) {
  lower_caps(kDocumentValueLimit, 4096);
  const Json full{{"selection", {{"mode", "full"}}}};
  set("pad", std::string(5000, 'p'));
  std::string error = error_of(call("export_config", full));
  EXPECT_TRUE(error.starts_with("The configuration was not saved: it would take ")) << error;
  EXPECT_TRUE(error.ends_with(" KiB and an import accepts at most 4.0 KiB")) << error;
  EXPECT_EQ(backup_folder(), std::vector<std::string>{});

  lower_caps(kDocumentValueLimit, kConfigFileLimit);
  set("pad", "");
  set("layout", Json(std::vector<Json>(300000, Json::array())));
  error = error_of(call("export_config", full));
  EXPECT_EQ(error, "The configuration was not saved: it holds far more values for its size than an import accepts");
  EXPECT_EQ(backup_folder(), std::vector<std::string>{});
}

TEST_F(DocumentCapTest, AConfigurationRightAtTheCapIsWrittenAndRead) {
  constexpr std::uint64_t kCap = 8192;
  lower_caps(kDocumentValueLimit, kCap);
  const std::string path = write_at_cap("export_config", Json{{"selection", {{"mode", "full"}}}}, kCap,
                                        [](const std::string& p) { return fs::file_size(p); });
  ASSERT_FALSE(path.empty());
  const shell::Answer inspected = call("inspect_config_import", Json{{"inPath", path}});
  ASSERT_TRUE(std::holds_alternative<Json>(inspected)) << error_of(inspected);
  EXPECT_EQ(std::get<Json>(inspected)["scope"], "full");

  lower_caps(kDocumentValueLimit, kCap - 1);
  EXPECT_EQ(error_of(call("inspect_config_import", Json{{"inPath", path}})),
            "Failed to read file: the file is larger than 7.9 KiB");
}

// The data folder on a file system of its own, with room for a restore's
// document one and a half times, for it at its peak, or for a document
// whose records the database keeps twice over. A restore either leaves the
// reserve free and the database's log given back, or is refused with
// nothing changed; after a restart a setting, a history record and a
// dictation's recording and record are all stored.
TEST_F(BackupCommands, ARestoreLeavesASmallDataFolderWritableAfterARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  constexpr std::uint64_t kReserve = 4 << 20;
  struct Case {
    const char* label;
    std::size_t indexed;    // bytes of each record that the database copies into columns of their own
    double room;            // free space above the reserve, in documents
    const char* refusal;    // empty: restored
  };
  const std::vector<Case> cases{
      {"room for the document one and a half times", 0, 1.5, "up front"},
      {"records the database keeps twice, with room for their text two and a half times", 600, 2.5, "on the way"},
      {"room for the document at its peak", 0, 3.6, ""},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.label);
    // The backup is made in an ordinary data folder.
    use_home("a");
    restart("a");
    Json history = Json::array();
    for (int i = 0; i < 12000; ++i) {
      Json h{{"id", fmt::format("restored-{:05}", i)}, {"timestamp", 1765432100000LL + i}};
      if (c.indexed > 0) {
        h["appId"] = fmt::format("{:05}{}", i, std::string(c.indexed / 2, 'i'));
        h["appName"] = fmt::format("{:05}{}", i, std::string(c.indexed / 2, 'n'));
      } else {
        h["llmText"] = fmt::format("record {} {}", i, std::string(600, 't'));
      }
      history.push_back(std::move(h));
    }
    set("history", history);
    set("ui.language", "de");
    const shell::Answer made = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", false}}}});
    ASSERT_TRUE(std::holds_alternative<Json>(made)) << error_of(made);
    const std::string archive = std::get<Json>(made).get<std::string>();
    const std::uint64_t document = document_size(archive);

    // The data folder it is restored into fills long before the machine's disk.
    const std::string home = fmt::format("small-{}", n);
    const fs::path data = root() / home / "data";
    const std::uint64_t wanted_free = static_cast<std::uint64_t>(c.room * static_cast<double>(document)) + kReserve;
    vokra::testing::SmallFileSystem tmpfs(data, (wanted_free >> 20) + 4);
    ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
    use_home(home);
    restart(home);
    auto caps = std::make_shared<DocumentCaps>();
    caps->backup.reserve_bytes = kReserve;
    app.registry.manage<DocumentCaps>(caps);
    set("ui.language", "fr");
    set("history", Json::array({Json{{"id", "local"}, {"text", "kept"}}}));
    write_bytes(data / "ballast", std::string(free_bytes(data) - wanted_free, 'b'));
    const std::uint64_t free_before = free_bytes(data);

    const shell::Answer restored = call("import_full", Json{{"inPath", archive}});
    const fs::path wal = paths::to_text(paths::database_path()) + "-wal";
    if (*c.refusal == '\0') {
      ASSERT_TRUE(std::holds_alternative<Json>(restored)) << error_of(restored);
      EXPECT_GE(free_bytes(data), kReserve) << "the restore ate the reserve";
      EXPECT_LT(size_or_zero(wal), document / 4) << "the log still holds the restore";
      EXPECT_EQ(get("ui.language"), "de");
    } else {
      const std::string e = error_of(restored);
      const std::string head = "Not enough free disk space to restore this backup: it takes ";
      EXPECT_TRUE(e.starts_with(head)) << c.refusal << ": " << e;
      EXPECT_TRUE(e.ends_with("; nothing was changed")) << e;
      // Refused up front over an all but empty history, the document counts
      // twice: once in the log, once as the database grows.
      if (std::string_view(c.refusal) == "up front") {
        const auto needed = vokra::testing::size_of_text(e.substr(head.size()));
        EXPECT_NEAR(needed.bytes, 2.0 * static_cast<double>(document), 0.02 * static_cast<double>(document) + needed.slack) << e;
      }
      // Nothing changed, and the log the refused write grew is given back.
      EXPECT_EQ(get("ui.language"), "fr");
      const Json history = get("history");
      EXPECT_EQ(history.size(), 1u);
      EXPECT_EQ(history.empty() ? Json() : history[0], (Json{{"id", "local"}, {"text", "kept"}}));
      EXPECT_GE(free_bytes(data) + (256 << 10), free_before) << "the refused restore kept disk space";
    }

    restart(home);
    const shell::Answer setting = call_and_wait("store_set", Json{{"key", "after"}, {"value", "written"}});
    EXPECT_TRUE(std::holds_alternative<Json>(setting)) << error_of(setting);
    const shell::Answer record = call_and_wait("history_add", Json{{"record", {{"id", "after-restart"}}}});
    EXPECT_TRUE(std::holds_alternative<Json>(record)) << error_of(record);
    dictate("dictated-after-restart");
    restart(home);
    EXPECT_EQ(get("after"), "written");
    const Json now = get("history");
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now[0]["id"], "dictated-after-restart");
    EXPECT_TRUE(fs::is_regular_file(now[0]["audioFilePath"].get<std::string>()));
    EXPECT_EQ(now[1]["id"], "after-restart");
    EXPECT_EQ(now.size(), *c.refusal == '\0' ? 12002u : 3u);
    // The small folder's store closes before it is unmounted.
    app.registry.manage<storage::Storage>(std::shared_ptr<storage::Storage>());
    store_.reset();
    close_home(home);
  }
}

// A restore over a history of about its own size, into a data folder on a
// file system of its own: what the database holds of the history it
// replaces is given back into the same transaction, so the restore needs
// that history's size (or the backup's, the larger) once, not the backup
// twice. With room for that and less than twice the backup it succeeds and
// leaves the free space as it found it; with less, it is refused before
// anything is written, and nothing changes.
TEST_F(BackupCommands, ARestoreOverASimilarHistoryCountsWhatTheDatabaseGivesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  constexpr std::uint64_t kReserve = 4 << 20;
  auto history_of = [](const std::string& prefix) {
    Json history = Json::array();
    for (int i = 0; i < 30000; ++i) {
      history.push_back(Json{{"id", fmt::format("{}-{:05}", prefix, i)}, {"timestamp", 1765432100000LL + i},
                             {"llmText", fmt::format("record {} {}", i, std::string(600, 't'))}});
    }
    return history;
  };
  use_home("a");
  restart("a");
  set("history", history_of("restored"));
  set("ui.language", "de");
  const shell::Answer made = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", false}}}});
  ASSERT_TRUE(std::holds_alternative<Json>(made)) << error_of(made);
  const std::string archive = std::get<Json>(made).get<std::string>();
  const std::uint64_t document = document_size(archive);

  struct Case {
    const char* label;
    double room;  // free space above the reserve, in what the peak needs
    bool fits;
  };
  for (const Case& c : {Case{"room for the peak, less than the backup twice", 1.15, true},
                        Case{"less room than the peak", 0.85, false}}) {
    SCOPED_TRACE(c.label);
    const std::string home = c.fits ? "small-fits" : "small-short";
    const fs::path data = root() / home / "data";
    vokra::testing::SmallFileSystem tmpfs(data, (4 * document >> 20) + 16);
    ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
    use_home(home);
    restart(home);
    auto caps = std::make_shared<DocumentCaps>();
    caps->backup.reserve_bytes = kReserve;
    app.registry.manage<DocumentCaps>(caps);
    set("ui.language", "fr");
    set("history", history_of("local"));
    restart(home);  // the history settled into the database file, its log given back
    // The peak: the larger of the history it replaces and the backup, once.
    const std::uint64_t held = size_or_zero(paths::database_path());
    const std::uint64_t peak = std::max(held, document);
    const auto wanted_free = static_cast<std::uint64_t>(c.room * static_cast<double>(peak)) + kReserve;
    ASSERT_LT(wanted_free, 2 * document + kReserve) << "the case needs less room than the backup twice";
    ASSERT_GT(free_bytes(data), wanted_free);
    write_bytes(data / "ballast", std::string(free_bytes(data) - wanted_free, 'b'));
    const std::uint64_t free_before = free_bytes(data);

    const shell::Answer restored = call("import_full", Json{{"inPath", archive}});
    if (c.fits) {
      ASSERT_TRUE(std::holds_alternative<Json>(restored)) << error_of(restored);
      EXPECT_EQ(get("ui.language"), "de");
      const Json now = get("history");
      ASSERT_EQ(now.size(), 30000u);
      EXPECT_EQ(now[0]["id"], "restored-00000");
      EXPECT_GE(free_bytes(data) + document / 10, free_before) << "the restore kept disk space";
    } else {
      const std::string e = error_of(restored);
      const std::string head = "Not enough free disk space to restore this backup: it takes ";
      ASSERT_TRUE(e.starts_with(head)) << e;
      EXPECT_TRUE(e.ends_with("; nothing was changed")) << e;
      // Up front, what the peak needs; a refusal on the way would name only
      // what was left to settle.
      const auto needed = vokra::testing::size_of_text(e.substr(head.size()));
      EXPECT_GE(needed.bytes + needed.slack, static_cast<double>(peak)) << e;
      EXPECT_EQ(get("ui.language"), "fr");
      const Json now = get("history");
      ASSERT_EQ(now.size(), 30000u);
      EXPECT_EQ(now[0]["id"], "local-00000");
      EXPECT_GE(free_bytes(data) + (256 << 10), free_before) << "the refused restore kept disk space";
    }
    app.registry.manage<storage::Storage>(std::shared_ptr<storage::Storage>());
    store_.reset();
    close_home(home);
  }
}

// A restore over a long history with recordings, on a machine whose
// temporary folder is a small tmpfs: what the database sets aside while it
// works (the recordings the replaced records named, the lists it compares)
// goes beside the database, whose room the restore weighed, so the restore
// succeeds instead of failing with "database or disk is full", and leaves
// nothing behind in either folder.
TEST_F(BackupCommands, ARestoreOverALongHistoryNeedsNoRoomInTheTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto history_of = [](const std::string& prefix) {
    Json history = Json::array();
    for (int i = 0; i < 40000; ++i) {
      history.push_back(Json{{"id", fmt::format("{}-{:05}", prefix, i)}, {"timestamp", 1765432100000LL + i},
                             {"llmText", "said"},
                             {"audioFilePath", fmt::format("/home/someone/.local/share/com.vokra.app/audio/"
                                                           "recording-{}-{:05}-{}.wav", prefix, i, std::string(40, 'r'))}});
    }
    return history;
  };
  set("history", history_of("restored"));
  const shell::Answer made = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", false}}}});
  ASSERT_TRUE(std::holds_alternative<Json>(made)) << error_of(made);
  const std::string archive = std::get<Json>(made).get<std::string>();

  use_home("b");
  restart("b");
  set("history", history_of("local"));
  const fs::path temp = root() / "small-temp";
  vokra::testing::SmallFileSystem tmpfs(temp, 1);
  ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
  // SQLite reads TMPDIR once, when it starts; this is what it then keeps.
  sqlite3_temp_directory = sqlite3_mprintf("%s", temp.c_str());
  const shell::Answer restored = call("import_full", Json{{"inPath", archive}});
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = nullptr;
  ASSERT_TRUE(std::holds_alternative<Json>(restored)) << error_of(restored);
  const Json now = get("history");
  ASSERT_EQ(now.size(), 40000u);
  EXPECT_EQ(now[0]["id"], "restored-00000");
  EXPECT_TRUE(fs::is_empty(temp));
  for (const auto& e : fs::directory_iterator(paths::app_data_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vokra-sqlite")) << e.path();
  }
}

// A dictation stored while a restore stages its recordings: the restore
// began before it, so its record and recording outlive the restore, on top
// of the restored history. Recordings of the replaced history that nothing
// names any more go; alternating restores leave one recording per record.
TEST_F(BackupCommands, ADictationStoredWhileARestoreStagesOutlivesItAndReplacedRecordingsGo) {
  auto archive_of = [&](const std::string& kind) {
    Json history = Json::array();
    for (int i = 0; i < 30; ++i) {
      const std::string name = fmt::format("{}_{}.wav", kind, i);
      write_bytes(paths::audio_dir() / name, random_bytes(20000 + i, static_cast<unsigned>(i)));
      history.push_back(Json{{"id", fmt::format("{}-{}", kind, i)}, {"audioFilePath", paths::to_text(paths::audio_dir() / name)}});
    }
    set("history", history);
    const shell::Answer made = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", true}}}});
    EXPECT_TRUE(std::holds_alternative<Json>(made)) << error_of(made);
    const fs::path kept = root() / (kind + ".zip");
    fs::rename(std::get<Json>(made).get<std::string>(), kept);
    for (int i = 0; i < 30; ++i) fs::remove(paths::audio_dir() / fmt::format("{}_{}.wav", kind, i));
    return kept;
  };
  const fs::path a = archive_of("a");
  const fs::path b = archive_of("b");
  set("history", Json::array());

  auto wavs = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(paths::audio_dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto named = [&] {
    std::vector<std::string> names;
    for (const auto& h : get("history")) {
      if (h.contains("audioFilePath")) names.push_back(fs::path(h["audioFilePath"].get<std::string>()).filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  int dictations = 0;
  for (int round = 0; round < 4; ++round) {
    const fs::path& archive = round % 2 == 0 ? a : b;
    const std::string id = fmt::format("during-{}", round);
    bool staged = false;
    // The program's one store, which the dictation's commands write through.
    auto s = restore_full_backup_archive(*store_, archive, {}, {}, nullptr, [&] {
      staged = true;
      dictate(id);
    });
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(staged);
    ++dictations;
    const Json history = get("history");
    // The dictations of every earlier round were replaced with the history they came after.
    ASSERT_EQ(history.size(), 31u) << round;
    EXPECT_EQ(history[0]["id"], id) << "the record answered during the restore is gone or not on top";
    EXPECT_EQ(history[0]["llmText"], "dictated " + id);
    EXPECT_EQ(history[1]["id"], round % 2 == 0 ? "a-0" : "b-0");
    EXPECT_EQ(wavs(), named()) << "round " << round << ": recordings that no record names, or records without theirs";
  }
  EXPECT_EQ(dictations, 4);
}

TEST_F(BackupCommands, ArgumentsAndSmallAnswers) {
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::vector<Case> refused{
      {"export_full", Json::object(), "command export_full missing required key scope"},
      {"export_full", Json{{"scope", {{"includeHistory", true}}}}, "invalid args `scope` for command `export_full`: missing field `includeAudio`"},
      {"export_config", Json{{"selection", Json::array()}}, "invalid args `selection` for command `export_config`: "},
      {"export_config", Json{{"selection", Json::array({"full", Json::array(), false, nullptr, Json::array(), 1})}},
       "invalid args `selection` for command `export_config`: "},
      {"export_config", Json{{"selection", {{"mode", "selected"}, {"textReplacements", "x"}}}},
       "invalid args `selection` for command `export_config`: "},
      {"import_full", Json{{"inPath", (root() / "missing.zip").string()}}, "Failed to open file: No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    const std::string e = error_of(call(c.name, c.args));
    EXPECT_TRUE(e.starts_with(c.error)) << c.name << " " << c.args.dump() << " -> " << e;
  }
  const shell::Answer positional = call("export_config", Json{{"selection", Json::array({"full"})}});
  ASSERT_TRUE(std::holds_alternative<Json>(positional)) << error_of(positional);
  const shell::Answer dir = call("get_backup_directory", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(dir)) << error_of(dir);
  EXPECT_EQ(std::get<Json>(dir), (root() / "a" / "Downloads" / "Vokra Backups").string());
  EXPECT_TRUE(fs::is_directory(std::get<Json>(dir).get<std::string>()));
}

// The folder where backups are saved, asked for by the dialogs that open
// them: answered only once it exists, and never made by being asked.
TEST_F(BackupCommands, TheBackupFolderIsAnsweredWithoutBeingMadeWhenAskedSo) {
  const fs::path folder = root() / "a" / "Downloads" / "Vokra Backups";
  EXPECT_EQ(std::get<Json>(call("get_backup_directory", Json{{"create", false}})), nullptr);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(std::get<Json>(call("get_backup_directory", Json::object())), folder.string());
  EXPECT_EQ(std::get<Json>(call("get_backup_directory", Json{{"create", false}})), folder.string());
}

}  // namespace
}  // namespace vokra::backup::testing
