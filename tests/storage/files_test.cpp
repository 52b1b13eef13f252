#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "../common/small_file_system.h"
#include "backup/backup_files.h"
#include "common/base64.h"
#include "common/private_temp.h"
#include "common/user_file.h"
#include "fixture.h"
#include "main/housekeeping.h"
#include "shell/facilities.h"
#include "storage/exports.h"
#include "storage/history.h"
#include "storage/legacy_import.h"
#include "storage/recordings.h"
#include "storage/settings.h"
#include "webdav/webdav_backup.h"

namespace vokra::storage::testing {
namespace {

using RecordingsTest = TempHome;
using ExportTest = TempHome;
using LegacyImportTest = TempHome;
using HousekeepingTest = TempHome;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                    static_cast<unsigned char>(b[at + 2]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
// The part files of ours that writing `target` left beside it.
std::vector<fs::path> parts_beside(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = target.filename().string() + std::string(paths::kPartSuffix);
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

TEST_F(RecordingsTest, WavHeaderBytes) {
  struct Case {
    std::size_t pcm;
    std::optional<std::uint32_t> rate;
    std::uint32_t want_rate;
  };
  for (const Case& c : {Case{0, std::nullopt, 16000}, Case{3, 16000, 16000}, Case{4, 48000, 48000}, Case{2, 0, 0}}) {
    std::vector<std::uint8_t> pcm(c.pcm, 0xAB);
    auto path = write_pcm_wav("r1", pcm, c.rate);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (paths::audio_dir() / "r1.wav").string());
    const std::string b = slurp(*path);
    ASSERT_EQ(b.size(), 44 + c.pcm);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 36 + c.pcm);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u32(b, 20), 1u | 1u << 16);  // PCM, mono
    EXPECT_EQ(u32(b, 24), c.want_rate);
    EXPECT_EQ(u32(b, 28), c.want_rate * 2);
    EXPECT_EQ(u32(b, 32), 2u | 16u << 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), c.pcm);
  }
}

TEST_F(RecordingsTest, IdsNamesAndBase64AreChecked) {
  for (const char* good : {"a", "abc-DEF_123"}) EXPECT_TRUE(check_recording_id(good)) << good;
  EXPECT_TRUE(check_recording_id(std::string(64, 'x')));
  for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("rec.1"), std::string("a b"),
                          std::string("a/b"), std::string("é"), std::string("..")})
    EXPECT_FALSE(check_recording_id(bad)) << bad;
  for (const char* good : {"vokra_20260131_090507.wav", "a.WAV", "-.wav"}) EXPECT_TRUE(is_valid_file_name(good)) << good;
  for (std::string bad : {std::string(".wav"), std::string("a..wav"), std::string("a b.wav"), std::string("a.wav.txt"),
                          std::string("a.mp3"), std::string(125, 'a') + ".wav", std::string("../x.wav")})
    EXPECT_FALSE(is_valid_file_name(bad)) << bad;

  // Base64 is decoded before the id is looked at; nothing is written on failure.
  auto r = save_pcm_as_wav("bad id", "!!!", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "Invalid recording id");
  EXPECT_EQ(save_audio_file("bad id", "!!!").error(), "Invalid recording id");
  EXPECT_EQ(save_audio_to_downloads("!!!", "bad name").error(), "Invalid audio file name");
  EXPECT_EQ(save_audio_to_downloads("AAA", "ok.wav").error().rfind("Failed to decode base64 audio: ", 0), 0u);
  EXPECT_FALSE(fs::exists(paths::audio_dir()));
  EXPECT_TRUE(fs::is_empty(root_ / "Downloads"));

  auto saved = save_audio_file("w", base64::encode(std::string_view("RIFFdata")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(slurp(*saved), "RIFFdata");
  ASSERT_TRUE(save_audio_file("w", base64::encode(std::string_view("second"))));
  EXPECT_EQ(slurp(*saved), "second");
}

TEST_F(RecordingsTest, PathAcceptance) {
  auto written = write_pcm_wav("r1", std::vector<std::uint8_t>{1, 2}, std::nullopt);
  ASSERT_TRUE(written);
  const fs::path dir = paths::audio_dir();
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "r2.wav") << "x";
  std::ofstream(dir / "r1.mp3") << "x";
  std::ofstream(dir / ".wav") << "x";
  fs::create_directories(dir / "x.wav");
  std::ofstream(root_ / "outside.wav") << "secret";
  fs::create_symlink(root_ / "outside.wav", dir / "out.wav");
  std::ofstream(dir / "notes.txt") << "text";
  fs::create_symlink(dir / "notes.txt", dir / "notes.wav");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {*written, true},
      {(dir / "sub" / ".." / "r1.wav").string(), true},
      {(dir / ".." / "audio" / "r1.wav").string(), true},
      {(dir / "r1.WAV").string(), false},  // no such file on a case-sensitive file system
      {(dir / "sub" / "r2.wav").string(), false},
      {(dir / "r1.mp3").string(), false},
      {(dir / ".wav").string(), false},
      {(dir / "x.wav").string(), false},
      {(dir / "out.wav").string(), false},
      {(dir / "notes.wav").string(), false},  // a link whose target is no WAV file
      {(dir / "pipe.wav").string(), false},
      {(root_ / "outside.wav").string(), false},
      {"r1.wav", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_file_exists(c.path), c.accepted) << c.path;
    auto b64 = read_audio_file(c.path);
    ASSERT_TRUE(b64) << c.path;
    EXPECT_EQ(b64->is_null(), !c.accepted) << c.path;
    auto bytes = read_audio_file_bytes(c.path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.accepted ? 46u : 0u) << c.path;
    if (!c.accepted) {
      EXPECT_TRUE(delete_audio_file(c.path));
      EXPECT_EQ(save_recording_to_downloads(c.path, "copy.wav").error(), "The recording no longer exists");
    }
  }
  EXPECT_TRUE(fs::exists(root_ / "outside.wav"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  auto copy = save_recording_to_downloads(*written, "copy.wav");
  ASSERT_TRUE(copy);
  EXPECT_EQ(slurp(*copy), slurp(*written));
  EXPECT_EQ(save_recording_to_downloads(*written, "bad").error(), "Invalid audio file name");
  ASSERT_TRUE(delete_audio_file(*written));
  EXPECT_FALSE(fs::exists(*written));
  EXPECT_EQ(save_recording_to_downloads(*written, "copy.wav").error(), "The recording no longer exists");
}

// A fresh account has no Downloads folder: the copy makes it, for the owner
// alone, wherever the user's folder settings put it; a file in its place
// is not a folder to write into.
TEST_F(RecordingsTest, MissingDownloadsFolderIsMadePrivate) {
  auto mode_of = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  auto name_downloads = [this](const char* value) {
    std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << value << "\"\n";
  };
  fs::remove_all(root_ / "Downloads");
  auto saved = save_audio_to_downloads(base64::encode(std::string_view("RIFF")), "a.wav");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (root_ / "Downloads" / "a.wav").string());
  EXPECT_EQ(slurp(*saved), "RIFF");
  EXPECT_EQ(mode_of(root_ / "Downloads"), 0700u);

  name_downloads("$HOME/Media/Incoming");
  auto written = write_pcm_wav("r1", std::vector<std::uint8_t>{1, 2}, std::nullopt);
  ASSERT_TRUE(written);
  auto copy = save_recording_to_downloads(*written, "copy.wav");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, (root_ / "Media" / "Incoming" / "copy.wav").string());
  EXPECT_EQ(slurp(*copy), slurp(*written));
  EXPECT_EQ(mode_of(root_ / "Media"), 0700u);
  EXPECT_EQ(mode_of(root_ / "Media" / "Incoming"), 0700u);

  std::ofstream(root_ / "Blocked") << "a file";
  name_downloads("$HOME/Blocked");
  EXPECT_EQ(save_audio_to_downloads(base64::encode(std::string_view("RIFF")), "b.wav").error(),
            "Could not locate the Downloads directory");
  EXPECT_EQ(save_recording_to_downloads(*written, "b.wav").error(), "Could not locate the Downloads directory");
}

