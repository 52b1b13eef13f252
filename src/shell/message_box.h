// Process-wide message boxes. Usable before the shell exists (start-up shows
// the storage warning before the framework is built). The headless backend
// writes the box to the log and keeps it for tests to read.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vokra::shell {

enum class BoxKind { Info, Warning, Error };

struct ShownBox {
  std::string title;
  std::string text;
  BoxKind kind;
};

// Logs and keeps the box; with a presenter set, also shows it on the
// desktop. Returns at once.
void show_message_box(const std::string& title, const std::string& text, BoxKind kind);

// What shows boxes on the desktop while the shell has a way to (none: the
// log only). The presenter must not wait for the user.
void set_message_box_presenter(std::function<void(const ShownBox&)> presenter);

// Boxes shown so far by the headless backend, oldest first.
std::vector<ShownBox> shown_message_boxes();

}  // namespace vokra::shell
