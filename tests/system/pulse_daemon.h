// A PulseAudio daemon of the test's own: private runtime folder, null sinks
// and sources from a script, no auto-spawn, no D-Bus. The client library
// finds it through PULSE_SERVER, set while the daemon lives. `pactl` drives
// what a user would change (default output, mute) from outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_temp.h"

// Passed to pactl so that it inherits the test's whole environment, unlike the daemon, which gets
// a short list of its own.
extern char** environ;

namespace vokra::testing {

// The constructor returns once the daemon answers, and the destructor stops it and deletes its
// folder. Both change environment variables of the whole process, so only one instance should be
// alive at a time: a second would redirect clients of the first, and destroying either would unset
// the variables for both.
class PulseDaemon {
 public:
  // `script`: module lines after the native protocol.
  explicit PulseDaemon(const std::string& script) {
    namespace fs = std::filesystem;
    dir_ = vokra::testing::new_temp_folder("vokra-pulse");
    fs::create_directories(dir_ / "rt");
    // PulseAudio expects its runtime folder to be accessible to the owner alone.
    fs::permissions(dir_ / "rt", fs::perms::owner_all);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the daemon starts.
    std::ofstream(dir_ / "default.pa") << "load-module module-native-protocol-unix socket=" << socket() << "\n"
                                       << script;
    server_env_ = "unix:" + socket();
    ::setenv("PULSE_SERVER", server_env_.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_ / "rt").c_str(), 1);
    const std::string home = "HOME=" + dir_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "rt").string();
    const std::string pulse_rt = "PULSE_RUNTIME_PATH=" + (dir_ / "rt").string();
    const std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // The list holds bare pointers into the strings above, so those must stay alive until the
    // spawn call returns. The final null ends the list.
    std::vector<char*> envp{const_cast<char*>(home.c_str()), const_cast<char*>(runtime.c_str()),
                            const_cast<char*>(pulse_rt.c_str()), const_cast<char*>(path.c_str()), nullptr};
    const std::string config = (dir_ / "default.pa").string();
    const std::string log = (dir_ / "daemon.log").string();
    // Without daemonizing, pid_ is the daemon itself, so the destructor can signal it and wait for
    // it. The idle time of -1 keeps it running while no client is connected.
    std::vector<std::string> args{"pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "--system=no", "--log-target=file:" + log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("cannot start pulseaudio");
    }
    // A started process may not be listening yet, so this asks up to 200 times, 50 ms apart,
    // adding about 10 seconds of waiting at most.
    for (int i = 0; i < 200; ++i) {
      if (pactl({"info"}) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("pulseaudio did not come up");
  }
  ~PulseDaemon() {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before its socket and log are deleted
    // with the folder.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_RUNTIME_PATH");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would signal the same process and delete the same folder twice.
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  std::string socket() const { return (dir_ / "native").string(); }

  // Exit status of pactl against this daemon.
  int pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"pactl", "--server=" + server_env_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output and errors are discarded, since the start-up loop expects failures until the daemon
    // is ready.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid, "pactl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A pactl that was ended by a signal gives -1, the same as one that could not be started, so 0
    // always means it ran and succeeded.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // "yes"/"no" from `pactl get-sink-mute`, read through a file.
  bool sink_muted(const std::string& sink) const {
    const std::string out = (dir_ / "mute.txt").string();
    // The shell redirection replaces mute.txt on each call, so an earlier answer is never read
    // again.
    std::string cmd = "pactl --server=" + server_env_ + " get-sink-mute " + sink + " > " + out;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("get-sink-mute failed");
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("yes") != std::string::npos;
  }

 private:
  std::filesystem::path dir_;
  std::string server_env_;
  pid_t pid_ = 0;
};

}  // namespace vokra::testing
