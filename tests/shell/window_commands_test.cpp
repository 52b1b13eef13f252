/*
 * Checks, row by row, which commands each window may call and the exact text of a refusal.
 * check_program_command answers nothing for an allowed call and the reason for a refused one.
 */
#include "shell/bridge/window_commands.h"

#include <gtest/gtest.h>

namespace vokra::shell {
namespace {

TEST(WindowCommands, EachWindowCallsOnlyWhatItsPageNeeds) {
  struct Row {
    const char* window;
    const char* cmd;
    bool allowed;
  };
  // main gets even a name like anything_new through, while overlay and update-notification are
  // refused commands that main may call. An unknown or empty window name is refused even
  // store_get, which overlay may call.
  const Row rows[] = {
      {"main", "store_set", true},
      {"main", "restart_app", true},
      {"main", "anything_new", true},
      {"overlay", "overlay_ready", true},
      {"overlay", "overlay_render_ack", true},
      {"overlay", "overlay_pong", true},
      {"overlay", "copy_text", true},
      {"overlay", "store_get", true},
      {"overlay", "get_ptt_physical_key_states", true},
      {"overlay", "store_set", false},
      {"overlay", "store_delete", false},
      {"overlay", "restart_app", false},
      {"overlay", "import_settings", false},
      {"overlay", "webdav_restore", false},
      {"overlay", "get_update_notification", false},
      {"update-notification", "get_update_notification", true},
      {"update-notification", "fit_update_notification", true},
      {"update-notification", "store_set", false},
      {"update-notification", "restart_app", false},
      {"update-notification", "overlay_ready", false},
      {"stranger", "store_get", false},
      {"", "store_get", false},
  };
  for (const auto& row : rows) {
    auto refused = check_program_command(row.window, row.cmd);
    // EXPECT lets the loop go on, so one wrong row does not hide the others.
    EXPECT_EQ(!refused.has_value(), row.allowed) << row.window << " " << row.cmd;
    if (refused) {
      EXPECT_EQ(*refused, std::string("window '") + row.window + "' is not allowed to call '" + row.cmd + "'");
    }
  }
}

}  // namespace
}  // namespace vokra::shell
