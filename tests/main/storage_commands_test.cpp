// Bad input to the storage rows, driven through the real dispatcher against a
// real database file and real folders: every call gets a clear answer, and
// neither the database nor any file under the data home changes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "fake_app.h"
#include "main/command_table.h"
#include "storage/database.h"
#include "storage/history.h"
#include "storage/history_query.h"
#include "main/housekeeping.h"
#include "storage/pending_recordings.h"
#include "storage/settings.h"
#include "test_temp.h"

namespace vokra {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::FakeApp;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

shell::Bytes framed(const Json& header, const std::string& payload) {
  const std::string h = header.dump();
  shell::Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((h.size() >> (8 * i)) & 0xff));
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Case {
  const char* command;
  shell::Payload payload;
  std::string error;  // empty: the call must succeed with `answer`
  bool prefix = false;
  Json answer = nullptr;
};

class StorageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kIsolated) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    root_ = vokra::testing::new_temp_folder("vokra-storage-cmd");
    log::close_log_file();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (root_ / "Downloads").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    fs::create_directories(paths::app_data_dir());
    storage::OpenError e;
    storage_ = storage::storage_open(paths::database_path(), &e);
    ASSERT_TRUE(storage_) << e.message;
    app_.registry.manage<storage::Storage>(storage_);

    ASSERT_TRUE(storage::storage_set(*storage_, "theme", "dark"));
    ASSERT_TRUE(storage::storage_set(*storage_, "promptPresets", Json::parse(R"([{"id":"p1","name":"One"}])")));
    ASSERT_TRUE(storage::history_add(*storage_, Json::parse(R"({"id":"h1","charCount":5,"durationSec":1.5})")));
    write_file(paths::audio_dir() / "keep.wav", "RIFF-keep");
    write_file(root_ / "Downloads" / "old.wav", "old-download");
    write_file(root_ / "Downloads" / "old.zip", "old-zip");
    write_file(root_ / "Downloads" / "notes.txt", "old-notes");
  }
  // The folders go back to the binary's own, and the log lets go of the file
  // it opened here, so later tests read and write where they expect.
  void TearDown() override {
    storage_.reset();
    log::close_log_file();
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static constexpr const char* kIsolated[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;

  // Every row of every table, and every file but the database's own.
  // Saves a tenth of a second of a recording through the command; answers its path.
  std::string save_recording(const std::string& id) {
    Call c("save_pcm_as_wav_raw", framed(Json{{"id", id}, {"sampleRate", 16000}}, std::string(3200, '\1')));
    EXPECT_TRUE(commands::dispatch_command(app_, c.call));
    app_.run_pending();
    EXPECT_TRUE(c.wait());
    return std::get<Json>(**c.answer).get<std::string>();
  }

  std::string snapshot() {
    std::ostringstream out;
    {
      auto g = storage_->lock();
      std::vector<std::string> tables;
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(g.db(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      for (const auto& t : tables) {
        out << "table " << t << "\n";
        sqlite3_prepare_v2(g.db(), ("SELECT * FROM " + t + " ORDER BY 1").c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
          for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* v = sqlite3_column_text(st, i);
            out << (v ? reinterpret_cast<const char*>(v) : "NULL") << "|";
          }
          out << "\n";
        }
        sqlite3_finalize(st);
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("vokra.db")) continue;
      out << entry.path().string() << (entry.is_regular_file() ? " = " + read_file(entry.path()) : "/") << "\n";
    }
    return out.str();
  }

  fs::path root_;
  FakeApp app_;
  std::shared_ptr<storage::Storage> storage_;
};

TEST_F(StorageCommands, BadInputGetsAClearAnswerAndChangesNothing) {
  const std::string audio = paths::to_text(paths::audio_dir());
  const std::string keep = audio + "/keep.wav";
  const std::string outside = audio + "/../../../Downloads/old.wav";
  const std::string downloads = paths::to_text(root_ / "Downloads");
  const std::string long_id(65, 'a');
  const std::string long_name = std::string(125, 'n') + ".wav";

  std::vector<Case> cases = {
      // Settings and collections.
      {"store_get", Json{{"key", 5}}, "invalid args `key` for command `store_get`: ", true},
      {"store_set", Json{{"key", Json::array({"theme"})}, {"value", 1}}, "invalid args `key` for command `store_set`: ", true},
      {"store_set", Json{{"key", "theme"}}, "command store_set missing required key value"},
      {"store_set", Json{{"key", "history"}, {"value", Json{{"id", "x"}}}}, "The value for history must be a JSON array"},
      {"store_set", Json{{"key", "promptPresets"}, {"value", "[]"}}, "The value for promptPresets must be a JSON array"},
      {"store_set", Json{{"key", "promptPresets"}, {"value", nullptr}}, "The value for promptPresets must be a JSON array"},
      {"store_set", Json{{"key", "promptPresets"}, {"value", Json::parse(R"([{"id":"p2"},{"id":"p2"}])")}},
       "UNIQUE constraint failed", true},
      {"store_delete", Json{{"key", nullptr}}, "invalid args `key` for command `store_delete`: ", true},
      // History: wrong types, a taken id, unknown ids (a quiet success that writes nothing).
      {"history_add", Json{{"record", Json{{"id", "h1"}, {"charCount", 99}}}}, "UNIQUE constraint failed", true},
      {"history_add", Json::object(), "command history_add missing required key record"},
      {"history_update", Json{{"id", 1}, {"patch", Json::object()}}, "invalid args `id` for command `history_update`: ", true},
      {"history_update", Json{{"id", "nope"}, {"patch", Json{{"charCount", 100}}}}, ""},
      {"history_set_favorite", Json{{"id", "h1"}, {"favorite", "yes"}},
       "invalid args `favorite` for command `history_set_favorite`: ", true},
      {"history_set_favorite", Json{{"id", "nope"}, {"favorite", true}}, ""},
      {"history_delete", Json{{"id", "nope"}}, ""},
      {"history_delete", shell::Bytes{1, 2}, "command history_delete expected a value for key id but the IPC call used a bytes payload"},
      // Recording ids: over-long, climbing, malformed; base64 is decoded before anything is written.
      {"save_pcm_as_wav", Json{{"id", long_id}, {"pcmBase64", "AAAA"}}, "Invalid recording id"},
      {"save_pcm_as_wav", Json{{"id", "../keep"}, {"pcmBase64", "AAAA"}}, "Invalid recording id"},
      {"save_pcm_as_wav", Json{{"id", "keep"}, {"pcmBase64", "AA=A"}}, "Invalid padding", true},
      {"save_pcm_as_wav", Json{{"id", "keep"}, {"pcmBase64", "AAAA"}, {"sampleRate", "16000"}},
       "invalid args `sampleRate` for command `save_pcm_as_wav`: ", true},
      {"save_pcm_as_wav_raw", framed(Json{{"id", "a/b"}}, "\x01\x02"), "Invalid recording id"},
      {"save_pcm_as_wav_raw", framed(Json{{"id", ""}}, ""), "Invalid recording id"},
      {"save_audio_file", Json{{"id", "keep"}, {"wavBase64", "!!!!"}}, "Invalid symbol", true},
      {"save_audio_file", Json{{"id", "rec.1"}, {"wavBase64", "AAAA"}}, "Invalid recording id"},
      {"save_audio_file", Json{{"id", "keep"}, {"wavBase64", 7}}, "invalid args `wavBase64` for command `save_audio_file`: ",
       true},
      // Paths that lead out of the recordings folder are neither read, found nor deleted.
      {"read_audio_file", Json{{"filePath", outside}}, "", false, nullptr},
      {"read_audio_file", Json{{"filePath", 3}}, "invalid args `filePath` for command `read_audio_file`: ", true},
      {"read_audio_file_bytes", Json{{"filePath", shell::Bytes{}}}, "invalid args `filePath`", true},
      {"audio_file_exists", Json{{"filePath", outside}}, "", false, false},
      {"audio_file_exists", Json{{"filePath", audio}}, "", false, false},
      {"delete_audio_file", Json{{"filePath", outside}}, ""},
      {"delete_audio_file", Json{{"filePath", audio + "/../vokra.db"}}, ""},
      // File names for the Downloads folder.
      {"save_recording_to_downloads", Json{{"filePath", keep}, {"filename", "../old.wav"}}, "Invalid audio file name"},
      {"save_recording_to_downloads", Json{{"filePath", keep}, {"filename", long_name}}, "Invalid audio file name"},
      {"save_recording_to_downloads", Json{{"filePath", keep}, {"filename", "old.txt"}}, "Invalid audio file name"},
      {"save_recording_to_downloads", Json{{"filePath", audio + "/gone.wav"}, {"filename", "old.wav"}},
       "The recording no longer exists"},
      {"save_audio_to_downloads", Json{{"base64Data", "AAA"}, {"filename", "old.wav"}},
       "Failed to decode base64 audio: Invalid input length."},
      {"save_audio_to_downloads", Json{{"base64Data", "AAAA"}, {"filename", "a/b.wav"}}, "Invalid audio file name"},
      // Exports: wrong shapes, a wrong extension, entry names that climb out.
      {"save_text_export", Json{{"payload", Json{{"defaultPath", downloads + "/notes.txt"}, {"content", 1}}}},
       "invalid args `payload` for command `save_text_export`: ", true},
      {"save_text_export",
       Json{{"payload", Json{{"defaultPath", downloads + "/notes.txt"}, {"content", "x"}, {"filters", "txt"}}}},
       "invalid args `payload` for command `save_text_export`: ", true},
      {"save_text_export", Json{{"payload", Json{{"defaultPath", downloads + "/notes.exe"}, {"content", "x"}}}},
       "Export file must end with .json / .csv / .txt / .md"},
      {"save_export_bundle", Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"}, {"files", "x"}}}},
       "invalid args `payload` for command `save_export_bundle`: ", true},
      {"save_export_bundle",
       Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"},
                             {"files", Json::array({Json{{"name", "a.json"}, {"content", "{}"}},
                                                    Json{{"name", "../evil.txt"}, {"content", "x"}}})}}}},
       "Invalid archive entry name: ../evil.txt"},
      {"save_export_bundle",
       Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"},
                             {"files", Json::array({Json{{"name", "a\\b.txt"}, {"content", "x"}}})}}}},
       "Invalid archive entry name: a\\b.txt"},
      {"save_full_export",
       Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"},
                             {"files", Json::array({Json{{"name", "/abs.txt"}, {"content", "x"}}})}}}},
       "Invalid archive entry name: /abs.txt"},
      {"save_full_export", Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"}}}},
       "invalid args `payload` for command `save_full_export`: ", true},
      // Two entries of one name: libzip would keep one and report success.
      {"save_export_bundle",
       Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"},
                             {"files", Json::array({Json{{"name", "n.txt"}, {"content", "1"}},
                                                    Json{{"name", "n.txt"}, {"content", "2"}}})}}}},
       "Duplicate archive entry name: n.txt"},
      {"save_full_export",
       Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"},
                             {"files", Json::array({Json{{"name", "audio/keep.wav"}, {"content", "USER NOTE"}}})}}}},
       "Duplicate archive entry name: audio/keep.wav"},
  };
  // A path or name with a control character is refused before any other
  // check: the file system would stop at a NUL and write another file.
  const std::string kControl = "Invalid path: it contains a control character";
  for (const std::string& bad : {std::string(1, '\0'), std::string("\n"), std::string("\x7f"), std::string("\xc2\x85")}) {
    const std::vector<Case> refused = {
        {"read_audio_file", Json{{"filePath", keep + bad}}, kControl},
        {"read_audio_file_bytes", Json{{"filePath", keep + bad}}, kControl},
        {"audio_file_exists", Json{{"filePath", keep + bad}}, kControl},
        {"delete_audio_file", Json{{"filePath", keep + bad + ".wav"}}, kControl},
        {"save_recording_to_downloads", Json{{"filePath", keep + bad}, {"filename", "copy.wav"}}, kControl},
        {"save_recording_to_downloads", Json{{"filePath", keep}, {"filename", "old.wav" + bad + ".wav"}}, kControl},
        {"save_audio_to_downloads", Json{{"base64Data", "AAAA"}, {"filename", "old.wav" + bad + ".wav"}}, kControl},
        {"save_text_export", Json{{"payload", Json{{"defaultPath", downloads + "/old.wav" + bad + ".txt"}, {"content", "x"}}}},
         kControl},
        {"save_export_bundle",
         Json{{"payload", Json{{"defaultPath", downloads + "/old.wav" + bad + ".zip"}, {"files", Json::array()}}}}, kControl},
        {"save_full_export",
         Json{{"payload", Json{{"defaultPath", downloads + "/old.wav" + bad + ".zip"}, {"files", Json::array()}}}}, kControl},
        {"save_export_bundle",
         Json{{"payload", Json{{"defaultPath", downloads + "/old.zip"},
                               {"files", Json::array({Json{{"name", "a.txt" + bad + "b"}, {"content", "x"}}})}}}},
         "Invalid archive entry name: a.txt" + bad + "b"},
    };
    cases.insert(cases.end(), refused.begin(), refused.end());
  }

  const std::string before = snapshot();
  ASSERT_NE(before.find("RIFF-keep"), std::string::npos);
  ASSERT_NE(before.find("p1"), std::string::npos);
  for (const auto& tc : cases) {
    const std::string label = std::string(tc.command) + " " +
                              (std::holds_alternative<Json>(tc.payload) ? std::get<Json>(tc.payload).dump() : "<bytes>");
    Call c(tc.command, tc.payload);
    ASSERT_TRUE(commands::dispatch_command(app_, c.call)) << label;
    app_.run_pending();
    ASSERT_TRUE(c.wait()) << label;
    const auto* e = std::get_if<Error>(&**c.answer);
    if (tc.error.empty()) {
      ASSERT_EQ(e, nullptr) << label << ": " << e->message;
      const auto* j = std::get_if<Json>(&**c.answer);
      ASSERT_NE(j, nullptr) << label;
      EXPECT_EQ(*j, tc.answer) << label;
    } else {
      ASSERT_NE(e, nullptr) << label;
      if (tc.prefix)
        EXPECT_TRUE(e->message.starts_with(tc.error)) << label << ": " << e->message;
      else
        EXPECT_EQ(e->message, tc.error) << label;
    }
    EXPECT_EQ(snapshot(), before) << label << " changed what is stored";
  }
}

