#include <gtest/gtest.h>

#include "context/text_context.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::context {
namespace {

using namespace platform;
using platform::sim::AppSpec;
using platform::sim::SimDesktop;
using platform::sim::VirtualClock;

// A text whose every position is recognisable: 26 letters repeated.
std::string letters(std::size_t n, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

struct Scenario {
  std::string name;
  AppSpec spec;
  std::string text;
  std::size_t sel_start, sel_end;
  // Expected
  std::string result;
  std::optional<int> depth;
  std::optional<TextContext> context;
};

AppContextSnapshot capture(const Scenario& sc) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  HWND h = d->add_app(sc.spec);
  d->set_app_text(h, sc.text);
  d->select(h, sc.sel_start, sc.sel_end);
  d->set_foreground(h);
  return capture_app_context(*d, "recording_start", true);
}

AppSpec with(std::function<void(AppSpec&)> f) {
  AppSpec a;
  f(a);
  return a;
}

TEST(TextContext, ScenariosOfTheFocusedField) {
  const std::string line = letters(1000);
  const std::string big_sel = letters(1000) + std::string(7000, 'x') + letters(1000, 'A');
  const std::vector<Scenario> rows = {
      {"caret mid-line with TextPattern2", {}, line, 600, 600, "captured", 0,
       TextContext{"text_pattern2", line.substr(100, 500), "", line.substr(600, 300), false}},
      {"selection kept and text around it", {}, line, 100, 110, "captured", 0,
       TextContext{"text_pattern2", line.substr(0, 100), line.substr(100, 10), line.substr(110, 300), false}},
      {"7000-unit selection dropped, text around the active caret", {}, big_sel, 1000, 8000, "captured", 0,
       TextContext{"text_pattern2", std::string(500, 'x'), "", big_sel.substr(8000, 300), true}},
      {"7000-unit selection, inactive caret: around the selection",
       with([](AppSpec& a) { a.field.caret_active = false; }), big_sel, 1000, 8000, "captured", 0,
       TextContext{"text_pattern2", big_sel.substr(500, 500), "", big_sel.substr(8000, 300), true}},
      {"white-space selection is not a selection", {}, "ab \r\n\t cd", 2, 7, "captured", 0,
       TextContext{"text_pattern2", "ab \n\t ", "", "cd", false}},
      {"line breaks normalised", {}, "one\r\ntwo\rthree", 14, 14, "captured", 0,
       TextContext{"text_pattern2", "one\ntwo\nthree", "", "", false}},
      {"text pattern on the parent", with([](AppSpec& a) {
         a.field.pattern_depth = 1;
         a.field.value_pattern = false;
       }),
       "hello", 5, 5, "captured", 1, TextContext{"text_pattern2", "hello", "", "", false}},
      {"text pattern four parents up, the last element examined", with([](AppSpec& a) {
         a.field.pattern_depth = 4;
         a.field.value_pattern = false;
       }),
       "hello", 2, 2, "captured", 4, TextContext{"text_pattern2", "he", "", "llo", false}},
      {"text pattern above the five examined elements falls back to the value",
       with([](AppSpec& a) { a.field.pattern_depth = 5; }), "hello", 5, 5, "captured", 0,
       TextContext{"value_pattern_tail", "hello", "", "", false}},
      {"TextPattern without TextPattern2", with([](AppSpec& a) { a.field.text_pattern2 = false; }), "abc", 1, 1,
       "captured", 0, TextContext{"text_pattern", "a", "", "bc", false}},
      {"value pattern only: its last 500 characters",
       with([](AppSpec& a) { a.field.text_pattern = a.field.text_pattern2 = false; }), line.substr(0, 800), 0, 0,
       "captured", 0, TextContext{"value_pattern_tail", line.substr(300, 500), "", "", false}},
      {"empty value, no text pattern", with([](AppSpec& a) { a.field.text_pattern = a.field.text_pattern2 = false; }),
       "", 0, 0, "empty", std::nullopt, std::nullopt},
      {"neither pattern", with([](AppSpec& a) {
         a.field.text_pattern = a.field.text_pattern2 = false;
         a.field.value_pattern = false;
       }),
       "abc", 0, 0, "no_text_pattern", std::nullopt, std::nullopt},
      {"no selection and no caret", with([](AppSpec& a) {
         a.field.text_pattern2 = false;
         a.field.selection = false;
         a.field.value_pattern = false;
       }),
       "abc", 1, 1, "no_caret", std::nullopt, std::nullopt},
      {"empty field with patterns", with([](AppSpec& a) { a.field.value_pattern = false; }), "", 0, 0, "empty",
       std::nullopt, std::nullopt},
      {"password, also disabled", with([](AppSpec& a) {
         a.field.password = true;
         a.field.enabled = false;
       }),
       "secret", 6, 6, "password", std::nullopt, std::nullopt},
      {"password flag unreadable counts as a password",
       with([](AppSpec& a) { a.field.failing_properties = {"IsPassword"}; }), "secret", 6, 6, "password",
       std::nullopt, std::nullopt},
      {"disabled", with([](AppSpec& a) { a.field.enabled = false; }), "abc", 3, 3, "element_disabled", std::nullopt,
       std::nullopt},
      {"enabled flag unreadable", with([](AppSpec& a) { a.field.failing_properties = {"IsEnabled"}; }), "abc", 3, 3,
       "element_disabled", std::nullopt, std::nullopt},
      {"no focused element", with([](AppSpec& a) { a.uia_focus = false; }), "abc", 3, 3, "no_focused_element",
       std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = capture(row);
    ASSERT_TRUE(s.text_context_diag);
    EXPECT_EQ(s.text_context_diag->result, row.result);
    EXPECT_EQ(s.text_context_diag->depth ? std::optional<int>(*s.text_context_diag->depth) : std::nullopt, row.depth);
    ASSERT_EQ(s.text_context.has_value(), row.context.has_value());
    if (row.context) {
      EXPECT_EQ(s.text_context->source, row.context->source);
      EXPECT_EQ(s.text_context->text_before, row.context->text_before);
      EXPECT_EQ(s.text_context->selected_text, row.context->selected_text);
      EXPECT_EQ(s.text_context->text_after, row.context->text_after);
      EXPECT_EQ(s.text_context->selection_truncated, row.context->selection_truncated);
    }
  }
}

TEST(TextContext, PasswordFieldsAreMarkedAndUnavailableAutomationLeavesDefaults) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  AppSpec spec;
  spec.field.failing_properties = {"IsPassword", "ControlType", "ValueIsReadOnly"};
  d->set_foreground(d->add_app(spec));
  auto s = capture_app_context(*d, "recording_start", true);
  EXPECT_TRUE(s.is_password);
  EXPECT_EQ(s.control_type, "");
  EXPECT_FALSE(s.is_read_only.has_value());
  EXPECT_TRUE(s.is_value_pattern_available);

  d->set_uia_unavailable(true);
  s = capture_app_context(*d, "recording_start", true);
  EXPECT_EQ(s.text_context_diag->result, "uia_unavailable");
  EXPECT_EQ(s.control_type, "");
  EXPECT_FALSE(s.is_enabled);
}

TEST(TextContext, ControlTypeNames) {
  EXPECT_EQ(control_type_name(50000), "Button");
  EXPECT_EQ(control_type_name(50033), "Pane");
  EXPECT_EQ(control_type_name(50038), "Separator");
  EXPECT_EQ(control_type_name(50039), "Unknown(50039)");
  EXPECT_EQ(control_type_name(0), "Unknown(0)");
}

TEST(TextContext, ReadFormAcceptsBothCasesAndArraysAndRefusesDuplicates) {
  struct Row {
    std::string json;
    std::optional<TextContext> value;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"null", std::nullopt, ""},
      {R"({"source":"text_pattern"})", TextContext{"text_pattern", "", "", "", false}, ""},
      {R"({"source":"s","text_before":"b","selectedText":"x","textAfter":"a","selection_truncated":true,"other":1})",
       TextContext{"s", "b", "x", "a", true}, ""},
      {R"({"textBefore":"b","text_before":"c"})", std::nullopt, "duplicate field `text_before`"},
      {R"({"selectionTruncated":false,"selection_truncated":false})", std::nullopt,
       "duplicate field `selection_truncated`"},
      {R"(["s","b"])", TextContext{"s", "b", "", "", false}, ""},
      {R"(["s","b","x","a",true])", TextContext{"s", "b", "x", "a", true}, ""},
      {R"(["s","b","x","a",true,1])", std::nullopt, "invalid length 6"},
      {R"({"textBefore":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"selection_truncated":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"selectionTruncated":"yes"})", std::nullopt, "expected a boolean"},
      {R"("text")", std::nullopt, "expected struct TextContext"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto r = read_text_context(Json::parse(row.json));
    if (!row.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, row.value);
  }
  // What the snapshot writes, the reader reads back.
  TextContext t{"text_pattern2", "before\n", "sel", "after", false};
  EXPECT_EQ(*read_text_context(text_context_json(t)), t);
}

}  // namespace
}  // namespace vokra::context
