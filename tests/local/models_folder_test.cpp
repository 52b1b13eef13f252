// The models folder: ids, the override, moving the folder, opening and
// deleting, and the busy set that guards them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/user_file.h"
#include "local/download_busy.h"
#include "local/models_folder.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;
namespace fs = std::filesystem;

// Checks how model ids become folders, how the models folder is changed, opened and deleted, and
// how the busy set keeps downloads and folder changes apart. The override, the busy set and the
// change marker outlast a single call, so tests release what they take. A folder change validates
// the path, moves the models if asked, and hands the new setting to a save callback. Copies are
// built under a temporary name beside the target, so a failed or killed copy never appears as a
// finished model.
TEST(ModelIds, OnlyPlainFolderNames) {
  const std::string ok96(96, 'a');
  // 96 characters is the longest id accepted; the list below starts refusing at 97. A single dot
  // inside a name is fine, but a leading dot or two dots in a row are not.
  for (const std::string& id : {std::string("sensevoice-small-gguf"), std::string("a.b"), std::string("A_1-z"), ok96}) {
    auto r = model_dir(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(*r, models_dir() / id);
  }
  for (const std::string& id : {std::string(""), std::string(97, 'a'), std::string(".hidden"), std::string("a..b"),
                               std::string("a/b"), std::string("a\\b"), std::string("a b"), std::string("é")}) {
    auto r = model_dir(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().starts_with("Invalid model id: ")) << r.error();
  }
  // The message quotes the first 60 characters of a bad id and then an ellipsis, so a huge id
  // cannot flood it. The next case shows a newline turned into a space, which keeps the error on
  // one line.
  EXPECT_EQ(model_dir(std::string(100, 'x') + "/").error(), "Invalid model id: " + std::string(60, 'x') + "…");
  EXPECT_EQ(model_dir("a\nb").error(), "Invalid model id: a b");
}

// Paths are equal when their components are. Doubled or trailing separators, an inner "." and the
// case of the drive letter do not count. The case of folder names does, and ".." is not resolved,
// since the text alone cannot tell where it leads through a link.
TEST(PathEquality, ComponentsNotSpelling) {
  EXPECT_TRUE(same_path("C:\\models\\a", "C:/models/a"));
  EXPECT_TRUE(same_path("C:\\models\\a", "C:\\models\\a\\"));
  EXPECT_TRUE(same_path("C:\\models\\a", "c:\\models\\.\\a"));
  EXPECT_TRUE(same_path("/data//models/", "/data/models"));
  EXPECT_FALSE(same_path("C:\\models\\a", "C:\\models\\A"));
  EXPECT_FALSE(same_path("C:\\models\\a", "C:\\models\\x\\..\\a"));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/a", "a"));
}

TEST(BusySet, OneHolderPerFolderAndNoneDuringAChange) {
  {
    // The returned value is the hold itself, so it has to stay in a variable for as long as the
    // folder should be busy.
    auto first = acquire_download_busy("/m/a");
    ASSERT_TRUE(first);
    // The trailing slash makes a different string but the same folder, so this must be refused.
    auto second = acquire_download_busy("/m/a/");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kBusyMessage);
    EXPECT_TRUE(acquire_download_busy("/m/b"));
    auto change = begin_models_dir_change();
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error(),
              "vokra_error:download_busy:Wait for active model downloads to finish before changing the model directory");
  }
  // The hold ended with the block above, so the same folder can be taken again.
  EXPECT_TRUE(acquire_download_busy("/m/a"));
  // The result is thrown away, yet the change stays in force, as the next line shows. Unlike a
  // download hold it does not end with a scope, so end_models_dir_change must be called.
  ASSERT_TRUE(begin_models_dir_change());
  EXPECT_FALSE(begin_models_dir_change());
  EXPECT_FALSE(acquire_download_busy("/m/c"));
  end_models_dir_change();
  EXPECT_TRUE(acquire_download_busy("/m/c"));
}

