// Message boxes: written to the log and kept for tests, and shown on the
// desktop by the shell's presenter when it has one. They work before any
// shell exists, because start-up may warn before the framework is built.
#include "shell/message_box.h"

#include <mutex>

#include "common/log.h"

namespace vokra::shell {

namespace {
std::mutex& boxes_mutex() {
  static std::mutex m;
  return m;
}
std::vector<ShownBox>& boxes() {
  static std::vector<ShownBox> b;
  return b;
}
std::function<void(const ShownBox&)>& presenter() {
  static std::function<void(const ShownBox&)> p;
  return p;
}
}  // namespace

void show_message_box(const std::string& title, const std::string& text, BoxKind kind) {
  log::line("[shell] message box: {}: {}", title, text);
  ShownBox box{title, text, kind};
  std::function<void(const ShownBox&)> show;
  {
    std::lock_guard lock(boxes_mutex());
    boxes().push_back(box);
    show = presenter();
  }
  if (show) show(box);
}

void set_message_box_presenter(std::function<void(const ShownBox&)> p) {
  std::lock_guard lock(boxes_mutex());
  presenter() = std::move(p);
}

std::vector<ShownBox> shown_message_boxes() {
  std::lock_guard lock(boxes_mutex());
  return boxes();
}

}  // namespace vokra::shell
