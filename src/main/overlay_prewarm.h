// The overlay window is made once, hidden, soon after start: creating a web
// view and loading its page takes long enough to be seen, so a dictation's
// first overlay only has to show an existing window.
#pragma once

#include <chrono>

#include "shell/app.h"

namespace vokra::startup {

inline constexpr std::chrono::milliseconds kOverlayPrewarmDelay{1500};

// The overlay window as the pre-warm makes it: hidden, with its page.
void create_overlay_window(shell::App& app);

// Starts the thread `overlay-prewarm`: after `delay` it creates the overlay
// window unless something else already has.
void start_overlay_prewarm(shell::App& app, std::chrono::milliseconds delay = kOverlayPrewarmDelay);

}  // namespace vokra::startup
