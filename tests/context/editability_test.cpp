#include <gtest/gtest.h>

#include "context/editability.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::context {
namespace {

AppContextSnapshot snap(std::function<void(AppContextSnapshot&)> f) {
  AppContextSnapshot s;
  s.hwnd = "100";
  f(s);
  return s;
}

TEST(EditabilityGate, RulesInTheirOrder) {
  struct Row {
    std::string name;
    AppContextSnapshot s;
    std::string gate;
  };
  const std::vector<Row> rows = {
      {"shell desktop beats a caret", snap([](auto& s) {
         s.process_name = "explorer.exe";
         s.window_class = "WorkerW";
         s.has_caret = true;
       }),
       "explorer_desktop_reject"},
      {"shell list view", snap([](auto& s) {
         s.process_name = "Explorer.EXE";
         s.focus_class = "SysListView32";
       }),
       "explorer_desktop_reject"},
      {"a text field inside a shell window is not rejected", snap([](auto& s) {
         s.process_name = "explorer.exe";
         s.window_class = "CabinetWClass";
         s.focus_class = "Edit";
       }),
       "native_class"},
      {"caret", snap([](auto& s) { s.has_caret = true; s.control_type = "Button"; }), "caret"},
      {"rich edit class without caret", snap([](auto& s) { s.focus_class = "RichEdit20W"; }), "native_class"},
      {"edit class beats a read-only element", snap([](auto& s) {
         s.window_class = "Scintilla";
         s.control_type = "Document";
         s.is_enabled = true;
         s.is_read_only = true;
       }),
       "native_class"},
      {"document element", snap([](auto& s) {
         s.control_type = "Document";
         s.is_enabled = true;
       }),
       "uia_editable_control"},
      {"read-only document", snap([](auto& s) {
         s.control_type = "Document";
         s.is_enabled = true;
         s.is_read_only = true;
       }),
       "uia_read_only"},
      {"pane with a value pattern", snap([](auto& s) {
         s.control_type = "Pane";
         s.is_enabled = true;
         s.is_value_pattern_available = true;
       }),
       "uia_rich_editor"},
      {"read-only custom element", snap([](auto& s) {
         s.control_type = "Custom";
         s.is_enabled = true;
         s.is_value_pattern_available = true;
         s.is_read_only = true;
       }),
       "uia_read_only"},
      {"pane without value pattern in a browser", snap([](auto& s) {
         s.control_type = "Pane";
         s.window_class = "Chrome_WidgetWin_1";
         s.is_enabled = s.is_keyboard_focusable = true;
       }),
       "chromium_optimistic"},
      {"button in a browser falls to the process name", snap([](auto& s) {
         s.control_type = "Button";
         s.window_class = "Chrome_WidgetWin_1";
         s.process_name = "chrome.exe";
         s.is_enabled = s.is_keyboard_focusable = true;
       }),
       "process_allowlist"},
      {"disabled edit element in a browser", snap([](auto& s) {
         s.control_type = "Edit";
         s.focus_class = "Intermediate D3D Window";
         s.is_keyboard_focusable = true;
       }),
       "no_signal"},
      {"empty control type skips the element rules", snap([](auto& s) {
         s.window_class = "Chrome_WidgetWin_1";
         s.is_enabled = s.is_keyboard_focusable = true;
         s.process_name = "unknown.exe";
       }),
       "no_signal"},
      {"process names are substrings: Code.exe", snap([](auto& s) { s.process_name = "Code.exe"; }),
       "process_allowlist"},
      {"cmd.exe", snap([](auto& s) { s.process_name = "cmd.exe"; }), "process_allowlist"},
      {"Chromium on Linux", snap([](auto& s) { s.process_name = "chromium"; }), "process_allowlist"},
      {"xterm, known by its window class", snap([](auto& s) {
         s.window_class = "XTerm";
         s.process_name = "xterm";
       }),
       "native_class"},
      {"a terminal whose process has another name", snap([](auto& s) {
         s.window_class = "Gnome-terminal";
         s.process_name = "gnome-terminal-server";
       }),
       "native_class"},
      {"an xterm started under a class of its own is not known", snap([](auto& s) {
         s.window_class = "VokraTerm";
         s.process_name = "xterm";
       }),
       "no_signal"},
      {"nothing", snap([](auto& s) { s.process_name = "game.exe"; }), "no_signal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto gate = classify_editability(row.s);
    EXPECT_EQ(gate_name(gate), row.gate);
  }
}

TEST(EditabilityGate, EditableSetAndDescription) {
  std::string editable;
  for (int g = 0; g <= 8; ++g) editable += gate_editable(static_cast<EditabilityGate>(g)) ? '1' : '0';
  EXPECT_EQ(editable, "011110110");
  AppContextSnapshot none;
  EXPECT_EQ(describe_editability(none, classify_editability(none)),
            "gate=no_signal editable=false class= focusClass= hasCaret=false controlType=- valuePattern=false "
            "kbFocusable=false enabled=false readOnly=- process=");
}

TEST(ProbeReport, JudgesTheSnapshotAndNamesThisProgram) {
  AppContextSnapshot none;
  Json r = editability_report(none, 10, 12, 4000);
  EXPECT_EQ(r["verdict"], "not_editable");
  EXPECT_EQ(r["editable"], false);
  EXPECT_EQ(r["isCurrentAppProcess"], false);
  EXPECT_EQ(r["probeId"], 10);
  EXPECT_EQ(r["startedAt"], 10);
  EXPECT_EQ(r["completedAt"], 12);
  EXPECT_EQ(r["isReadOnly"], nullptr);
  EXPECT_FALSE(r.contains("windowTitle"));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 24u);

  AppContextSnapshot own = snap([](auto& s) {
    s.pid = 4000;
    s.process_name = "game.exe";
  });
  r = editability_report(own, 1, 1, 4000);
  EXPECT_EQ(r["verdict"], "self_process");
  EXPECT_EQ(r["editable"], false);
  EXPECT_EQ(r["isCurrentAppProcess"], true);
}

}  // namespace
}  // namespace vokra::context
