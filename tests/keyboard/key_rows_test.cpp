// Key sequences as rows of a table, on virtual time: each row scripts real
// key events on the simulated desktop, checks where each event went (the
// application or swallowed) and the exact events the pages heard, in order.
//
// Script steps, separated by blanks:
//   +Key -Key        physical key-down / key-up ("KeyQ", "ControlLeft", ...)
//   ^+Key ^-Key      the same injected by another program (SendInput)
//   .../s .../p      the event must be swallowed / must reach the application
//   ~Key             the key goes up but no hook hears of it
//   @N               N ms of virtual time pass
//   hold:Key:N:R     the key is held for N ms with a repeat every R ms
//   capture:on|off   shortcut capture begins / ends
//   escape:MODE      the Escape action is armed with MODE ("off" disarms)
//   card:on|off      the card copy hotkey is armed / disarmed
//   gen:N            the binding's generation counter is set to N
//   mask:N           the pressed mask must be N
//   log:TEXT         the log written during the row must hold TEXT ('_' for blanks)
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "keyboard/arming.h"
#include "platform/sim/sim_commands.h"
#include "scenario_fixture.h"

namespace vokra::testing {
namespace {

using namespace vokra::win;

struct Row {
  const char* name;
  const char* ptt;
  const char* hands_free;
  const char* ai_toggle;
  const char* script;
  // The events the pages heard, in order; push-to-talk events as
  // "ptt-up:reason", Escape as "escape-action:mode".
  const char* heard;
};


std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}

class KeyRows : public KeyboardScenario {
 protected:
  // A middle-button toggle is the row's end marker: its event leaves the
  // dispatcher after everything the script caused.
  std::string marker_event;
  std::int64_t last_press_ = 0;

  DWORD code(const std::string& name) {
    auto vk = keyboard::key_code_for_name(name);
    if (!vk) ADD_FAILURE() << "unknown key " << name;
    return vk.value_or(0);
  }

  void step(const std::string& s, std::size_t log_start) {
    SCOPED_TRACE(s);
    auto& st = keyboard::keyboard_status();
    if (s[0] == '+' || s[0] == '-' || s[0] == '^') {
      const bool injected = s[0] == '^';
      const std::string body = injected ? s.substr(1) : s;
      const bool down = body[0] == '+';
      auto parts = split(body.substr(1), '/');
      const DWORD vk = code(parts.at(0));
      const int asleep = clock->sleepers();
      const bool reached = injected ? sim->inject_key(vk, down) : sim->key(vk, down);
      if (parts.size() > 1) {
        EXPECT_EQ(reached, parts[1] == "p") << (reached ? "reached the application" : "swallowed");
      }
      // A press that began has its release watchdog asleep before time moves.
      if (const auto g = mgr->binding()->active_generation.load(); g > 0 && g != last_press_) {
        last_press_ = g;
        ASSERT_TRUE(clock->wait_for_sleepers(asleep + 1)) << "the release watchdog never started";
      }
    } else if (s[0] == '~') {
      sim->lose_key_up(code(s.substr(1)));
    } else if (s[0] == '@') {
      clock->advance(std::chrono::milliseconds(std::stoll(s.substr(1))));
    } else {
      auto parts = split(s, ':');
      const std::string& verb = parts.at(0);
      if (verb == "hold") {
        sim->hold(code(parts.at(1)), std::chrono::milliseconds(std::stoll(parts.at(2))),
                  std::chrono::milliseconds(std::stoll(parts.at(3))));
      } else if (verb == "capture") {
        st.capture_active = parts.at(1) == "on";
      } else if (verb == "escape") {
        ASSERT_TRUE(keyboard::set_escape_action_mode(*sim, parts.at(1), 42).ok());
      } else if (verb == "card") {
        std::vector<std::string> actions;
        if (parts.at(1) == "on") actions = {"copy"};
        ASSERT_TRUE(keyboard::set_card_hotkeys(*sim, actions, 5).ok());
      } else if (verb == "gen") {
        mgr->binding()->generation_counter = std::stoull(parts.at(1));
      } else if (verb == "mask") {
        EXPECT_EQ(mgr->binding()->pressed_mask.load(), std::stoull(parts.at(1)));
      } else if (verb == "log") {
        std::string text = parts.at(1);
        for (auto& c : text)
          if (c == '+') c = ' ';
        EXPECT_NE(read_log().substr(log_start).find(text), std::string::npos) << "no log line with: " << text;
      } else {
        ADD_FAILURE() << "unknown step";
      }
    }
  }

