// `sim:` calls: how a process outside drives the simulated desktop of a
// program started with `--platform=sim` (end-to-end tests, `make run`).
// The shell accepts them from the main window's connection only and passes
// the name (with or without the "sim:" prefix) and the argument object here.
//
//   sim:key            {vk, down, extended?, injected?}
//                      a physical key event, or with injected=true one
//                      SendInput key event (not tagged as ours);
//                      answers {delivered}: whether the application got it
//   sim:mouse          {button: "middle"|"x1"|"x2" or 4|5|6, down} -> {delivered}
//   sim:set_foreground {app?: process name, window?: handle, class?, title?}
//                      brings a window to the front; an unknown process name
//                      starts a simulated application first -> {hwnd}
//   sim:move_window    {app? | window?, left, top, right, bottom} moves a
//                      window on the virtual screen (physical pixels)
//   sim:monitors       {monitors: [{x, y, width, height, scaleFactor,
//                      primary?, work?: {left, top, right, bottom}}]}
//                      answered by the shell itself: the screens it reports
//   sim:app_text       {app? | window?} (default: foreground) -> text
//   sim:app_keys       {app? | window?} -> [{vk, down, injected}] in arrival order
//   sim:hold_hotkey    {app? | window?, modifiers: MOD_* bits, vk}
//                      another application takes a system hotkey -> {held}
//   sim:clipboard      {text?}: sets the clipboard text when given;
//                      answers {text (null when none), formats}
//   sim:drop_bridge    {} answered by the shell itself: closes the caller's
//                      bridge connection right after the answer, as a dropped
//                      connection would; frames sent after it go unanswered
//   sim:open_app       {kind: "edit"|"edit_single"|"richedit"|"console"|
//                      "browser"|"shell"|"ignores_paste"|"hung"|"elevated",
//                      process?, title?, text?} starts a simulated
//                      application and brings it to the front
//                      -> {hwnd, focusHwnd}
//   sim:type           {app? | window?, text} types at the caret
//   sim:select         {app? | window?, start, end} selects UTF-16 units
//   sim:field          {app? | window?} -> {text, selStart, selEnd, messages}
//                      (messages: the paste-related ones it received)
//
// Window handles travel as signed decimal texts, like every handle that
// crosses the command boundary. Wherever a call takes `window`, "main" names
// the program's own main window (made on first use): a web view window of
// this process whose pastes reach the main page's focused field, so
// `set_foreground {window: "main"}` lets a dictation paste into the page.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/sim/sim_desktop.h"

namespace vokra::platform::sim {

Result<Json> handle_sim_call(SimDesktop& desktop, const std::string& name, const Json& args);

}  // namespace vokra::platform::sim