// ---- exports ----

TEST_F(ExportTest, TextExportExtensionsAndTargets) {
  fs::create_directories(root_ / "cwd");
  ASSERT_EQ(::chdir((root_ / "cwd").c_str()), 0);
  for (const char* ok : {"History.JSON", "a.CSV", "deep/er/notes.md"}) {
    auto r = save_text_export(ok, "x,y\n");
    ASSERT_TRUE(r) << ok << r.error();
    EXPECT_EQ(*r, (root_ / "cwd" / ok).string());
    EXPECT_EQ(slurp(*r), "x,y\n");
  }
  for (const char* bad : {"notes", ".csv", "export.json.bak", "export.zip"}) {
    auto r = save_text_export(bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Export file must end with .json / .csv / .txt / .md");
  }
  EXPECT_EQ(save_export_bundle("export.json", {}).error(), "Export file must end with .zip");
  ASSERT_TRUE(save_text_export("a.CSV", ""));
  EXPECT_EQ(slurp(root_ / "cwd" / "a.CSV"), "");
  // A failed export leaves an earlier file alone and no ".part" behind.
  std::ofstream(root_ / "cwd" / "keep.zip") << "earlier";
  auto bad = save_export_bundle("keep.zip", {{"ok.txt", "1"}, {"../escape.txt", "2"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid archive entry name: ../escape.txt");
  EXPECT_EQ(slurp(root_ / "cwd" / "keep.zip"), "earlier");
  EXPECT_TRUE(parts_beside(root_ / "cwd" / "keep.zip").empty());
  for (const char* name : {"/abs.txt", "a\\b.txt", "a/../../b", "C:x.txt"})
    EXPECT_FALSE(save_export_bundle("keep.zip", {{name, "x"}})) << name;
}

// A small tmpfs stands for a full disk; where mounting is refused, the
// test says so and is skipped.
class FullDisk {
 public:
  explicit FullDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") != 0) {
      refusal_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    // Fill it to the last page.
    std::FILE* f = std::fopen((at / "filler").c_str(), "wb");
    const std::string block(4096, 'f');
    while (f != nullptr && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    if (f != nullptr) std::fclose(f);
  }
  ~FullDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& refusal() const { return refusal_; }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string refusal_;
};

TEST_F(ExportTest, FailedWritesAndRenamesSayWhatFailed) {
  // A target that is a folder: the rename fails, and the answer says why and where.
  fs::create_directories(root_ / "taken.json");
  auto r = save_text_export((root_ / "taken.json").string(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write the export to " + (root_ / "taken.json").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(parts_beside(root_ / "taken.json").empty());

  // "<target>.part" is a name the user's programs use (a browser's download
  // in progress, a FIFO): whatever stands there stays as it was.
  ASSERT_EQ(::mkfifo((root_ / "fifo.json.part").c_str(), 0600), 0);
  std::ofstream(root_ / "take.wav.part") << "a download in progress";
  for (const char* target : {"fifo.json", "take.wav.json"}) {
    r = save_text_export((root_ / target).string(), "x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(root_ / target), "x");
    EXPECT_TRUE(parts_beside(root_ / target).empty()) << target;
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root_ / "fifo.json.part")));
  std::ofstream(root_ / "take.wav") << "earlier";
  auto recording = write_pcm_wav("r2", std::vector<std::uint8_t>(8, 5), std::nullopt);
  ASSERT_TRUE(recording);
  fs::create_directories(root_ / "Downloads");
  std::ofstream(root_ / "Downloads" / "take.wav.part") << "a download in progress";
  ASSERT_TRUE(save_recording_to_downloads(*recording, "take.wav"));
  EXPECT_EQ(slurp(root_ / "Downloads" / "take.wav.part"), "a download in progress");
  EXPECT_EQ(slurp(root_ / "Downloads" / "take.wav"), slurp(*recording));

  FullDisk full(root_ / "full");
  if (!full.mounted()) GTEST_SKIP() << "mounting a small tmpfs to stand for a full disk was refused (" << full.refusal() << ")";
  Storage& s = open();
  const fs::path earlier = root_ / "full" / "hotwords.json";
  struct Case {
    const char* what;
    std::function<Result<std::string>()> run;
  };
  const Case cases[] = {
      {"text export", [&] { return save_text_export(earlier.string(), std::string(20000, 'w')); }},
      {"history export", [&] { return write_history_export(s, {earlier.string(), "", "2026-01-01T00:00:00Z"}, nullptr); }},
  };
  for (const auto& c : cases) {
    auto failed = c.run();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error(), "Failed to write the export to " + earlier.string() + ": No space left on device (os error 28)")
        << c.what;
    EXPECT_TRUE(parts_beside(earlier).empty()) << c.what;
    EXPECT_FALSE(fs::exists(earlier)) << c.what;
  }
}

// Every file written into a folder of the user's goes to a part file of its
// own and is renamed into place: a link at the target is replaced, one at
// "<target>.part" is the user's and stays, and the file either points to
// keeps its bytes.
TEST_F(ExportTest, WritersReplaceLinksInsteadOfWritingThroughThem) {
  Storage& s = open();
  ASSERT_TRUE(history_add(s, Json{{"id", "h1"}, {"text", "exported"}}));
  auto recording = write_pcm_wav("r1", std::vector<std::uint8_t>(8, 5), std::nullopt);
  ASSERT_TRUE(recording);
  struct Case {
    const char* what;
    fs::path target;
    std::function<Result<std::string>(const fs::path&)> run;
    std::string wanted;  // in the target afterwards
  };
  const std::vector<Case> cases{
      {"text export", root_ / "out" / "notes.txt", [](const fs::path& t) { return save_text_export(t.string(), "mine"); },
       "mine"},
      {"history export", root_ / "out" / "history.json",
       [&](const fs::path& t) { return write_history_export(s, {t.string(), "", "2026-01-01T00:00:00Z"}, nullptr); },
       ""},
      {"recording copy", root_ / "Downloads" / "copy.wav",
       [&](const fs::path&) { return save_recording_to_downloads(*recording, "copy.wav"); }, slurp(*recording)},
  };
  fs::create_directories(root_ / "out");
  for (const auto& c : cases) {
    for (const bool at_part : {true, false}) {
      const fs::path victim = root_ / "victim";
      std::ofstream(victim) << "precious";
      fs::path link = c.target;
      if (at_part) link += ".part";
      fs::remove(c.target);
      fs::remove(c.target.string() + ".part");
      fs::create_symlink(victim, link);
      auto r = c.run(c.target);
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(slurp(victim), "precious") << c.what << (at_part ? " through a link at its part" : " through a link at its name");
      EXPECT_EQ(*r, c.target.string()) << c.what;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target))) << c.what;
      const std::string got = slurp(c.target);
      EXPECT_TRUE(c.wanted.empty() ? got.find("exported") != std::string::npos : got == c.wanted) << c.what;
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(c.target.string() + ".part")), at_part) << c.what;
      EXPECT_TRUE(parts_beside(c.target).empty()) << c.what;
      EXPECT_TRUE(fs::is_empty(paths::user_file_records_dir())) << c.what << " left its record";
    }
  }
}

