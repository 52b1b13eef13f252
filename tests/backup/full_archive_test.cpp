// The full backup against real files: a store and recordings go into a zip
// that zip tools of other authors accept, and come back, byte for byte, into
// a fresh data folder; a bad archive changes nothing at all.
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "backup/backup_files.h"
#include "backup/full_archive.h"
#include "common/disk_room.h"
#include "backup_fixture.h"
#include "storage/settings.h"
#include "storage/zip_archive.h"

namespace vokra::backup::testing {
namespace {

constexpr int kRecords = 300;
constexpr int kRecordings = 20;

class FullArchiveTest : public BackupTest {
 protected:
  // Settings, presets, rules, 300 history records, corrections, feedback and
  // 20 recordings of different sizes (one empty, one over a read window).
  void fill() {
    set("ui.language", "de");
    set("webdav.url", "https://dav.example/backups");
    set("deviceId", "device-a");
    set("stats", Json{{"totalChars", 42}});
    set("promptPresets", Json::array({Json{{"id", "p1"}, {"name", "Mine"}, {"systemPrompt", "Be brief"}}}));
    set("appPromptRules", Json::array({Json{{"id", "r1"}, {"appId", "code"}, {"name", "Code"}}}));
    Json history = Json::array();
    for (int i = 0; i < kRecords; ++i) {
      Json h{{"id", fmt::format("h{}", i)}, {"timestamp", 1700000000000 + i}, {"text", fmt::format("record {} ✓", i)}};
      if (i < kRecordings) h["audioFilePath"] = fmt::format("C:\\old\\audio\\rec_{}.wav", i);
      history.push_back(std::move(h));
    }
    set("history", history);
    set("manualCorrections", Json::array({Json{{"id", "m1"}, {"historyId", "h1"}, {"createdAt", 5}}}));
    set("feedbackQueue", Json::array({Json{{"id", "f1"}, {"historyId", "h2"}, {"createdAt", 6}}}));
    for (int i = 0; i < kRecordings; ++i) {
      const std::size_t size = i == 0 ? 0 : (i == 1 ? 700000 : 1000 * i + 17);
      recordings_[fmt::format("rec_{}.wav", i)] = random_bytes(size, static_cast<unsigned>(i));
      write_bytes(paths::audio_dir() / fmt::format("rec_{}.wav", i), recordings_[fmt::format("rec_{}.wav", i)]);
    }
  }

  fs::path backup(bool history, bool audio, std::vector<BackupProgress>* reports = nullptr) {
    const fs::path target = root() / "out" / "vokra-backup-test.zip";
    auto s = write_full_backup_archive(store(), {history, audio, {}}, target, [&](const BackupProgress& p) {
      if (reports) reports->push_back(p);
    });
    EXPECT_TRUE(s) << s.error();
    return target;
  }

  std::map<std::string, std::string> recordings_;
};

TEST_F(FullArchiveTest, RoundTripIntoAFreshDataFolderIsExact) {
  fill();
  std::vector<BackupProgress> reports;
  const fs::path zip = backup(true, true, &reports);

  // Other readers accept the archive; it is private to the user.
  EXPECT_EQ(run("unzip -tq " + zip.string()).first, 0);
  auto [zi_rc, listing] = run("zipinfo " + zip.string());
  EXPECT_EQ(zi_rc, 0) << listing;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  auto [py_rc, py_out] = run(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
      "n=z.namelist(); print(n[0], len(n), z.getinfo('audio/rec_1.wav').compress_type, z.getinfo('backup.json').compress_type)\" " +
      zip.string());
  EXPECT_EQ(py_rc, 0) << py_out;
  EXPECT_EQ(py_out, fmt::format("backup.json {} 0 8\n", kRecordings + 1));
  // Every entry: a regular Unix file 0644, no extra fields, sizes in the
  // local header (no data descriptor).
  auto [hdr_rc, hdr] = run(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "print(sorted({(i.create_system, oct(i.external_attr >> 16), len(i.extra), i.flag_bits & 8, i.create_version) for i in z.infolist()}))\" " +
      zip.string());
  EXPECT_EQ(hdr_rc, 0) << hdr;
  EXPECT_NE(hdr.find("(3, '0o100644', 0, 0, "), std::string::npos) << hdr;
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(fs::path(zip.string() + ".part")));