// A restore holds the store in one long transaction. The history's writes
// meanwhile leave the command thread at once, answer only once committed,
// keep their call order and land on the restored history.
TEST_F(StorageCommands, HistoryWritesWaitForARestoreOffTheCommandThread) {
  auto import = storage::Import::begin(*storage_);
  ASSERT_TRUE(import) << import.error();
  ASSERT_TRUE((*import)->start_collection("history"));
  ASSERT_TRUE((*import)->add_item(Json{{"id", "restored"}}));
  Call add("history_add", Json{{"record", Json{{"id", "new"}, {"charCount", 3}}}});
  Call patch("history_update", Json{{"id", "new"}, {"patch", Json{{"llmText", "abc"}}}});
  ASSERT_TRUE(commands::dispatch_command(app_, add.call));
  ASSERT_TRUE(commands::dispatch_command(app_, patch.call));
  app_.run_pending();
  EXPECT_FALSE(add.wait(std::chrono::milliseconds(200))) << "the record was answered before the restore let it in";
  ASSERT_TRUE((*import)->commit());
  import->reset();
  ASSERT_TRUE(add.wait());
  ASSERT_TRUE(patch.wait());
  EXPECT_EQ(std::get<Json>(**add.answer), nullptr);
  EXPECT_EQ(std::get<Json>(**patch.answer), nullptr);
  auto list = storage::history_list(*storage_, Json::object());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].value("id", ""), "new");
  EXPECT_EQ((*list)[0].value("llmText", ""), "abc");
  EXPECT_EQ((*list)[1].value("id", ""), "restored");
}

