// Simulated applications: what a window does with the keys, pastes and
// messages it receives, and how tests set one up and read it back.
//
// Each kind answers like the real class it stands for: an edit control
// pastes on WM_PASTE (a single-line one only the first line, as does a
// single-line rich edit), selects on EM_SETSEL and replaces its selection on
// EM_REPLACESEL; a console pastes on its system-menu paste command, and a
// terminal emulator on that command too, which stands for its paste key; a
// browser engine, the program's own web view included, pastes only on Ctrl+V
// and ignores WM_PASTE; a hung window processes nothing; an elevated window never
// sees our synthetic keys. Ctrl+V is a paste only without Alt or a Windows
// key held (Win+Ctrl+V belongs to the shell). The own web view hands its
// pastes to its page.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

namespace {
constexpr WPARAM kConsolePasteCommand = 0xFFF1;
}  // namespace

void SimDesktop::Impl::app_receives(DWORD vk, bool is_down, bool injected, DWORD flags) {
  App* app = app_of(foreground);
  if (!app) return;
  app->keys.push_back({vk, is_down, injected, flags});
  bool ctrl = down[VK_LCONTROL] || down[VK_RCONTROL] || down[VK_CONTROL];
  bool alt_or_win = down[VK_LMENU] || down[VK_RMENU] || down[VK_LWIN] || down[VK_RWIN];
  if (is_down && vk == 'V' && ctrl && !alt_or_win && !app->spec.hung) {
    app->messages.push_back("Ctrl+V");
    if (app->spec.kind != AppKind::Shell) paste_into(*app);
  }
}

void SimDesktop::Impl::hand_over_own_pastes() {
  std::vector<std::string> pastes;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mu);
    if (own_pastes.empty()) return;
    pastes.swap(own_pastes);
    sink = own_paste_sink;
  }
  if (!sink) return;
  for (const auto& text : pastes) sink(text);
}

void SimDesktop::Impl::replace_selection(App& app, const std::u16string& t) {
  std::size_t a = std::min(app.sel_start, app.text.size()), b = std::min(app.sel_end, app.text.size());
  if (a > b) std::swap(a, b);
  app.text.replace(a, b - a, t);
  app.sel_start = app.sel_end = a + t.size();
}

void SimDesktop::Impl::paste_into(App& app) {
  for (auto& [fmt, bytes] : clip) {
    if (fmt != CF_UNICODETEXT) continue;
    std::u16string t = bytes_u16(bytes);
    if (app.spec.kind == AppKind::WebView) {
      own_pastes.push_back(to_u8(t));
      return;
    }
    const bool edit_like = app.spec.kind == AppKind::Edit || app.spec.kind == AppKind::RichEdit;
    if (edit_like && !(app.spec.style & ES_MULTILINE)) {
      t = t.substr(0, t.find_first_of(u"\r\n"));
    }
    if (!(app.spec.style & ES_READONLY)) replace_selection(app, t);
    return;
  }
}

bool SimDesktop::Impl::window_message(App& app, HWND h, UINT msg, WPARAM wp, LPARAM lp, const std::u16string* text,
                                      LRESULT* result) {
  LRESULT r = 0;
  const bool edit_like = app.spec.kind == AppKind::Edit || app.spec.kind == AppKind::RichEdit;
  switch (msg) {
    case WM_GETTEXTLENGTH:
      r = static_cast<LRESULT>(app.text.size());
      break;
    case EM_GETSEL:
      if (edit_like) r = static_cast<LRESULT>((std::min(app.sel_start, app.sel_end) & 0xFFFF) |
                                              ((std::max(app.sel_start, app.sel_end) & 0xFFFF) << 16));
      break;
    case EM_SETSEL:
      if (edit_like) {
        app.messages.push_back("EM_SETSEL");
        app.sel_start = std::min(static_cast<std::size_t>(wp), app.text.size());
        app.sel_end = std::min(static_cast<std::size_t>(lp), app.text.size());
      }
      break;
    case WM_PASTE:
      app.messages.push_back("WM_PASTE");
      if (edit_like && !app.spec.ignores_paste) paste_into(app);
      break;
    case EM_REPLACESEL:
      app.messages.push_back("EM_REPLACESEL");
      if (app.spec.kind == AppKind::Edit && text && !(app.spec.style & ES_READONLY)) replace_selection(app, *text);
      break;
    case WM_COMMAND:
      if (app.spec.kind == AppKind::Console && h == app.hwnd && wp == kConsolePasteCommand) {
        app.messages.push_back("WM_COMMAND paste");
        paste_into(app);
      }
      break;
    default:
      break;
  }
  if (result) *result = r;
  return true;
}

