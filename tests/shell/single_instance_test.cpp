// Two real processes: the test holds the guard, a helper program starts as
// the second instance.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/paths.h"
#include "shell/shell.h"

extern char** environ;

namespace vokra::shell {
namespace {

namespace fs = std::filesystem;

int run_helper(const std::vector<std::string>& args) {
  std::vector<std::string> all{VOKRA_SINGLE_INSTANCE_HELPER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> starts;

  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= n; });
  }
};

void expect_second_start_forwarded(const fs::path& expected_socket_dir) {
  auto role = SingleInstance::Role::Secondary;
  auto guard = SingleInstance::acquire({}, &role);
  ASSERT_TRUE(guard.ok()) << guard.error();
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  ASSERT_TRUE(*guard);

  bool socket_found = false;
  for (const auto& e : fs::directory_iterator(expected_socket_dir)) {
    if (fs::is_socket(e.status())) socket_found = true;
  }
  EXPECT_TRUE(socket_found) << expected_socket_dir;

  // A start heard before the callback is set is kept, not lost.
  EXPECT_EQ(run_helper({"--open-about", "two words"}), 0);
  Heard heard;
  (*guard)->on_second_start([&](const SecondStart& s) {
    std::lock_guard lock(heard.mu);
    heard.starts.push_back(s);
    heard.cv.notify_all();
  });
  EXPECT_EQ(run_helper({"--minimized"}), 0);
  ASSERT_TRUE(heard.wait_for(2));
  EXPECT_EQ(heard.starts[0].args, (std::vector<std::string>{"--open-about", "two words"}));
  EXPECT_EQ(heard.starts[0].cwd, fs::current_path().string());
  EXPECT_EQ(heard.starts[1].args, (std::vector<std::string>{"--minimized"}));

  guard->reset();
  // With the first instance gone the next start is the primary itself.
  EXPECT_EQ(run_helper({}), 3);
}

TEST(SingleInstance, SecondProcessForwardsItsArgumentsAndIsToldToExit) {
  const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();
  ScopedEnv fresh("XDG_DATA_HOME", (base / "fresh-data").string());
  const fs::path data = paths::app_data_dir();
  ASSERT_FALSE(fs::exists(data));
  expect_second_start_forwarded(data);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, LongDataFolderPutsTheSocketInTheRuntimeFolder) {
  const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();
  const fs::path deep = base / std::string(60, 'd') / std::string(60, 'e');
  const fs::path runtime = base / "run";
  fs::create_directories(runtime);
  ScopedEnv data("XDG_DATA_HOME", deep.string());
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());
  ASSERT_GT((paths::app_data_dir() / "vokra.sock").string().size(), 108u);
  expect_second_start_forwarded(runtime);
}

// The program replaces the callback before the object it reaches goes away,
// so a start being delivered at that moment must be over by then.
TEST(SingleInstance, ReplacingTheCallbackWaitsForOneThatIsRunning) {
  const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();
  ScopedEnv data("XDG_DATA_HOME", (base / "replace-data").string());
  auto guard = SingleInstance::acquire({}, nullptr);
  ASSERT_TRUE(guard.ok() && *guard) << (guard.ok() ? "secondary" : guard.error());

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  (*guard)->on_second_start([&](const SecondStart&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    finished = true;
  });
  std::thread second([] { EXPECT_EQ(run_helper({"--open-about"}), 0); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; })) << "no second start heard";
  }
  bool finished_when_replaced = false;
  std::thread replacer([&] {
    (*guard)->on_second_start(nullptr);
    finished_when_replaced = finished;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  replacer.join();
  second.join();
  EXPECT_TRUE(finished_when_replaced);
}

TEST(SingleInstance, ALinkAtTheLockIsReplacedNotFollowed) {
  const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();
  ScopedEnv data("XDG_DATA_HOME", (base / "linked-lock-data").string());
  const fs::path dir = paths::app_data_dir();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path elsewhere = base / "not-ours.lock";
  fs::create_symlink(elsewhere, dir / "vokra.lock");
  auto role = SingleInstance::Role::Secondary;
  auto guard = SingleInstance::acquire({}, &role);
  ASSERT_TRUE(guard.ok()) << guard.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << "the linked name was created";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "vokra.lock")));
  // The replaced file is the lock: a second start hands over.
  EXPECT_EQ(run_helper({"--minimized"}), 0);
}

// A data folder the user may read but not write: the lock file already
// there is opened for reading and still locked, so one start stays one.
// File modes do not bind root; the ctest entry single_instance_unprivileged
// runs this case as an unprivileged user.
TEST(SingleInstance, AReadOnlyDataFolderStillGuardsOneStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a read-only file for writing; run as an unprivileged user";
  const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();
  ScopedEnv data("XDG_DATA_HOME", (base / "read-only-data").string());
  const fs::path dir = paths::app_data_dir();
  fs::create_directories(dir);
  { std::ofstream(dir / "vokra.lock"); }
  fs::permissions(dir / "vokra.lock", fs::perms::owner_read, fs::perm_options::replace);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  auto role = SingleInstance::Role::Secondary;
  auto guard = SingleInstance::acquire({}, &role);
  ASSERT_TRUE(guard.ok()) << guard.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_TRUE(*guard) << "no lock is held";
  // The socket cannot be made in the read-only folder, so the second start
  // cannot hand over; it must still not run as a second primary.
  EXPECT_EQ(run_helper({"--minimized"}), 2) << "the second start ran beside the first";
  guard->reset();
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// The same folder with no lock file in it yet: the start is refused, and
// the reason given is the folder that cannot take one, not a missing file.
TEST(SingleInstance, AReadOnlyDataFolderWithoutALockSaysItCannotBeWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder; run as an unprivileged user";
  const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")).parent_path();
  ScopedEnv data("XDG_DATA_HOME", (base / "read-only-empty-data").string());
  const fs::path dir = paths::app_data_dir();
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  auto role = SingleInstance::Role::Primary;
  auto guard = SingleInstance::acquire({}, &role);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(role, SingleInstance::Role::Refused);
  EXPECT_EQ(guard.error(), "cannot create " + (dir / "vokra.lock").string() + ": the data folder " + dir.string() +
                               " cannot be written: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vokra::shell
