// The stand-in application with the headless window backend, whose web
// views can be made to fail, and a UI thread a test can keep busy.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "fake_app.h"
#include "shell/window_registry.h"

namespace vokra::testing {

class WindowApp : public FakeApp {
 public:
  shell::Windows& windows() override { return registry; }
  void post_ui(std::function<void()> fn) override {
    {
      std::lock_guard l(mu);
      if (ui_busy) {
        held_ui.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void set_ui_busy(bool busy) {
    std::lock_guard l(mu);
    ui_busy = busy;
  }

  shell::WindowRegistry registry;
  bool ui_busy = false;
  std::vector<std::function<void()>> held_ui;
};

// The log's lines from now on, each without its time stamp; a record reads
// "[vokra] level=INFO target=vokra text".
class LogCapture {
 public:
  LogCapture() {
    log::close_log_file();
    std::filesystem::remove_all(paths::logs_dir());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(paths::logs_dir() / "vokra.log");
    std::string line;
    while (std::getline(in, line)) {
      auto cut = line.find("] ");
      out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
    }
    return out;
  }
  // The direct lines (not records) that start with `prefix`, whole.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // The lines holding `needle`, whole.
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

inline std::string record(std::string_view level, std::string_view target, std::string_view text) {
  return std::string(log::kOriginTag) + " level=" + std::string(level) + " target=" + std::string(target) + " " +
         std::string(text);
}

}  // namespace vokra::testing
