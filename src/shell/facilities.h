// The facilities: opener, dialogs and start at login. The opener only
// records and logs what a desktop would have opened; start at login writes a
// real XDG autostart entry. File dialogs are shown by the presenter a desktop
// installs (GTK's chooser on X11); without one they answer what a simulated
// user queued, or null.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/file_dialog.h"

namespace vokra::shell {

// $XDG_CONFIG_HOME/autostart/vokra.desktop (default ~/.config).
std::filesystem::path autostart_entry_path();

// The desktop entry that starts `executable` with `args` at login. Arguments
// are quoted as the desktop-entry format requires, so a path with blanks or
// quotes still runs the right program.
std::string autostart_entry_text(const std::string& executable, const std::vector<std::string>& args);

// Shows a dialog and answers `done` with the chosen paths (none: cancelled),
// from any thread, exactly once.
using FileDialogPresenter =
    std::function<void(FileDialogRequest request, std::function<void(Result<std::vector<std::string>>)> done)>;

class HeadlessFacilities final : public Facilities {
 public:
  // `autostart_args`: what the login entry passes (e.g. {"--minimized"});
  // `executable`: empty means the running program.
  HeadlessFacilities(std::vector<std::string> autostart_args, std::string executable = {});
  ~HeadlessFacilities() override;
  HeadlessFacilities(const HeadlessFacilities&) = delete;
  HeadlessFacilities& operator=(const HeadlessFacilities&) = delete;

  // Links whose opener may run at once; a hanging opener holds its place for
  // its whole verdict time.
  static constexpr int kMaxLinksOpening = 4;

  void open_path(const std::string& path_or_url, OpenDone done) override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Result<bool> autostart_enabled() override;
  void file_dialog(const std::string& kind, const Json& options, FileDialogDone done) override;
  void set_language_source(std::function<std::string()> source) override;
  // `present` shows dialogs from now on, `raise` brings an open one to the
  // front; none: back to the queued answers.
  void set_file_dialog_presenter(FileDialogPresenter present, std::function<void()> raise);
  Result<bool> message_dialog(const std::string& kind, const std::string& title, const std::string& text) override;
  std::vector<std::string> opened() const override;
  std::vector<Json> dialog_requests() const override;
  void answer_file_dialog(Json answer) override;

 private:
  std::vector<std::string> autostart_args_;
  std::string executable_;
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<Json> dialogs_;
  std::deque<Json> file_answers_;
  std::function<std::string()> language_;
  FileDialogPresenter present_;
  std::function<void()> raise_;
  bool dialog_open_ = false;  // a presented dialog has not answered yet
  // Links whose opener has not given its verdict; the destructor waits for
  // them, as their threads report here.
  int links_opening_ = 0;
  std::condition_variable links_done_;
};

}  // namespace vokra::shell
