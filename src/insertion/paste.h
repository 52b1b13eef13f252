// The paste command's body: insert a finished text into the window the
// client names (the one that had the focus when the user started speaking),
// or into the foreground application when it names none and the focused
// place can take text; otherwise hand the text to the overlay card.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "insertion/injector.h"

namespace vokra::insertion {

// A signed 64-bit decimal with an optional sign; anything else gives 0.
HWND parse_window_handle(std::string_view text);

// Receives the overlay-state fields of a fallback card.
using OverlayStateSink = std::function<void(const Json& fields)>;

PasteResult paste_into_target(const std::shared_ptr<Desktop>& d, const std::string& text,
                              const std::optional<std::string>& hwnd, const std::optional<std::string>& focus_hwnd,
                              bool restore_clipboard, const OverlayStateSink& set_overlay_state);

}  // namespace vokra::insertion