// Adds a save callback that records what would go into the settings store, so tests can tell
// whether a change was saved and with what value.
class Folders : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    saved_.clear();
  }
  // Takes Json because null is a valid request too: it means going back to the default folder.
  Result<std::string> set(const Json& dir, bool move) {
    return set_models_dir(dir, move, [this](const std::string& v) {
      saved_.push_back(v);
      return ok_status();
    });
  }
  static void file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Saved values in the order they arrived; an empty string stands for the default folder.
  std::vector<std::string> saved_;
};

TEST_F(Folders, MovingTheFolderMovesItsModelsAndKeepsClashes) {
  file(models() / "a-gguf" / "m.gguf", "aaaa");
  file(models() / "b-gguf" / "m.gguf", "bbbb");
  const fs::path target = home_.root() / "elsewhere" / "models";
  // The target already has a b-gguf with other content, so this model clashes when the folder is
  // moved.
  file(target / "b-gguf" / "m.gguf", "already there");
  // The spaces around the path must be trimmed before it is used, returned and saved.
  auto r = set(Json("  " + target.string() + "  "), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, target.string());
  EXPECT_EQ(saved_, std::vector<std::string>{target.string()});
  EXPECT_EQ(models_dir(), target);
  EXPECT_EQ(read_file(target / "a-gguf" / "m.gguf"), "aaaa");
  EXPECT_FALSE(fs::exists(models() / "a-gguf"));
  EXPECT_EQ(read_file(target / "b-gguf" / "m.gguf"), "already there");
  // A clashing model stays in the old folder. Neither copy is overwritten or lost, and the move as
  // a whole still succeeds.
  EXPECT_EQ(read_file(default_models_dir() / "b-gguf" / "m.gguf"), "bbbb");
  // The new folder is tested for writing with a small file, which must not be left among the
  // models.
  EXPECT_FALSE(fs::exists(target / ".vokra_write_test"));
  Json info = get_models_dir();
  EXPECT_EQ(info.dump(), Json({{"current", target.string()}, {"default_dir", default_models_dir().string()},
                               {"is_custom", true}}).dump());

  // Back to the default: override gone, setting empty, not custom.
  ASSERT_TRUE(set(Json(nullptr), false));
  EXPECT_EQ(saved_.back(), "");
  EXPECT_EQ(get_models_dir()["is_custom"], false);
  EXPECT_TRUE(fs::exists(target / "a-gguf"));  // not moved back without moveExisting
}

TEST_F(Folders, TheSameFolderWrittenDifferentlyMovesNothingButStillSaves) {
  file(models() / "a-gguf" / "m.gguf", "aaaa");
  set_models_dir_override(default_models_dir());
  // While a change is marked as running, another one is refused. The call below succeeds all the
  // same, which shows that naming the current folder again does not start a change.
  ASSERT_TRUE(begin_models_dir_change());  // a change that would be refused
  auto r = set(Json(default_models_dir().string() + "/"), true);
  // Ended before the ASSERT, because a failure there would leave the marker set and block later
  // tests.
  end_models_dir_change();
  ASSERT_TRUE(r) << r.error();
  // The path comes back as it was written, with its slash, although it was recognised as the
  // default folder.
  EXPECT_EQ(*r, default_models_dir().string() + "/");
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_EQ(get_models_dir()["is_custom"], false);
}

