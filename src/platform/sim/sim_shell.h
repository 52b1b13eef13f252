// Puts a simulated desktop behind the whole process and lets the main
// window's page drive it through `sim:` calls (see sim_commands.h).
// Header-only so the platform library does not depend on the shell.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform/sim/sim_commands.h"
#include "platform/sim/sim_desktop.h"
#include "shell/shell.h"

namespace vokra::platform::sim {

// What the main window's web view does with a paste from the desktop: the
// page's bridge inserts the text at the caret of its focused field. The
// "shell:" namespace keeps pages from sending it themselves.
inline constexpr char kOwnWindowPasteEvent[] = "shell:paste-text";

inline std::shared_ptr<SimDesktop> attach_sim_desktop(shell::Shell& shell) {
  auto desktop = SimDesktop::create(system_clock());
  desktop->set_foreground(desktop->add_app({}));  // something in front to type into
  // Pastes come only from commands and sim calls, which end with the shell.
  desktop->set_own_paste_sink(
      [&shell](const std::string& text) { shell.emit_to("main", kOwnWindowPasteEvent, Json{{"text", text}}); });
  install_desktop(desktop);
  shell.set_sim_handler([desktop](const std::string& name, const Json& args) -> shell::Answer {
    auto r = handle_sim_call(*desktop, name, args);
    if (!r) return Error{r.error()};
    return std::move(r).value();
  });
  return desktop;
}

}  // namespace vokra::platform::sim
