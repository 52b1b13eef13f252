#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "fixture.h"
#include "storage/history.h"
#include "storage/history_query.h"
#include "storage/settings.h"

namespace vokra::storage::testing {
namespace {

using CrashTest = TempHome;

// Runs the writer for a while, kills it with SIGKILL, and answers the lines it
// had finished printing (each one a write that had been acknowledged).
std::vector<std::string> run_and_kill(const std::string& prefix, int millis) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(VOKRA_CRASH_WRITER, VOKRA_CRASH_WRITER, prefix.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The random moment counts from the first acknowledged write, so a slow,
  // loaded machine still kills a writer that is busy writing.
  std::string out;
  char buf[4096];
  pollfd pfd{fds[0], POLLIN, 0};
  while (out.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find('\n'), std::string::npos) << "the writer acknowledged nothing within 30 s";
  ::usleep(static_cast<useconds_t>(millis) * 1000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << status;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;  // a half-written last line is not an acknowledgement
}

TEST_F(CrashTest, EveryAcknowledgedWriteSurvivesSigkill) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> when(0, 250);
  std::size_t acknowledged = 0;
  for (int round = 0; round < 20; ++round) {
    auto lines = run_and_kill("r" + std::to_string(round), when(rng));
    OpenError e;
    auto s = storage_open(paths::database_path(), &e);
    ASSERT_TRUE(s) << "round " << round << ": " << e.message;
    {
      auto g = s->lock();
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(g.db(), "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") << "round " << round;
      sqlite3_finalize(st);
    }
    for (const auto& line : lines) {
      const std::string what = line.substr(2);
      if (line[0] == 'h') {
        Json q{{"keyword", "\"id\":\"" + what + "\""}};
        EXPECT_EQ(history_count(*s, q), 1) << "round " << round << " lost record " << what;
      } else {
        EXPECT_FALSE(storage_get(*s, what).is_null()) << "round " << round << " lost setting " << what;
      }
    }
    acknowledged += lines.size();
    // The totals stay in step with the rows: each record adds one character.
    EXPECT_EQ(storage_get(*s, "stats")["totalChars"], history_count(*s, nullptr)) << "round " << round;
  }
  EXPECT_GT(acknowledged, 20u) << "the writer barely ran; the test proved little";
}

}  // namespace
}  // namespace vokra::storage::testing
