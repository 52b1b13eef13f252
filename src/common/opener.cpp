#include "common/os_error.h"
#include "common/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vokra {

namespace {
// How long the opener is given to say it failed. A desktop's opener hands
// the folder to the file manager and ends at once, but the generic xdg-open
// of a desktop without one takes about four seconds to find it has no way to
// open a folder; one still running after this has started a file manager
// that stays in front of it.
constexpr auto kOpenerVerdict = std::chrono::seconds(10);

struct Texts {
  const char* not_started;
  const char* ended;
  const char* stopped;
};
constexpr Texts kFolderTexts{"Failed to open folder: {} ({} could not start: {})",
                             "Failed to open folder: {} ({} ended with code {})",
                             "Failed to open folder: {} ({} was stopped by signal {})"};
constexpr Texts kLinkTexts{"Failed to open link: {} ({} could not start: {})",
                           "Failed to open link: {} ({} ended with code {})",
                           "Failed to open link: {} ({} was stopped by signal {})"};
}  // namespace

Status run_opener(const std::string& program, const std::string& arg, std::string_view shown, Opened what) {
  const Texts& texts = what == Opened::Link ? kLinkTexts : kFolderTexts;
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    return err(fmt::format(fmt::runtime(texts.not_started), shown, program,
                           os_error_text(rc)));
  // The reaper owns the child, so an opener still running leaves no zombie.
  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> verdict = ended->get_future();
  std::thread([pid, ended] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ended->set_value(st);
  }).detach();
  if (verdict.wait_for(kOpenerVerdict) != std::future_status::ready) return ok_status();
  const int st = verdict.get();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return ok_status();
  if (WIFEXITED(st)) return err(fmt::format(fmt::runtime(texts.ended), shown, program, WEXITSTATUS(st)));
  return err(fmt::format(fmt::runtime(texts.stopped), shown, program, WTERMSIG(st)));
}

}  // namespace vokra
