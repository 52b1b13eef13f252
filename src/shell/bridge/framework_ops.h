// The framework commands pages call as `shell:<op>`, and the capability
// table that decides which window may call which of them.
//
// Every window may use the app.* and window.* operations; dialogs and the
// opener belong to the main window alone, so a compromised overlay page
// cannot pop dialogs or open addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "shell/app.h"
#include "shell/bridge/command.h"

namespace vokra::shell {

inline constexpr std::string_view kFrameworkPrefix = "shell:";

// The refusal text when `caller` may not call `op` (or `op` is unknown).
std::optional<std::string> check_framework_call(std::string_view caller, std::string_view op);

// Runs an allowed operation and answers it through `respond`. `args.label`
// names the target window (default: the caller). Runs on the UI thread; a
// file dialog answers later, once the user has chosen.
//   window.setPosition {x, y}, window.setSize {width, height},
//   window.setAlwaysOnTop / window.setIgnoreCursorEvents {value},
//   window.setDragRegions {regions: [{x, y, width, height}]} in physical
//     pixels of the client area: where a press moves the window,
//   dialog.open {title, defaultPath, filters, multiple, directory} and
//   dialog.save {title, defaultPath, filters} -> path(s) or null,
//   dialog.message / dialog.ask / dialog.confirm {title, message} -> null / bool,
//   opener.open {path}
void run_framework_op(std::string_view op, const Json& args, const std::string& caller, Windows& windows,
                      Facilities& facilities, const Responder& respond);

}  // namespace vokra::shell
