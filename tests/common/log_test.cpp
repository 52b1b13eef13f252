/*
 * Exercises the log file behind write_log_line, the level filter and the lines a panic leaves,
 * with a data folder for each test. A test prepares what stands at vokra.log, logs through the
 * free functions, then reads the file back as text or lines. The logger's open handle and its
 * filter outlast a single call, so a test that changes VOKRA_LOG follows with reload_filter or
 * init_logging, and one that needs a fresh start calls close_log_file. The panic tests let a child
 * process die and read its last line in the parent.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "temp_env.h"

namespace vokra::log {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDataHome;
namespace fs = std::filesystem;

// 5 MiB, 5 * 1024 * 1024 bytes. The tests on both sides of the limit hold only while this equals
// the size at which the logger rotates.
constexpr std::uintmax_t kLimit = 5'242'880;

// The newline that ends the last line adds no empty entry, so the size of the result is the number
// of log lines. A last line without its newline would still be counted.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void make_sized_file(const fs::path& p, std::uintmax_t size) {
  // The parent folder has to exist before the stream opens, and the inner block closes the stream
  // so that its byte is written before the file is resized.
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << "x"; }
  fs::resize_file(p, size);  // sparse: no 5 MiB of real writes
}

// file_ is built from home_, so home_ has to stay declared first: members are initialised in the
// order of their declaration.
class LogTest : public ::testing::Test {
 protected:
  TempDataHome home_;
  fs::path file_ = home_.logs() / "vokra.log";
};

TEST_F(LogTest, LineFormatCreatesFolderAndKeepsEveryEntryOnOneLine) {
  write_log_line("[storage] opened é");
  // A field that tries to start a line of its own stays inside this one.
  write_log_line("two\n[2099-01-01 00:00:00.000] [vokra] [provider] forged\r\x1b\u2028x");
  const std::string text = read_file(file_);
  // The pattern has to match the whole text, so a third line would fail it. Newline, carriage
  // return, escape and U+2028 come back as visible escapes, while the é stays as it was: only what
  // could break or disguise a line is rewritten.
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[storage\] opened é\n)"
                        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] two\\n\[2099-01-01 00:00:00\.000\] \[vokra\] )"
                        R"(\[provider\] forged\\r\\u001b\\u2028x\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask leaves the permission bits alone: the log is readable and writable by its owner and
  // closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A FIFO at vokra.log whose reader opens it and never reads: a log that
// wrote into it would stop at the first full pipe, and with it every call
// that logs. The lines are dropped instead, and nothing reaches the FIFO.
TEST_F(LogTest, AFifoWhoseReaderNeverReadsStopsNoCall) {
  fs::create_directories(home_.logs());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  // O_NONBLOCK lets the reading end open while there is no writer yet, and makes the later reads
  // return at once when the pipe is empty.
  const int reader = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Far more than a pipe holds.
  auto logging = std::async(std::launch::async, [] {
    // 4000 lines of 100 characters are 400,000 bytes even before the time stamps, against the 64
    // KiB a Linux pipe holds by default.
    for (int i = 0; i < 4000; ++i) write_log_line(std::string(100, 'x'));
  });
  // Taken before the draining below starts. Draining makes room in the pipe and would free a stuck
  // writer, so a later look could not tell that logging had waited.
  const bool returned = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  bool reached = false;
  char buf[65536];
  // Drained until the writer ends, so that a stuck writer fails the test
  // instead of hanging it.
  while (logging.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) reached |= ::read(reader, buf, sizeof buf) > 0;
  // One more read after the writer has ended, for bytes written between the loop's last read and
  // that end. An empty pipe gives 0 or -1, so reached turns true only on real data.
  reached |= ::read(reader, buf, sizeof buf) > 0;
  ::close(reader);
  close_log_file();
  EXPECT_TRUE(returned) << "logging waited on the FIFO's reader";
  EXPECT_FALSE(reached) << "lines went into the FIFO";
}

// A link at vokra.log, put there before the first line or while the log
// is open, never has our lines appended to the file it names: the log is
// made afresh in the link's place.
TEST_F(LogTest, ALinkAtTheLogIsReplacedNotFollowed) {
  fs::create_directories(home_.logs());
  const fs::path notes = home_.logs().parent_path() / "notes.txt";
  // The second round opens the log first, so the logger holds a handle to a file that is then
  // removed and has a link put in its place. A check made only on opening would miss that.
  for (const bool open_before : {false, true}) {
    SCOPED_TRACE(open_before ? "while open" : "before the first line");
    { std::ofstream(notes) << "the user's notes\n"; }
    std::error_code ec;
    // Clears the log the first round left, since create_symlink fails on a name that is taken. In
    // the first round there is nothing to remove.
    fs::remove(file_, ec);
    if (open_before) {
      write_log_line("earlier");
      fs::remove(file_);
    }
    fs::create_symlink(notes, file_);
    write_log_line("a line");
    EXPECT_EQ(read_file(notes), "the user's notes\n");
    // symlink_status looks at the name itself. Plain status would follow a link to notes.txt and
    // report a regular file there too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    const auto lines = lines_of(file_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] a line"));
  }
  close_log_file();
}

// The first line carries no time stamp, so finding it unchanged shows that the logger neither
// emptied nor rewrote what was there.
TEST_F(LogTest, AppendsToAnExistingFileWithoutTruncating) {
  fs::create_directories(home_.logs());
  { std::ofstream(file_) << "earlier\n"; }
  write_log_line("later");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_TRUE(lines[1].ends_with("] later"));
}

// The size before the write decides, not the size after it. At 5,242,879 bytes the line is still
// appended, so a log can end up past the limit by the length of its last line.
TEST_F(LogTest, OneByteBelowTheLimitIsAppended) {
  make_sized_file(file_, kLimit - 1);
  write_log_line("appended");
  EXPECT_FALSE(fs::exists(home_.logs() / "vokra.1.log"));
  EXPECT_GT(fs::file_size(file_), kLimit - 1);
}

TEST_F(LogTest, AtTheLimitRotatesBeforeWritingWithOnlyOneOldFile) {
  make_sized_file(file_, kLimit);
  write_log_line("fresh");
  // Exactly the limit: the old file was moved away before "fresh" was written, so no part of that
  // line went into it.
  EXPECT_EQ(fs::file_size(home_.logs() / "vokra.1.log"), kLimit);
  EXPECT_FALSE(fs::exists(home_.logs() / "vokra.2.log"));
  EXPECT_FALSE(fs::exists(home_.logs() / "vokra.3.log"));
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] fresh"));
  write_log_line("next");  // the reopened handle keeps writing to the new file
  EXPECT_EQ(lines_of(file_).size(), 2u);
}

// With all three old files present, 2 becomes 3, 1 becomes 2 and the current log becomes 1. The
// moves have to run from the oldest end, or a file would overwrite one that has not moved yet; the
// former 3 is lost.
TEST_F(LogTest, RotationShiftsTheChainAndDropsTheOldest) {
  fs::create_directories(home_.logs());
  for (const char* n : {"1", "2", "3"}) {
    std::ofstream(home_.logs() / fmt::format("vokra.{}.log", n)) << "old" << n;
  }
  // Open the handle first so the rotation also has to close it.
  write_log_line("before");
  // Grows the file through its path while the logger holds it open, so the next write has to
  // notice the new size.
  fs::resize_file(file_, kLimit);
  write_log_line("after");
  EXPECT_EQ(read_file(home_.logs() / "vokra.3.log"), "old2");
  EXPECT_EQ(read_file(home_.logs() / "vokra.2.log"), "old1");
  EXPECT_EQ(fs::file_size(home_.logs() / "vokra.1.log"), kLimit);
  EXPECT_EQ(lines_of(file_).size(), 1u);
  // vokra.log and its three old files make four entries, so no fourth old file or leftover stays
  // in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.logs()), fs::directory_iterator()), 4);
}

// Another process rotated (or removed) the file while our handle was open:
// the next line goes to the file at the path, not to the renamed one.
TEST_F(LogTest, RotationByAnotherProcessIsFollowed) {
  write_log_line("before");
  // A rename leaves an open handle attached to the same file. A logger that did not compare its
  // handle with the path would put the next line into vokra.1.log, which must keep its single
  // line.
  fs::rename(file_, home_.logs() / "vokra.1.log");
  write_log_line("after rename");
  EXPECT_EQ(lines_of(home_.logs() / "vokra.1.log").size(), 1u);
  ASSERT_EQ(lines_of(file_).size(), 1u);
  EXPECT_TRUE(lines_of(file_)[0].ends_with("] after rename"));
  fs::remove(file_);
  write_log_line("after removal");
  ASSERT_EQ(lines_of(file_).size(), 1u);
  EXPECT_TRUE(lines_of(file_)[0].ends_with("] after removal"));
}

TEST_F(LogTest, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8, kLines = 400;
  const std::string pad(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) write_log_line(fmt::format("t{} i{} {}", t, i, pad));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The 23 characters in brackets are the time stamp with milliseconds. The thread number is
  // matched as one digit, so kThreads cannot go above 10 without changing this pattern.
  const std::regex whole(R"(\[[^\]]{23}\] t(\d) i(\d+) p{200})");
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    const int t = std::stoi(m[1]);
    // next[t] is the number expected from thread t and moves on after each line. Together with the
    // total of 8 * 400 = 3200 lines this shows that none was lost, repeated or moved ahead of an
    // earlier one.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
  }
}

TEST_F(LogTest, FolderThatCannotBeCreatedIsReportedAndTheLineDropped) {
  // Only the parent folder is made, so that a plain file can take the name of the logs folder and
  // block its creation.
  fs::create_directories(home_.root() / "com.vokra.app");
  { std::ofstream(home_.logs()) << "a file where the folder should be"; }
  ::testing::internal::CaptureStderr();
  write_log_line("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Matched up to the colon only; the reason after it is the system's own text.
  EXPECT_NE(err.find("[log] failed to create log dir " + home_.logs().string() + ": "), std::string::npos) << err;
  // Once the obstacle is gone the next line opens the file.
  fs::remove(home_.logs());
  write_log_line("kept");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] kept"));
}

TEST_F(LogTest, RecordsPassTheFilterAndGoToFileAndStderr) {
  // One directive for a target and one bare level for the rest. vokra::storage::history falls
  // under the storage entry and gets debug; vokra::keyboard has no entry and gets warn, which
  // drops its info record.
  ScopedEnv filter("VOKRA_LOG", "vokra::storage=debug,warn");
  reload_filter();
  EXPECT_TRUE(enabled(Level::Debug, "vokra::storage"));
  EXPECT_TRUE(enabled(Level::Debug, "vokra::storage::history"));
  EXPECT_FALSE(enabled(Level::Trace, "vokra::storage"));
  EXPECT_FALSE(enabled(Level::Info, "vokra::keyboard"));
  EXPECT_TRUE(enabled(Level::Warn, "vokra::keyboard"));

  ::testing::internal::CaptureStderr();
  debug("vokra::storage", "opened {}", 3);
  info("vokra::keyboard", "filtered out");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The comparison is exact: the record goes to stderr without a time stamp, which only the file's
  // line carries, and the filtered record leaves no trace.
  EXPECT_EQ(err, "[vokra] level=DEBUG target=vokra::storage opened 3\n");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] [vokra] level=DEBUG target=vokra::storage opened 3")) << lines[0];
}

TEST_F(LogTest, FilterDirectives) {
  struct Case {
    const char* spec;  // nullptr: variable unset
    Level level;
    const char* target;
    bool want;
  };
  // A more specific target beats the bare level: under "info,vokra::models=off" even an error from
  // vokra::models::downloader is dropped. A target without a level opens it down to trace and
  // leaves other targets off. A directive with an unknown level is skipped and the rest of the
  // list still counts.
  const Case cases[] = {
      {nullptr, Level::Info, "vokra", true},
      {nullptr, Level::Debug, "vokra", false},
      {"", Level::Info, "vokra", true},
      {"error", Level::Warn, "vokra", false},
      {"error", Level::Error, "vokra", true},
      {"TRACE", Level::Trace, "vokra::x", true},
      {"off", Level::Error, "vokra", false},
      {"info,vokra::models=off", Level::Error, "vokra::models::downloader", false},
      {"info,vokra::models=off", Level::Info, "vokra::storage", true},
      {"vokra::keyboard", Level::Trace, "vokra::keyboard", true},
      {"vokra::keyboard", Level::Error, "vokra::storage", false},
      {"bogus=level,warn", Level::Warn, "vokra", true},
  };
  for (const auto& c : cases) {
    ScopedEnv filter("VOKRA_LOG", c.spec);
    reload_filter();
    EXPECT_EQ(enabled(c.level, c.target), c.want) << (c.spec ? c.spec : "<unset>") << " " << c.target;
  }
  // The loop's last ScopedEnv has ended, so this takes up the variable as it was before the test,
  // not the last row of the table.
  reload_filter();
}

TEST_F(LogTest, StartRecordsFollowTheFilterWhileDirectLinesStay) {
  {
    ScopedEnv filter("VOKRA_LOG", "error");
    ::testing::internal::CaptureStderr();
    init_logging();
    (void)::testing::internal::GetCapturedStderr();
    write_log_line("[storage] direct");
    // One line only: under "error" the two start records at INFO are dropped, while write_log_line
    // does not ask the filter.
    const auto lines = lines_of(file_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] [storage] direct"));
  }
  // File and handle both go, so the second start, now without the "error" filter, begins an empty
  // log and the count below covers its records alone.
  fs::remove(file_);
  close_log_file();
  ::testing::internal::CaptureStderr();
  init_logging();
  (void)::testing::internal::GetCapturedStderr();
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 2u);
  // The version is spelled out here, so this pattern has to change along with the program's
  // version.
  const std::regex start(R"(\[.{23}\] \[vokra\] level=INFO target=vokra Vokra starting version=0\.2\.5 )"
                         R"(profile=(release|debug) pid=(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, start)) << lines[0];
  EXPECT_EQ(std::stoi(m[2]), ::getpid());
  EXPECT_TRUE(lines[1].ends_with("] [vokra] level=INFO target=vokra Log file: " + file_.string())) << lines[1];
}

// Panics: the child process writes into this test's data folder (fork keeps
// the environment), then the parent reads the line back.
constexpr int kBoomLine = __LINE__ + 1;
[[noreturn]] void boom() { panic("boom"); }

class PanicLineTest : public LogTest {
 protected:
  // With no lines it returns an empty string, so a child that logged nothing fails the comparison
  // instead of reading the back of an empty vector.
  std::string last_line() {
    const auto lines = lines_of(file_);
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_F(PanicLineTest, NamedThreadWithLocation) {
  EXPECT_DEATH(
      {
        init_logging();
        spawn_named("ptt-watchdog", [] { boom(); }).join();
      },
      "thread 'ptt-watchdog' panicked at .*log_test.cpp:[0-9]+:[0-9]+:\nboom");
  const std::regex want(R"(\[.{23}\] \[PANIC\] thread=ptt-watchdog at=.*log_test\.cpp:(\d+):(\d+) msg=boom)");
  std::smatch m;
  const std::string got = last_line();
  ASSERT_TRUE(std::regex_match(got, m, want)) << got;
  // The reported line must be that of the panic call inside boom, not of the code that logs it.
  // kBoomLine is counted from its own line, so boom has to stay directly below that constant, with
  // nothing put between them.
  EXPECT_EQ(std::stoi(m[1]), kBoomLine);
  EXPECT_GT(std::stoi(m[2]), 0);
}

// A plain throw carries no place, hence at=<unknown>, unlike panic. A std::string or a literal
// gives its text as the message, and an int gives the fixed placeholder. The last case uses a bare
// std::thread with run_guarded, so the thread has no name to report.
TEST_F(PanicLineTest, PayloadKinds) {
  EXPECT_DEATH(spawn_named("worker", [] { throw 42; }).join(), "");
  EXPECT_TRUE(last_line().ends_with("] [PANIC] thread=worker at=<unknown> msg=<non-string panic payload>"))
      << last_line();
  EXPECT_DEATH(spawn_named("worker", [] { throw std::string("built text"); }).join(), "");
  EXPECT_TRUE(last_line().ends_with("] [PANIC] thread=worker at=<unknown> msg=built text")) << last_line();
  EXPECT_DEATH(std::thread([] { run_guarded([] { throw "literal"; }); }).join(), "");
  EXPECT_TRUE(last_line().ends_with("] [PANIC] thread=<unnamed> at=<unknown> msg=literal")) << last_line();
}

// Neither spawn_named nor run_guarded is around to catch this exception, so the line has to be
// written on the way through std::terminate. init_logging runs first in the child.
TEST_F(PanicLineTest, UncaughtOnTheMainThreadGoesThroughTheTerminateHook) {
  EXPECT_DEATH(
      {
        init_logging();
        // Escaping a noexcept function ends in std::terminate, like any
        // exception nobody catches.
        []() noexcept { panic("main failed"); }();
      },
      "main failed");
  EXPECT_NE(last_line().find("] [PANIC] thread=main at="), std::string::npos) << last_line();
  EXPECT_TRUE(last_line().ends_with(" msg=main failed")) << last_line();
}

}  // namespace
}  // namespace vokra::log