  // Progress: preparing, the document, every recording, then finalizing.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front().phase, "preparing");
  EXPECT_EQ(reports.front().percent, 2);
  EXPECT_EQ(reports.front().total_files, static_cast<std::uint64_t>(kRecordings));
  EXPECT_EQ(reports[1].phase, "packingData");
  EXPECT_EQ(reports.back().phase, "finalizing");
  EXPECT_EQ(reports.back().percent, 98);
  const BackupProgress& last_audio = reports[reports.size() - 2];
  EXPECT_EQ(last_audio.phase, "packingAudio");
  EXPECT_EQ(last_audio.processed_files, static_cast<std::uint64_t>(kRecordings));
  EXPECT_EQ(last_audio.processed_bytes, last_audio.total_bytes);
  EXPECT_EQ(last_audio.percent, 95);

  const Json history_before = get("history");
  const Json presets_before = get("promptPresets");
  use_home("b");
  set("deviceId", "device-b");
  set("ui.language", "en");
  auto s = restore_full_backup_archive(store(), zip);
  ASSERT_TRUE(s) << s.error();

  EXPECT_EQ(get("ui.language"), "de");
  EXPECT_EQ(get("deviceId"), "device-b") << "device-local keys never travel";
  EXPECT_EQ(get("stats"), (Json{{"totalChars", 42}}));
  EXPECT_EQ(get("promptPresets"), presets_before);
  EXPECT_EQ(get("appPromptRules").size(), 1u);
  EXPECT_EQ(get("manualCorrections").size(), 1u);
  EXPECT_EQ(get("feedbackQueue").size(), 1u);
  const Json history = get("history");
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    Json want = history_before[static_cast<std::size_t>(i)];
    if (i < kRecordings) want["audioFilePath"] = paths::to_text(paths::audio_dir() / fmt::format("rec_{}.wav", i));
    ASSERT_EQ(history[static_cast<std::size_t>(i)], want) << i;
  }
  for (const auto& [name, bytes] : recordings_) EXPECT_EQ(read_bytes(paths::audio_dir() / name), bytes) << name;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(paths::audio_dir())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, static_cast<std::size_t>(kRecordings)) << "no staging file is left behind";
}

TEST_F(FullArchiveTest, ScopeDecidesWhatTravelsAndOmittedSettingsStayHome) {
  fill();
  set("webdav.password", "s3cret");
  const fs::path target = root() / "small.zip";
  std::vector<BackupProgress> reports;
  ASSERT_TRUE(write_full_backup_archive(store(), {false, false, {"webdav.password"}}, target,
                                        [&](const BackupProgress& p) { reports.push_back(p); }));
  auto zip = storage::ZipReader::open(target);
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_EQ((*zip)->count(), 1u);
  const std::string text = (*zip)->read_all(0, 1 << 24).value();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("\"history\""), std::string::npos);
  EXPECT_NE(text.find("\"scope\": {\n    \"includeAudio\": false,\n    \"includeHistory\": false\n  }"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"appPromptRules\": [")) << text.substr(0, 80);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].total_files, 0u);

  // The local password survives a restore of an archive that lacks it.
  set("webdav.password", "local");
  ASSERT_TRUE(restore_full_backup_archive(store(), target));
  EXPECT_EQ(get("webdav.password"), "local");
}

// Whatever a restore with the same caps would refuse, the writer refuses,
// and leaves no file: no ".part", and an earlier backup of the same name as
// it was.
TEST_F(FullArchiveTest, AnArchiveTheRestoreWouldRefuseIsNeverWritten) {
  const fs::path target = root() / "out" / "vokra-backup-test.zip";
  struct Case {
    const char* label;
    std::function<void()> data;
    RestoreLimits limits;
    std::string error;  // the answer starts with this
    bool fine_when_shipped = true;  // the shipped caps take the same data
  };
  RestoreLimits small_value;
  small_value.value_bytes = 4096;  // stands for the 16 MiB one record may take
  RestoreLimits low_floor;
  low_floor.ratio_floor_bytes = 1 << 20;  // stands for the 64 MiB below which any ratio is fine
  RestoreLimits small_entry;
  small_entry.entry_bytes = 4096;  // stands for the 4 GiB an entry can hold
  const std::vector<Case> cases{
      {"record over the cap",
       [&] { set("history", Json::array({Json{{"id", "h1"}, {"text", std::string(5000, 'x')}}})); },
       small_value, "The backup was not saved: an item of history would take 5"},
      {"settings over the cap", [&] { set("pad", std::string(5000, 'x')); }, small_value,
       "The backup was not saved: an item of appSettings would take 5"},
      {"settings of countless empty lists",
       [&] { set("layout", Json(std::vector<Json>(300000, Json::array()))); }, {},
       "The backup was not saved: its backup.json holds far more values for its size than a restore accepts", false},
      {"document that shrinks a thousandfold",
       [&] {
         Json history = Json::array();
         for (int i = 0; i < 20; ++i) history.push_back(Json{{"id", fmt::format("h{}", i)}, {"text", std::string(100000, 'a')}});
         set("history", history);
       },
       low_floor,
       "The backup was not saved, since a restore would refuse it. This archive would expand to "},
      {"recording over the entry cap",
       [&] { write_bytes(paths::audio_dir() / "rec_1.wav", random_bytes(5000, 1)); }, small_entry,
       "The backup was not saved, since a restore would refuse it. The archive entry audio/rec_1.wav is too large "
       "(4.9 KiB; at most 4.0 KiB is accepted)"},
  };
  for (const auto& c : cases) {
    use_home(c.label);
    c.data();
    write_bytes(target, "an earlier backup");
    auto s = write_full_backup_archive(store(), {true, true, {}, c.limits}, target, nullptr);
    ASSERT_FALSE(s) << c.label;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.label << ": " << s.error();
    EXPECT_EQ(read_bytes(target), "an earlier backup") << c.label;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{target.filename()}) << c.label;

    if (c.fine_when_shipped) {
      auto shipped = write_full_backup_archive(store(), {true, true, {}, {}}, target, nullptr);
      ASSERT_TRUE(shipped) << c.label << ": " << shipped.error();
      EXPECT_TRUE(restore_full_backup_archive(store(), target)) << c.label;
    }
  }
}

