// A second program start for the single-instance test: takes the guard with
// its own arguments and reports its role through the exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto role = vokra::shell::SingleInstance::Role::Primary;
  auto guard = vokra::shell::SingleInstance::acquire(args, &role);
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    return 2;
  }
  return role == vokra::shell::SingleInstance::Role::Secondary ? 0 : 3;
}
