// A file dialog as pages ask for it (`shell:dialog.open`, `shell:dialog.save`),
// read into what a desktop's chooser needs, and the chooser's answer put
// back the way pages expect it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::shell {

enum class FileDialogAction { Open, Save, Folder };

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "json"
};

struct FileDialogRequest {
  FileDialogAction action = FileDialogAction::Open;
  bool multiple = false;
  // In the interface language: the page's title, or one of ours by kind.
  std::string title;
  std::string accept_label;
  std::string cancel_label;
  std::vector<FileDialogFilter> filters;
  std::string folder;    // where the chooser starts; empty: its own choice
  std::string name;      // save: the suggested file name
  std::string selected;  // folder: the folder shown selected in its parent
  // The X window the dialog is modal to; 0: none known.
  unsigned long parent = 0;
};

// `kind` is "open" or "save"; `options` are the page's ({title, defaultPath,
// filters: [{name, extensions}], multiple, directory}); `language` the
// interface language ("zh-CN" or "en") of the texts the page did not give.
// Options no chooser could show sensibly are refused with the reason.
Result<FileDialogRequest> read_file_dialog_request(std::string_view kind, const Json& options,
                                                   std::string_view language);

// What the page gets: null when nothing was chosen, the path, or the list of
// paths for a dialog that allowed several.
Json file_dialog_answer(const FileDialogRequest& request, const std::vector<std::string>& chosen);

}  // namespace vokra::shell
