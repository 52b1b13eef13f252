// Which of the program's own commands each window's page may call.
//
// The main window's page is the client and calls everything. The overlay and
// update-notification pages are small and call a handful of commands; a page
// in those windows that was made to run foreign script still cannot write
// settings, import or restore data, or restart the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vokra::shell {

// The refusal text when the window `caller` may not call the program command
// `cmd`, or nothing when it may. An unknown window may call nothing.
std::optional<std::string> check_program_command(std::string_view caller, std::string_view cmd);

}  // namespace vokra::shell