// What stands at a writer's name or at "<name>.part" is the user's, not the
// program's: a file, a link, a FIFO or a folder. At ".part" it stays as it
// was and the file is written all the same. At the name, the new file
// replaces a file, a link (never written through) and a FIFO (never waited
// on); a folder stays, and the answer says why. Nothing of ours is left.
TEST_F(ExportTest, WhatStandsAtAWritersNamesIsLeftOrReplacedNeverWrittenThrough) {
  Storage& s = open();
  ASSERT_TRUE(history_add(s, Json{{"id", "h1"}, {"text", "exported"}}));
  auto recording = write_pcm_wav("r1", std::vector<std::uint8_t>(8, 5), std::nullopt);
  ASSERT_TRUE(recording);
  const std::string recorded = slurp(*recording);
  auto entry = [](const fs::path& zip, const char* name) { return run("unzip -p '" + zip.string() + "' " + name); };
  struct Writer {
    const char* what;
    fs::path target;
    std::function<Result<std::string>(const fs::path&)> run;
    std::function<bool(const fs::path&)> wrote;
  };
  const std::vector<Writer> writers{
      {"text export", root_ / "out" / "notes.txt", [](const fs::path& t) { return save_text_export(t.string(), "mine"); },
       [](const fs::path& t) { return slurp(t) == "mine"; }},
      {"history export", root_ / "out" / "history.json",
       [&](const fs::path& t) { return write_history_export(s, {t.string(), "", "2026-01-01T00:00:00Z"}, nullptr); },
       [](const fs::path& t) { return slurp(t).find("exported") != std::string::npos; }},
      {"export bundle", root_ / "out" / "bundle.zip",
       [](const fs::path& t) { return save_export_bundle(t.string(), {{"a.txt", "bundled"}}); },
       [&](const fs::path& t) { return entry(t, "a.txt") == "bundled"; }},
      {"full export", root_ / "out" / "full.zip",
       [](const fs::path& t) { return write_full_export_zip(t.string(), {{"b.txt", "full"}}, collect_recordings(), nullptr); },
       [&](const fs::path& t) {
         return entry(t, "b.txt") == "full" &&
                run("unzip -p '" + t.string() + "' audio/r1.wav | cmp -s - '" + *recording + "' && echo same") == "same\n";
       }},
      {"recording copy", root_ / "Downloads" / "copy.wav",
       [&](const fs::path&) { return save_recording_to_downloads(*recording, "copy.wav"); },
       [&](const fs::path& t) { return slurp(t) == recorded; }},
      {"audio copy", root_ / "Downloads" / "audio.wav",
       [](const fs::path&) { return save_audio_to_downloads(base64::encode(std::string_view("RIFF-audio")), "audio.wav"); },
       [](const fs::path& t) { return slurp(t) == "RIFF-audio"; }},
  };
  enum class Thing { File, Link, Fifo, Folder };
  const std::pair<Thing, const char*> things[] = {
      {Thing::File, "a file"}, {Thing::Link, "a link"}, {Thing::Fifo, "a FIFO"}, {Thing::Folder, "a folder"}};
  fs::create_directories(root_ / "out");
  fs::create_directories(root_ / "Downloads");
  const fs::path victim = root_ / "victim";
  for (const auto& w : writers) {
    for (const bool at_part : {true, false}) {
      for (const auto& [thing, name] : things) {
        const std::string label = fmt::format("{}: {} at its {}", w.what, name, at_part ? "part" : "name");
        const fs::path place = at_part ? fs::path(w.target.string() + ".part") : w.target;
        fs::remove_all(w.target);
        fs::remove_all(w.target.string() + ".part");
        std::ofstream(victim) << "precious";
        int fifo_end = -1;
        switch (thing) {
          case Thing::File: std::ofstream(place) << "theirs"; break;
          case Thing::Link: fs::create_symlink(victim, place); break;
          case Thing::Fifo:
            ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
            fifo_end = ::open(place.c_str(), O_RDWR | O_NONBLOCK);  // no open of it can wait, even if tried
            break;
          case Thing::Folder: fs::create_directories(place / "kept"); break;
        }
        auto r = w.run(w.target);
        if (fifo_end >= 0) ::close(fifo_end);
        if (!at_part && thing == Thing::Folder) {
          ASSERT_FALSE(r) << label;
          EXPECT_TRUE(r.error().ends_with("Is a directory (os error 21)")) << label << ": " << r.error();
          EXPECT_TRUE(fs::is_directory(place / "kept")) << label;
        } else {
          ASSERT_TRUE(r) << label << ": " << r.error();
          EXPECT_EQ(*r, w.target.string()) << label;
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w.target))) << label;
          EXPECT_TRUE(w.wrote(w.target)) << label;
        }
        EXPECT_EQ(slurp(victim), "precious") << label;
        if (at_part) {
          const auto st = fs::symlink_status(place);
          const bool kept = thing == Thing::File   ? fs::is_regular_file(st) && slurp(place) == "theirs"
                            : thing == Thing::Link ? fs::is_symlink(st)
                            : thing == Thing::Fifo ? fs::is_fifo(st)
                                                   : fs::is_directory(place / "kept");
          EXPECT_TRUE(kept) << label << ": what stood at the part name was touched";
        }
        EXPECT_TRUE(parts_beside(w.target).empty()) << label;
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(paths::user_file_records_dir(), ec) || fs::is_empty(paths::user_file_records_dir()))
            << label << " left its record";
      }
    }
  }
}

