/*
 * Checks a downloaded package against the stored `pendingUpdate` record and hands it to a detached
 * shell script that runs it and can start the program again. The user's install and the exit-time
 * install take the same path: verification first, then writing the script, then spawning it.
 * Process-wide flags tie the two together, so that an install or restart already under way keeps
 * the exit-time one from running. Verification must come before launching, since the launch step
 * itself checks nothing about the package.
 */
#include "system/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/text.h"
#include "shell/app.h"
#include "storage/database.h"
#include "system/update_files.h"
#include "system/update_signature.h"

extern char** environ;

namespace vokra::update {

namespace {

// Once set, install_pending_update_on_exit does nothing. The user's install clears it again when
// its launch fails, which leaves the exit-time install possible.
std::atomic<bool> g_install_flag{false};
std::atomic<bool> g_restart{false};
std::atomic<bool> g_session_ending{false};
// Guards the override below, a path that cannot be read and replaced atomically.
std::mutex g_program_mu;
std::optional<fs::path> g_program_override;

// A missing or non-string field of the stored record becomes an empty string, so the checks refuse
// it in the ordinary way instead of throwing on a wrong type.
std::string trimmed(const Json& v) { return v.is_string() ? std::string(text::trim(v.get<std::string>())) : std::string(); }

Status write_script(const fs::path& path) {
  // A leftover from an earlier run (or anything planted in its place) goes
  // first; the exclusive, no-follow create then makes a file of our own.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return err(os_error_text(errno));
  const std::string text = relaunch_script_text();
  std::size_t done = 0;
  // A write may take only part of the text, so the loop goes on from `done`. A write of zero bytes
  // sets no errno and is reported as EIO, which also keeps the loop from spinning.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, and a script that may be cut short must
  // not be started.
  if (::close(fd) != 0) return err(os_error_text(errno));
  return ok_status();
}

}  // namespace

// The quotes keep a path with spaces as one argument. The package runs in the foreground, so the
// program is started again only after it has ended; an empty $2 skips that step. $0 is the
// script's own path, because launch_update_installer passes it to sh as the file to run.
std::string relaunch_script_text() {
  return "#!/bin/sh\n"
         "# Vokra update: $1 is the package, $2 the program to start again (may be empty).\n"
         "sleep 1\n"
         "\"$1\" /S\n"
         "if [ -n \"$2\" ]; then \"$2\" --open-about >/dev/null 2>&1 & fi\n"
         "rm -f -- \"$0\"\n";
}

fs::path relaunch_program() {
  {
    std::lock_guard lock(g_program_mu);
    if (g_program_override) return *g_program_override;
  }
  std::error_code ec;
  // On failure this yields an empty path rather than an error; both install paths test for that.
  return fs::read_symlink("/proc/self/exe", ec);
}

void set_relaunch_program_for_test(std::optional<fs::path> program) {
  std::lock_guard lock(g_program_mu);
  g_program_override = std::move(program);
}

Result<bool> verify_update_package(std::string_view file_path, const std::optional<std::string>& sha512,
                                   const std::optional<std::string>& signature,
                                   const std::optional<std::string>& version) {
  auto installer = resolve_update_installer(file_path);
  std::string expected = sha512 ? std::string(text::trim(*sha512)) : std::string();
  // A path outside the update folder or a missing checksum is an answer of "no", not an error.
  if (!installer || expected.empty()) return false;
  auto digest = sha512_base64_of_file(*installer);
  if (!digest) return err(digest.error());
  if (*digest != expected) return false;
  // The digest passed on is the one computed from the file, so the signature is tested against the
  // actual contents. A missing version or signature goes in as empty text, and any signature error
  // is reduced to false.
  return verify_package_signature(version.value_or(""), installer->filename().string(), *digest,
                                  signature.value_or(""))
      .ok();
}

Result<fs::path> verify_pending_update(storage::Storage& storage, std::string_view path) {
  auto installer = resolve_update_installer(path);
  if (!installer) return installer;
  Json pending = storage::storage_get(storage, "pendingUpdate");
  bool same = false;
  if (pending.is_object() && pending.contains("filePath") && pending["filePath"].is_string()) {
    std::error_code ec;
    // The recorded path is made canonical because `installer` already is; two spellings of one
    // file then compare equal. If it cannot be resolved, `same` stays false and the install is
    // refused.
    fs::path recorded = fs::canonical(fs::path(pending["filePath"].get<std::string>()), ec);
    same = !ec && recorded == *installer;
  }
  if (!same) return err("The installer does not match the downloaded update");
  const std::string expected = trimmed(pending.value("sha512", Json()));
  if (expected.empty()) return err("The downloaded update has no checksum");
  auto digest = sha512_base64_of_file(*installer);
  if (!digest) return err(digest.error());
  if (*digest != expected) return err("Update package integrity check failed (SHA-512 mismatch)");
  if (auto st = verify_package_signature(trimmed(pending.value("version", Json())), installer->filename().string(),
                                         *digest, trimmed(pending.value("signature", Json())));
      !st) {
    return err(st.error());
  }
  return installer;
}

Status launch_update_installer(const fs::path& installer, const std::optional<fs::path>& program) {
  auto dir = private_dir();
  if (!dir) return err("Failed to write the update restart script: " + dir.error());
  const fs::path script = *dir / "vokra-update-relaunch.sh";
  if (auto st = write_script(script); !st) return err("Failed to write the update restart script: " + st.error());
  // argv holds bare pointers into these three strings, so they must stay alive and unchanged until
  // posix_spawn has returned.
  const std::string script_text = script.string();
  const std::string installer_text = installer.string();
  const std::string program_text = program ? program->string() : std::string();
  std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>(script_text.c_str()),
                          const_cast<char*>(installer_text.c_str()), const_cast<char*>(program_text.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the script outlives the program that started it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc and not errno is turned into text. Zero
  // means only that the shell was started; nothing here waits for the script or learns how the
  // package fared.
  int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err("Failed to start the installer watchdog: " + os_error_text(rc));
  return ok_status();
}

Status install_downloaded_update(shell::App& app, storage::Storage& storage, std::string_view file_path,
                                 bool relaunch) {
  // Verified before the flag is touched, so a refused install leaves the exit-time install as it
  // was.
  auto installer = verify_pending_update(storage, file_path);
  if (!installer) {
    log::write_log_line(fmt::format("[update] install refused: {}", installer.error()));
    return err(installer.error());
  }
  // Set before the launch and before app.exit, so the exit that follows does not start the same
  // package a second time.
  g_install_flag.store(true);
  std::optional<fs::path> program;
  if (relaunch) {
    program = relaunch_program();
    if (program->empty()) {
      // Nothing was launched, so the turn is given back to the exit-time install.
      g_install_flag.store(false);
      return err("Failed to get the current executable path: " + os_error_text(ENOENT));
    }
  }
  if (auto st = launch_update_installer(*installer, program); !st) {
    g_install_flag.store(false);
    return st;
  }
  log::write_log_line(fmt::format("[update] installer launched by user (relaunch={})", relaunch ? "true" : "false"));
  app.exit(0);
  return ok_status();
}

void note_session_ending() { g_session_ending.store(true); }

void install_pending_update_on_exit(storage::Storage& storage) {
  // The exchange tests and claims the turn in one step, so of two callers only one gets past this
  // line.
  if (g_install_flag.exchange(true)) return;
  if (g_session_ending.load()) {
    log::write_log_line("[update] system is shutting down; leaving the pending update for the next exit");
    return;
  }
  Json pending = storage::storage_get(storage, "pendingUpdate");
  if (!pending.is_object() || !pending.contains("filePath") || !pending["filePath"].is_string() ||
      pending["filePath"].get<std::string>().empty()) {
    return;
  }
  // The package is checked in full again here, since the file or the record may have changed since
  // the download.
  auto installer = verify_pending_update(storage, pending["filePath"].get<std::string>());
  if (!installer) {
    log::write_log_line(fmt::format("[update] exit-path install skipped: {}", installer.error()));
    return;
  }
  fs::path program = relaunch_program();
  // With no known program path the package is still installed, just without a restart, whereas
  // install_downloaded_update returns an error when a relaunch was asked for.
  if (auto st = launch_update_installer(*installer, program.empty() ? std::nullopt : std::optional(program)); !st) {
    log::write_log_line(fmt::format("[update] exit-path install failed: {}", st.error()));
    return;
  }
  log::write_log_line("[update] pending update is being installed on exit (will relaunch)");
}

void request_restart(shell::App& app) {
  g_install_flag.store(true);
  // Kept apart from the install flag, which an ordinary install sets as well; only this one makes
  // restart_requested() true.
  g_restart.store(true);
  app.exit(0);
}

bool restart_requested() { return g_restart.load(); }

void reset_install_flag_for_test() {
  g_install_flag.store(false);
  g_restart.store(false);
  g_session_ending.store(false);
}

}  // namespace vokra::update
