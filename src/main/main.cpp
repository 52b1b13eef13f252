// The `vokra` executable.
#include <string>
#include <vector>

#include "common/threads.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  vokra::run_guarded([&] { code = vokra::startup::run(args); });
  return code;
}