std::string backup_json(const Json& settings, int version = 1, const std::string& kind = "full") {
  return Json{{"appSettings", settings}, {"formatVersion", version}, {"kind", kind},
              {"history", Json::array({Json{{"id", "x1"}, {"timestamp", 1}}})}}
      .dump();
}

// Writes an archive with our own writer from (name, bytes).
fs::path make_zip(const fs::path& at, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(at.parent_path());
  auto w = storage::ZipWriter::create(at).value();
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(w->add_text(name, bytes));
  EXPECT_TRUE(w->close(at));
  return at;
}

// The document streamed record by record is the very text the whole tree
// renders to, so archives of either writer read the same.
TEST_F(FullArchiveTest, TheStreamedDocumentIsTheTextOfTheWholeTree) {
  fill();
  set("emptyList", Json::array());
  set("unicode", "line\nbreak \"quoted\" ✓ \u00e9");
  set("manualCorrections", Json::array());
  for (const bool history : {true, false}) {
    auto zip = storage::ZipReader::open(backup(history, false)).value();
    const std::string text = zip->read_all(*zip->find("backup.json"), 1 << 26).value();
    const Json doc = parse_json_strict(text).value();
    EXPECT_EQ(render_document(doc), text);
    EXPECT_EQ(doc.contains("history"), history);
    if (history) {
      EXPECT_EQ(doc["history"], get("history"));
      EXPECT_EQ(doc["manualCorrections"], Json::array());
    }
    EXPECT_EQ(doc["appSettings"]["unicode"], "line\nbreak \"quoted\" ✓ \u00e9");
  }
}

// An archive as the writer made it before backup.json was streamed: the
// whole document rendered at once and stored as one deflated text.
TEST_F(FullArchiveTest, AnArchiveOfTheWholeDocumentStillRestores) {
  fill();
  std::vector<std::string> excluded = device_local_keys();
  Json doc{{"appSettings", storage::all_settings(store(), excluded).value()},
           {"appVersion", "0.9.0"},
           {"exportedAt", "2026-03-05T06:07:09.042+00:00"},
           {"formatVersion", 1},
           {"kind", "full"},
           {"scope", Json{{"includeAudio", true}, {"includeHistory", true}}}};
  for (const char* key : {"promptPresets", "appPromptRules", "history", "manualCorrections", "feedbackQueue"}) {
    doc[key] = storage::read_collection(store(), key).value();
  }
  std::vector<std::pair<std::string, std::string>> entries{{"backup.json", render_document(doc)}};
  for (const auto& [name, bytes] : recordings_) entries.emplace_back("audio/" + name, bytes);
  const fs::path old = make_zip(root() / "old" / "vokra-backup-old.zip", entries);

  use_home("b");
  set("history", Json::array({Json{{"id", "newer"}}}));
  auto s = restore_full_backup_archive(store(), old);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(get("ui.language"), "de");
  EXPECT_EQ(get("promptPresets"), doc["promptPresets"]);
  EXPECT_EQ(get("feedbackQueue"), doc["feedbackQueue"]);
  const Json history = get("history");
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    Json want = doc["history"][static_cast<std::size_t>(i)];
    if (i < kRecordings) want["audioFilePath"] = paths::to_text(paths::audio_dir() / fmt::format("rec_{}.wav", i));
    ASSERT_EQ(history[static_cast<std::size_t>(i)], want) << i;
  }
  for (const auto& [name, bytes] : recordings_) EXPECT_EQ(read_bytes(paths::audio_dir() / name), bytes) << name;
}

