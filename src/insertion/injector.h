// The text injector: puts one text into another application's window
// through the clipboard, trying one delivery strategy after another.
//
// Console windows and terminal emulators get their own paste command;
// edit-type controls get WM_PASTE verified by the text length (with
// EM_REPLACESEL for plain edit controls); everything else gets a synthetic
// Ctrl+V, with a last-resort WM_PASTE when synthetic input is blocked.
// Keystrokes are only sent once the target is in front: a target that has
// gone, stays behind or does not respond gets none, and neither does a
// focus window outside the target.
// A paste counts as done only when it was seen to land or could plausibly
// land: a text cut short by the control, a WM_PASTE without visible effect
// or keys for a hung window are failures, and a failed paste leaves its text
// on the clipboard instead of restoring the old contents over it. A text
// holding a NUL is refused, since the clipboard would cut it there.
// Logs carry lengths, handles and strategies, never the text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "insertion/clipboard.h"

namespace vokra::insertion {

struct PasteResult {
  bool ok = false;
  std::optional<std::string> strategy;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  bool uncertain = false;
};

// {ok, strategy, reason, detail, uncertain} in that order.
Json serialize_paste_result(const PasteResult& r);

PasteResult inject_text(const std::shared_ptr<Desktop>& d, HWND target, HWND focus, const std::string& text,
                        bool restore);

bool force_foreground(Desktop& d, HWND window);
void release_modifier_keys(Desktop& d);
std::string describe_elevation(const std::shared_ptr<Desktop>& d, HWND target);
std::string describe_focus_target(Desktop& d, HWND target, HWND focus);
// Known security products running, computed once per desktop.
std::string input_guards(const std::shared_ptr<Desktop>& d);

}  // namespace vokra::insertion
