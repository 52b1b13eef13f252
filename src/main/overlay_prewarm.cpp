#include "main/overlay_prewarm.h"

#include <thread>

#include "common/log.h"
#include "common/threads.h"

namespace vokra::startup {

namespace {
// Room for the recording bar at the base width; placement resizes it per show.
constexpr shell::Size kOverlaySize{360, 120};
}  // namespace

void create_overlay_window(shell::App& app) {
  app.on_ui([&app] {
    if (auto st = app.windows().create("overlay", "overlay.html", kOverlaySize, false); !st) {
      log::line("[overlay-health] overlay window creation failed: {}", st.error());
    }
  });
}

void start_overlay_prewarm(shell::App& app, std::chrono::milliseconds delay) {
  spawn_named_detached("overlay-prewarm", [&app, delay] {
    std::this_thread::sleep_for(delay);
    if (app.windows().get("overlay")) return;
    log::write_log_line("[overlay-health] idle prewarm begin");
    create_overlay_window(app);
  });
}

}  // namespace vokra::startup