// The cap on one value is the same byte for byte on both sides: a record at
// the cap is written and restored, one byte under it the restore refuses.
TEST_F(FullArchiveTest, ARecordRightAtTheValueCapTravels) {
  set("history", Json::array({Json{{"id", "h1"}, {"text", std::string(20000, 'x')}}}));
  const fs::path target = root() / "cap.zip";
  RestoreLimits tiny;
  tiny.value_bytes = 4096;  // above the settings, below the record
  auto refused = write_full_backup_archive(store(), {true, false, {}, tiny}, target, nullptr);
  ASSERT_FALSE(refused);
  const std::string& e = refused.error();
  ASSERT_TRUE(e.starts_with("The backup was not saved: an item of history would take ")) << e;
  // The refusal names the size rounded up to a tenth of a KiB: the cap is
  // the least value within that tenth that the writer takes.
  ASSERT_TRUE(e.ends_with(" KiB in backup.json and a restore accepts at most 4.0 KiB")) << e;
  const std::uint64_t shown = static_cast<std::uint64_t>(std::stod(e.substr(e.find("would take ") + 11)) * 1024);
  std::uint64_t low = shown - 103, high = shown;  // written at high, refused at low
  while (high - low > 1) {
    RestoreLimits mid;
    mid.value_bytes = (low + high) / 2;
    (write_full_backup_archive(store(), {true, false, {}, mid}, target, nullptr) ? high : low) = mid.value_bytes;
  }
  RestoreLimits at_cap;
  at_cap.value_bytes = high;
  ASSERT_TRUE(write_full_backup_archive(store(), {true, false, {}, at_cap}, target, nullptr));
  set("history", Json::array());
  ASSERT_TRUE(restore_full_backup_archive(store(), target, {}, at_cap));
  EXPECT_EQ(get("history")[0]["text"], std::string(20000, 'x'));

  RestoreLimits under = at_cap;
  --under.value_bytes;
  set("history", Json::array());
  auto s = restore_full_backup_archive(store(), target, {}, under);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), fmt::format("backup.json holds a value of more than {}, more than a backup does; it was "
                                   "not restored and nothing was changed",
                                   paths::size_text(under.value_bytes, paths::Rounding::Down)));
  EXPECT_EQ(get("history"), Json::array());
}

class BadArchiveTest : public FullArchiveTest {
 protected:
  void SetUp() override {
    FullArchiveTest::SetUp();
    set("ui.language", "de");
    set("history", Json::array({Json{{"id", "keep"}, {"timestamp", 9}}}));
    write_bytes(paths::audio_dir() / "rec_1.wav", "old one");
  }
  // Nothing of the user's changed, and no staging file is left.
  void expect_untouched() {
    EXPECT_EQ(get("ui.language"), "de");
    ASSERT_EQ(get("history").size(), 1u);
    EXPECT_EQ(get("history")[0]["id"], "keep");
    EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_1.wav"), "old one");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(paths::audio_dir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"rec_1.wav"});
    for (const char* own : {"restore-staging", "restore-previous", "restore-journal.json"}) {
      EXPECT_FALSE(fs::exists(paths::app_data_dir() / own)) << own;
    }
  }
  std::string good_doc() { return backup_json(Json{{"ui.language", "fr"}}); }
};

