#include "window/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "window/main_window.h"
#include "window_fixture.h"

namespace vokra {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Only a small regular file of ours gives a placement; anything else opens
// the window where the configuration puts it.
TEST(WindowState, OnlyOurOwnSmallFileGivesAPlacement) {
  const fs::path dir = fs::temp_directory_path() / ("vokra-window-state-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "window-state.json";
  ASSERT_TRUE(window::save_main_window_placement(file, shell::Rect{-300, 40, 900, 840}).ok());
  EXPECT_EQ(window::load_main_window_placement(file), (shell::Rect{-300, 40, 900, 840}));

  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"main\": {\"x\": 1,"},
      {"no main window", R"({"overlay": {"x": 0, "y": 0, "width": 800, "height": 600}})"},
      {"a side missing", R"({"main": {"x": 0, "y": 0, "width": 800}})"},
      {"no width", R"({"main": {"x": 0, "y": 0, "width": 0, "height": 600}})"},
      {"a text for a number", R"({"main": {"x": "0", "y": 0, "width": 800, "height": 600}})"},
      {"beyond any desktop", R"({"main": {"x": 0, "y": 0, "width": 800, "height": 100000000000}})"},
      {"too large to be ours", R"({"main": {"x": 0, "y": 0, "width": 800, "height": 600}, "pad": ")" +
                                   std::string(5000, ' ') + "\"}"},
  };
  for (const Case& c : cases) {
    write(file, c.text);
    EXPECT_EQ(window::load_main_window_placement(file), std::nullopt) << c.what;
  }
  EXPECT_EQ(window::load_main_window_placement(dir / "missing.json"), std::nullopt);
  // A FIFO in its place is not waited on, a link not followed.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(window::load_main_window_placement(file), std::nullopt);
  fs::remove(file);
  const fs::path elsewhere = dir / "elsewhere.json";
  ASSERT_TRUE(window::save_main_window_placement(elsewhere, shell::Rect{0, 0, 800, 600}).ok());
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(window::load_main_window_placement(file), std::nullopt);
  // Nor is one at the name the next save writes through.
  fs::path part = elsewhere;
  part += ".part";
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  ASSERT_TRUE(window::save_main_window_placement(elsewhere, shell::Rect{10, 20, 810, 620}).ok());
  EXPECT_EQ(window::load_main_window_placement(elsewhere), (shell::Rect{10, 20, 810, 620}));
  fs::remove_all(dir);
}

// Kept only while the window shows in its normal state: a minimised or
// maximised window's bounds are not where it should open.
TEST(WindowState, TheDesktopsReportKeepsOnlyANormalWindowsBounds) {
  testing::WindowApp app;
  ASSERT_TRUE(app.registry.build(window::main_window_spec(window::MainWindowConfig{}, true)).ok());
  const fs::path file = window::window_state_path();
  fs::remove(file);
  struct Case {
    const char* what;
    shell::ObservedWindow seen;
    std::optional<shell::Rect> kept;
  };
  const Case cases[] = {
      {"moved", {true, false, false, true, {250, 90}, {1000, 700}}, shell::Rect{250, 90, 1250, 790}},
      {"minimised", {true, true, false, false, {300, 100}, {1000, 700}}, shell::Rect{250, 90, 1250, 790}},
      {"maximised", {true, false, true, true, {0, 0}, {1920, 1040}}, shell::Rect{250, 90, 1250, 790}},
      {"hidden", {false, false, false, false, {5, 5}, {1000, 700}}, shell::Rect{250, 90, 1250, 790}},
      {"sized", {true, false, false, true, {250, 90}, {900, 640}}, shell::Rect{250, 90, 1150, 730}},
  };
  for (const Case& c : cases) {
    if (app.registry.observe("main", c.seen)) window::on_main_window_placed(app, "main");
    EXPECT_EQ(window::load_main_window_placement(file), c.kept) << c.what;
  }
  // Other windows are not the main window.
  window::on_main_window_placed(app, "overlay");
  EXPECT_EQ(window::load_main_window_placement(file), (shell::Rect{250, 90, 1150, 730}));
}

}  // namespace
}  // namespace vokra
