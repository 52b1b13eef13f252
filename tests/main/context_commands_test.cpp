/*
 * Sends the context commands through dispatch_command and checks both the JSON they answer and
 * what they leave behind in the simulated desktop and the window state. A test first shapes the
 * desktop through sim_, with apps, a foreground window or clipboard text, then calls a command by
 * name. The desktop is installed globally instead of being handed to the app, so the fixture has
 * to install it before a command runs and put the former one back afterwards.
 */
#include <gtest/gtest.h>

#include "fake_app.h"
#include "main/command_table.h"
#include "main/managed_state.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stepping_clock.h"

namespace vokra {
namespace {

using testing::Call;
using testing::FakeApp;

// The context commands against a simulated desktop installed for the test.
class ContextCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the install, because afterwards desktop() would give the simulated one and
    // TearDown would have nothing else to restore.
    previous_ = platform::desktop();
    platform::install_desktop(sim_);
    app_.registry.manage<WindowState>(window_state_);
    app_.registry.manage<ContextDetector>(std::make_shared<ContextDetector>());
  }
  void TearDown() override { platform::install_desktop(previous_); }

  // Reads the answer slot right after dispatch, without waiting, so it suits only commands that
  // answer before dispatch_command returns; tasks that FakeApp holds in pending are not run here.
  // An Error becomes a recorded test failure plus a JSON null, and that failure is what tells it
  // from a command that really answers null, such as copy_text.
  Json answer(const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app_, c.call));
    const auto* value = std::get_if<Json>(&**c.answer);
    if (!value) {
      ADD_FAILURE() << name << ": " << std::get<Error>(**c.answer).message;
      return nullptr;
    }
    return *value;
  }

  std::shared_ptr<platform::sim::SimDesktop> sim_ =
      platform::sim::SimDesktop::create(std::make_shared<platform::sim::SteppingClock>());
  std::shared_ptr<WindowState> window_state_ = std::make_shared<WindowState>();
  std::shared_ptr<platform::Desktop> previous_;
  FakeApp app_;
};

TEST_F(ContextCommands, NotEditableTargetLeavesTheTextOnTheClipboardAndTheOverlayCard) {
  window_state_->payload.set(Json{{"state", "listening"}, {"baseWidth", 360}});
  sim_->set_foreground(sim_->add_app(*platform::sim::app_preset("shell")));
  Json r = answer("paste_text", Json{{"text", "hello\nworld"}, {"hwnd", nullptr}, {"focusHwnd", nullptr}});
  EXPECT_EQ(r["strategy"], "overlay_fallback");
  EXPECT_EQ(r["reason"], "not_editable");
  EXPECT_EQ(sim_->clipboard_text(), "hello\nworld");
  // The card replaces the payload whole and takes the card layout.
  auto kept = window_state_->payload.get();
  ASSERT_TRUE(kept.has_value());
  // Comparing the dumped text pins the key order as well as the values, and shows that baseWidth
  // from the earlier payload is gone.
  EXPECT_EQ(kept->dump(), R"({"state":"fallback","fallbackText":"hello\nworld","fallbackReason":"not_editable"})");
  EXPECT_EQ(window_state_->layout.get(), overlay::OverlayLayout::Fallback);
}

TEST_F(ContextCommands, RecordingContextAndProbeDescribeOneSnapshot) {
  win::HWND h = sim_->add_app(*platform::sim::app_preset("edit"));
  sim_->set_app_text(h, "abc");
  sim_->set_foreground(h);
  Json r = answer("get_recording_context", Json{{"includeTextContext", true}});
  EXPECT_EQ(r["appContext"]["hwnd"], std::to_string(h));
  EXPECT_EQ(r["probe"]["hwnd"], r["appContext"]["hwnd"]);
  EXPECT_EQ(r["probe"]["focusHwnd"], r["appContext"]["focusHwnd"]);
  EXPECT_EQ(r["probe"]["pid"], r["appContext"]["pid"]);
  EXPECT_EQ(r["appContext"]["textContext"]["textBefore"], "abc");
  EXPECT_EQ(r["probe"]["probeId"], r["probe"]["startedAt"]);
  EXPECT_LE(r["probe"]["startedAt"].get<std::int64_t>(), r["probe"]["completedAt"].get<std::int64_t>());

  Json q = answer("get_active_app_context", Json::object());
  EXPECT_EQ(q["reason"], "query");
  EXPECT_FALSE(q.contains("textContextDiag"));
  EXPECT_EQ(answer("get_probe_result", Json::object())["verdict"], "editable");
}

TEST_F(ContextCommands, CopyTextPutsTheTextOnTheClipboardOrSaysItCouldNot) {
  sim_->set_clipboard_text("before");
  EXPECT_EQ(answer("copy_text", Json{{"text", "card text"}}), Json(nullptr));
  EXPECT_EQ(sim_->clipboard_text(), "card text");

  sim_->hold_clipboard(sim_->add_app(*platform::sim::app_preset("edit")), true);
  // Uses Call directly, since answer() would record the expected Error as a test failure. Dispatch
  // still returns true here: the refusal travels in the answer, not in the return value.
  Call c("copy_text", Json{{"text", "refused"}});
  ASSERT_TRUE(commands::dispatch_command(app_, c.call));
  EXPECT_EQ(std::get<Error>(**c.answer).message, "clipboard write failed");
  EXPECT_EQ(sim_->clipboard_text(), "card text");
}

}  // namespace
}  // namespace vokra