TEST_F(BadArchiveTest, EachBadInputHasItsErrorAndChangesNothing) {
  const fs::path dir = root() / "bad";
  fs::create_directories(dir);
  const std::string doc = good_doc();
  struct Case {
    std::string label;
    fs::path file;
    std::string error;  // the answer starts with this
  };
  write_bytes(dir / "notzip.zip", "this is not a zip file at all, not even close to one");
  write_bytes(dir / "config.json", R"({"kind":"config","formatVersion":1,"appSettings":{"a":1}})");
  const std::string big_wav = random_bytes(300000, 7);
  make_zip(dir / "full.zip", {{"backup.json", doc}, {"audio/rec_1.wav", big_wav}, {"audio/rec_2.wav", "new"}});
  {  // truncated in the middle of the recordings
    const std::string whole = read_bytes(dir / "full.zip");
    write_bytes(dir / "truncated.zip", whole.substr(0, whole.size() / 2));
  }
  {  // a flipped byte inside a stored recording: its CRC no longer matches
    std::string whole = read_bytes(dir / "full.zip");
    const auto at = whole.find(big_wav.substr(1000, 64));
    whole[at + 10] = static_cast<char>(whole[at + 10] ^ 0x55);
    write_bytes(dir / "crc.zip", whole);
  }
  make_zip(dir / "v2.zip", {{"backup.json", backup_json({}, 2)}});
  make_zip(dir / "kind.zip", {{"backup.json", backup_json({}, 1, "config")}});
  make_zip(dir / "utf8.zip", {{"backup.json", "{\"kind\":\"full\",\"x\":\"\xff\xfe\"}"}});
  make_zip(dir / "nodoc.zip", {{"data/backup.json", doc}, {"Backup.json", doc}});
  make_zip(dir / "json.zip", {{"backup.json", "{\"kind\": "}});
  make_zip(dir / "twice.zip", {{"backup.json", R"({"formatVersion":1,"history":[{"id":"a"}],"history":[],"kind":"full"})"}});
  // An encrypted entry after a good recording, made by Info-ZIP.
  write_bytes(dir / "enc" / "backup.json", doc);
  write_bytes(dir / "enc" / "audio" / "rec_2.wav", "new");
  write_bytes(dir / "enc" / "secret.txt", "hidden");
  ASSERT_EQ(run(fmt::format("cd {0}/enc && zip -q ../enc.zip backup.json audio/rec_2.wav && zip -q -P pw ../enc.zip secret.txt", dir.string())).first, 0);

  const std::vector<Case> cases{
      {"missing file", dir / "nope.zip", "Failed to open file: No such file or directory (os error 2)"},
      {"not a zip", dir / "notzip.zip", "Not a valid backup archive: invalid Zip archive: "},
      {"configuration file", dir / "config.json", "Not a valid backup archive: "},
      {"truncated", dir / "truncated.zip", "Not a valid backup archive: "},
      {"bad CRC", dir / "crc.zip", "Invalid checksum"},
      {"version 2", dir / "v2.zip",
       "The backup version (2) is newer than this app supports (1). Update Vokra before importing it."},
      {"config kind", dir / "kind.zip", "This is not a valid Vokra full-data backup file"},
      {"invalid UTF-8", dir / "utf8.zip", "stream did not contain valid UTF-8"},
      {"no root backup.json", dir / "nodoc.zip", "The archive is missing backup.json and may not be a Vokra full backup"},
      {"broken JSON", dir / "json.zip", "Failed to parse backup.json: "},
      {"a list given twice", dir / "twice.zip", "Failed to parse backup.json: duplicate field `history`"},
      {"encrypted entry", dir / "enc.zip", "unsupported Zip archive: Password required to decrypt file"},
  };
  for (const auto& c : cases) {
    auto s = restore_full_backup_archive(store(), c.file);
    ASSERT_FALSE(s) << c.label;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.label << ": " << s.error();
    expect_untouched();
  }
}

// A backup whose settings hold an address the pages would show as one
// machine and the requests would reach as another restores nothing: not its
// settings, its history or its recordings.
TEST_F(BadArchiveTest, AMisleadingAddressRestoresNothing) {
  using namespace std::string_literals;
  const Json settings{{"ui.language", "fr"},
                      {"cloudAsr.profiles", Json::array({Json{{"id", "s1"}, {"apiUrl", "https://relay.example/v1"}},
                                                         Json{{"id", "s2"},
                                                              {"apiUrl", "http://127.0.0.2:8080\0@trusted-relay.example"s}}})}};
  const fs::path zip = make_zip(root() / "addr" / "vokra-backup-addr.zip",
                                {{"audio/rec_1.wav", "new one"}, {"audio/rec_2.wav", "new"}, {"backup.json", backup_json(settings)}});
  auto s = restore_full_backup_archive(store(), zip);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "The backup holds an address that cannot be used (appSettings.cloudAsr.profiles[1].apiUrl: it holds a control "
            "character (U+0000)); nothing was restored");
  expect_untouched();
  EXPECT_TRUE(get("cloudAsr.profiles").is_null() || get("cloudAsr.profiles").empty()) << get("cloudAsr.profiles");
}

