#include "system/desktop_open.h"

#include <mutex>

#include <fmt/format.h>

#include "common/opener.h"
#include "common/paths.h"

namespace vokra::desktop {

namespace fs = std::filesystem;

namespace {

std::mutex g_opener_mu;
std::optional<std::string> g_opener;

std::string opener() {
  std::lock_guard lock(g_opener_mu);
  return g_opener.value_or("xdg-open");
}

Status launch(const std::string& uri, const std::string& shown) { return run_opener(opener(), uri, shown); }

}  // namespace

std::string file_uri(const fs::path& absolute) {
  std::string out = "file://";
  // The bytes are read as unsigned so that one above 0x7F formats as two hex digits, not as a
  // negative number. A space becomes %20, and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : absolute.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status open_folder(std::string_view folder_path) {
  const std::string text(folder_path);
  std::error_code ec;
  if (text.empty() || paths::has_control_char(text) || !fs::is_directory(fs::path(text), ec)) {
    return err(fmt::format("Folder does not exist: {}", text));
  }
  // A relative folder is accepted here and made absolute, since the URI needs a path from the
  // root.
  return launch(file_uri(fs::absolute(fs::path(text), ec)), text);
}

Status reveal_file_in_folder(std::string_view file_path) {
  const std::string text(file_path);
  const fs::path p(text);
  std::error_code ec;
  if (!p.is_absolute() || paths::has_control_char(text) || !fs::exists(p, ec)) {
    return err(fmt::format("File does not exist: {}", text));
  }
  // The opener cannot select an item, so the folder that holds it opens.
  const fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
  return launch(file_uri(folder.lexically_normal()), paths::to_text(folder.lexically_normal()));
}

void set_opener_for_test(std::optional<std::string> program) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(program);
}

}  // namespace vokra::desktop