// A setting whose write waits behind a restore is read as written: by the
// page's next read as by the native layer, so no read answers older than a
// write sent before it; a delete likewise.
TEST_F(StorageCommands, ASettingWaitingBehindARestoreIsReadAsWritten) {
  ASSERT_TRUE(storage::storage_set(*storage_, "kept", "before"));
  ASSERT_TRUE(storage::storage_set(*storage_, "gone", "before"));
  const Json rules = Json::array({Json{{"id", "r1"}}});
  ASSERT_TRUE(storage::storage_set(*storage_, "appPromptRules", rules));
  auto import = storage::Import::begin(*storage_);
  ASSERT_TRUE(import) << import.error();
  Call set("store_set", Json{{"key", "kept"}, {"value", "after"}});
  Call remove("store_delete", Json{{"key", "gone"}});
  // Never storable: refused at once, and not read as if written.
  Call stray("store_set", Json{{"key", "appPromptRules"}, {"value", "not a list"}});
  Call read("store_get", Json{{"key", "kept"}});
  Call read_gone("store_get", Json{{"key", "gone"}});
  Call read_rules("store_get", Json{{"key", "appPromptRules"}});
  for (Call* c : {&set, &remove, &stray, &read, &read_gone, &read_rules}) ASSERT_TRUE(commands::dispatch_command(app_, c->call));
  app_.run_pending();
  ASSERT_TRUE(read.wait());
  ASSERT_TRUE(read_gone.wait());
  ASSERT_TRUE(stray.wait());
  ASSERT_TRUE(read_rules.wait());
  EXPECT_EQ(std::get<Json>(**read.answer), "after");
  EXPECT_EQ(std::get<Json>(**read_gone.answer), nullptr);
  ASSERT_TRUE(std::holds_alternative<Error>(**stray.answer));
  EXPECT_NE(std::get<Error>(**stray.answer).message.find("must be a JSON array"), std::string::npos);
  EXPECT_EQ(std::get<Json>(**read_rules.answer), rules);
  EXPECT_EQ(storage::storage_get(*storage_, "kept"), "after");
  EXPECT_FALSE(set.answer->has_value()) << "the write was answered before the restore let it in";
  ASSERT_TRUE((*import)->commit());
  import->reset();
  ASSERT_TRUE(set.wait());
  ASSERT_TRUE(remove.wait());
  EXPECT_EQ(storage::storage_get(*storage_, "kept"), "after");
  EXPECT_EQ(storage::storage_get(*storage_, "gone"), nullptr);
}

