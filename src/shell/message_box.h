// Process-wide message boxes. Usable before the shell exists (start-up shows
// the storage warning before the framework is built). The headless backend
// writes the box to the log and keeps it for tests to read.
#pragma once

#include <string>
#include <vector>

namespace vokra::shell {

enum class BoxKind { Info, Warning, Error };

struct ShownBox {
  std::string title;
  std::string text;
  BoxKind kind;
};

// Blocks until the user closes the box (headless: returns at once).
void show_message_box(const std::string& title, const std::string& text, BoxKind kind);

// Boxes shown so far by the headless backend, oldest first.
std::vector<ShownBox> shown_message_boxes();

}  // namespace vokra::shell
