#include <gtest/gtest.h>

#include "context/snapshot.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::context {
namespace {

using namespace platform;
using platform::sim::AppSpec;
using platform::sim::SimDesktop;
using platform::sim::VirtualClock;

std::shared_ptr<SimDesktop> desktop() { return SimDesktop::create(std::make_shared<VirtualClock>()); }

TEST(Snapshot, NoForegroundWindowKeepsEveryDefault) {
  auto d = desktop();
  auto s = capture_app_context(*d, "recording_start", true);
  Json j = serialize_app_context(s);
  EXPECT_EQ(j.dump(),
            R"({"automationId":"","controlType":"","exePath":"","focusClass":"","focusHwnd":"","hasCaret":false,)"
            R"("hwnd":"","isEnabled":false,"isKeyboardFocusable":false,"isPassword":false,"isReadOnly":null,)"
            R"("isTextPattern2Available":false,"isTextPatternAvailable":false,"isValuePatternAvailable":false,"pid":0,)"
            R"("processName":"","reason":"recording_start","textContextDiag":{"elapsedMs":0,"result":"no_foreground"},)"
            R"("tid":0,"timestamp":1700000000000,"windowClass":"","windowTitle":""})");
  EXPECT_FALSE(serialize_app_context(capture_app_context(*d, "query", false)).contains("textContextDiag"));
}

TEST(Snapshot, ReadsTheForegroundWindowProcessFocusAndElement) {
  auto d = desktop();
  AppSpec spec;
  spec.process = "WINWORD.EXE";
  spec.class_name = "OpusApp";
  spec.focus_class = "_WwG";
  spec.field.automation_id = "Body";
  HWND h = d->add_app(spec);
  d->set_foreground(h);
  auto j = serialize_app_context(capture_app_context(*d, "query", false));
  EXPECT_EQ(j["hwnd"], std::to_string(h));
  EXPECT_EQ(j["focusHwnd"], std::to_string(d->focus_of(h)));
  EXPECT_EQ(j["processName"], "WINWORD.EXE");
  EXPECT_EQ(j["exePath"], "C:\\Program Files\\Sim\\WINWORD.EXE");
  EXPECT_EQ(j["windowClass"], "OpusApp");
  EXPECT_EQ(j["focusClass"], "_WwG");
  EXPECT_EQ(j["controlType"], "Edit");
  EXPECT_EQ(j["automationId"], "Body");
  EXPECT_EQ(j["isReadOnly"], false);
  EXPECT_TRUE(j["hasCaret"].get<bool>());
  EXPECT_NE(j["pid"], 0);
  EXPECT_NE(j["tid"], 0);
  EXPECT_FALSE(j.contains("bundleId"));
  EXPECT_FALSE(j.contains("textContext"));
}

TEST(Snapshot, CaretCountsWhenItsRectangleHasWidthOrHeight) {
  struct Row {
    RECT caret;
    bool has_caret;
  };
  for (const Row& row : {Row{{0, 0, 0, 0}, false}, Row{{5, 5, 6, 5}, true}, Row{{5, 5, 5, 9}, true}}) {
    auto d = desktop();
    AppSpec spec;
    spec.caret = row.caret;
    d->set_foreground(d->add_app(spec));
    EXPECT_EQ(capture_app_context(*d, "query", false).has_caret, row.has_caret) << row.caret.right;
  }
}

TEST(Snapshot, LongTitleKeepsItsFirst511UnitsAndAHalfPairBecomesReplacement) {
  auto d = desktop();
  AppSpec spec;
  spec.title = std::string(510, 'a') + "\xF0\x9F\x98\x80" + std::string(88, 'b');  // 600 units, pair at 510-511
  d->set_foreground(d->add_app(spec));
  EXPECT_EQ(capture_app_context(*d, "query", false).window_title, std::string(510, 'a') + "\xEF\xBF\xBD");
}

TEST(Snapshot, ProcessNameAndPathFollowWhatTheProcessLetsUsRead) {
  struct Row {
    std::string image_dir;
    bool opens_once;
    std::string name, path;
  };
  const std::vector<Row> rows = {
      {"", false, "notepad.exe", "notepad.exe"},  // no backslash: the whole path is the name
      {"C:\\Apps\\", true, "notepad.exe", ""},    // the second open (for the path) is refused
      {"C:\\Apps\\", false, "notepad.exe", "C:\\Apps\\notepad.exe"},
      {"/usr/bin/", false, "notepad.exe", "/usr/bin/notepad.exe"},  // a POSIX image path
  };
  for (const auto& row : rows) {
    auto d = desktop();
    AppSpec spec;
    spec.image_dir = row.image_dir;
    spec.opens_once = row.opens_once;
    d->set_foreground(d->add_app(spec));
    auto s = capture_app_context(*d, "query", false);
    EXPECT_EQ(s.process_name, row.name);
    EXPECT_EQ(s.exe_path, row.path);
    EXPECT_FALSE(s.window_class.empty());
  }
  const std::vector<std::pair<std::string, std::string>> names = {
      {"C:\\dir\\", ""},          // ends with a separator: no file
      {"/usr/lib/", ""},
      {"", ""},
      {"/", ""},
      {"python3.11", "python3.11"},
      {"/usr/bin/python3.11", "python3.11"},
      {"C:\\Program Files/App\\app.exe", "app.exe"},  // mixed: the last separator of either kind
      {"D:/tools\\bin/code.exe", "code.exe"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(file_name_of(path), name) << path;
}

}  // namespace
}  // namespace vokra::context
