/*
 * Drives the paste command against a simulated desktop and judges it by its result, the text and
 * messages that reached each window, and what is left on the clipboard. A paste takes a target
 * handle as decimal text, or captures the foreground window when that text gives no usable handle.
 * It then either delivers the text by a named strategy or fails with a reason. When the captured
 * target is not editable, the text goes to the clipboard and a fallback card is pushed to the
 * overlay callback. The last test also feeds a probe's own handles back into the paste.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/editability.h"
#include "context/snapshot.h"
#include "insertion/paste.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stepping_clock.h"

namespace vokra::insertion {
namespace {

using namespace platform;
using platform::sim::SimDesktop;
using platform::sim::SteppingClock;

// Each Desk has its own desktop and clock, so nothing carries over between cases. The callback
// captures `this`, so a Desk has to stay in place while a paste can still report to it.
struct Desk {
  std::shared_ptr<SimDesktop> d = SimDesktop::create(std::make_shared<SteppingClock>());
  std::vector<Json> overlay;
  PasteResult paste(const std::string& text, std::optional<std::string> hwnd, std::optional<std::string> focus = {}) {
    return paste_into_target(d, text, hwnd, focus, false, [this](const Json& f) { overlay.push_back(f); });
  }
};

TEST(PasteCommand, HandlesParseAsSignedDecimalsOrZero) {
  // The whole string must be one optional sign followed by digits, within signed 64 bits. "12a"
  // gives 0 rather than 12, and 9223372036854775808, one past INT64_MAX, gives 0 rather than
  // wrapping or clamping.
  const std::vector<std::pair<std::string, HWND>> rows = {
      {"1234", 1234}, {"+1234", 1234}, {"-5", -5}, {"", 0}, {"+", 0}, {"-", 0}, {"+-5", 0}, {"12a", 0},
      {"abc", 0},     {" 1", 0},       {"9223372036854775807", INT64_MAX},     {"9223372036854775808", 0}};
  for (const auto& [text, value] : rows) EXPECT_EQ(parse_window_handle(text), value) << text;
}

TEST(PasteCommand, WithoutAUsableHandleTheForegroundIsCapturedAndJudged) {
  for (std::optional<std::string> hwnd : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("0"), std::optional<std::string>("abc")}) {
    // A fresh desktop for each handle text; on a shared one the second paste would add to the
    // first "hi".
    Desk k;
    HWND app = k.d->add_app(*platform::sim::app_preset("edit"));
    k.d->set_foreground(app);
    auto r = k.paste("hi", hwnd);
    EXPECT_TRUE(r.ok) << hwnd.value_or("null");
    EXPECT_EQ(r.strategy, "wm_paste");
    EXPECT_EQ(k.d->app_text(app), "hi");
  }
}

TEST(PasteCommand, NoForegroundWindow) {
  Desk k;
  // Seeded so that the check below can tell an untouched clipboard from one that was overwritten
  // and left empty.
  k.d->set_clipboard_text("mine");
  auto r = k.paste("hi", std::nullopt);
  EXPECT_EQ(serialize_paste_result(r).dump(),
            R"({"ok":false,"strategy":null,"reason":"no_foreground_window","detail":null,"uncertain":false})");
  EXPECT_EQ(k.d->clipboard_text(), "mine");
  EXPECT_TRUE(k.overlay.empty());
}

TEST(PasteCommand, NotEditableWritesTheClipboardAndShowsTheCard) {
  Desk k;
  HWND shell = k.d->add_app(*platform::sim::app_preset("shell"));
  k.d->set_foreground(shell);
  // "0" counts as no handle, so the shell window in front is captured and judged.
  auto r = k.paste("你好\nworld", "0");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.strategy, "overlay_fallback");
  EXPECT_EQ(r.reason, "not_editable");
  // Compared as a whole, so the order and spelling of the diagnostic fields are fixed here too.
  EXPECT_EQ(r.detail,
            "gate=explorer_desktop_reject editable=false class=Progman focusClass=SysListView32 hasCaret=false "
            "controlType=List valuePattern=false kbFocusable=true enabled=true readOnly=- process=explorer.exe");
  EXPECT_EQ(k.d->clipboard_text(), "你好\nworld");
  ASSERT_EQ(k.overlay.size(), 1u);
  EXPECT_EQ(k.overlay[0].dump(), R"({"state":"fallback","fallbackText":"你好\nworld","fallbackReason":"not_editable"})");
  // The refusal comes before any delivery attempt: the window is sent neither keys nor WM_PASTE.
  EXPECT_TRUE(k.d->field(shell).messages.empty());
}

TEST(PasteCommand, PreProbedTargetIsUsedWithoutCapturingAgain) {
  Desk k;
  HWND browser = k.d->add_app(*platform::sim::app_preset("browser"));
  HWND other = k.d->add_app(*platform::sim::app_preset("shell"));
  k.d->set_foreground(other);  // the focus has moved on since the recording started
  auto r = k.paste("hi", "+" + std::to_string(browser), "0");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.strategy, "send_input");
  // A focus handle of "0" falls back to the target itself, hence the same number twice.
  EXPECT_NE(r.detail->find(fmt::format("target={} focus={}", browser, browser)), std::string::npos);
  EXPECT_EQ(k.d->app_text(browser), "hi");
}

TEST(PasteCommand, PreProbedTargetThatHasGoneGetsNoKeystrokes) {
  Desk k;
  HWND gone = k.d->add_app(*platform::sim::app_preset("browser"));
  HWND front = k.d->add_app(*platform::sim::app_preset("browser"));
  k.d->close_app(gone);
  // Synthetic keys go to whichever window has the focus, so a Ctrl+V sent without checking the
  // target would land in this one.
  k.d->set_foreground(front);
  auto r = k.paste("hi", std::to_string(gone), std::to_string(gone + 2));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "target_lost");
  EXPECT_EQ(k.d->app_text(front), "");
  EXPECT_TRUE(k.d->field(front).messages.empty());
}

// The program's own main window: the probe names it as this process, a
// Ctrl+V hands the text to its page from the clipboard while nothing else
// gets it; with keys blocked its browser engine ignores the last-resort
// WM_PASTE, so the paste is not reported as done and the text stays on the
// clipboard.
TEST(PasteCommand, OwnWindowTakesThePasteOnlyByCtrlV) {
  struct Row {
    const char* name;
    bool keys_blocked;
    bool ok;
    std::string strategy;
    std::vector<std::string> messages;
  };
  // Both rows report "send_input". With keys blocked, `ok` is false although WM_PASTE was sent,
  // because an ignored message delivers nothing.
  for (const Row& row : {Row{"Ctrl+V", false, true, "send_input", {"Ctrl+V"}},
                         Row{"keys blocked: last-resort WM_PASTE ignored", true, false, "send_input", {"WM_PASTE"}}}) {
    SCOPED_TRACE(row.name);
    Desk desk;
    auto& d = *desk.d;
    std::vector<std::pair<std::string, std::optional<std::string>>> pasted;  // text, clipboard meanwhile
    // Records the clipboard at the moment of the paste; looking only afterwards would not prove
    // the text was there when the page read it.
    d.set_own_paste_sink([&](const std::string& text) { pasted.emplace_back(text, d.clipboard_text()); });
    HWND other = d.add_app({});
    HWND main = d.own_window();
    d.set_foreground(main);

    auto snapshot = context::capture_app_context(d, "probe", false);
    Json probe = context::editability_report(snapshot, 1, 2, d.processes().GetCurrentProcessId());
    EXPECT_EQ(probe["verdict"], "self_process");
    EXPECT_EQ(probe["isCurrentAppProcess"], true);
    EXPECT_EQ(probe["editable"], true);
    EXPECT_EQ(probe["gate"], "chromium_optimistic");
    EXPECT_EQ(probe["process"], "vokra.exe");

    d.set_foreground(other);  // the paste brings it back itself
    d.block_synthetic_input(row.keys_blocked);
    // The probe's handles are JSON strings and go back unchanged, so this also checks that what
    // the probe writes is what the paste can parse.
    auto r = desk.paste("你好 world", probe["hwnd"].get<std::string>(), probe["focusHwnd"].get<std::string>());
    EXPECT_EQ(r.ok, row.ok) << r.detail.value_or("");
    EXPECT_EQ(r.strategy, row.strategy);
    // Must stop the test on a mismatch, since `pasted[0]` is read next.
    ASSERT_EQ(pasted.size(), row.ok ? 1u : 0u);
    if (row.ok) {
      EXPECT_EQ(pasted[0].first, "你好 world");
      EXPECT_EQ(pasted[0].second, "你好 world");
    }
    EXPECT_EQ(d.clipboard_text(), "你好 world");
    EXPECT_EQ(d.field(main).messages, row.messages);
    // Empty even on success: the program's own window hands its text to the sink, not to the
    // simulated field.
    EXPECT_EQ(d.field(main).text, "");
    EXPECT_EQ(d.field(other).text, "");
    EXPECT_TRUE(d.field(other).messages.empty());
  }
}

}  // namespace
}  // namespace vokra::insertion