// A restore holds the store while the page writes one key far more often
// than the writer queues: past the bound each write is refused at once, and
// the key reads as the last write queued, during the restore and after it;
// a refused write takes no hold and so releases none.
TEST_F(StorageCommands, WritesPastTheQueueBoundAreRefusedAndTheQueuedOnesStayRead) {
  ASSERT_TRUE(storage::storage_set(*storage_, "volume", 0));
  auto import = storage::Import::begin(*storage_);
  ASSERT_TRUE(import) << import.error();
  std::vector<Call> sets;
  for (int i = 1; i <= 300; ++i) sets.emplace_back("store_set", Json{{"key", "volume"}, {"value", i}});
  for (Call& c : sets) ASSERT_TRUE(commands::dispatch_command(app_, c.call));
  app_.run_pending();
  // Refusals are answered at once; the queued writes wait for the store.
  // The writer takes one write off the queue to wait for the store whenever
  // its thread gets to run, which makes room for one more: so the queued
  // ones are 256 or 257, not always the first.
  std::vector<std::size_t> queued;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::lock_guard l(sets[i].latch->mu);
    if (!sets[i].answer->has_value()) {
      queued.push_back(i);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(**sets[i].answer)) << i;
    EXPECT_EQ(std::get<Error>(**sets[i].answer).message, "Write refused: 256 writes are already waiting");
  }
  ASSERT_GE(queued.size(), storage::Storage::kWriteQueueLimit);
  EXPECT_LE(queued.size(), storage::Storage::kWriteQueueLimit + 1) << "the queue has no bound";
  const Json last_queued(queued.back() + 1);
  Call during("store_get", Json{{"key", "volume"}});
  ASSERT_TRUE(commands::dispatch_command(app_, during.call));
  ASSERT_TRUE(during.wait());
  EXPECT_EQ(std::get<Json>(**during.answer), last_queued) << "a read answered other than the last write queued";
  ASSERT_TRUE((*import)->commit());
  import->reset();
  for (std::size_t i : queued) {
    ASSERT_TRUE(sets[i].wait()) << i;
    EXPECT_EQ(std::get<Json>(**sets[i].answer), nullptr) << i;
  }
  Call after("store_get", Json{{"key", "volume"}});
  ASSERT_TRUE(commands::dispatch_command(app_, after.call));
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(std::get<Json>(**after.answer), last_queued);
}

