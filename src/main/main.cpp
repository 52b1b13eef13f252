// The `vokra` executable.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process_end.h"
#include "common/threads.h"
#include "main/startup.h"
#include "system/update_install.h"

namespace {
// Connections from other local programs must not leave us without
// descriptors for our own files: use all the system allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
}  // namespace

int main(int argc, char** argv) {
  raise_open_file_limit();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  vokra::run_guarded([&] { code = vokra::startup::run(args); });
  // A restart replaces this process with the same program and command line,
  // once every lock and window of this run is gone.
  if (vokra::update::restart_requested()) {
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  // Everything of ours is closed by now; only the libraries' teardown is left.
  if (vokra::display_lost()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
