// Start at login, the opener's refusals, message boxes and file dialogs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "shell/facilities.h"
#include "shell/file_dialog.h"
#include "shell/message_box.h"
#include "temp_env.h"

namespace vokra::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string rather than an exception, so a missing entry
// or log shows up as a failed comparison in the calling test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks one entry through its whole life: off, on, hidden by the desktop, deleted, and deleted
// again. XDG_CONFIG_HOME must be set before this runs, because the result of getenv goes straight
// into a path.
TEST(Autostart, EntryRunsThisProgramMinimizedAndCanBeSwitchedOff) {
  HeadlessFacilities facilities({"--minimized"}, "/opt/Vokra App/vokra");
  const fs::path entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "vokra.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  (void)facilities.autostart_disable();
  // The disable just before this clears an entry left by an earlier run. Its result is dropped
  // because only the state afterwards matters.
  EXPECT_FALSE(*facilities.autostart_enabled());

  ASSERT_TRUE(facilities.autostart_enable().ok());
  EXPECT_TRUE(*facilities.autostart_enabled());
  // The whole text is compared, so a changed key, order or line ending fails here. The program
  // path is quoted for its space, while the plain argument stays bare.
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vokra\n"
            "Comment=Voice dictation\n"
            "Exec=\"/opt/Vokra App/vokra\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  // Switched off in the desktop's own settings: counts as disabled.
  {
    // Appending keeps the earlier lines, so X-GNOME-Autostart-enabled=true is still in the file
    // and Hidden=true has to outweigh it.
    std::ofstream out(entry, std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_FALSE(*facilities.autostart_enabled());

  // The entry already counts as disabled, but its file is still there. Disabling must delete it
  // all the same, and must succeed again once there is nothing to delete.
  ASSERT_TRUE(facilities.autostart_disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(facilities.autostart_disable().ok());  // already off
}

// Two layers of escaping meet in Exec: quoting puts a backslash before a special character, then
// the entry format doubles each backslash. So $ is written as \\$ in the file, and one backslash
// in the path becomes four. A percent sign is doubled because a single one starts a field code,
// and it needs no quotes.
TEST(Autostart, ExecQuotesWhatTheDesktopWouldOtherwiseSplitOrExpand) {
  struct Row {
    const char* exe;
    const char* exec_line;
  };
  const Row rows[] = {
      {"/usr/bin/vokra", "Exec=/usr/bin/vokra --minimized"},
      {"/home/a b/vokra", "Exec=\"/home/a b/vokra\" --minimized"},
      {"/home/x$HOME/vokra", "Exec=\"/home/x\\\\$HOME/vokra\" --minimized"},
      {"/home/q\"t/vokra", "Exec=\"/home/q\\\\\"t/vokra\" --minimized"},
      {"/home/back\\slash/vokra", "Exec=\"/home/back\\\\\\\\slash/vokra\" --minimized"},
      {"/home/100%/vokra", "Exec=/home/100%%/vokra --minimized"},
  };
  for (const auto& row : rows) {
    std::string text = autostart_entry_text(row.exe, {"--minimized"});
    // The added newline ties the match to the end of the line, so extra text after --minimized
    // fails too.
    EXPECT_NE(text.find(std::string(row.exec_line) + "\n"), std::string::npos) << text;
  }
}

// The desktop's opener as a stand-in on PATH that records each address it
// is given, one a line, and ends with `code`.
class StandInOpener {
 public:
  // Creating bin_ also creates root, where the script later writes its record. The folder must
  // exist before ends_with puts the script into it.
  explicit StandInOpener(const fs::path& root) : bin_(root / "bin"), record_(root / "opened.txt") {
    fs::create_directories(bin_);
    ends_with(0);
  }
  // Truncating lets a test change the exit code midway, as the same file is rewritten. The stream
  // is a temporary that closes at the end of its statement, before the script can be run; Linux
  // refuses to execute a file still open for writing. The record path sits in single quotes in the
  // script, so it must not contain one.
  void ends_with(int code) {
    std::ofstream(bin_ / "xdg-open", std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\nexit " << code << "\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  // Records the address, then holds until `gate` exists.
  void holds_until(const fs::path& gate) {
    // The address is recorded before the wait begins, and the script looks for the gate every 0.05
    // seconds. Once the gate appears it exits with 0, so a held link ends as a success.
    std::ofstream(bin_ / "xdg-open", std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\nwhile [ ! -e '" << gate.string()
        << "' ]; do sleep 0.05; done\nexit 0\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  std::string path() const { return bin_.string() + ":/usr/bin:/bin"; }
  // With no record file the list is empty, which is how a test sees that no opener ran.
  std::vector<std::string> given() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path bin_, record_;
};

// A link of `chars` characters of two bytes each after an ASCII head: a cut
// by bytes would end inside one of them.
std::string long_link(const std::string& head, std::size_t chars) {
  std::string link = head;
  for (std::size_t i = head.size(); i < chars; ++i) link += "\u00E9";
  return link;
}

// What a message repeats of such a link: its first 200 characters and "…".
std::string shown_link(const std::string& head) { return long_link(head, 200) + "\u2026"; }

// Turns the callback into a plain return value by blocking until it is called. The promise is a
// local captured by reference, so the function must not return before the verdict arrives; a
// callback that is never called would hang the test.
Status open_now(HeadlessFacilities& facilities, const std::string& target) {
  std::promise<Status> verdict;
  facilities.open_path(target, [&verdict](Status s) { verdict.set_value(std::move(s)); });
  return verdict.get_future().get();
}

// Web addresses go to the desktop's opener; anything else is refused before
// an opener runs, as a path handed to its default application could run a
// script a page was tricked into naming.
TEST(Opener, OpensOnlyWebAddressesWithTheDesktopsOpener) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path root = paths::temp_dir() / fmt::format("vokra-opener-{}", ::getpid());
  fs::remove_all(root);
  StandInOpener opener(root);
  vokra::testing::ScopedEnv path("PATH", opener.path().c_str());
  HeadlessFacilities facilities({});
  // A folder that really exists, so its refusal cannot be put down to a missing path.
  const std::string existing = paths::temp_dir().string();
  struct Row {
    std::string target;
    bool allowed;
  };
  const Row rows[] = {
      {"https://vokra.app/changelog", true},
      {"HTTP://127.0.0.1:8080/feedback.html", true},
      {existing, false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://host/a b", false},
      {"--help", false},
      {"/no/such/folder/anywhere", false},
      {"", false},
  };
  std::vector<std::string> want;
  for (const auto& row : rows) {
    Status s = open_now(facilities, row.target);
    EXPECT_EQ(s.ok(), row.allowed) << row.target;
    if (row.allowed) {
      // Kept exactly as given: the upper-case HTTP address must be allowed and also reach the
      // opener unchanged.
      want.push_back(row.target);
    } else {
      EXPECT_NE(s.error().find("refused to open"), std::string::npos) << s.error();
    }
  }
  // A page's megabyte of text is not said back whole.
  Status huge = open_now(facilities, long_link("file:///", 200'000));
  EXPECT_EQ(huge.error(), "shell: refused to open '" + shown_link("file:///") + "': only http(s) addresses can be opened");
  // Both lists must match in content and order. A refused target that still reached the opener
  // would appear here as an extra line.
  EXPECT_EQ(opener.given(), want);
  EXPECT_EQ(facilities.opened(), want);
  fs::remove_all(root);
}

// An opener that fails, or none at all, is the link's failure, never success.
TEST(Opener, TheOpenersFailureIsTheAnswer) {
  const fs::path root = paths::temp_dir() / fmt::format("vokra-opener-fails-{}", ::getpid());
  fs::remove_all(root);
  StandInOpener opener(root);
  HeadlessFacilities facilities({});
  const std::string url = "https://vokra.app/about";
  {
    vokra::testing::ScopedEnv path("PATH", opener.path().c_str());
    // Rewrites the script in place, so the opener now records the address and then fails with 3.
    opener.ends_with(3);
    Status s = open_now(facilities, url);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to open link: " + url + " (xdg-open ended with code 3)");
    // Within the length one argument may have, so the opener runs and fails.
    Status long_failed = open_now(facilities, long_link(url + "/", 60'000));
    // The link takes 24 bytes for its head and 59,976 times 2 for the rest, 119,976 in all, which
    // is under Linux's limit of 131,072 for one argument. The message still shows only the first
    // 200 characters.
    EXPECT_EQ(long_failed.error(), "Failed to open link: " + shown_link(url + "/") + " (xdg-open ended with code 3)");
  }
  {
    // This folder is never created, so the search for xdg-open finds nothing and the start itself
    // fails, unlike the exit code above.
    vokra::testing::ScopedEnv path("PATH", (root / "empty").string().c_str());
    Status s = open_now(facilities, url);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to open link: " + url + " (xdg-open could not start: No such file or directory (os error 2))");
  }
  fs::remove_all(root);
}

// Openers that hang hold their places: past a few the click is refused with
// a reason, and the program waits for every opener it started before it ends.
TEST(Opener, OnlyAFewLinksOpenAtOnceAndNoneOutlivesTheProgram) {
  const fs::path root = paths::temp_dir() / fmt::format("vokra-opener-busy-{}", ::getpid());
  fs::remove_all(root);
  StandInOpener opener(root);
  const fs::path gate = root / "gate";
  opener.holds_until(gate);
  vokra::testing::ScopedEnv path("PATH", opener.path().c_str());
  // Declared outside the block so the futures outlive the facilities object whose end is being
  // tested.
  std::vector<std::future<Status>> pending;
  {
    // Held by pointer so the test can choose the moment of destruction with reset().
    auto facilities = std::make_unique<HeadlessFacilities>(std::vector<std::string>{});
    for (int i = 0; i < HeadlessFacilities::kMaxLinksOpening; ++i) {
      // The callback can run long after this pass of the loop has ended, so it shares ownership of
      // the promise.
      auto verdict = std::make_shared<std::promise<Status>>();
      pending.push_back(verdict->get_future());
      facilities->open_path(fmt::format("https://vokra.app/{}", i), [verdict](Status s) { verdict->set_value(std::move(s)); });
    }
    // The gate is still closed, so this returns only if the refusal comes at once; a request
    // queued for a free place would block here forever.
    Status refused = open_now(*facilities, "https://vokra.app/one-more");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), fmt::format("Failed to open link: https://vokra.app/one-more ({} links are still opening)",
                                           HeadlessFacilities::kMaxLinksOpening));
    Status huge = open_now(*facilities, long_link("https://vokra.app/", 200'000));
    EXPECT_EQ(huge.error(), fmt::format("Failed to open link: {} ({} links are still opening)",
                                        shown_link("https://vokra.app/"), HeadlessFacilities::kMaxLinksOpening));
    // The gate must be created before the reset: the openers loop until it exists, and the reset
    // waits for them.
    std::ofstream(gate).put('\n');
    facilities.reset();  // waits for the openers it started
    for (auto& p : pending) {
      // A zero wait checks that each verdict was delivered before the reset returned. The
      // assertion also keeps get() from blocking on one that was not.
      ASSERT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      EXPECT_TRUE(p.get().ok());
    }
  }
  fs::remove_all(root);
}

TEST(MessageBox, IsLoggedAndKept) {
  // Boxes shown earlier in the same process stay in the list, so the test compares against a
  // starting count instead of expecting exactly one.
  auto before = shown_message_boxes().size();
  show_message_box("Vokra", "The database was damaged and has been replaced.", BoxKind::Warning);
  auto boxes = shown_message_boxes();
  ASSERT_EQ(boxes.size(), before + 1);
  EXPECT_EQ(boxes.back().title, "Vokra");
  EXPECT_EQ(boxes.back().kind, BoxKind::Warning);
  // Read straight after the call, so the line must have reached the file by then. A search is used
  // because the log can hold other lines.
  std::string log = read_file(paths::logs_dir() / "vokra.log");
  EXPECT_NE(log.find("[shell] message box: Vokra: The database was damaged and has been replaced."), std::string::npos);
}

TEST(FileDialog, ReadsWhatThePageAsksForIntoWhatAChooserShows) {
  // The extra braces around the filter make an array holding one object; without them the JSON
  // library would build a bare object.
  auto save = read_file_dialog_request(
      "save", Json{{"defaultPath", "/data/out/history.json"}, {"filters", {{{"name", "JSON Files"}, {"extensions", {"json"}}}}}},
      "en");
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->action, FileDialogAction::Save);
  // The default path is split at its last slash into a starting folder and a suggested file name.
  EXPECT_EQ(save->folder, "/data/out");
  EXPECT_EQ(save->name, "history.json");
  EXPECT_EQ(save->title, "Save");
  EXPECT_EQ(save->accept_label, "_Save");
  ASSERT_EQ(save->filters.size(), 1u);
  EXPECT_EQ(save->filters[0].extensions, std::vector<std::string>{"json"});

  // A bare name starts in the Documents folder; the page's title wins over ours.
  auto bare = read_file_dialog_request("save", Json{{"defaultPath", "report.zip"}, {"title", "保存诊断包"}}, "zh-CN");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(paths::documents_dir());
  EXPECT_EQ(bare->folder, paths::documents_dir()->string());
  EXPECT_EQ(bare->name, "report.zip");
  EXPECT_EQ(bare->title, "保存诊断包");
  EXPECT_EQ(bare->cancel_label, "取消(_C)");

  // For a folder request the default path is itself the choice: /data/models is selected and the
  // chooser starts in its parent, /data.
  auto folder = read_file_dialog_request("open", Json{{"directory", true}, {"defaultPath", "/data/models"}}, "zh-CN");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->action, FileDialogAction::Folder);
  EXPECT_EQ(folder->title, "选择文件夹");
  EXPECT_EQ(folder->selected, "/data/models");
  EXPECT_EQ(folder->folder, "/data");
  // The answer's shape follows the request: null when nothing was chosen, one string for a single
  // choice, an array when multiple was asked for.
  EXPECT_EQ(file_dialog_answer(*folder, {}), Json(nullptr));
  EXPECT_EQ(file_dialog_answer(*folder, {"/x"}), Json("/x"));
  auto many = read_file_dialog_request("open", Json{{"multiple", true}}, "en");
  ASSERT_TRUE(many);
  EXPECT_EQ(file_dialog_answer(*many, {"/a", "/b"}), Json::array({"/a", "/b"}));

  // What no chooser could show sensibly is refused with the reason.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"filters", {{{"name", "any"}, {"extensions", {"*"}}}}}}, "an extension is letters"},
      {Json{{"filters", {{{"name", "x"}, {"extensions", {"j.son"}}}}}}, "an extension is letters"},
      {Json{{"filters", Json::array({Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}, Json{{"name", "x"}, {"extensions", {"a"}}},
                                     Json{{"name", "x"}, {"extensions", {"a"}}}})}},
       "at most 16 filters"},
      {Json{{"title", "two\nlines"}}, "control character"},
      {Json{{"title", std::string(300, 't')}}, "longer than 256 bytes"},
      {Json{{"multiple", "yes"}}, "needs a boolean multiple"},
      {Json("open"), "needs an object of options"},
  };
  // Each reason is matched as part of the message. The long list holds 17 filters, one past the
  // limit of 16, and the 300-byte title is over the limit of 256.
  for (const auto& [options, why] : refused) {
    auto r = read_file_dialog_request("open", options, "en");
    ASSERT_FALSE(r) << options.dump();
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

TEST(FileDialog, OneDialogAtATimeASecondRequestRaisesTheFirstAndAnswersNone) {
  HeadlessFacilities f({});
  std::vector<FileDialogRequest> shown;
  std::function<void(Result<std::vector<std::string>>)> pending;
  int raised = 0;
  // The presenter only stores the request and its callback, so a dialog stays open until the test
  // calls pending.
  f.set_file_dialog_presenter(
      [&](FileDialogRequest r, std::function<void(Result<std::vector<std::string>>)> done) {
        shown.push_back(std::move(r));
        pending = std::move(done);
      },
      [&] { ++raised; });
  f.set_language_source([] { return std::string("zh-CN"); });
  std::vector<Json> answers;
  // Folds failures into the same list as marked strings, so one vector shows the order of all
  // answers.
  auto keep = [&](Result<Json> r) { answers.push_back(r ? *r : Json("error: " + r.error())); };

  f.file_dialog("save", Json{{"defaultPath", "/tmp/a.json"}}, keep);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "保存");
  EXPECT_TRUE(answers.empty()) << "the first waits for the user";
  // Answered with null at once while the first still waits, so the second request's answer is the
  // first in the list.
  f.file_dialog("open", Json::object(), keep);
  EXPECT_EQ(shown.size(), 1u) << "no second dialog";
  EXPECT_EQ(raised, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json(nullptr));

  pending(std::vector<std::string>{"/tmp/b.json"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], Json("/tmp/b.json"));
  f.file_dialog("open", Json::object(), keep);
  EXPECT_EQ(shown.size(), 2u) << "free again once answered";
  // A failed dialog reaches the page as an error, distinct from the null that means nothing was
  // chosen.
  pending(err("gone"));
  EXPECT_EQ(answers.back(), Json("error: gone"));

  // Without a presenter (the simulated desktop) a queued answer, then none.
  f.set_file_dialog_presenter(nullptr, nullptr);
  // One answer is queued for two requests: the first uses it up and the second gets null.
  f.answer_file_dialog(Json("/picked"));
  f.file_dialog("open", Json::object(), keep);
  f.file_dialog("open", Json::object(), keep);
  EXPECT_EQ(answers[answers.size() - 2], Json("/picked"));
  EXPECT_EQ(answers.back(), Json(nullptr));
}

}  // namespace
}  // namespace vokra::shell