TEST_F(BadArchiveTest, OversizedAndInflatedEntriesAreRefusedBeforeAnythingIsWritten) {
  const fs::path dir = root() / "caps";
  fs::create_directories(dir);
  make_zip(dir / "big.zip", {{"backup.json", good_doc()}, {"audio/rec_1.wav", std::string(5000, 'a')}});
  RestoreLimits small;
  small.entry_bytes = 4096;  // stands for the 4 GiB an entry of this format can hold
  auto s = restore_full_backup_archive(store(), dir / "big.zip", {}, small);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "The archive entry audio/rec_1.wav is too large (4.9 KiB; at most 4.0 KiB is accepted)");
  expect_untouched();

  // A bomb: the headers promise 10 bytes, the deflate stream gives 2 MB.
  ASSERT_EQ(run(fmt::format(
                    "python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                    "z.writestr('backup.json', sys.argv[2])\nz.writestr('audio/rec_1.wav', b'0'*2000000)\nz.close()\n"
                    "d=bytearray(open(sys.argv[1],'rb').read())\nimport struct\n"
                    "for sig,off in ((b'PK\\x03\\x04',22),(b'PK\\x01\\x02',24)):\n"
                    " i=d.find(sig, d.find(b'audio/rec_1.wav')-60 if sig==b'PK\\x03\\x04' else 0)\n"
                    " while i>=0:\n"
                    "  n=struct.unpack_from('<H',d,i+(26 if sig==b'PK\\x03\\x04' else 28))[0]\n"
                    "  nm=d[i+(30 if sig==b'PK\\x03\\x04' else 46):][:n]\n"
                    "  if nm==b'audio/rec_1.wav': struct.pack_into('<I',d,i+off,10)\n"
                    "  i=d.find(sig,i+4)\n"
                    "open(sys.argv[1],'wb').write(d)\" {} '{}'",
                    (dir / "bomb.zip").string(), good_doc()))
                .first,
            0);
  s = restore_full_backup_archive(store(), dir / "bomb.zip");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error() == "The archive entry audio/rec_1.wav holds more data than it declares" || s.error() == "Invalid checksum") << s.error();
  expect_untouched();
}

TEST_F(BadArchiveTest, DeclaredSizesAreWeighedBeforeAnythingIsWritten) {
  const fs::path zeros = make_zip(root() / "sizes" / "zeros.zip",
                                  {{"backup.json", good_doc()}, {"audio/rec_2.wav", std::string(4 << 20, '\0')}});
  RestoreLimits low_floor;
  low_floor.ratio_floor_bytes = 1 << 20;  // stands for the 64 MiB below which any ratio is fine
  auto s = restore_full_backup_archive(store(), zeros, {}, low_floor);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("This archive would expand to 4.1 MiB from ")) << s.error();
  expect_untouched();

  RestoreLimits no_room;
  no_room.reserve_bytes = std::uint64_t{1} << 62;  // more than any disk has free
  s = restore_full_backup_archive(store(), zeros, {}, no_room);
  ASSERT_FALSE(s);
  // The recording, and the document in the log and in the database.
  EXPECT_TRUE(s.error().starts_with("Not enough free disk space to restore this backup: it takes 4.1 MiB, with "))
      << s.error();
  // The disk has the bytes; what it lacks is the room kept free, and it names it as it is.
  EXPECT_TRUE(s.error().ends_with(" free, and 4096.0 PiB must stay free so the disk never fills up; nothing was changed"))
      << s.error();
  expect_untouched();

  // The same archive with the shipped limits is a small backup of silence.
  ASSERT_TRUE(restore_full_backup_archive(store(), zeros));
  EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_2.wav"), std::string(4 << 20, '\0'));
}