std::optional<AppSpec> app_preset(std::string_view name) {
  AppSpec a;  // a multi-line edit control in Notepad
  if (name == "edit") return a;
  if (name == "edit_single") {
    a.style = 0;
    return a;
  }
  if (name == "ignores_paste" || name == "hung") {
    a.process = "legacy.exe";
    a.class_name = "LegacyFrame";
    a.title = "Legacy";
    a.ignores_paste = name == "ignores_paste";
    a.hung = name == "hung";
    return a;
  }
  if (name == "richedit" || name == "richedit_ignores_paste") {
    a.kind = AppKind::RichEdit;
    a.process = "wordpad.exe";
    a.class_name = "WordPadClass";
    a.title = "Document - WordPad";
    a.focus_class = "RichEdit50W";
    a.field.control_type = 50030;  // Document
    a.ignores_paste = name == "richedit_ignores_paste";
    return a;
  }
  if (name == "console" || name == "terminal") {
    const bool console = name == "console";
    a.kind = AppKind::Console;
    a.process = console ? "cmd.exe" : "xterm";
    a.class_name = console ? "ConsoleWindowClass" : "XTerm";
    a.title = console ? "Command Prompt" : "xterm";
    a.focus_class = "";
    a.style = 0;
    a.field.control_type = 50033;  // Pane
    a.field.value_pattern = false;
    // An xterm shows no caret and offers no accessibility.
    a.has_caret = console;
    a.uia_focus = console;
    return a;
  }
  if (name == "browser" || name == "elevated") {
    a.kind = AppKind::Browser;
    a.process = "chrome.exe";
    a.class_name = "Chrome_WidgetWin_1";
    a.title = "New Tab - Google Chrome";
    a.focus_class = "Chrome_RenderWidgetHostHWND";
    a.has_caret = false;
    a.style = 0;
    a.field.control_type = 50030;  // Document
    a.field.pattern_depth = 0;
    a.elevated = name == "elevated";
    return a;
  }
  if (name == "shell") {
    a.kind = AppKind::Shell;
    a.process = "explorer.exe";
    a.class_name = "Progman";
    a.title = "Program Manager";
    a.focus_class = "SysListView32";
    a.has_caret = false;
    a.style = 0;
    a.field = FieldSpec{};
    a.field.control_type = 50008;  // List
    a.field.value_pattern = false;
    a.field.text_pattern = a.field.text_pattern2 = false;
    return a;
  }
  return std::nullopt;
}

namespace {

HWND add_app_locked(SimDesktop::Impl& d, const AppSpec& spec, DWORD pid) {
  SimDesktop::Impl::App app;
  app.hwnd = d.next_hwnd;
  d.next_hwnd += 0x10;
  app.focus = spec.focus_class.empty() ? app.hwnd : app.hwnd + 2;
  app.pid = pid;
  app.tid = new_thread_id();
  app.spec = spec;
  HWND h = app.hwnd;
  d.apps.emplace(h, std::move(app));
  return h;
}

// The main window as its web view shows it to other programs: the browser
// engine's window classes and, for UI Automation, a focusable pane that
// says nothing of the page's fields, so the editability gate judges it by
// its classes alone.
AppSpec own_window_spec() {
  AppSpec a = *app_preset("browser");
  a.kind = AppKind::WebView;
  a.process = "vokra.exe";
  a.image_dir = "C:\\Program Files\\Vokra\\";
  a.title = "Vokra";
  a.field.control_type = 50033;  // Pane
  a.field.value_pattern = false;
  a.field.text_pattern = a.field.text_pattern2 = false;
  return a;
}

}  // namespace

HWND SimDesktop::add_app(const AppSpec& spec) {
  std::lock_guard lock(impl_->mu);
  DWORD pid = impl_->next_pid;
  impl_->next_pid += 4;
  return add_app_locked(*impl_, spec, pid);
}

HWND SimDesktop::own_window() {
  std::lock_guard lock(impl_->mu);
  if (impl_->own_hwnd == 0 || !impl_->apps.count(impl_->own_hwnd))
    impl_->own_hwnd = add_app_locked(*impl_, own_window_spec(), impl_->own_pid);
  return impl_->own_hwnd;
}

void SimDesktop::set_own_paste_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(impl_->mu);
  impl_->own_paste_sink = std::move(sink);
}

HWND SimDesktop::find_app(const std::string& process) {
  std::lock_guard lock(impl_->mu);
  for (auto& [h, a] : impl_->apps)
    if (a.spec.process == process) return h;
  return 0;
}

HWND SimDesktop::focus_of(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? a->focus : 0;
}

void SimDesktop::set_foreground(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  impl_->set_foreground_locked(hwnd);
}

void SimDesktop::close_app(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) {
    if (impl_->foreground == a->hwnd) impl_->foreground = 0;
    impl_->apps.erase(a->hwnd);
  }
}

void SimDesktop::move_app(HWND hwnd, RECT rect) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) a->spec.rect = rect;
}

std::string SimDesktop::app_text(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? to_u8(a->text) : std::string();
}

void SimDesktop::set_app_text(HWND hwnd, const std::string& utf8) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) {
    a->text = to_u16(utf8);
    a->sel_start = a->sel_end = a->text.size();
  }
}

void SimDesktop::type_text(HWND hwnd, const std::string& utf8) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) Impl::replace_selection(*a, to_u16(utf8));
}

void SimDesktop::select(HWND hwnd, std::size_t start, std::size_t end) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) {
    a->sel_start = std::min(start, a->text.size());
    a->sel_end = std::min(end, a->text.size());
  }
}

FieldState SimDesktop::field(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  if (!a) return {};
  return FieldState{to_u8(a->text), a->sel_start, a->sel_end, a->messages};
}

std::vector<KeyRecord> SimDesktop::app_keys(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? a->keys : std::vector<KeyRecord>{};
}

void SimDesktop::set_uia_unavailable(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->uia_unavailable = on;
}

void SimDesktop::set_own_elevated(std::optional<bool> elevated) {
  std::lock_guard lock(impl_->mu);
  impl_->own_elevated = elevated;
}

void SimDesktop::set_running_processes(std::vector<std::string> names) {
  std::lock_guard lock(impl_->mu);
  impl_->other_processes.clear();
  DWORD pid = 9000;
  for (auto& n : names) impl_->other_processes.emplace_back(pid += 4, std::move(n));
}

}  // namespace vokra::platform::sim