TEST_F(ExportTest, FullExportArchiveAndProgress) {
  const fs::path dir = paths::audio_dir();
  ASSERT_TRUE(write_pcm_wav("a", std::vector<std::uint8_t>(10, 1), std::nullopt));
  ASSERT_TRUE(write_pcm_wav("b", std::vector<std::uint8_t>(4, 2), std::nullopt));
  std::ofstream(dir / "c.txt") << "not a wav";
  fs::create_directories(dir / "folder");
  auto recordings = collect_recordings();
  ASSERT_EQ(recordings.size(), 3u);
  std::vector<Json> events;
  const std::string target = (root_ / "out" / "Export.ZIP").string();
  auto r = write_full_export_zip(target, {{"history.json", "[1,2,3]"}, {"notes/today.txt", "hello hello hello"}},
                                 recordings, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(compact_dump(events[0]), R"({"current":1,"total":5,"filename":"history.json"})");
  EXPECT_EQ(events[1]["filename"], "notes/today.txt");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(events[i]["current"], i + 1);
  EXPECT_EQ(events[2]["filename"], recordings[0].filename().string());
  EXPECT_NE(run("unzip -t '" + target + "'").find("No errors detected"), std::string::npos);
  const std::string info = run("zipinfo -T '" + target + "'");
  const std::string listing = run("zipinfo -1 '" + target + "'");
  std::string expected = "history.json\nnotes/today.txt\n";
  for (const auto& p : recordings) expected += "audio/" + p.filename().string() + "\n";
  EXPECT_EQ(listing, expected);
  EXPECT_NE(info.find("defN") , std::string::npos) << info;
  EXPECT_NE(info.find("stor"), std::string::npos) << info;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d.", &tm);
  EXPECT_NE(info.find(day), std::string::npos) << "entry times are today's UTC date\n" << info;
  EXPECT_EQ(run("unzip -p '" + target + "' audio/a.wav | wc -c"), "54\n");

  // Nothing to write: an empty but valid archive, and no events.
  events.clear();
  auto empty = write_full_export_zip((root_ / "empty.zip").string(), {}, {}, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(fs::file_size(*empty), 22u);
  EXPECT_NE(run("zipinfo '" + *empty + "'").find("Empty zipfile"), std::string::npos);

  // A recording gone before its turn fails the export and keeps no partial file.
  fs::remove(dir / "b.wav");
  auto gone = write_full_export_zip(target, {}, recordings, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("Failed to read audio file b.wav: ", 0), 0u) << gone.error();
  EXPECT_NE(run("unzip -t '" + target + "'").find("No errors detected"), std::string::npos);  // earlier archive intact
  EXPECT_FALSE(fs::exists(target + ".part"));
}

// ---- legacy import ----

void make_legacy(const fs::path& p, const char* sql) {
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_close(db);
}

TEST_F(LegacyImportTest, ImportsOnceFromTheFirstCandidate) {
  const fs::path first = root_ / "config" / "Vokra" / "vokra.db";
  make_legacy(first,
              "CREATE TABLE app_settings (key TEXT, value_json TEXT, updated_at INTEGER);"
              "INSERT INTO app_settings VALUES ('shortcutPTT', '\"F8\"', 42), ('bad', NULL, 1),"
              // Addresses a browser reads as another machine than a request reaches stay behind; a safe one and a
              // value no setting reader takes are copied as they are.
              " ('webdav.url', '\"http://127.0.0.2:1\\u0000@trusted.example\"', 1),"
              " ('cloudAi', '{\"profiles\":[{\"apiUrl\":\"https://relay.example\\\\@other.example/v1\"}]}', 1),"
              " ('serverUrl', '\"http://127.0.0.1:8787\"', 1), ('notJson', '{', 1);"
              "CREATE TABLE history_records (id TEXT, list_order INTEGER, timestamp INTEGER, favorite INTEGER, char_count "
              "INTEGER, duration_sec REAL, is_empty INTEGER, app_id TEXT, app_name TEXT, raw_json TEXT);"  // no audio column
              "CREATE TABLE prompt_presets (id TEXT, list_order INTEGER, name TEXT, raw_json TEXT);"
              "INSERT INTO prompt_presets VALUES ('p', 1, 'second', '{}'), ('p', 0, 'first', '{}'), ('q', 2, NULL, '{}');");
  make_legacy(root_ / "config" / "Vokra-dev" / "vokra.db", "CREATE TABLE app_settings (key TEXT);");
  Storage& s = open();
  ASSERT_TRUE(storage_set(s, "manualCorrections", Json::parse(R"([{"id":"mine"}])")));
  import_legacy_data(s);
  auto p = peek();
  EXPECT_EQ(p.text("SELECT value_json || updated_at FROM app_settings WHERE key='shortcutPTT'"), "\"F8\"42");
  EXPECT_EQ(p.text("SELECT group_concat(key) FROM (SELECT key FROM app_settings WHERE key IN "
                   "('webdav.url', 'cloudAi', 'serverUrl', 'notJson') ORDER BY key)"),
            "notJson,serverUrl");
  EXPECT_EQ(p.text("SELECT group_concat(id || ':' || ifnull(name, '')) FROM prompt_presets ORDER BY list_order"), "p:first,q:");
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM history_records"), 0);
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM manual_corrections"), "mine");
  EXPECT_EQ(p.text("SELECT value_json FROM db_meta WHERE key='electron_db_source_path'"), Json(first.string()).dump());
  EXPECT_EQ(p.text("SELECT value_json FROM db_meta WHERE key='electron_data_migrated_v2'"),
            p.text("SELECT value_json FROM db_meta WHERE key='electron_data_migrated_at'"));
  // Done once: a changed source is not looked at again.
  ASSERT_TRUE(storage_set(s, "shortcutPTT", "F1"));
  import_legacy_data(s);
  EXPECT_EQ(storage_get(s, "shortcutPTT"), "F1");
}

// Runs `body` on a thread; when it is still waiting after a long minute,
// opens the FIFOs from the other end so that the thread ends, and fails.
void without_blocking(const std::vector<fs::path>& fifos, const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
  std::vector<int> ends;
  for (const auto& f : fifos) ends.push_back(::open(f.c_str(), O_RDWR | O_NONBLOCK));
  done.wait();
  for (int fd : ends) ::close(fd);
  ADD_FAILURE() << "waited on a FIFO";
}

TEST_F(LegacyImportTest, FifoAtOrBesideADatabaseNeverBlocks) {
  // The program's own database with a FIFO where SQLite looks for a journal.
  write_database("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  const fs::path journal = paths::database_path().string() + "-journal";
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  without_blocking({journal}, [] { (void)storage_open(paths::database_path(), nullptr); });
  fs::remove(journal);

  Storage& s = open();
  const fs::path legacy = root_ / "config" / "Vokra" / "vokra.db";
  fs::create_directories(legacy.parent_path());
  // In place of the database: the import is left for a later start.
  ASSERT_EQ(::mkfifo(legacy.c_str(), 0600), 0);
  without_blocking({legacy}, [&] { import_legacy_data(s); });
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta"), 0);
  fs::remove(legacy);

  // Beside a real database, where SQLite looks for a hot journal.
  make_legacy(legacy, "CREATE TABLE app_settings (key TEXT, value_json TEXT, updated_at INTEGER);"
                      "INSERT INTO app_settings VALUES ('k', '1', 1);");
  const fs::path fifo = legacy.string() + "-journal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  without_blocking({fifo}, [&] { import_legacy_data(s); });
  EXPECT_NE(storage_get(s, "k"), Json(1)) << "a database whose journal cannot be read is not read as it stands";
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta"), 0) << "nothing was read, so nothing is marked done";
  fs::remove(fifo);
  import_legacy_data(s);
  EXPECT_EQ(storage_get(s, "k"), Json(1)) << "a later start imports it";
}

// The earlier edition killed mid-transaction in rollback-journal mode: its
// database holds pages of a transaction that never committed, and a hot
// journal beside it holds what they were. The committed data is imported,
// nothing of the torn transaction, and the user's files stay untouched.
TEST_F(LegacyImportTest, AHotJournalLeftByAKilledWriterIsRolledBackBeforeTheImport) {
  const fs::path legacy = root_ / "config" / "Vokra" / "vokra.db";
  const fs::path journal = legacy.string() + "-journal";
  make_legacy(legacy, "PRAGMA journal_mode=DELETE;"
                      "CREATE TABLE app_settings (key TEXT, value_json TEXT, updated_at INTEGER);"
                      "INSERT INTO app_settings VALUES ('k', '1', 1);"
                      "CREATE TABLE prompt_presets (id TEXT, list_order INTEGER, name TEXT, raw_json TEXT);"
                      "INSERT INTO prompt_presets VALUES ('p', 0, 'committed', '{}');");
  const std::string committed = slurp(legacy);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // A tiny page cache makes the writer spill its changes into the
    // database file before it commits, as a large transaction does.
    sqlite3* db = nullptr;
    if (sqlite3_open(legacy.c_str(), &db) != SQLITE_OK) ::_exit(2);
    const int rc = sqlite3_exec(db,
                                "PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN;"
                                "UPDATE app_settings SET value_json = '\"torn\"';"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                                " INSERT INTO prompt_presets SELECT 'u' || i, i, 'uncommitted', hex(randomblob(400)) FROM n;",
                                nullptr, nullptr, nullptr);
    if (::write(ready[1], rc == SQLITE_OK ? "y" : "n", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_EQ(verdict, 'y');
  ASSERT_TRUE(fs::exists(journal));
  const std::string torn = slurp(legacy), hot = slurp(journal);
  ASSERT_NE(torn, committed) << "the writer must have spilled into the database for the journal to matter";

  Storage& s = open();
  import_legacy_data(s);
  auto p = peek();
  EXPECT_EQ(storage_get(s, "k"), Json(1));
  EXPECT_EQ(p.text("SELECT group_concat(id || ':' || name) FROM prompt_presets"), "p:committed");
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM db_meta WHERE key='electron_data_migrated_v2'"), 1);
  EXPECT_EQ(slurp(legacy), torn);
  EXPECT_EQ(slurp(journal), hot);
  for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
    EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
}

// One row of the user's own is enough to keep a table as it is; the empty
// tables beside it are still filled.
TEST_F(LegacyImportTest, ATableWithOneRowOfItsOwnIsLeftAlone) {
  make_legacy(root_ / "config" / "Vokra" / "vokra.db",
              "CREATE TABLE manual_corrections (id TEXT, list_order INTEGER, created_at INTEGER, history_id TEXT, "
              "raw_json TEXT);"
              "INSERT INTO manual_corrections VALUES ('old1', 0, 1, 'h', '{}'), ('old2', 1, 2, 'h', '{}');"
              "CREATE TABLE prompt_presets (id TEXT, list_order INTEGER, name TEXT, raw_json TEXT);"
              "INSERT INTO prompt_presets VALUES ('p', 0, 'first', '{}');");
  Storage& s = open();
  ASSERT_TRUE(storage_set(s, "manualCorrections", Json::parse(R"([{"id":"mine"}])")));
  import_legacy_data(s);
  auto p = peek();
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM manual_corrections"), "mine");
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM prompt_presets"), "p");
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM db_meta WHERE key='electron_data_migrated_v2'"), 1);
}

TEST_F(LegacyImportTest, NoCandidateOrUnreadableWritesNoMarker) {
  Storage& s = open();
  import_legacy_data(s);
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta"), 0);
  // A candidate that exists but cannot be opened as a database.
  fs::create_directories(root_ / "config" / "vokra" / "vokra.db");
  import_legacy_data(s);
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta"), 0);
}

// An earlier database too large for the disk the data folder is on.
constexpr int kLegacyRows = 3000;
void make_large_legacy(const fs::path& p) {
  make_legacy(p, "CREATE TABLE app_settings (key TEXT, value_json TEXT, updated_at INTEGER);"
                 "INSERT INTO app_settings VALUES ('k', '1', 1);"
                 "CREATE TABLE history_records (id TEXT PRIMARY KEY, list_order INTEGER, timestamp INTEGER, favorite "
                 "INTEGER, char_count INTEGER, duration_sec REAL, is_empty INTEGER, app_id TEXT, app_name TEXT, "
                 "audio_file_path TEXT, raw_json TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                 " INSERT INTO history_records SELECT 'h' || i, i, i, 0, 1, 1.0, 0, 'a', 'A', NULL,"
                 " '{\"text\":\"' || hex(randomblob(500)) || '\"}' FROM n;"
                 "CREATE TABLE prompt_presets (id TEXT, list_order INTEGER, name TEXT, raw_json TEXT);"
                 "INSERT INTO prompt_presets VALUES ('p', 0, 'first', '{}');");
}

// A disk that fills during the import: what fitted stays, nothing is marked
// done, and once there is room the next start adds what is missing. A
// setting changed in between is not overwritten by the earlier one again.
void import_across_a_full_disk(Storage& s, const std::function<void()>& fill, const std::function<void()>& make_room) {
  fill();
  import_legacy_data(s);
  auto p = TempHome::Peek(paths::database_path());
  const long long first = p.integer("SELECT COUNT(*) FROM history_records");
  EXPECT_LT(first, kLegacyRows) << "the disk was meant to fill during the copy";
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM db_meta WHERE key = 'electron_data_migrated_v2'"), 0);
  make_room();
  ASSERT_TRUE(storage_set(s, "k", 2));
  import_legacy_data(s);
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM history_records"), kLegacyRows);
  EXPECT_EQ(p.integer("SELECT COUNT(DISTINCT id) FROM history_records WHERE id GLOB 'h[0-9]*'"), kLegacyRows);
  EXPECT_EQ(p.text("SELECT group_concat(id) FROM prompt_presets"), "p");
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM db_meta WHERE key = 'electron_data_migrated_v2'"), 1);
  EXPECT_EQ(storage_get(s, "k"), Json(2));
}

TEST_F(LegacyImportTest, AnImportCutShortByAFullDiskIsResumedByTheNextStart) {
  make_large_legacy(root_ / "config" / "Vokra" / "vokra.db");
  Storage& s = open();
  // SQLite's own page limit stands for the full disk wherever mounting is refused.
  auto limit = [&](int pages) {
    auto g = s.lock();
    ASSERT_EQ(sqlite3_exec(g.db(), fmt::format("PRAGMA max_page_count = {}", pages).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
  };
  auto pages = peek().integer("PRAGMA page_count");
  import_across_a_full_disk(s, [&] { limit(static_cast<int>(pages) + 60); }, [&] { limit(1 << 30); });
}

TEST_F(LegacyImportTest, AnImportCutShortByAFullFileSystemIsResumedOnceItGrows) {
  make_large_legacy(root_ / "config" / "Vokra" / "vokra.db");
  const fs::path data = paths::app_data_dir();
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a small tmpfs for the data folder was refused (" << std::strerror(errno)
                 << "); the page-limit variant covers the same path";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  Storage& s = open();
  import_across_a_full_disk(s, [] {}, [&] {
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  });
  storage_.reset();
}

// An earlier database beside a journal is read from a private copy in the
// temporary folder. When that folder (a small tmpfs) has no room for it, the
// refusal names the temporary folder, not the disk in general, nothing is
// marked done or left behind, and a later start with room imports it.
TEST_F(LegacyImportTest, ACopyTheTemporaryFolderCannotHoldIsRefusedNamingThatFolder) {
  const fs::path legacy = root_ / "config" / "Vokra" / "vokra.db";
  make_large_legacy(legacy);
  std::ofstream(legacy.string() + "-journal").flush();
  Storage& s = open();
  {
    vokra::testing::SmallFileSystem tmpfs(root_ / "tmp", 1);
    if (!tmpfs.mounted()) GTEST_SKIP() << "a small tmpfs for the temporary folder: " << tmpfs.error();
    ::testing::internal::CaptureStderr();
    import_legacy_data(s);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Not enough free disk space to copy " + legacy.string() + ": it takes "), std::string::npos)
        << said;
    EXPECT_NE(said.find(" in the temporary folder, with "), std::string::npos) << said;
    EXPECT_NE(said.find("; the import is tried again at the next start"), std::string::npos) << said;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
      EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
  }
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta WHERE key = 'electron_data_migrated_v2'"), 0);
  import_legacy_data(s);
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM history_records"), kLegacyRows);
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta WHERE key = 'electron_data_migrated_v2'"), 1);
}

// An earlier table without the index its order needs is sorted by SQLite;
// a large one spills the sort to a file, which is made beside our database,
// so a temporary folder too small for it does not stop the import.
TEST_F(LegacyImportTest, AnEarlierTableSortedWithoutAnIndexNeedsNoRoomInTheTemporaryFolder) {
  make_large_legacy(root_ / "config" / "Vokra" / "vokra.db");
  Storage& s = open();
  vokra::testing::SmallFileSystem tmpfs(root_ / "tmp", 1);
  if (!tmpfs.mounted()) GTEST_SKIP() << "a small tmpfs for the temporary folder: " << tmpfs.error();
  // SQLite reads TMPDIR once, when it starts; this is what it then keeps.
  sqlite3_temp_directory = sqlite3_mprintf("%s", (root_ / "tmp").c_str());
  import_legacy_data(s);
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = nullptr;
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM history_records"), kLegacyRows);
  EXPECT_EQ(peek().integer("SELECT COUNT(*) FROM db_meta WHERE key = 'electron_data_migrated_v2'"), 1);
}

// A start killed during the import leaves its private copy of the earlier
// database; the next start removes it, and only that: a running process's
// copy and anything else in the folder stay.
TEST_F(LegacyImportTest, APrivateCopyLeftByAKilledStartIsRemoved) {
  auto base = paths::private_temp_dir();
  ASSERT_TRUE(base) << base.error();
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path left = *base / fmt::format("legacy-import-{}", gone);
  const fs::path running = *base / fmt::format("legacy-import-{}", ::getppid());
  const fs::path other = *base / "legacy-import-notes";
  for (const auto& dir : {left, running, other}) {
    fs::create_directories(dir);
    std::ofstream(dir / "vokra.db") << "copy";
  }
  Storage& s = open();
  import_legacy_data(s);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running / "vokra.db"));
  EXPECT_TRUE(fs::exists(other / "vokra.db"));
}

// ---- retention ----

void age(const fs::path& p, std::int64_t seconds_ago) {
  auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
  fs::last_write_time(p, t);
}

TEST_F(HousekeepingTest, RetentionByAgeAndKind) {
  Storage& s = open();
  const fs::path audio = paths::audio_dir(), logs = paths::logs_dir();
  fs::create_directories(audio / "sub");
  fs::create_directories(logs / "old-folder");
  for (auto [name, ago] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {"old.wav", 7 * 86400 + 1}, {"new.wav", 7 * 86400 - 3600}, {"other.bin", 30 * 86400}}) {
    std::ofstream(audio / name) << "x";
    age(audio / name, ago);
  }
  age(audio / "sub", 100 * 86400);
  for (const char* name : {"vokra.log", "vokra.3.log", "anything.txt"}) {
    std::ofstream(logs / name) << "x";
    age(logs / name, 31 * 86400);
  }
  std::ofstream(logs / "vokra.1.log") << "x";
  age(logs / "vokra.1.log", 29 * 86400);

  ASSERT_TRUE(storage_set(s, "audioRetentionDays", "7"));  // a string: keep everything
  housekeeping::run_retention_cleanup(s);
  EXPECT_TRUE(fs::exists(audio / "old.wav"));
  EXPECT_FALSE(fs::exists(logs / "vokra.3.log"));  // logs default to 30 days
  EXPECT_FALSE(fs::exists(logs / "anything.txt"));
  EXPECT_TRUE(fs::exists(logs / "vokra.log"));
  EXPECT_TRUE(fs::exists(logs / "vokra.1.log"));

  ASSERT_TRUE(storage_set(s, "audioRetentionDays", 7));
  ASSERT_TRUE(storage_set(s, "logRetentionDays", 0));
  housekeeping::run_retention_cleanup(s);
  EXPECT_FALSE(fs::exists(audio / "old.wav"));
  EXPECT_FALSE(fs::exists(audio / "other.bin"));
  EXPECT_TRUE(fs::exists(audio / "new.wav"));
  EXPECT_TRUE(fs::exists(audio / "sub"));
  EXPECT_TRUE(fs::exists(logs / "vokra.1.log"));

  // 0 days at start-up keeps no recording written before it.
  ASSERT_TRUE(storage_set(s, "audioRetentionDays", 0));
  housekeeping::run_retention_cleanup(s);
  EXPECT_FALSE(fs::exists(audio / "new.wav"));

  std::ofstream(audio / "again.wav") << "x";
  age(audio / "again.wav", 1);
  EXPECT_EQ(housekeeping::cleanup_expired_audio(0), 1u);  // everything written before now
  EXPECT_EQ(housekeeping::cleanup_expired_audio(std::int64_t{1} << 60), 0u);
}

TEST_F(HousekeepingTest, UnfinishedFilesOfACrashAreRemovedAtStart) {
  Storage& s = open();
  const fs::path audio = paths::audio_dir(), backups = backup::default_backup_directory();
  const fs::path diagnostics = paths::diagnostics_dir(), tmp = paths::temp_dir();
  auto made = webdav::staging_dir();
  ASSERT_TRUE(made) << made.error();
  const fs::path staging = *made;
  for (const auto& dir : {audio, backups, diagnostics}) fs::create_directories(dir);
  struct Case {
    fs::path file;
    bool kept;
  };
  const std::vector<Case> cases{
      {audio / ".k3_1.wav.4242-7.part", false},
      {audio / "k3_1.wav", true},
      {audio / "notes.part", true},
      {backups / "vokra-backup-2026-01-01_00-00-00-000.zip.part", false},
      {backups / "vokra-backup-2026-01-01_00-00-00-000.zip.part.Ab12Cd", false},
      {backups / "vokra-config-2026-01-01_00-00-00-000.json.part", false},
      {backups / "vokra-backup-2026-01-01_00-00-00-000.zip", true},
      {backups / "holiday.zip.part", true},
      {diagnostics / "diagnostics-2026-01-01_00-00-00.zip.part", false},
      {diagnostics / "diagnostics-2026-01-01_00-00-00-2.zip.part.0", false},
      {diagnostics / "diagnostics-2026-01-01_00-00-00.zip.part.x8Kq2Z", false},
      {diagnostics / "diagnostics-2026-01-01_00-00-00.zip", true},
      {diagnostics / "notes.zip.part", true},
      {diagnostics / "diagnostics-2026-01-01_00-00-00.zip.part.toolongname", true},
      {staging / "vokra-backup-2026-01-01_00-00-00-000.zip", false},
      {staging / "vokra-backup-2026-01-01_00-00-00-000.zip.part", false},
      {staging / "vokra-backup-2026-01-01_00-00-00-000.zip.part.Ab12Cd", false},
      {tmp / "vokra-backup-2026-01-01_00-00-00-000.zip.part", false},
      {tmp / "vokra-backup-2026-01-01_00-00-00-000.zip.part.Ab12Cd", false},
      {tmp / "vokra-backup-2026-01-01_00-00-00-000.zip", true},  // may be the user's own
      {tmp / "other.zip.part", true},
      {paths::app_data_dir() / "window-state.json.part", false},
      {paths::app_data_dir() / "window-state.json", true},
      {shell::autostart_entry_path().string() + ".part", false},
      {shell::autostart_entry_path(), true},
  };
  fs::create_directories(shell::autostart_entry_path().parent_path());
  for (const auto& c : cases) std::ofstream(c.file) << "x";
  housekeeping::settle_crash_leftovers(s);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), c.kept) << c.file;

  // A staging folder that is not the user's alone is left as it is.
  const fs::path left = staging / "vokra-backup-2026-01-02_00-00-00-000.zip";
  std::ofstream(left) << "x";
  fs::permissions(staging, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  housekeeping::settle_crash_leftovers(s);
  EXPECT_TRUE(fs::exists(left));
}

// A write into a folder of the user's that a crash cut short: the part and
// its record stay, as a process killed at that moment leaves them.
void crash_while_writing(const fs::path& target) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto f = paths::UserFile::create(target, 0644);
    if (!f || !f->write("half")) ::_exit(1);
    ::_exit(0);  // no destructor runs, as under SIGKILL
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(parts_beside(target).size(), 1u);
}

// What a crash left is the program's own; a file of another user under the
// same name, or one put at a part's name since, is not, and stays.
TEST_F(HousekeepingTest, TheSweepRemovesOnlyTheUsersOwnFiles) {
  Storage& s = open();
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  crash_while_writing(out / "cut.json");
  crash_while_writing(out / "replaced.json");
  const fs::path replaced = parts_beside(out / "replaced.json").at(0);
  fs::remove(replaced);
  std::ofstream(replaced) << "the user's own";
  const bool root = ::getuid() == 0;
  std::vector<fs::path> others;
  if (root) {
    // Another user's files under every name the sweep takes for ours.
    crash_while_writing(out / "other.json");
    others.push_back(parts_beside(out / "other.json").at(0));
    auto staging = webdav::staging_dir();
    ASSERT_TRUE(staging) << staging.error();
    fs::create_directories(shell::autostart_entry_path().parent_path());
    for (const fs::path& p : {paths::temp_dir() / "vokra-backup-2026-01-01_00-00-00-000.zip.part",
                              *staging / "vokra-backup-2026-01-01_00-00-00-000.zip",
                              fs::path(shell::autostart_entry_path().string() + ".part"),
                              fs::path((paths::app_data_dir() / "window-state.json.part").string())}) {
      std::ofstream(p) << "x";
      others.push_back(p);
    }
    for (const auto& p : others) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  }
  housekeeping::settle_crash_leftovers(s);
  EXPECT_TRUE(parts_beside(out / "cut.json").empty());
  EXPECT_FALSE(fs::exists(out / "cut.json"));
  EXPECT_EQ(slurp(replaced), "the user's own");
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << "another user's file went: " << p;
  EXPECT_TRUE(fs::is_empty(paths::user_file_records_dir()));
  if (!root) GTEST_SKIP() << "making another user's files takes root; the user's own were checked";
}

}  // namespace
}  // namespace vokra::storage::testing
