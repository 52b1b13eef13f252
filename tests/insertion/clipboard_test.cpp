#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "insertion/injector.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stepping_clock.h"
#include "platform/sim/virtual_clock.h"
#include "platform/utf16.h"
#include "temp_env.h"

namespace vokra::insertion {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using platform::sim::AppSpec;
using platform::sim::SimDesktop;
using platform::sim::SteppingClock;
using platform::sim::VirtualClock;
using Formats = std::vector<std::pair<UINT, std::vector<std::uint8_t>>>;

std::vector<std::uint8_t> text_bytes(const std::string& s) { return u16_bytes(utf8_to_utf16(s)); }

// An edit control in front, a virtual clock the test moves.
struct Restoring {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<SimDesktop> d = SimDesktop::create(clock);
  HWND app = d->add_app(*platform::sim::app_preset("edit"));

  PasteResult paste(const std::string& text) {
    d->set_foreground(app);
    return inject_text(d, app, d->focus_of(app), text, true);
  }
  // Lets the restore thread that is waiting now run to its end.
  void restore_after(std::chrono::milliseconds ms) {
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "no restore thread is waiting";
    clock->advance(ms);
  }
};

TEST(ClipboardRestore, PutsBackEveryFormatByteForByte) {
  Restoring r;
  const Formats before = {{CF_UNICODETEXT, text_bytes("user text")},
                          {1, {'u', 's', 'e', 'r', 0}},
                          {0x0300, {9, 9}},  // private range: never saved
                          {0xC010, {1, 2, 3, 0, 255}}};
  r.d->set_clipboard_data(before);
  auto res = r.paste("dictated");
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(r.d->clipboard_text(), "dictated");
  r.restore_after(400ms);
  auto after = r.d->clipboard_data();
  ASSERT_EQ(after.size(), 7u);  // the three saved formats in order, then the four markers
  EXPECT_EQ(Formats(after.begin(), after.begin() + 3), (Formats{before[0], before[1], before[3]}));
  EXPECT_EQ(r.d->app_text(r.app), "dictated");
}

TEST(ClipboardRestore, EmptyClipboardIsEmptyAgain) {
  Restoring r;
  ASSERT_TRUE(r.paste("dictated").ok);
  r.restore_after(400ms);
  EXPECT_TRUE(r.d->clipboard_data().empty());
}

TEST(ClipboardRestore, ModesWithoutASnapshot) {
  auto d = SimDesktop::create(std::make_shared<SteppingClock>());
  d->set_clipboard_text("pasted");
  ClipboardRestoreJob job{"pasted", std::string("saved"), std::nullopt, paste_counter().load(), {}};
  run_clipboard_restore(*d, job);
  EXPECT_EQ(d->clipboard_text(), "saved");  // text_only

  d->set_clipboard_text("pasted");
  job.saved_text.reset();
  run_clipboard_restore(*d, job);
  EXPECT_TRUE(d->clipboard_data().empty());  // text_only_empty
}

TEST(ClipboardRestore, StandsDownWhenTheUserCopiedSomethingElse) {
  Restoring r;
  r.d->set_clipboard_text("old");
  ASSERT_TRUE(r.paste("dictated").ok);
  r.d->set_clipboard_text("copied meanwhile");
  r.restore_after(400ms);
  EXPECT_EQ(r.d->clipboard_text(), "copied meanwhile");
}

TEST(ClipboardRestore, TwoQuickPastesGiveBackTheUsersClipboard) {
  Restoring r;
  r.d->set_clipboard_text("user's own");
  ASSERT_TRUE(r.paste("first").ok);
  ASSERT_TRUE(r.clock->wait_for_sleepers(1));
  r.clock->advance(100ms);
  ASSERT_TRUE(r.paste("second").ok);
  ASSERT_TRUE(r.clock->wait_for_sleepers(2));
  r.clock->advance(300ms);  // the first restore is due and superseded
  EXPECT_EQ(r.d->clipboard_text(), "second");
  r.clock->advance(100ms);
  EXPECT_EQ(r.d->clipboard_text(), "user's own");
  EXPECT_EQ(r.d->app_text(r.app), "firstsecond");
}

// A second paste that takes a number and no restore of its own: the first
// restore stands down when it falls due and leaves the newer text alone.
TEST(ClipboardRestore, ASupersededRestoreStandsDownOnItsOwn) {
  testing::TempDataHome home;
  Restoring r;
  r.d->set_clipboard_text("user's own");
  const std::uint64_t first = paste_counter().load() + 1;
  ASSERT_TRUE(r.paste("first").ok);
  ASSERT_TRUE(r.clock->wait_for_sleepers(1));
  r.clock->advance(100ms);
  ASSERT_TRUE(inject_text(r.d, r.app, r.d->focus_of(r.app), "second", false).ok);
  r.clock->advance(300ms);
  EXPECT_EQ(r.d->clipboard_text(), "second");
  EXPECT_EQ(r.clock->sleepers(), 0);
  const auto log = testing::read_file(home.logs() / "vokra.log");
  EXPECT_NE(log.find(fmt::format("{} [inject] clipboard restore skipped pasteId={} reason=superseded "
                                 "currentGeneration={} elapsedMs=400\n",
                                 kOriginTag, first, first + 1)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("clipboard restore finished"), std::string::npos) << log;
}

// What the user copies after a paste is theirs, even when it is the pasted
// words again (from the result card, say): a later paste saves it and gives
// it back, instead of inheriting an older saved clipboard.
TEST(ClipboardRestore, AStaleSavedClipboardIsNeverInherited) {
  struct Row {
    const char* name;
    std::function<void(Restoring&)> between;  // after the first paste, before the user copies
    int restores_waiting;                     // after the third paste
  };
  const std::vector<Row> rows = {
      {"the first restore was superseded seconds ago",
       [](Restoring& r) {
         ASSERT_TRUE(r.clock->wait_for_sleepers(1));
         r.clock->advance(100ms);
         ASSERT_TRUE(inject_text(r.d, r.app, r.d->focus_of(r.app), "second", false).ok);
         r.clock->advance(300ms);
         r.clock->advance(5000ms);
       },
       1},
      {"the first restore is still due",
       [](Restoring& r) {
         ASSERT_TRUE(r.clock->wait_for_sleepers(1));
         r.clock->advance(100ms);
       },
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Restoring r;
    r.d->set_clipboard_text("user's own");
    ASSERT_TRUE(r.paste("first").ok);
    row.between(r);
    r.d->set_clipboard_text("first");  // the user copies
    ASSERT_TRUE(r.paste("third").ok);
    EXPECT_EQ(r.d->clipboard_text(), "third");
    ASSERT_TRUE(r.clock->wait_for_sleepers(row.restores_waiting));
    r.clock->advance(400ms);
    EXPECT_EQ(r.d->clipboard_text(), "first");
    EXPECT_EQ(r.clock->sleepers(), 0);
  }
}

// A text the clipboard would cut at its NUL is refused whole: nothing is
// pasted and the earlier paste's restore still gives the clipboard back.
TEST(ClipboardRestore, ARefusedTextLeavesTheEarlierRestoreAlone) {
  Restoring r;
  r.d->set_clipboard_text("user's own");
  ASSERT_TRUE(r.paste("first").ok);
  ASSERT_TRUE(r.clock->wait_for_sleepers(1));
  auto refused = r.paste(std::string("ab\0cd", 5));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason, "text_contains_nul");
  EXPECT_EQ(r.d->app_text(r.app), "first");
  EXPECT_EQ(r.d->clipboard_text(), "first");
  r.clock->advance(400ms);
  EXPECT_EQ(r.d->clipboard_text(), "user's own");
}

// A paste that did not land keeps its text on the clipboard for the user to
// paste by hand: no restore is started over it.
TEST(ClipboardRestore, AFailedPasteKeepsItsTextOnTheClipboard) {
  Restoring r;
  r.d->set_clipboard_text("user's own");
  AppSpec spec = *platform::sim::app_preset("elevated");  // refuses our keys; a browser ignores WM_PASTE
  HWND browser = r.d->add_app(spec);
  r.d->set_foreground(r.app);
  auto pasting = std::async(std::launch::async,
                            [&] { return inject_text(r.d, browser, r.d->focus_of(browser), "dictated", true); });
  while (pasting.wait_for(1ms) != std::future_status::ready) r.clock->advance(10ms);
  PasteResult res = pasting.get();
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.reason, "input_blocked_access_denied");
  EXPECT_EQ(r.d->app_text(browser), "");
  EXPECT_FALSE(r.clock->wait_for_sleepers(1, 300ms)) << "a restore was started";
  r.clock->advance(1000ms);
  EXPECT_EQ(r.d->clipboard_text(), "dictated");
}

TEST(ClipboardSnapshot, RefusedOverItsTimeAndSizeBudgets) {
  auto clock = std::make_shared<SteppingClock>();
  auto d = SimDesktop::create(clock);
  d->set_clipboard_data({{0xC001, {1}}, {0xC002, {2}}, {0xC003, {3}}, {0xC004, {4}}});
  d->set_clipboard_read_delay(60ms);  // reads at 0, 60, 120; the fourth starts after 180 ms
  auto slow = capture_clipboard_snapshot(*d);
  EXPECT_FALSE(slow.snapshot);
  EXPECT_EQ(slow.refusal, "over_time_budget");
  EXPECT_EQ(slow.elapsed_ms, 180);

  d->set_clipboard_read_delay(50ms);  // the check at exactly 150 ms still passes
  EXPECT_TRUE(capture_clipboard_snapshot(*d).snapshot);

  d->set_clipboard_read_delay(0ms);
  d->set_clipboard_data({{0xC001, std::vector<std::uint8_t>(32u << 20, 1)},
                         {0xC002, std::vector<std::uint8_t>((32u << 20) + 1, 2)}});
  auto big = capture_clipboard_snapshot(*d);
  EXPECT_FALSE(big.snapshot);
  EXPECT_EQ(big.refusal, "over_size_budget");
  d->set_clipboard_data({{0xC001, std::vector<std::uint8_t>(32u << 20, 1)},
                         {0xC002, std::vector<std::uint8_t>(32u << 20, 2)}});
  EXPECT_TRUE(capture_clipboard_snapshot(*d).snapshot);  // exactly 64 MiB is kept
}

TEST(ClipboardSnapshot, AClipboardTooBigToSaveIsNotOverwritten) {
  auto d = SimDesktop::create(std::make_shared<SteppingClock>());
  HWND app = d->add_app(*platform::sim::app_preset("edit"));
  d->set_foreground(app);
  const Formats big = {{CF_UNICODETEXT, text_bytes("caption")}, {0xC001, std::vector<std::uint8_t>((64u << 20) + 1, 7)}};
  d->set_clipboard_data(big);
  auto r = inject_text(d, app, d->focus_of(app), "dictated", true);
  EXPECT_EQ(serialize_paste_result(r)["strategy"], "overlay_fallback");
  EXPECT_EQ(r.reason, "clipboard_not_saved");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(d->clipboard_data() == big);
  EXPECT_EQ(d->app_text(app), "");

  // Without a restore asked for, nothing is saved and the paste goes ahead.
  EXPECT_TRUE(inject_text(d, app, d->focus_of(app), "dictated", false).ok);
  EXPECT_EQ(d->app_text(app), "dictated");
}

TEST(ClipboardWrite, AFailedSetAfterEmptyingPutsTheContentsBack) {
  auto d = SimDesktop::create(std::make_shared<SteppingClock>());
  const Formats mine = {{CF_UNICODETEXT, text_bytes("mine")}, {0xC001, {1, 2, 3}}};
  d->set_clipboard_data(mine);
  d->fail_clipboard_sets(5);
  EXPECT_FALSE(write_clipboard_text(*d, "dictated", 5, 30ms));
  EXPECT_TRUE(d->clipboard_data() == mine);

  d->fail_clipboard_sets(1);  // the second attempt goes through
  EXPECT_TRUE(write_clipboard_text(*d, "dictated", 5, 30ms));
  EXPECT_EQ(d->clipboard_text(), "dictated");
}

TEST(ClipboardHolder, TheWindowHoldingItIsNamed) {
  auto d = SimDesktop::create(std::make_shared<SteppingClock>());
  EXPECT_EQ(describe_clipboard_holder(*d), "holder=<none>");
  HWND holder = d->add_app({});
  d->hold_clipboard(holder, true);
  DWORD pid = 0;
  d->windows().GetWindowThreadProcessId(holder, &pid);
  EXPECT_EQ(describe_clipboard_holder(*d),
            fmt::format("holder_hwnd={} holder_pid={} holder_process=notepad.exe holder_class=Notepad", holder, pid));
  EXPECT_FALSE(read_clipboard_text(*d));
}

}  // namespace
}  // namespace vokra::insertion
