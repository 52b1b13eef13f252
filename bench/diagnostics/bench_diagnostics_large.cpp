// Diagnostics over large logs: three rotated logs of 100 MB beside the
// current one. The preview and the zip run each in a child process of their
// own, so the figures are that operation's wall time and peak resident
// memory (the child's whole footprint, the program's few MB included).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "diagnostics/preview.h"
#include "diagnostics/zip_builder.h"
#include "small.h"

namespace {

using namespace vokra;
namespace fs = std::filesystem;

void write_log(const fs::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk;
  for (int i = 0; i < 10'000; ++i) {
    chunk += fmt::format("[2026-05-02 10:{:02}:{:02}.000] [{}] [recorder] event {} with some detail text and more\n",
                         (i / 60) % 60, i % 60, i % 97 == 0 ? "ERROR" : "INFO", i);
  }
  for (std::uint64_t written = 0; written < bytes; written += chunk.size()) out << chunk;
}

// Whether the operation finished; its figures print either way.
bool measure(const char* what, const std::function<void()>& op) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    op();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%-34s %7.2f s   peak %6.1f MB%s\n", what, seconds, usage.ru_maxrss / 1024.0, ok ? "" : "   (failed)");
  return ok;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vokra-bench-diag-large-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path logs = root / "logs";
  fs::create_directories(logs);
  // A log is written in chunks of about 1 MB; the small mode writes one each.
  const auto current = static_cast<std::uint64_t>(bench::sized(5 << 20, 1));
  const auto rotated = static_cast<std::uint64_t>(bench::sized(100 << 20, 1));
  write_log(logs / "vokra.log", current);
  for (const char* name : {"vokra.1.log", "vokra.2.log", "vokra.3.log"}) write_log(logs / name, rotated);
  std::printf("logs: %.0f MB + 3 x %.0f MB\n", fs::file_size(logs / "vokra.log") / 1048576.0,
              fs::file_size(logs / "vokra.1.log") / 1048576.0);

  const bool previewed = measure("preview (issue window: older)", [&] {
    const Json p = diagnostics::diagnostics_preview(logs, "older", 0);
    if (p["totalTimelineEntries"] != 200) ::_exit(1);
  });
  const bool zipped = measure("zip (no screenshots)", [&] {
    diagnostics::DiagnosticsZipRequest r;
    r.issueOccurrence = "older";
    r.settings = Json::object();
    auto path = diagnostics::build_diagnostics_zip(std::move(r), {root / "diagnostics", logs, 0});
    if (!path) ::_exit(1);
    std::printf("%-34s %7.1f MB\n", "  archive size", fs::file_size(*path) / 1048576.0);
  });
  std::error_code ec;
  fs::remove_all(root, ec);
  return previewed && zipped ? 0 : 1;
}
