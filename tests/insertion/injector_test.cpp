/*
 * Runs inject_text against simulated applications and checks what each one received, what its
 * field and the clipboard hold afterwards, and how the result describes the paste. Most cases are
 * rows of one table: a preset is adjusted, placed on a fresh desktop behind another program,
 * optionally disturbed, and pasted into once. The other tests cover the exact key events around
 * Ctrl+V, the order of keys in the serialised result, and the diagnostic texts. No paste here asks
 * for the clipboard to be restored, so the pasted text normally stays on it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "insertion/injector.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/stepping_clock.h"

namespace vokra::insertion {
namespace {

using namespace platform;
using platform::sim::AppSpec;
using platform::sim::SimDesktop;
using platform::sim::SteppingClock;

// Chooses the focus handle given to inject_text: the target's real focus, the target itself, a
// handle that is no longer the focus, or the focus of the other program.
enum class FocusArg { Probed, None, Gone, Foreign };

// The rows fill these fields by position, so a field added or moved in the middle shifts the
// values in each row after it. The part above "Expected" sets the scene, the rest is compared with
// the outcome.
struct Row {
  std::string name;
  std::string preset;
  // Changes a copy of the preset before the application is created; an empty function leaves it as
  // it is.
  std::function<void(AppSpec&)> tweak;
  std::string initial;                 // text already in the field, caret at its end
  // Start and end offsets with the end left out: 6 and 11 in "hello world" select "world".
  std::optional<std::pair<std::size_t, std::size_t>> selection;
  std::string text;                    // what is pasted
  FocusArg focus = FocusArg::Probed;
  // Runs last before the paste, when the target exists and the other program is in front, and can
  // disturb the desktop or fill the clipboard.
  std::function<void(SimDesktop&, HWND)> fault;
  // Expected
  bool ok;
  // An empty value is an expectation too: the result must carry none. A paste refused before any
  // strategy was tried has a reason and no strategy.
  std::optional<std::string> strategy, reason;
  // Only a fragment of the detail, so a row names just the parts that matter to it.
  std::string detail_part;             // "{hwnd}" / "{focus}" stand for the handles
  std::string field_after;
  // Compared as a whole and in order, so one retry too many fails the row as surely as a missing
  // message.
  std::vector<std::string> messages;   // what the application received
  std::optional<std::string> clipboard_after;  // none: the pasted text
};

// Replaces each placeholder until none is left: with a target of 5, "hwnd={hwnd}" becomes
// "hwnd=5". The loop ends because the digits put in never contain a placeholder.
std::string fill(std::string s, HWND target, HWND focus) {
  for (auto [key, v] : {std::pair{std::string("{hwnd}"), target}, std::pair{std::string("{focus}"), focus}}) {
    for (auto p = s.find(key); p != std::string::npos; p = s.find(key)) s.replace(p, key.size(), std::to_string(v));
  }
  return s;
}

auto tweak(std::function<void(AppSpec&)> f) { return f; }

// textLen in the details counts the UTF-8 bytes of the text as given: "你好 world" is 3 + 3 + 1 + 5
// = 12, and "a\nb\r\nc" is 6 even where its line breaks are changed on the way. The NUL row's
// offset counts UTF-16 units instead.
TEST(Injector, EveryStrategyAgainstTheApplicationItFits) {
  // The verify value follows from the field before and after. Three characters pasted over three
  // selected ones leave the length at 3, hence ambiguous_same_length. A single-line edit that kept
  // only the first line is selected and filled again, hence completed; a rich edit in the same
  // state stays incomplete. An ordinary edit that ignores WM_PASTE three times gets EM_REPLACESEL,
  // a rich edit does not.
  const std::vector<Row> rows = {
      {"console pastes on its menu command", "console", {}, "dir ", {}, "echo hi", FocusArg::Probed, {},
       true, "console_paste", std::nullopt, "hwnd={hwnd} class=consolewindowclass textLen=7 fgOk=true",
       "dir echo hi", {"WM_COMMAND paste"}},
      {"terminal emulator pastes on the console's command", "terminal", {}, "$ ", {}, "ls", FocusArg::Probed, {},
       true, "console_paste", std::nullopt, "hwnd={hwnd} class=xterm textLen=2 fgOk=true", "$ ls",
       {"WM_COMMAND paste"}},
      {"terminal that takes no paste gets no Ctrl+V either", "terminal", tweak([](AppSpec& a) { a.hung = true; }),
       "$ ", {}, "ls", FocusArg::Probed, {}, false, "console_paste", "paste_no_effect",
       "hwnd={hwnd} class=xterm textLen=2 fgOk=true", "$ ", {}},
      {"edit whose length changes", "edit", {}, "Hello ", {}, "world", FocusArg::Probed, {},
       true, "wm_paste", std::nullopt, "hwnd={focus} class=edit textLen=5 verify=changed attempts=1",
       "Hello world", {"WM_PASTE"}},
      {"edit without effect gets EM_REPLACESEL with CRLF", "ignores_paste", {}, "x", {}, "a\nb\r\nc", FocusArg::Probed,
       {}, true, "em_replacesel", std::nullopt, "class=edit textLen=6 verify=changed attempts=3",
       "xa\r\nb\r\nc", {"WM_PASTE", "WM_PASTE", "WM_PASTE", "EM_REPLACESEL"}},
      {"single-line edit without effect gets spaces", "ignores_paste", tweak([](AppSpec& a) { a.style = 0; }), "",
       {}, "a\nb\r\nc", FocusArg::Probed, {}, true, "em_replacesel", std::nullopt, "verify=changed attempts=3",
       "a b c", {"WM_PASTE", "WM_PASTE", "WM_PASTE", "EM_REPLACESEL"}},
      {"rich edit without effect", "richedit_ignores_paste", {}, "keep", {}, "new", FocusArg::Probed, {},
       false, "wm_paste", "paste_no_effect", "class=richedit50w textLen=3 verify=no_effect attempts=3 lenBefore=4 sel=4-4",
       "keep", {"WM_PASTE", "WM_PASTE", "WM_PASTE"}},
      {"empty text cannot be verified", "edit", {}, "same", {}, "", FocusArg::Probed, {},
       true, "wm_paste", std::nullopt, "textLen=0 verify=unavailable attempts=1", "same", {"WM_PASTE"}},
      {"same-length replacement of a selection", "edit", {}, "abc", std::pair<std::size_t, std::size_t>{0, 3}, "xyz",
       FocusArg::Probed, {}, true, "wm_paste", std::nullopt, "verify=ambiguous_same_length attempts=1", "xyz",
       {"WM_PASTE"}},
      {"browser takes Ctrl+V", "browser", {}, "", {}, "你好 world", FocusArg::Probed, {},
       true, "send_input", std::nullopt,
       "sent=4 err=0 class=chrome_renderwidgethosthwnd target={hwnd} focus={focus} textLen=12 fgOk=true",
       "你好 world", {"Ctrl+V"}},
      {"blocked keys: a browser ignores the last-resort WM_PASTE", "elevated", {}, "", {}, "hi", FocusArg::Probed, {},
       false, "send_input", "input_blocked_access_denied",
       "sent=0 err=5 class=chrome_renderwidgethosthwnd target={hwnd} focus={focus} textLen=2 fgOk=true "
       "inputGuards=<none> lastResort=no_effect",
       "", {"WM_PASTE"}},
      {"blocked keys: the last-resort WM_PASTE lands in a combo box", "edit",
       tweak([](AppSpec& a) { a.focus_class = "ComboBox"; }), "x", {}, "hi", FocusArg::Probed,
       [](SimDesktop& d, HWND) { d.block_synthetic_input(true); }, true, "wm_paste_last_resort", std::nullopt,
       "sent=0 err=5 class=combobox target={hwnd} focus={focus} textLen=2 fgOk=true inputGuards=<none> verify=changed",
       "xhi", {"WM_PASTE"}},
      {"hung browser gets no keys", "browser", tweak([](AppSpec& a) { a.hung = true; }), "", {}, "hi",
       FocusArg::Probed, {}, false, "send_input", "target_not_responding",
       "sent=0 err=0 class=chrome_renderwidgethosthwnd target={hwnd} focus={focus} textLen=2 fgOk=true responding=false",
       "", {}},
      {"hung edit: no second WM_PASTE and no keys", "hung", {}, "", {}, "hi", FocusArg::Probed, {}, false,
       "send_input", "target_not_responding", "sent=0 err=0 class=edit", "", {}},
      {"single-line edit: a multi-line text arrives whole, its breaks made spaces", "edit_single", {}, "x", {},
       "a\nb\r\nc", FocusArg::Probed, {}, true, "em_replacesel", std::nullopt,
       "hwnd={focus} class=edit textLen=6 verify=completed attempts=1", "xa b c", {"WM_PASTE", "EM_SETSEL", "EM_REPLACESEL"}},
      {"single-line edit: a selection replaced by a multi-line text", "edit_single", {}, "hello world",
       std::pair<std::size_t, std::size_t>{6, 11}, "a\nb", FocusArg::Probed, {}, true, "em_replacesel", std::nullopt,
       "verify=completed attempts=1", "hello a b", {"WM_PASTE", "EM_SETSEL", "EM_REPLACESEL"}},
      {"multi-line edit keeps every line", "edit", {}, "", {}, "a\r\nb\nc", FocusArg::Probed, {}, true, "wm_paste",
       std::nullopt, "verify=changed attempts=1", "a\r\nb\nc", {"WM_PASTE"}},
      {"single-line rich edit keeps the first line only: not pasted", "richedit",
       tweak([](AppSpec& a) { a.style = 0; }), "", {}, "one\ntwo", FocusArg::Probed, {}, false, "wm_paste",
       "paste_incomplete", "class=richedit50w textLen=7 verify=incomplete attempts=1 lenBefore=0 lenAfter=3 sel=0-0",
       "one", {"WM_PASTE"}},
      {"a NUL is refused before the clipboard is touched", "edit", {}, "keep", {}, std::string("ab\0cd", 5),
       FocusArg::Probed, [](SimDesktop& d, HWND) { d.set_clipboard_text("mine"); }, false, std::nullopt,
       "text_contains_nul", "the text holds a NUL character at UTF-16 offset 2; nothing was pasted", "keep", {},
       "mine"},
      {"focus window of another application is refused", "browser", {}, "", {}, "hi", FocusArg::Foreign,
       [](SimDesktop& d, HWND) { d.set_clipboard_text("mine"); }, false, std::nullopt, "target_lost",
       "target={hwnd} focus={focus} focusInTarget=false", "", {}, "mine"},
      {"invisible focus rebound to the current one", "edit", {}, "", {}, "hi", FocusArg::Gone, {},
       true, "wm_paste", std::nullopt, "hwnd={focus} class=edit textLen=2 verify=changed", "hi", {"WM_PASTE"}},
      {"no focus given: the target is the focus", "browser", {}, "", {}, "hi", FocusArg::None, {},
       true, "send_input", std::nullopt, "target={hwnd} focus={hwnd}", "hi", {"Ctrl+V"}},
      {"target that will not come to the front gets no keys", "browser",
       tweak([](AppSpec& a) { a.refuses_foreground = true; }), "", {}, "hi", FocusArg::Probed, {},
       false, "send_input", "target_lost", "sent=0 err=0", "", {}},
      {"clipboard held by another program", "edit", {}, "", {}, "hi", FocusArg::Probed,
       [](SimDesktop& d, HWND) {
         // The text is set before the hold, so it is what must still be there once the attempts to
         // write have failed.
         d.set_clipboard_text("mine");
         d.hold_clipboard(d.add_app({}), true);
       },
       false, "clipboard", "clipboard_blocked", "failed to write to the clipboard after 5 attempts inputGuards=<none>",
       "", {}, "mine"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<SteppingClock>();
    // A new desktop and clock for each row keep windows, clipboard and elapsed time from carrying
    // over.
    auto d = SimDesktop::create(clock);
    AppSpec spec = *platform::sim::app_preset(row.preset);
    if (row.tweak) row.tweak(spec);
    HWND other = d->add_app({});  // the program in front before the paste
    HWND target = d->add_app(spec);
    HWND focus = d->focus_of(target);
    // The text goes in before the selection, whose offsets refer to it.
    d->set_app_text(target, row.initial);
    if (row.selection) d->select(target, row.selection->first, row.selection->second);
    d->set_foreground(other);
    if (row.fault) row.fault(*d, target);
    // None and Foreign both start as the target here and are settled by the two lines below. For
    // Gone, focus keeps the real handle, because the injector is expected to find it again and
    // name it in the detail.
    HWND focus_arg = row.focus == FocusArg::Probed ? focus : row.focus == FocusArg::Gone ? target + 9 : target;
    if (row.focus == FocusArg::None) focus = target;
    // Both change together, so the detail is expected to name the foreign window that was passed
    // in.
    if (row.focus == FocusArg::Foreign) focus = focus_arg = d->focus_of(other);

    PasteResult r = inject_text(d, target, focus_arg, row.text, false);
    EXPECT_EQ(r.ok, row.ok);
    EXPECT_EQ(r.strategy, row.strategy);
    EXPECT_EQ(r.reason, row.reason);
    // ASSERT stops the row here, since the next line dereferences the detail.
    ASSERT_TRUE(r.detail);
    EXPECT_NE(r.detail->find(fill(row.detail_part, target, focus)), std::string::npos) << *r.detail;
    EXPECT_FALSE(r.uncertain);
    auto field = d->field(target);
    EXPECT_EQ(field.text, row.field_after);
    EXPECT_EQ(field.messages, row.messages);
    // A failed paste also leaves its text on the clipboard unless the row says otherwise. The rows
    // expecting "mine" are those where the clipboard must not have been written.
    EXPECT_EQ(d->clipboard_text(), row.clipboard_after.value_or(row.text));
    // Nothing reaches the program that was in front, and a paste that failed
    // sent the target no keystroke that could paste later.
    EXPECT_EQ(d->field(other).text, "");
    EXPECT_TRUE(d->field(other).messages.empty());
    if (!row.ok) {
      // The virtual-key code of a letter is its capital, so 'V' matches the key itself whether it
      // went down or up.
      for (const auto& k : d->app_keys(target)) EXPECT_NE(k.vk, DWORD{'V'});
    }
    // Every wait is bounded by the message time-outs and pauses of the strategies.
    EXPECT_LT(clock->elapsed_ms(), 2600);
  }
}

// The user still holds the Windows key and Shift when the paste comes: every
// modifier is let go before Ctrl+V and again after it, so the browser sees a
// plain Ctrl+V (Win+Ctrl+V would go to the shell).
TEST(Injector, KeysTheUserHoldsAreReleasedAroundCtrlV) {
  auto d = SimDesktop::create(std::make_shared<SteppingClock>());
  HWND other = d->add_app({});
  HWND target = d->add_app(*platform::sim::app_preset("browser"));
  d->set_foreground(other);
  // Pressed while the other program is in front, so these presses are not in the target's list,
  // which has to start with the releases.
  d->key_down(VK_LWIN);
  d->key_down(VK_RSHIFT);

  PasteResult r = inject_text(d, target, d->focus_of(target), "hi", false);
  EXPECT_TRUE(r.ok) << r.detail.value_or("");
  EXPECT_EQ(d->app_text(target), "hi");
  EXPECT_EQ(d->field(target).messages, std::vector<std::string>{"Ctrl+V"});

  using Key = std::tuple<DWORD, bool, bool>;  // vk, down, injected
  // Both sides of each modifier are released whether held or not: only two are down here, yet
  // eight releases are expected, in this order.
  std::vector<Key> releases;
  for (DWORD vk : {VK_LMENU, VK_RMENU, VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LWIN, VK_RWIN})
    releases.emplace_back(vk, false, true);
  std::vector<Key> expected = releases;
  for (Key k : {Key{VK_CONTROL, true, true}, Key{'V', true, true}, Key{'V', false, true}, Key{VK_CONTROL, false, true}})
    expected.push_back(k);
  // 8 releases, 4 events for Ctrl+V and 8 releases again make 20, and the comparison below allows
  // nothing in between.
  expected.insert(expected.end(), releases.begin(), releases.end());
  std::vector<Key> received;
  for (const auto& k : d->app_keys(target)) received.emplace_back(k.vk, k.down, k.injected);
  EXPECT_EQ(received, expected);
  // The release must reach the desktop's own key state, not just the browser: 0 means the Windows
  // key no longer counts as held.
  EXPECT_EQ(d->input().GetAsyncKeyState(VK_LWIN), 0);
}

TEST(Injector, ResultKeepsItsKeyOrder) {
  // Comparing the dumped text fixes the order, which comparing JSON objects would not; sorted keys
  // would put "detail" first. A missing reason is written as null, and uncertain is false when not
  // given.
  EXPECT_EQ(serialize_paste_result({true, "wm_paste", std::nullopt, "d"}).dump(),
            R"({"ok":true,"strategy":"wm_paste","reason":null,"detail":"d","uncertain":false})");
}

TEST(Injector, DiagnosticsNameGuardsElevationAndFocus) {
  auto d = SimDesktop::create(std::make_shared<SteppingClock>());
  // The name given twice in different case must come out once, in lower case, and svchost.exe is
  // not reported.
  d->set_running_processes({"svchost.exe", "360Tray.exe", "avp.exe", "360tray.exe"});
  EXPECT_EQ(input_guards(d), "360tray.exe,avp.exe");
  // The answer stays the same with no processes left, so a test that needs another list has to
  // create another desktop.
  d->set_running_processes({});
  EXPECT_EQ(input_guards(d), "360tray.exe,avp.exe");  // once per desktop

  AppSpec spec = *platform::sim::app_preset("elevated");
  HWND h = d->add_app(spec);
  // Without a value the own elevation prints as "?", as does the target's for the null handle
  // below, so unknown is kept apart from false.
  d->set_own_elevated(std::nullopt);
  EXPECT_EQ(describe_elevation(d, h), "selfElevated=? targetElevated=true");
  EXPECT_EQ(describe_elevation(d, 0), "selfElevated=? targetElevated=?");

  // The focus is noted first and passed in as the earlier one; it has not moved when the text is
  // made, hence focusUnchanged=true and the same handle in focusNow.
  HWND f = d->focus_of(h);
  d->set_foreground(h);
  EXPECT_EQ(describe_focus_target(*d, h, f),
            fmt::format("visible=true enabled=true readOnly=false multiline=false ctrlId=15 parent={}/Chrome_WidgetWin_1 "
                        "inTarget=true fgIsTarget=true focusNow={} focusUnchanged=true",
                        h, f));
}

}  // namespace
}  // namespace vokra::insertion