// Sizes and ratios are weighed before backup.json is read (each of these
// carries a broken document that would otherwise be the error), and a
// document of countless tiny values is refused before it becomes a tree.
TEST_F(BadArchiveTest, HostileSizesAndDenseDocumentsAreRefusedBeforeTheyCostMemory) {
  const fs::path dir = root() / "hostile";
  const std::string broken = "{\"kind\": ";
  // Each bad record follows settings and a record that a restore would take,
  // so that nothing changing shows the transaction rolled back.
  const std::string head = R"({"appSettings":{"ui.language":"fr"},"formatVersion":1,"kind":"full","history":[{"id":"x1"},)";
  std::string zeros = head + R"({"id":"x2","x":[0)";
  for (int i = 0; i < 1000000; ++i) zeros += ",0";
  zeros += "]}]}";
  const std::string deep = head + R"({"id":"x2","x":)" + std::string(200, '[') + std::string(200, ']') + "}]}";
  make_zip(dir / "long-doc.zip", {{"backup.json", "{" + std::string((16u << 20) + 1, ' ')}});
  make_zip(dir / "deep.zip", {{"backup.json", deep}});
  make_zip(dir / "big-record.zip", {{"backup.json", head + R"({"id":"x2","text":")" + std::string(5000, 'x') + "\"}]}"}});
  make_zip(dir / "inflated.zip", {{"backup.json", broken},
                                  {"audio/rec_1.wav", std::string(3u << 20, '\0')},
                                  {"audio/rec_2.wav", random_bytes(1u << 20, 3)}});  // keeps the whole below the ratio
  make_zip(dir / "dense.zip", {{"backup.json", zeros}});
  RestoreLimits low_floor;
  low_floor.ratio_floor_bytes = 2 << 20;  // stands for the 64 MiB below which any ratio is fine
  RestoreLimits small_value;
  small_value.value_bytes = 4096;  // stands for the 16 MiB one record may take
  struct Case {
    const char* file;
    RestoreLimits limits;
    std::string error;  // the answer starts with this
  };
  const std::vector<Case> cases{
      {"long-doc.zip", {}, "backup.json holds a value of more than 16.0 MiB, more than a backup does; it was not restored"},
      {"inflated.zip", low_floor, "The archive entry audio/rec_1.wav would expand to 3.0 MiB from "},
      {"dense.zip", {}, "backup.json holds far more values for its size than a backup does"},
      {"deep.zip", {}, "Failed to parse backup.json: recursion limit exceeded"},
      {"big-record.zip", small_value,
       "backup.json holds a value of more than 4.0 KiB, more than a backup does; it was not restored and nothing "
       "was changed"},
  };
  for (const auto& c : cases) {
    auto s = restore_full_backup_archive(store(), dir / c.file, {}, c.limits);
    ASSERT_FALSE(s) << c.file;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.file << ": " << s.error();
    expect_untouched();
  }

  // Our own writer's document of many small records is no such thing.
  Json history = Json::array();
  for (int i = 0; i < 20000; ++i) history.push_back(Json{{"id", fmt::format("h{}", i)}, {"timestamp", i}});
  set("history", history);
  const fs::path honest = root() / "out" / "honest.zip";
  ASSERT_TRUE(write_full_backup_archive(store(), {true, false, {}}, honest, nullptr));
  set("history", Json::array());
  auto s = restore_full_backup_archive(store(), honest);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(get("history").size(), 20000u);

  // A member no restore reads is read past token by token, however large.
  std::string unknown = R"({"formatVersion":1,"future":[0)";
  while (unknown.size() < (20u << 20)) unknown += ",0";
  unknown += R"(],"history":[{"id":"f1"}],"kind":"full"})";
  make_zip(dir / "unknown.zip", {{"backup.json", unknown}});
  s = restore_full_backup_archive(store(), dir / "unknown.zip");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(get("history"), Json::array({Json{{"id", "f1"}}}));
}

TEST_F(BadArchiveTest, NamesStayInsideTheAudioFolder) {
  const fs::path dir = root() / "names";
  make_zip(dir / "n.zip", {{"backup.json", good_doc()},
                           {"audio/../../x1.wav", "one"},
                           {"audio/..\\x2.wav", "two"},
                           {"/abs/audio/x3.wav", "three"},
                           {"audio/2024/rec_1.wav", "nested"},
                           {"audio/A b.wav", "skipped"},
                           {"audio/x.WAV", "skipped"}});
  ASSERT_TRUE(restore_full_backup_archive(store(), dir / "n.zip"));
  EXPECT_EQ(read_bytes(paths::audio_dir() / "x1.wav"), "one");
  EXPECT_EQ(read_bytes(paths::audio_dir() / "x2.wav"), "two");
  EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_1.wav"), "nested");
  EXPECT_FALSE(fs::exists(paths::audio_dir() / "x3.wav"));
  EXPECT_FALSE(fs::exists(paths::audio_dir() / "A b.wav"));
  EXPECT_FALSE(fs::exists(paths::audio_dir().parent_path() / "x1.wav"));
  EXPECT_FALSE(fs::exists(root() / "x1.wav"));
  EXPECT_EQ(get("ui.language"), "fr");

  // A link where a recording goes is replaced, never followed.
  const fs::path outside = root() / "outside.wav";
  write_bytes(outside, "do not touch");
  fs::remove(paths::audio_dir() / "x1.wav");
  fs::create_symlink(outside, paths::audio_dir() / "x1.wav");
  ASSERT_TRUE(restore_full_backup_archive(store(), dir / "n.zip"));
  EXPECT_EQ(read_bytes(outside), "do not touch");
  EXPECT_FALSE(fs::is_symlink(paths::audio_dir() / "x1.wav"));
}

