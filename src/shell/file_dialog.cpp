/*
 * Turns the loosely typed options a page sends into a checked dialog request, and turns the chosen
 * paths back into JSON. Small readers each pull one option out, treating an absent or null value
 * as the default and a wrong type or excess size as an error, and the first error ends the whole
 * request. Only after all options have passed is the action chosen, and title, labels and starting
 * folder are derived from it. The answer's shape later depends on the same request, so the caller
 * has to keep it until the user has chosen. Nothing here holds state between calls.
 */
#include "shell/file_dialog.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "common/paths.h"

namespace vokra::shell {

namespace {

namespace fs = std::filesystem;

// A dialog needs a few filters of short names; anything larger is a page
// gone wrong, which must not make the desktop draw thousands of rows.
constexpr std::size_t kMaxFilters = 16;
constexpr std::size_t kMaxExtensions = 16;
constexpr std::size_t kMaxExtensionBytes = 16;
// Limits count bytes, not characters: at three UTF-8 bytes each, 85 Chinese characters fit into
// 256.
constexpr std::size_t kMaxTextBytes = 256;
constexpr std::size_t kMaxPathBytes = 4096;

// Both tables below fill this by position, so a new field needs its text at the same place in
// each. The underscore in a label marks the key GTK uses as the button's mnemonic.
struct Texts {
  const char* open_title;
  const char* save_title;
  const char* folder_title;
  const char* open;
  const char* save;
  const char* select;
  const char* cancel;
};
constexpr Texts kEnglish{"Open", "Save", "Choose a folder", "_Open", "_Save", "_Select", "_Cancel"};
constexpr Texts kChinese{"打开", "保存", "选择文件夹", "打开(_O)", "保存(_S)", "选择(_S)", "取消(_C)"};

// Absent, null and empty text all come back as an empty string, which callers take as "not given".
Result<std::string> read_text(std::string_view kind, const Json& options, const char* key, std::size_t limit) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::string();
  if (!it->is_string()) return err(fmt::format("shell: dialog.{} needs a text {}", kind, key));
  std::string text = it->get<std::string>();
  if (text.size() > limit) return err(fmt::format("shell: dialog.{}: the {} is longer than {} bytes", kind, key, limit));
  if (paths::has_control_char(text)) return err(fmt::format("shell: dialog.{}: the {} holds a control character", kind, key));
  return text;
}

Result<bool> read_flag(std::string_view kind, const Json& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return err(fmt::format("shell: dialog.{} needs a boolean {}", kind, key));
  return it->get<bool>();
}

// Explicit ASCII ranges keep the result independent of the locale and refuse every byte of a
// non-ASCII letter.
bool plain_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > kMaxExtensionBytes) return false;
  for (char c : ext) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One bad entry refuses the whole list. A filter without a name passes with an empty one, but a
