// Headless message boxes: written to the log and kept for tests. They work
// before any shell exists, because start-up may warn before the framework is built.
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
}  // namespace

void show_message_box(const std::string& title, const std::string& text, BoxKind kind) {
  log::line("[shell] message box: {}: {}", title, text);
  std::lock_guard lock(boxes_mutex());
  boxes().push_back(ShownBox{title, text, kind});
}

std::vector<ShownBox> shown_message_boxes() {
  std::lock_guard lock(boxes_mutex());
  return boxes();
}

}  // namespace vokra::shell