  std::vector<std::string> heard() {
    std::vector<std::string> out;
    for (auto& e : app.events()) {
      if (e.event == marker_event) continue;
      std::string s = e.event;
      if (e.payload.contains("reason") && e.event != "ptt-down") s += ":" + e.payload["reason"].get<std::string>();
      if (e.event == "escape-action") s += ":" + e.payload["mode"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  void run(const Row& row) {
    SCOPED_TRACE(row.name);
    auto& st = keyboard::keyboard_status();
    st.capture_active = false;
    st.escape_mode = 0;
    st.escape_latch = false;
    st.card_armed = 0;
    st.card_latch = false;
    std::string hf = row.hands_free, ai = row.ai_toggle;
    if (ai.empty()) {
      ai = "MButton";
      marker_event = "toggle-ai-cleanup";
    } else {
      ASSERT_TRUE(hf.empty()) << "a row needs a free toggle for its end marker";
      hf = "MButton";
      marker_event = "toggle-hands-free";
    }
    start(row.ptt, hf, ai);
    ASSERT_TRUE(mgr->running());
    app.clear();
    last_press_ = 0;
    const std::size_t log_start = read_log().size();
    for (const auto& s : split(row.script, ' ')) step(s, log_start);
    sim->mouse(VK_MBUTTON, true);
    sim->mouse(VK_MBUTTON, false);
    ASSERT_TRUE(app.wait_for(marker_event)) << "the end marker never arrived";
    EXPECT_EQ(heard(), split(row.heard, ' '));
    for (DWORD vk = 1; vk < 256; ++vk)
      if (sim->input().GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) sim->lose_key_up(vk);
    stop();
    mgr.reset();
  }
};

// A key-up that never reached the hook, or one injected by another program,
// must not leave a key half-pressed so that the user's next real press is eaten.
TEST_F(KeyRows, LatchesAndHeldKeysEndAtAnyKeyUp) {
  const Row rows[] = {
      {"Escape latch ends at an injected key-up", "ControlRight", "", "",
       "escape:cancel_recording +Escape/s ^-Escape/s escape:off +Escape/p -Escape/p",
       "escape-action:cancel_recording"},
      {"card latch ends at an injected key-up", "ControlRight", "", "",
       "card:on +ControlLeft/p +KeyC/s ^-KeyC/s card:off +KeyC/p -KeyC/p -ControlLeft/p", "card-hotkey"},
      {"AI-toggle latch ends at an injected key-up", "ControlRight", "", "F9", "+F9/s ^-F9/s +F9/s -F9/s",
       "toggle-ai-cleanup toggle-ai-cleanup"},
      {"hands-free latch ends at an injected key-up", "ControlRight", "F9", "", "+F9/s ^-F9/s +F9/s -F9/s",
       "toggle-hands-free toggle-hands-free"},
      {"Q whose key-up was lost before Ctrl went up is typed again", "ControlLeft+KeyQ", "", "",
       "+ControlLeft/p +KeyQ/s ~KeyQ -ControlLeft/p +KeyQ/p -KeyQ/p", "ptt-down ptt-up:member_keyup"},
      {"Q whose key-up was lost after Ctrl went up is typed again", "ControlLeft+KeyQ", "", "",
       "+ControlLeft/p +KeyQ/s -ControlLeft/p ~KeyQ @200 +KeyQ/p -KeyQ/p", "ptt-down ptt-up:member_keyup"},
      {"Q still held after Ctrl went up keeps its repeats and key-up swallowed", "ControlLeft+KeyQ", "", "",
       "+ControlLeft/p +KeyQ/s -ControlLeft/p @300 +KeyQ/s @300 +KeyQ/s -KeyQ/s", "ptt-down ptt-up:member_keyup"},
  };
  for (const auto& row : rows) run(row);
}

// After the five-minute limit a key still held starts nothing until the
// user lets it go: a stuck key gives one capped recording, not a series.
TEST_F(KeyRows, KeyHeldPastTheLimitStartsNoPressUntilItsKeyUp) {
  const Row rows[] = {
      {"single key", "ControlRight", "", "",
       "+ControlRight/s hold:ControlRight:305000:500 +ControlRight/s -ControlRight/p +ControlRight/s -ControlRight/p",
       "ptt-down ptt-timeout-warning:timeout_warning ptt-up:hard_timeout_release ptt-down ptt-up:member_keyup"},
      {"combination: the main key's repeats and key-up stay swallowed", "ControlLeft+KeyQ", "", "",
       "+ControlLeft/p +KeyQ/s hold:KeyQ:302000:500 +KeyQ/s -KeyQ/s mask:0 -ControlLeft/p +ControlLeft/p +KeyQ/s "
       "-KeyQ/s -ControlLeft/p",
       "ptt-down ptt-timeout-warning:timeout_warning ptt-up:hard_timeout_release ptt-down ptt-up:member_keyup"},
      {"an injected key-up while the key is up ends the wait", "ControlRight", "", "",
       "+ControlRight/s hold:ControlRight:301000:500 ~ControlRight ^-ControlRight +ControlRight/s -ControlRight/p",
       "ptt-down ptt-timeout-warning:timeout_warning ptt-up:hard_timeout_release ptt-down ptt-up:member_keyup"},
  };
  for (const auto& row : rows) run(row);
}

// Each row fails when the rule it names is taken out of the hook or the watchdogs.
TEST_F(KeyRows, RulesOfTheHookAndTheWatchdogs) {
  const Row rows[] = {
      {"the member watchdog clears a member whose key-up was lost", "ControlLeft+KeyQ", "", "",
       "+KeyQ/p ~KeyQ @2000 mask:0 log:member+watchdog+cleared+vk=81 log:queued_release=false", ""},
      {"a member found up at another member's key-down no longer counts", "ControlLeft+KeyQ", "", "",
       "+KeyQ/p ~KeyQ +ControlLeft/p -ControlLeft/p", ""},
      {"the hands-free key with a modifier held reaches the application", "ControlRight", "F9", "",
       "+ControlLeft/p +F9/p -F9/p -ControlLeft/p", ""},
      {"Right Alt alone is the hands-free key", "ControlRight", "AltRight", "", "+AltRight/s -AltRight/s",
       "toggle-hands-free"},
      {"AltGr (Left Ctrl, then Right Alt) types its chord and toggles nothing", "ControlRight", "AltRight", "",
       "+ControlLeft/p +AltRight/p +KeyQ/p -KeyQ/p -ControlLeft/p -AltRight/p", ""},
      {"after an AltGr chord, Right Alt alone toggles and keeps its key-up again", "ControlRight", "AltRight", "",
       "+ControlLeft/p +AltRight/p -ControlLeft/p -AltRight/p +AltRight/s -AltRight/s", "toggle-hands-free"},
      {"a combination of modifiers only is never swallowed", "ControlLeft+ShiftLeft", "", "",
       "+ControlLeft/p +ShiftLeft/p -ShiftLeft/p -ControlLeft/p", "ptt-down ptt-up:member_keyup"},
      {"capture ends the press and clears the masks", "ControlRight", "", "",
       "+ControlRight/s capture:on +KeyA/p -ControlRight/p capture:off +ControlRight/s -ControlRight/p",
       "ptt-down ptt-up:shortcut_capture ptt-down ptt-up:member_keyup"},
      {"capture clears the hands-free latch", "ControlRight", "F9", "", "+F9/s capture:on -F9/p capture:off +F9/s -F9/s",
       "toggle-hands-free toggle-hands-free"},
      {"repeats of a main key that was not swallowed reach the application", "ControlLeft+KeyQ", "", "",
       "+KeyQ/p +KeyQ/p -KeyQ/p", ""},
      {"a release watchdog ends only its own press", "ControlRight", "", "",
       "+ControlRight/s hold:ControlRight:1000:100 -ControlRight/p +ControlRight/s hold:ControlRight:299500:500",
       "ptt-down ptt-up:member_keyup ptt-down ptt-timeout-warning:timeout_warning"},
      {"generation 0 is skipped", "ControlRight", "", "", "gen:9223372036854775807 +ControlRight/s -ControlRight/p",
       "ptt-down ptt-up:member_keyup"},
  };
  for (const auto& row : rows) run(row);
}

// Another program's F13 through SendInput counts as held while it is down,
// as a physical one does, whatever the hook does with it.
TEST_F(KeyRows, InjectedKeysAreHeldLikePhysicalOnes) {
  const Row rows[] = {
      {"physical F13 held 2.5 s without repeats", "F13", "", "", "+F13/s @2500 -F13/p", "ptt-down ptt-up:member_keyup"},
      {"injected F13 held 2.5 s without repeats", "F13", "", "", "^+F13/s @2500 ^-F13/p", "ptt-down ptt-up:member_keyup"},
  };
  for (const auto& row : rows) run(row);
}

TEST_F(KeyRows, SimulatedKeyAnswersWhetherTheApplicationGotIt) {
  start("F13");
  auto send = [&](DWORD vk, bool down) {
    auto r = platform::sim::handle_sim_call(*sim, "sim:key", Json{{"vk", vk}, {"down", down}, {"injected", true}});
    EXPECT_TRUE(r.ok());
    return r.ok() && (*r)["delivered"].get<bool>();
  };
  EXPECT_FALSE(send(VK_F13, true));  // the hook took it
  EXPECT_TRUE(send('A', true));
  EXPECT_TRUE(send('A', false));
  EXPECT_TRUE(sim->input().GetAsyncKeyState(VK_F13) & 0x8000);
  EXPECT_TRUE(send(VK_F13, false));
  EXPECT_FALSE(sim->input().GetAsyncKeyState(VK_F13) & 0x8000);
  sim->block_synthetic_input(true);
  EXPECT_FALSE(send('A', true));
}

}  // namespace
}  // namespace vokra::testing
