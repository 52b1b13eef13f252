// The `vokra` executable.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/threads.h"
#include "main/startup.h"
#include "system/update_install.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  vokra::run_guarded([&] { code = vokra::startup::run(args); });
  // A restart replaces this process with the same program and command line,
  // once every lock and window of this run is gone.
  if (vokra::update::restart_requested()) {
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  return code;
}