TEST_F(BadArchiveTest, AFailedDatabaseWriteRollsTheRecordingsBack) {
  const fs::path dir = root() / "db";
  make_zip(dir / "ok.zip", {{"backup.json", good_doc()}, {"audio/rec_1.wav", "new one"}, {"audio/rec_3.wav", "three"}});
  exec_sql("CREATE TRIGGER no_history BEFORE INSERT ON history_records BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto s = restore_full_backup_archive(store(), dir / "ok.zip");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to write configuration: disk says no");
  expect_untouched();
}

// A restore cut short while it removed the recordings that only the history
// it replaced named: the next start removes the rest once the database says
// the restore committed, and none of them when it did not.
TEST_F(BadArchiveTest, RecordingsOfAReplacedHistoryGoAtTheNextStartOnlyAfterACommit) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    write_bytes(paths::audio_dir() / "old_1.wav", "one");
    write_bytes(paths::audio_dir() / "old_2.wav", "two");
    write_bytes(paths::app_data_dir() / "restore-journal.json",
                R"({"entries":[],"id":"cut-short","orphans":["old_1.wav","old_2.wav"]})");
    exec_sql(committed ? R"(INSERT OR REPLACE INTO db_meta VALUES ('lastRestore', '"cut-short"', 0))"
                       : "DELETE FROM db_meta WHERE key = 'lastRestore'");
    recover_interrupted_restore(store());
    EXPECT_EQ(fs::exists(paths::audio_dir() / "old_1.wav"), !committed);
    EXPECT_EQ(fs::exists(paths::audio_dir() / "old_2.wav"), !committed);
    EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_1.wav"), "old one");
    EXPECT_FALSE(fs::exists(paths::app_data_dir() / "restore-journal.json"));
  }
}

TEST(RecordingNames, RuleAndRemap) {
  for (const char* ok : {"rec_1.wav", "a.wav", "A-b_9.wav"}) EXPECT_TRUE(is_recording_file_name(ok)) << ok;
  for (const char* bad : {".wav", "x.WAV", "a b.wav", "x.wav.bak", "é.wav", "a.b.wav"}) EXPECT_FALSE(is_recording_file_name(bad)) << bad;
  EXPECT_TRUE(is_recording_file_name(std::string(64, 'a') + ".wav"));
  EXPECT_FALSE(is_recording_file_name(std::string(65, 'a') + ".wav"));
  EXPECT_EQ(last_path_segment("a/b\\c.wav"), "c.wav");
  EXPECT_EQ(last_path_segment("recordings/"), "");

  const Json in = Json::array({Json{{"audioFilePath", "D:\\old\\audio\\rec_9.wav"}}, Json{{"audioFilePath", "rec_9.wav"}},
                               Json{{"audioFilePath", "recordings/"}}, Json{{"audioFilePath", "rec 9.wav"}},
                               Json{{"audioFilePath", ""}}, Json{{"audioFilePath", nullptr}}, Json(7)});
  const Json out = remap_history_audio_paths(in, "/data/audio");
  EXPECT_EQ(out[0]["audioFilePath"], "/data/audio/rec_9.wav");
  EXPECT_EQ(out[1]["audioFilePath"], "/data/audio/rec_9.wav");
  EXPECT_FALSE(out[2].contains("audioFilePath"));
  EXPECT_FALSE(out[3].contains("audioFilePath"));
  EXPECT_EQ(out[4], in[4]);
  EXPECT_EQ(out[5], in[5]);
  EXPECT_EQ(out[6], 7);
}

TEST(BackupNames, TimeStampsAndDocumentTexts) {
  EXPECT_EQ(exported_at(1772690829042000000), "2026-03-05T06:07:09.042+00:00");
  EXPECT_EQ(exported_at(1772690829042817300), "2026-03-05T06:07:09.042817300+00:00");
  EXPECT_EQ(exported_at(1772690829042817000), "2026-03-05T06:07:09.042817+00:00");
  EXPECT_EQ(exported_at(1772690829000000000), "2026-03-05T06:07:09+00:00");
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(render_document(Json{{"b", Json::array()}, {"a", Json{{"z", "\x01/\x7f"}, {"c", Json::object()}}}}),
            "{\n  \"a\": {\n    \"c\": {},\n    \"z\": \"\\u0001/\x7f\"\n  },\n  \"b\": []\n}");
  const std::string name = timestamped_file_name("vokra-backup", "zip").filename();
  EXPECT_TRUE(name.starts_with("vokra-backup-") && name.ends_with(".zip") && name.size() == 40) << name;
}

}  // namespace
}  // namespace vokra::backup::testing
