// Verification and installation of a downloaded update package.
//
// A package runs only when it is the pending update the client recorded
// (`pendingUpdate`: version, filePath, sha512, signature), lies directly in
// the update folder, and its digest and signature both check out. The
// relaunch script is fixed text that takes its paths as arguments, started
// straight from /bin/sh with no command line to parse; it waits a second,
// runs the package with "/S", optionally starts the program again with
// "--open-about", then deletes itself.
//
// At most one installer starts per process: the install flag is swapped
// before any launch, by the user's install, by a restart and by the exit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vokra::shell {
class App;
}
namespace vokra::storage {
class Storage;
}

namespace vokra::update {

namespace fs = std::filesystem;

// True when the file is a package in the update folder whose digest
// matches and whose signature names this version (newer than the running
// one), its file name and that digest; errors only when the file cannot be
// read.
Result<bool> verify_update_package(std::string_view file_path, const std::optional<std::string>& sha512,
                                   const std::optional<std::string>& signature,
                                   const std::optional<std::string>& version);

// The canonical path of the pending update, checked whole (its signature
// against the recorded version too).
Result<fs::path> verify_pending_update(storage::Storage& storage, std::string_view path);

// The script's fixed text.
std::string relaunch_script_text();
// Writes the script afresh in the private folder and starts it; `program`
// is started again afterwards when given.
Status launch_update_installer(const fs::path& installer, const std::optional<fs::path>& program);

// The running program, for the relaunch; tests point it at a stand-in.
fs::path relaunch_program();
void set_relaunch_program_for_test(std::optional<fs::path> program);

// The user's install: verifies, launches, and asks the program to exit.
Status install_downloaded_update(shell::App& app, storage::Storage& storage, std::string_view file_path,
                                 bool relaunch);

// At the end of the event loop: installs a verified pending update once,
// with relaunch, unless an installer or a restart already took the turn.
void install_pending_update_on_exit(storage::Storage& storage);

// The program is ending because the session or the machine is (a stop
// signal): the exit leaves a pending update for the next ordinary exit.
void note_session_ending();

// Restart: the exit-time install must not run on the way through.
void request_restart(shell::App& app);
bool restart_requested();

// Test-only: back to a fresh process's flags.
void reset_install_flag_for_test();

}  // namespace vokra::update
