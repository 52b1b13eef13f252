// Wall time and peak resident memory of one phase, run in a child process so
// that no phase's memory counts toward the next.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace vokra::bench {

struct Figure {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;  // the child exited with status 0
};

inline Figure measure(const std::function<int()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace vokra::bench