// Once its write is stored a setting is read from the store again: what a
// restore stores afterwards is what the page reads, not the page's own
// earlier value.
TEST_F(StorageCommands, AStoredSettingIsNoLongerHeldOverTheStore) {
  for (const Json& value : {Json("light"), Json("sepia")}) {
    Call set("store_set", Json{{"key", "theme"}, {"value", value}});
    ASSERT_TRUE(commands::dispatch_command(app_, set.call));
    app_.run_pending();
    ASSERT_TRUE(set.wait());
    ASSERT_EQ(std::get<Json>(**set.answer), nullptr);
  }
  Call refused("store_set", Json{{"key", "promptPresets"}, {"value", "not a list"}});
  ASSERT_TRUE(commands::dispatch_command(app_, refused.call));
  auto import = storage::Import::begin(*storage_);
  ASSERT_TRUE(import) << import.error();
  ASSERT_TRUE((*import)->settings(Json{{"theme", "restored"}}, {}));
  ASSERT_TRUE((*import)->commit());
  import->reset();
  const std::pair<const char*, Json> expected[] = {{"theme", "restored"},
                                                   {"promptPresets", Json::parse(R"([{"id":"p1","name":"One"}])")}};
  for (const auto& [key, value] : expected) {
    Call read("store_get", Json{{"key", key}});
    ASSERT_TRUE(commands::dispatch_command(app_, read.call));
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(std::get<Json>(**read.answer), value) << key;
    EXPECT_EQ(storage::storage_get(*storage_, key), value) << key << ", as the native layer reads it";
  }
}

