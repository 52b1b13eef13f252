// The overlay window's life: it is created once, hidden, soon after start
// (the pre-warm), because building a web view and loading its page takes
// long enough to be seen; afterwards it is only shown and hidden, and built
// again only when found missing or destroyed by the recovery. Each creation
// clears the page-load stamps, so they always describe the current window.
#pragma once

#include <string>

#include "overlay/window_state.h"

namespace vokra::overlay {

// The caller holds `create_lock`.
void create_overlay_window(WindowState& ws, shell::App& app, OverlayLayout layout, double base_width, bool show);

// Starts the thread "overlay-prewarm": after the pre-warm delay it creates
// the hidden window unless a show has begun or the window already exists.
void start_overlay_prewarm(WindowState& ws, shell::App& app);

// The overlay web view's page-load handler.
void on_overlay_page_load(WindowState& ws, shell::PageLoad phase, const std::string& url);

// Page-load flags, their ages and the window snapshot, for diagnosis.
Json overlay_page_load_report(WindowState& ws, shell::App& app);

// The report as compact JSON text.
std::string overlay_diagnostic_text(WindowState& ws, shell::App& app);

}  // namespace vokra::overlay
