// The headless facilities: opener, dialogs and start at login. Dialogs and
// the opener only record and log what a desktop would have shown or opened;
// start at login writes a real XDG autostart entry.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace vokra::shell {

// $XDG_CONFIG_HOME/autostart/vokra.desktop (default ~/.config).
std::filesystem::path autostart_entry_path();

// The desktop entry that starts `executable` with `args` at login. Arguments
// are quoted as the desktop-entry format requires, so a path with blanks or
// quotes still runs the right program.
std::string autostart_entry_text(const std::string& executable, const std::vector<std::string>& args);

class HeadlessFacilities final : public Facilities {
 public:
  // `autostart_args`: what the login entry passes (e.g. {"--minimized"});
  // `executable`: empty means the running program.
  HeadlessFacilities(std::vector<std::string> autostart_args, std::string executable = {});

  Status open_path(const std::string& path_or_url) override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Result<bool> autostart_enabled() override;
  Result<Json> file_dialog(const std::string& kind, const Json& options) override;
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
};

}  // namespace vokra::shell