// A write still queued when the store goes (the program quits while a
// restore holds it) is run before the database closes, not dropped.
TEST_F(StorageCommands, AQueuedHistoryWriteLandsBeforeTheStoreCloses) {
  std::promise<void> release;
  ASSERT_TRUE(storage_->write_later([gate = release.get_future().share()] { gate.wait(); }));
  Call add("history_add", Json{{"record", Json{{"id", "late"}}}});
  ASSERT_TRUE(commands::dispatch_command(app_, add.call));
  app_.registry.manage<storage::Storage>(std::shared_ptr<storage::Storage>());
  auto closing = std::async(std::launch::async, [s = std::move(storage_)]() mutable { s.reset(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  closing.get();
  ASSERT_TRUE(add.wait());
  EXPECT_EQ(std::get<Json>(**add.answer), nullptr);
  storage::OpenError e;
  storage_ = storage::storage_open(paths::database_path(), &e);
  ASSERT_TRUE(storage_) << e.message;
  auto list = storage::history_list(*storage_, Json::object());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].value("id", ""), "late");
}


// A page of history carries no more than any list answer may: one past the
// bound is refused at once with a clear text, however large the limit; the
// records are still all reached in pages.
TEST_F(StorageCommands, AHistoryPagePastTheBoundIsRefusedAndPagesWithinItReachEveryRecord) {
  // With the fixture's own record, one more than a page may carry.
  const std::int64_t records = static_cast<std::int64_t>(kListAnswerItems);
  {
    auto g = storage_->lock();
    ASSERT_EQ(sqlite3_exec(g.db(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(g.db(), "INSERT INTO history_records (id, list_order, raw_json) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
    for (std::int64_t i = 0; i < records; ++i) {
      const std::string id = "r" + std::to_string(i);
      const std::string raw = Json{{"id", id}}.dump();
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, i);
      sqlite3_bind_text(st, 3, raw.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(g.db(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::string refusal = "The list holds more than the 10000 items one answer may carry; ask for it in pages";
  struct Page {
    Json query;
    std::string error;      // empty: answered
    std::size_t size = 0;
    std::string first;
  };
  const std::vector<Page> pages{
      {Json{{"query", {{"limit", 1000000}}}}, refusal},
      {Json{{"query", {{"limit", 10001}, {"offset", 0}}}}, refusal},
      {Json::object(), refusal},  // no limit: every record, past the bound
      {Json{{"query", {{"limit", 10000}, {"offset", 0}}}}, "", 10000, "h1"},
      {Json{{"query", {{"limit", 10000}, {"offset", 10000}}}}, "", 1, "r9999"},
      {Json{{"query", {{"limit", 1000000}, {"keyword", "r999"}}}}, "", 11, "r999"},  // r999 and r9990 to r9999
  };
  for (const auto& p : pages) {
    Call c("history_list", p.query);
    ASSERT_TRUE(commands::dispatch_command(app_, c.call));
    app_.run_pending();
    ASSERT_TRUE(c.wait()) << p.query.dump();
    const shell::Answer& a = **c.answer;
    if (!p.error.empty()) {
      const auto* e = std::get_if<Error>(&a);
      ASSERT_NE(e, nullptr) << p.query.dump();
      EXPECT_EQ(e->message, p.error);
      continue;
    }
    const auto* list = std::get_if<Json>(&a);
    ASSERT_NE(list, nullptr) << p.query.dump() << ": " << std::get<Error>(a).message;
    ASSERT_EQ(list->size(), p.size) << p.query.dump();
    EXPECT_EQ((*list)[0]["id"], p.first) << p.query.dump();
  }
  // Bytes are bounded as items are.
  auto heavy = storage::history_list(*storage_, Json{{"limit", 100}}, kListAnswerItems, 1024);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error(), "The list takes more than the 1.0 KiB one answer may carry; ask for it in pages");
}

// A recording whose record never landed (the program ended while the record
// waited) is removed at the next start; one that a record names, by its
// add or by a later patch, stays, and so does a file that was never noted
// as waiting (one of a history set aside with a damaged database).
TEST_F(StorageCommands, RecordingsThatNoRecordNamedAreSweptAtTheNextStart) {
  auto call = [&](const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app_, c.call));
    app_.run_pending();
    EXPECT_TRUE(c.wait()) << name;
    EXPECT_TRUE(std::holds_alternative<Json>(**c.answer)) << name << ": " << std::get<Error>(**c.answer).message;
  };
  const std::string added = save_recording("added");
  call("history_add", Json{{"record", {{"id", "added"}, {"audioFilePath", added}}}});
  const std::string patched = save_recording("patched");
  call("history_add", Json{{"record", {{"id", "patched"}}}});
  call("history_update", Json{{"id", "patched"}, {"patch", {{"audioFilePath", patched}}}});
  const std::string orphan = save_recording("orphan");  // its record never came
  const std::string renamed = save_recording("renamed");  // named through another path to the same folder
  call("history_add", Json{{"record", {{"id", "renamed"}, {"audioFilePath", "D:\\elsewhere\\renamed.wav"}}}});

  housekeeping::settle_crash_leftovers(*storage_);
  for (const auto& kept : {added, patched, renamed, paths::to_text(paths::audio_dir() / "keep.wav")}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::is_empty(storage::pending_recordings_dir())) << "the notes outlive the start that settled them";
  // A recording left after that start goes at the one after it.
  const std::string again = save_recording("again");
  housekeeping::settle_crash_leftovers(*storage_);
  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(fs::exists(added));
}

// The notes folder is the program's own: a link put in its place leads
// neither a note nor the sweep elsewhere, and names no note can have are
// left where they stand.
TEST_F(StorageCommands, TheSweepTouchesNothingBeyondItsOwnNotes) {
  const fs::path elsewhere = paths::app_data_dir().parent_path() / "user-folder";
  fs::create_directories(elsewhere);
  for (const char* name : {"important.txt", "orphan.wav", "song.wav"}) std::ofstream(elsewhere / name) << "mine";
  ASSERT_EQ(::mkfifo((elsewhere / "pipe").c_str(), 0600), 0);
  const fs::path notes = storage::pending_recordings_dir();
  fs::remove_all(notes);
  fs::create_directory_symlink(elsewhere, notes);

  const std::string orphan = save_recording("orphan");  // its note cannot be kept behind a link
  housekeeping::settle_crash_leftovers(*storage_);
  for (const char* name : {"important.txt", "orphan.wav", "song.wav", "pipe"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(elsewhere / name))) << name;
  }
  EXPECT_TRUE(fs::exists(orphan)) << "a recording no note could name stays";

  // In the program's own folder, a stranger's file stays too.
  fs::remove(notes);
  fs::create_directory(notes);
  std::ofstream(notes / "readme.txt") << "mine";
  const std::string noted = save_recording("noted");
  housekeeping::settle_crash_leftovers(*storage_);
  EXPECT_FALSE(fs::exists(noted));
  EXPECT_TRUE(fs::exists(notes / "readme.txt"));
}

}  // namespace
}  // namespace vokra