TEST_F(Folders, RefusalsChangeNothing) {
  auto relative = set(Json("models/here"), true);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "The models folder must be an absolute path: models/here");
  // The file system would stop at the NUL and create "cut".
  auto nul = set(Json((home_.root() / "cut").string() + std::string("\0rest", 5)), true);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Invalid path: it contains a control character");
  EXPECT_FALSE(fs::exists(home_.root() / "cut"));
  {
    // A download into one model of the current folder blocks the change of the whole folder, even
    // though the new folder has nothing to do with it.
    auto held = acquire_download_busy(models() / "x-gguf");
    ASSERT_TRUE(held);
    auto busy = set(Json((home_.root() / "other").string()), true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kDirChangeBusyMessage);
  }
  // These checks cover the three refusals above: nothing saved, no override and no folder created.
  // They come before the failed save below, which does get as far as changing the folder.
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(models_dir(), default_models_dir());
  EXPECT_FALSE(fs::exists(home_.root() / "other"));
  // A failed save is reported; the move itself is done.
  auto failed = set_models_dir(Json((home_.root() / "third").string()), false,
                               [](const std::string&) -> Status { return err("database is locked"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to save setting: database is locked");
}

TEST_F(Folders, ANewFolderInsideTheOldOneIsNotCopiedIntoItself) {
  file(models() / "a-gguf" / "m.gguf", "aaaa");
  // The target lies inside the folder being moved, so "nested" is itself one of the entries to
  // move. It has to be skipped, or it would be copied into its own child.
  const fs::path inner = models() / "nested" / "models";
  auto r = set(Json(inner.string()), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(inner / "a-gguf" / "m.gguf"), "aaaa");
  EXPECT_TRUE(fs::is_directory(models() / "nested"));
  EXPECT_FALSE(fs::exists(inner / "nested"));
}

// The folder a dialog answers may reach the old folder through a link: the
// move judges where it lands on disk, not how the path is spelled.
TEST_F(Folders, ANewFolderInsideTheOldOneThroughALinkIsNotCopiedIntoItself) {
  file(models() / "a-gguf" / "m.gguf", "aaaa");
  const fs::path link = home_.root() / "linked";
  fs::create_directory_symlink(models(), link);
  // Spelled through the link, this path does not begin with the old folder's path, so comparing
  // the text would miss that it lies inside.
  const fs::path inner = link / "nested" / "models";
  auto r = set(Json(inner.string()), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(inner / "a-gguf" / "m.gguf"), "aaaa");
  EXPECT_TRUE(fs::is_directory(models() / "nested"));
  EXPECT_FALSE(fs::exists(inner / "nested"));
}

TEST_F(Folders, AMissingOldFolderOrNoMoveOnlyCreatesAndProbes) {
  // With the old folder gone there is nothing to move. That is no error: the target is created
  // and, once the write test has cleaned up, is empty.
  fs::remove_all(models());
  const fs::path target = home_.root() / "fresh";
  ASSERT_TRUE(set(Json(target.string()), true));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Folders, ACopyThatFailsLeavesNoHalfModelAndLinksAreNotFollowed) {
  const fs::path src = home_.root() / "src-model";
  file(src / "a.gguf", std::string(4096, 'x'));
  // A pipe is no regular file, so it makes the copy fail partway through the model.
  ASSERT_EQ(::mkfifo((src / "zz-pipe").c_str(), 0600), 0);
  const fs::path dest = home_.root() / "dest-model";
  auto r = copy_path_recursive(src, dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to copy file: ")) << r.error();
  // Neither the final name nor the temporary one may remain. Otherwise half a model could be taken
  // for a whole one or block the next attempt.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(home_.root() / "dest-model.vokra-moving"));

  fs::remove(src / "zz-pipe");
  file(home_.root() / "outside" / "secret.txt", "not a model");
  fs::create_directory_symlink(home_.root() / "outside", src / "link");
  ASSERT_TRUE(copy_path_recursive(src, dest));
  EXPECT_EQ(read_file(dest / "a.gguf"), std::string(4096, 'x'));
  // The link is copied as a link. Following it would pull files from outside the model into the
  // new folder.
  EXPECT_TRUE(fs::is_symlink(dest / "link"));
}

// A move to another disk killed during a model's files leaves the model's
// half-built folder; the next start's sweep removes it, and only it.
TEST_F(Folders, AFolderHalfCopiedByAKilledMoveIsSweptAtTheNextStart) {
  const fs::path src = home_.root() / "src-model";
  file(src / "a.gguf", std::string(1000, 'a'));
  file(src / "b.gguf", std::string(1000, 'b'));
  // Only this file is larger than the child's limit: 65536 bytes against 16384. The two files of
  // 1000 bytes fit under it.
  file(src / "c.gguf", std::string(64 * 1024, 'c'));
  const fs::path dest = home_.root() / "chosen" / "model";
  const fs::path moving = dest.string() + ".vokra-moving";
  fs::create_directories(dest.parent_path());
  // A folder of the user's that happens to end in the same suffix. The sweep must go by its
  // records, not by the name.
  file(home_.root() / "chosen" / "other.vokra-moving" / "mine.txt", "the user's own");
  // The copy runs in a child process so that the signal ends only that process and the test can
  // look at what is left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Writing past the file size limit raises SIGXFSZ, which ends a process by default. If the copy
  // survives, the child exits normally and the WIFSIGNALED check below reports it.
  if (child == 0) {
    // The file size limit kills the copy as it writes the large file.
    const rlimit limit{16 * 1024, 16 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)copy_path_recursive(src, dest);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy was meant to be killed";
  ASSERT_TRUE(fs::is_directory(moving));
  EXPECT_GE(paths::remove_unfinished_user_files(), 1u);
  EXPECT_FALSE(fs::exists(moving));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(read_file(home_.root() / "chosen" / "other.vokra-moving" / "mine.txt"), "the user's own");
  // The record goes away with the folder it names, so a later start has nothing left to sweep.
  EXPECT_TRUE(fs::is_empty(paths::user_file_records_dir()));
}

TEST_F(Folders, OpeningPassesThePathAsOneArgumentWithoutAShell) {
  // A stand-in xdg-open on PATH that records its arguments, one per line.
  const fs::path bin = home_.root() / "bin";
  const fs::path record = home_.root() / "opened.txt";
  file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  // Spaces, a semicolon and $( ) are all legal in a folder name. If the path went through a shell,
  // it would be split and "touch pwned" would run.
  const fs::path odd = home_.root() / "my models; touch pwned $(id)";
  set_models_dir_override(odd);
  auto r = open_models_folder();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, odd.string());
  // The opener writes its record a moment after it starts: wait for the whole line.
  for (int i = 0; i < 2000 && read_file(record) != odd.string() + "\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after about 20 seconds of waiting, and this check then fails with
  // whatever was recorded.
  EXPECT_EQ(read_file(record), odd.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  auto one = open_model_folder("fresh-gguf");
  ASSERT_TRUE(one);
  // Opening a model that has no folder yet creates the folder, inside the overridden models
  // folder.
  EXPECT_TRUE(fs::is_directory(odd / "fresh-gguf"));
  auto bad = open_model_folder("..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid model id: ..");
}

TEST_F(Folders, DeletingAModel) {
  file(models() / "a-gguf" / "m.gguf", "aaaa");
  file(home_.root() / "keep" / "k.txt", "outside");
  // The model contains a link to a folder outside it. Deleting has to remove the link and leave
  // the files behind it alone.
  fs::create_directory_symlink(home_.root() / "keep", models() / "a-gguf" / "link");
  {
    auto held = acquire_download_busy(models() / "a-gguf");
    auto busy = delete_model("a-gguf");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kBusyMessage);
    EXPECT_TRUE(fs::exists(models() / "a-gguf" / "m.gguf"));
  }
  // Works now because the hold ended with the block above.
  ASSERT_TRUE(delete_model("a-gguf"));
  EXPECT_FALSE(fs::exists(models() / "a-gguf"));
  EXPECT_EQ(read_file(home_.root() / "keep" / "k.txt"), "outside");
  EXPECT_EQ(count("level=INFO target=vokra::models::registry Deleted model: a-gguf"), 1u);
  ASSERT_TRUE(delete_model("a-gguf"));  // nothing there: null, no record
  EXPECT_EQ(count("Deleted model"), 1u);
  EXPECT_EQ(delete_model("../..").error(), "Invalid model id: ../..");
}

TEST_F(Folders, StartUpTrimsTheStoredFolder) {
  // A setting of nothing but spaces counts as not set, and so does the number below. Neither
  // changes the folder or writes the log line.
  apply_models_dir_setting(Json("   "));
  EXPECT_EQ(models_dir(), default_models_dir());
  apply_models_dir_setting(Json(42));
  EXPECT_EQ(models_dir(), default_models_dir());
  EXPECT_EQ(count("Custom models dir from DB"), 0u);
  // U+3000 is the ideographic space, so trimming has to know Unicode spaces as well as ASCII ones.
  // The newline that ends the expected log text shows that nothing trails the path.
  apply_models_dir_setting(Json("\u3000 /srv/models \n"));
  EXPECT_EQ(models_dir(), fs::path("/srv/models"));
  EXPECT_EQ(count("level=INFO target=vokra Custom models dir from DB: /srv/models\n"), 1u);
}

}  // namespace
}  // namespace vokra::testing