// missing extensions list is an error.
Result<std::vector<FileDialogFilter>> read_filters(std::string_view kind, const Json& options) {
  std::vector<FileDialogFilter> out;
  const auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  // The doubled braces are fmt's escape and print as single ones.
  const std::string bad = fmt::format("shell: dialog.{} needs filters as a list of {{name, extensions}}", kind);
  if (!it->is_array()) return err(bad);
  if (it->size() > kMaxFilters) return err(fmt::format("shell: dialog.{} takes at most {} filters", kind, kMaxFilters));
  for (const Json& f : *it) {
    if (!f.is_object()) return err(bad);
    auto name = read_text(kind, f, "name", kMaxTextBytes);
    if (!name) return Error{name.error()};
    const auto exts = f.find("extensions");
    if (exts == f.end() || !exts->is_array()) return err(bad);
    if (exts->size() > kMaxExtensions)
      return err(fmt::format("shell: dialog.{} takes at most {} extensions a filter", kind, kMaxExtensions));
    FileDialogFilter filter{*name, {}};
    for (const Json& e : *exts) {
      // A star, a dot or a bracket would be read as a pattern by the chooser.
      if (!e.is_string() || !plain_extension(e.get<std::string>()))
        return err(fmt::format("shell: dialog.{}: an extension is letters, digits, '_' or '-' (at most {})", kind,
                               kMaxExtensionBytes));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Where a dialog starts when the page names no folder.
std::string default_folder() {
  // Falls back from the documents folder to HOME, and to an empty string when neither is known,
  // which leaves the choice to the chooser.
  if (auto docs = paths::documents_dir(); docs && !docs->empty()) return docs->string();
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

Result<FileDialogRequest> read_file_dialog_request(std::string_view kind, const Json& options,
                                                   std::string_view language) {
  if (kind != "open" && kind != "save") return err(fmt::format("shell: unknown file dialog '{}'", kind));
  if (!options.is_object() && !options.is_null()) return err(fmt::format("shell: dialog.{} needs an object of options", kind));
  const Json opts = options.is_object() ? options : Json::object();
  // A prefix match, so "zh" and "zh-CN" both get Chinese; any other language, even an empty one,
  // gets English.
  const Texts& texts = language.starts_with("zh") ? kChinese : kEnglish;

  auto title = read_text(kind, opts, "title", kMaxTextBytes);
  if (!title) return Error{title.error()};
  auto default_path = read_text(kind, opts, "defaultPath", kMaxPathBytes);
  if (!default_path) return Error{default_path.error()};
  // Checked even for a folder picker, which drops the filters further down, so malformed ones
  // still refuse the request.
  auto filters = read_filters(kind, opts);
  if (!filters) return Error{filters.error()};
  auto multiple = read_flag(kind, opts, "multiple");
  if (!multiple) return Error{multiple.error()};
  auto directory = read_flag(kind, opts, "directory");
  if (!directory) return Error{directory.error()};

  FileDialogRequest r;
  // Save wins over the directory flag, which counts only for "open".
  r.action = kind == "save" ? FileDialogAction::Save : *directory ? FileDialogAction::Folder : FileDialogAction::Open;
  // Cleared for a save dialog, so its answer is a single path and not a list.
  r.multiple = r.action != FileDialogAction::Save && *multiple;
  r.filters = r.action == FileDialogAction::Folder ? std::vector<FileDialogFilter>{} : std::move(*filters);
  r.cancel_label = texts.cancel;
  switch (r.action) {
    case FileDialogAction::Open:
      r.title = title->empty() ? texts.open_title : *title;
      r.accept_label = texts.open;
      break;
    case FileDialogAction::Save:
      r.title = title->empty() ? texts.save_title : *title;
      r.accept_label = texts.save;
      break;
    case FileDialogAction::Folder:
      r.title = title->empty() ? texts.folder_title : *title;
      r.accept_label = texts.select;
      break;
  }

  // The page's default path: a save dialog's is a file name, perhaps in a
  // folder; an open dialog's the folder it starts in; a folder picker's the
  // folder shown selected.
  const fs::path given(*default_path);
  // "/home/u/a.txt" gives the name "a.txt" and the folder "/home/u"; a bare "a.txt" leaves the
  // folder empty for the fallback below.
  if (r.action == FileDialogAction::Save) {
    r.name = given.filename().string();
    r.folder = given.has_parent_path() ? given.parent_path().string() : std::string();
  } else if (r.action == FileDialogAction::Folder && !given.empty()) {
    r.selected = *default_path;
    // A trailing slash leaves the path without a file name, so it is stripped first:
    // "/home/u/docs/" becomes "/home/u/docs", whose parent "/home/u" is where the chooser starts.
    const fs::path trimmed = given.has_filename() ? given : given.parent_path();
    r.folder = trimmed.has_parent_path() ? trimmed.parent_path().string() : std::string();
  } else {
    r.folder = *default_path;
  }
  // A relative folder is replaced, not resolved: "sub/a.txt" in a save dialog keeps the name
  // "a.txt" but starts in the default folder.
  if (r.folder.empty() || fs::path(r.folder).is_relative()) r.folder = default_folder();
  return r;
}

Json file_dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return Json(nullptr);
  // The request decides the shape, not the number of paths: one path chosen where several were
  // allowed is still a list of one.
  if (!request.multiple) return Json(chosen.front());
  Json list = Json::array();
  for (const auto& path : chosen) list.push_back(path);
  return list;
}

}  // namespace vokra::shell
