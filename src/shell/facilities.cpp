#include "shell/facilities.h"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/opener.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/secrets.h"
#include "shell/message_box.h"

namespace vokra::shell {

namespace fs = std::filesystem;

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An http(s) address with something after the scheme, and no control
// characters or blanks that a desktop opener could split into arguments.
bool is_web_address(std::string_view s) {
  std::string_view rest;
  if (starts_with_ci(s, "https://")) rest = s.substr(8);
  else if (starts_with_ci(s, "http://")) rest = s.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Desktop-entry Exec quoting: reserved characters force double quotes, inside
// which `"`, `` ` ``, `$` and `\` are escaped; `%` is doubled because it
// introduces field codes. The value as a whole is then a string value, whose
// own escape doubles every backslash.
std::string quote_exec_arg(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (needs_quotes) out = "\"" + out + "\"";
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return escaped;
}

// A page may hand over any text as a link: what a message or a log line
// repeats of it is cut, as a megabyte address said back helps no one.
constexpr std::size_t kShownLinkChars = 200;

std::string current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

fs::path autostart_entry_path() {
  fs::path config = paths::roaming_app_data().value_or(fs::path("."));
  return config / "autostart" / "vokra.desktop";
}

std::string autostart_entry_text(const std::string& executable, const std::vector<std::string>& args) {
  std::string exec = quote_exec_arg(executable);
  for (const auto& a : args) exec += " " + quote_exec_arg(a);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vokra\n"
      "Comment=Voice dictation\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

HeadlessFacilities::HeadlessFacilities(std::vector<std::string> autostart_args, std::string executable)
    : autostart_args_(std::move(autostart_args)), executable_(std::move(executable)) {}

void HeadlessFacilities::open_path(const std::string& path_or_url, OpenDone done) {
  // Pages open web addresses only: a path handed to its default application
  // could run a script a page was tricked into naming. Folders are revealed
  // by the program's own commands.
  const std::string shown = secrets::excerpt(path_or_url, kShownLinkChars);
  if (!is_web_address(path_or_url)) {
    done(err(fmt::format("shell: refused to open '{}': only http(s) addresses can be opened", shown)));
    return;
  }
  int opening = 0;
  {
    std::lock_guard lock(mu_);
    opening = links_opening_;
    if (opening < kMaxLinksOpening) {
      ++links_opening_;
      opened_.push_back(path_or_url);
    }
  }
  if (opening >= kMaxLinksOpening) {
    done(err(fmt::format("Failed to open link: {} ({} links are still opening)", shown, opening)));
    return;
  }
  log::line("[shell] open: {}", shown);
  // The desktop's opener (the one the folder buttons use, found on PATH) may
  // take seconds to give its verdict: the thread that called waits for none.
  std::thread([this, url = path_or_url, shown, done = std::move(done)]() mutable {
    Status opened = run_opener("xdg-open", url, shown, Opened::Link);
    if (!opened) log::line("[shell] open: {} failed: {}", shown, opened.error());
    std::exchange(done, nullptr)(std::move(opened));
    // Notified under the lock: once the count reads zero the destructor may
    // end this object, and nothing here touches it after the unlock.
    std::lock_guard lock(mu_);
    --links_opening_;
    links_done_.notify_all();
  }).detach();
}

HeadlessFacilities::~HeadlessFacilities() {
  std::unique_lock lock(mu_);
  links_done_.wait(lock, [this] { return links_opening_ == 0; });
}

Status HeadlessFacilities::autostart_enable() {
  std::string exe = executable_.empty() ? current_executable() : executable_;
  if (exe.empty()) return err("autostart: cannot find the running program's path");
  fs::path path = autostart_entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err(fmt::format("autostart: cannot create {}: {}", path.parent_path().string(), os_error_text(ec)));
  if (auto written = paths::replace_file(path, autostart_entry_text(exe, autostart_args_), 0644); !written)
    return err(fmt::format("autostart: cannot write {}: {}", path.string(), written.error()));
  return ok_status();
}

Status HeadlessFacilities::autostart_disable() {
  std::error_code ec;
  fs::remove(autostart_entry_path(), ec);
  if (ec) return err(fmt::format("autostart: cannot remove {}: {}", autostart_entry_path().string(), os_error_text(ec)));
  return ok_status();
}

Result<bool> HeadlessFacilities::autostart_enabled() {
  // Read without waiting: a FIFO in the entry's place must not hold the command thread.
  auto entry = paths::read_regular_file(autostart_entry_path(), 64 * 1024, paths::Links::Follow);
  if (!entry) return false;
  std::istringstream in(std::string(entry->begin(), entry->end()));
  // A user may switch the entry off in their desktop's settings instead of deleting it.
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

void HeadlessFacilities::file_dialog(const std::string& kind, const Json& options, FileDialogDone done) {
  std::function<std::string()> language;
  {
    std::lock_guard lock(mu_);
    language = language_;
  }
  auto request = read_file_dialog_request(kind, options, language ? language() : std::string("en"));
  if (!request) {
    log::line("[shell] file dialog: {} refused: {}", kind, request.error());
    done(Error{request.error()});
    return;
  }
  FileDialogPresenter present;
  std::function<void()> raise;
  Json queued;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(Json{{"kind", kind}, {"options", options}});
    if (present_ && dialog_open_) {
      raise = raise_;
    } else if (present_) {
      present = present_;
      dialog_open_ = true;
    } else if (!file_answers_.empty()) {
      queued = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
  }
  if (raise) {
    // The user is still choosing in the first one; a second window would
    // leave them two answers to give for one page.
    log::line("[shell] file dialog: {} not shown: another file dialog is open (brought to the front); answering none",
              kind);
    raise();
    done(Json(nullptr));
    return;
  }
  if (!present) {
    log::line("[shell] file dialog: {}", kind);
    done(std::move(queued));
    return;
  }
  log::line("[shell] file dialog: {} shown: {}", kind, request->title);
  FileDialogRequest shown = *request;
  present(std::move(*request), [this, kind, shown, done = std::move(done)](Result<std::vector<std::string>> chosen) {
    {
      std::lock_guard lock(mu_);
      dialog_open_ = false;
    }
    if (!chosen) {
      log::line("[shell] file dialog: {} failed: {}", kind, chosen.error());
      done(Error{chosen.error()});
      return;
    }
    if (chosen->empty()) log::line("[shell] file dialog: {} cancelled", kind);
    else log::line("[shell] file dialog: {} chose {} path(s)", kind, chosen->size());
    done(file_dialog_answer(shown, *chosen));
  });
}

void HeadlessFacilities::set_language_source(std::function<std::string()> source) {
  std::lock_guard lock(mu_);
  language_ = std::move(source);
}

void HeadlessFacilities::set_file_dialog_presenter(FileDialogPresenter present, std::function<void()> raise) {
  std::lock_guard lock(mu_);
  present_ = std::move(present);
  raise_ = std::move(raise);
  // A presenter that goes takes its dialog with it.
  if (!present_) dialog_open_ = false;
}

void HeadlessFacilities::answer_file_dialog(Json answer) {
  std::lock_guard lock(mu_);
  file_answers_.push_back(std::move(answer));
}

Result<bool> HeadlessFacilities::message_dialog(const std::string& kind, const std::string& title, const std::string& text) {
  BoxKind box = kind == "message" ? BoxKind::Info : BoxKind::Warning;
  show_message_box(title, text, box);
  std::lock_guard lock(mu_);
  dialogs_.push_back(Json{{"kind", kind}, {"title", title}, {"text", text}});
  return false;
}

std::vector<std::string> HeadlessFacilities::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<Json> HeadlessFacilities::dialog_requests() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

}  // namespace vokra::shell
