/*
 * Parses accelerator texts into modifier bits plus one virtual-key code, and keeps a table that
 * ties each registered combination to its handler. Changes to the table run on the UI thread and
 * are passed on to the backend under a numeric id. A press comes back through the backend's
 * callback, which looks the id up and posts the handler to the UI thread. The table lives in a
 * shared State so that callbacks can outlast the facility, and its mutex is not held during
 * backend calls or handlers.
 */
#include "keyboard/global_shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vokra::shell {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects an upper-cased word. A result of 0 means the word is no modifier, and parse_accelerator
// then tries it as a key.
std::uint32_t modifier_bit(const std::string& w) {
  if (w == "ALT" || w == "OPTION") return Accelerator::kAlt;
  // Off macOS, CommandOrControl is Control.
  if (w == "CONTROL" || w == "CTRL" || w == "COMMANDORCONTROL" || w == "COMMANDORCTRL" || w == "CMDORCTRL" ||
      w == "CMDORCONTROL")
    return Accelerator::kControl;
  if (w == "SHIFT") return Accelerator::kShift;
  if (w == "SUPER" || w == "META" || w == "WIN" || w == "COMMAND" || w == "CMD") return Accelerator::kSuper;
  return 0;
}

struct NamedKey {
  std::string_view name;
  std::uint32_t vk;
};

// Names are in upper case because the words are upper-cased before the lookup. Aliases share a
// code, so "Esc" and "Escape" count as the same keys in same_keys.
constexpr std::array kNamedKeys{
    NamedKey{"SPACE", 0x20},        NamedKey{"UP", 0x26},           NamedKey{"ARROWUP", 0x26},
    NamedKey{"DOWN", 0x28},         NamedKey{"ARROWDOWN", 0x28},    NamedKey{"LEFT", 0x25},
    NamedKey{"ARROWLEFT", 0x25},    NamedKey{"RIGHT", 0x27},        NamedKey{"ARROWRIGHT", 0x27},
    NamedKey{"ESCAPE", 0x1B},       NamedKey{"ESC", 0x1B},          NamedKey{"RETURN", 0x0D},
    NamedKey{"ENTER", 0x0D},        NamedKey{"BACKSPACE", 0x08},    NamedKey{"DELETE", 0x2E},
    NamedKey{"DEL", 0x2E},          NamedKey{"TAB", 0x09},          NamedKey{"HOME", 0x24},
    NamedKey{"END", 0x23},          NamedKey{"PAGEUP", 0x21},       NamedKey{"PAGEDOWN", 0x22},
    NamedKey{"INSERT", 0x2D},       NamedKey{"CAPSLOCK", 0x14},     NamedKey{"NUMLOCK", 0x90},
    NamedKey{"SCROLLLOCK", 0x91},   NamedKey{"PAUSE", 0x13},        NamedKey{"PRINTSCREEN", 0x2C},
    NamedKey{"CONTEXTMENU", 0x5D},  NamedKey{";", 0xBA},            NamedKey{"SEMICOLON", 0xBA},
    NamedKey{"=", 0xBB},            NamedKey{"EQUAL", 0xBB},        NamedKey{",", 0xBC},
    NamedKey{"COMMA", 0xBC},        NamedKey{"-", 0xBD},            NamedKey{"MINUS", 0xBD},
    NamedKey{".", 0xBE},            NamedKey{"PERIOD", 0xBE},       NamedKey{"/", 0xBF},
    NamedKey{"SLASH", 0xBF},        NamedKey{"`", 0xC0},            NamedKey{"BACKQUOTE", 0xC0},
    NamedKey{"[", 0xDB},            NamedKey{"BRACKETLEFT", 0xDB},  NamedKey{"\\", 0xDC},
    NamedKey{"BACKSLASH", 0xDC},    NamedKey{"]", 0xDD},            NamedKey{"BRACKETRIGHT", 0xDD},
    NamedKey{"'", 0xDE},            NamedKey{"QUOTE", 0xDE},
};

// The main key's code, or 0 when the word names no key.
std::uint32_t key_code(const std::string& w) {
  // Gives -1 for an empty text, more than two characters, a non-digit or a number outside lo to
  // hi. So "F" alone and "F25" are not function keys and fall through to the table, where they are
  // unknown.
  auto digits = [](std::string_view s, int lo, int hi) {
    if (s.empty() || s.size() > 2) return -1;
    int n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n >= lo && n <= hi ? n : -1;
  };
  // Virtual-key codes of letters and digits equal their ASCII codes: "H" gives 0x48.
  if (w.size() == 1 && w[0] >= 'A' && w[0] <= 'Z') return static_cast<std::uint8_t>(w[0]);
  if (w.size() == 1 && w[0] >= '0' && w[0] <= '9') return static_cast<std::uint8_t>(w[0]);
  // The page's key codes ("KeyQ", "Digit5") name the same keys.
  if (w.size() == 4 && w.starts_with("KEY") && w[3] >= 'A' && w[3] <= 'Z') return static_cast<std::uint8_t>(w[3]);
  if (w.size() == 6 && w.starts_with("DIGIT") && w[5] >= '0' && w[5] <= '9') return static_cast<std::uint8_t>(w[5]);
  if (w.starts_with("F")) {
    // Function keys are numbered on from F1 at 0x70, so "F12" gives 0x70 + 12 - 1 = 0x7B.
    if (int n = digits(std::string_view(w).substr(1), 1, 24); n > 0) return 0x70 + static_cast<std::uint32_t>(n) - 1;
  }
  // "NUMPAD5" and "NUM5" both give 0x65. "NUMLOCK" also matches the shorter prefix, but its rest
  // "LOCK" is no number, so it goes on to the table.
  for (std::string_view prefix : {"NUMPAD", "NUM"}) {
    if (w.starts_with(prefix)) {
      if (int n = digits(std::string_view(w).substr(prefix.size()), 0, 9); n >= 0) return 0x60 + static_cast<std::uint32_t>(n);
    }
  }
  for (const auto& k : kNamedKeys)
    if (k.name == w) return k.vk;
  return 0;
}

}  // namespace

// Works through the words from left to right, with a.vk at 0 until the key is met. "Ctrl+Shift+F5"
// collects 0x2 | 0x4 = 0x6 and then sets vk to 0x74. Modifiers are optional, so "F5" alone parses,
// and a repeated modifier changes nothing.
Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string_view whole = trim(text);
  if (whole.empty()) return err("Invalid accelerator '': it is empty");
  Accelerator a;
  a.text = std::string(whole);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t plus = whole.find('+', pos);
    const std::string_view part = trim(whole.substr(pos, plus == std::string_view::npos ? whole.npos : plus - pos));
    // A leading, trailing or doubled '+' ends here, so the plus sign itself cannot be given as a
    // key.
    if (part.empty()) return err(fmt::format("Invalid accelerator '{}': empty key name", a.text));
    const std::string word = upper(part);
    if (std::uint32_t bit = modifier_bit(word)) {
      if (a.vk != 0) return err(fmt::format("Invalid accelerator '{}': modifier '{}' after the key", a.text, part));
      a.modifiers |= bit;
    } else if (std::uint32_t vk = key_code(word)) {
      if (a.vk != 0) return err(fmt::format("Invalid accelerator '{}': more than one key after the modifiers", a.text));
      a.vk = vk;
    } else {
      return err(fmt::format("Invalid accelerator '{}': unknown key '{}'", a.text, part));
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  // Reached with vk still 0 when each word was a modifier, as in "Ctrl+Alt".
  if (a.vk == 0) return err(fmt::format("Invalid accelerator '{}': no key after the modifiers", a.text));
  return a;
}

// ---------------------------------------------------------------------------

struct GlobalShortcuts::State {
  struct Entry {
    Accelerator accelerator;
    Handler handler;
  };
  App* app = nullptr;
  std::shared_ptr<HotkeyBackend> backend;
  mutable std::mutex mu;
  std::map<int, Entry> entries;  // by id; ids grow, so this is registration order
  // Starts at 1 because unregister uses 0 for "not found". Ids are not reused, so a late callback
  // for a removed id cannot reach a newer entry.
  int next_id = 1;
};

GlobalShortcuts::GlobalShortcuts(App& app, std::shared_ptr<HotkeyBackend> backend)
    : app_(app), state_(std::make_shared<State>()) {
  state_->app = &app;
  state_->backend = std::move(backend);
}

GlobalShortcuts::~GlobalShortcuts() {
  // Nothing may fire into a facility that is gone.
  std::map<int, State::Entry> left;
  {
    std::lock_guard l(state_->mu);
    // The table is emptied before the backend is called, so a press arriving in between finds no
    // entry.
    left.swap(state_->entries);
  }
  for (const auto& [id, e] : left) (void)state_->backend->unregister_hotkey(id);
}

Status GlobalShortcuts::on_ui_thread(const std::function<Status()>& fn) {
  // This error is what the caller gets if on_ui returns without having run fn.
  Status result = err("the UI thread is not running");
  app_.on_ui([&] { result = fn(); });
  return result;
}

// The duplicate check and the insertion take the lock separately; running registrations one at a
// time on the UI thread keeps another from slipping in between.
Status GlobalShortcuts::register_shortcut(const Accelerator& accelerator, Handler handler) {
  return on_ui_thread([&]() -> Status {
    auto& s = *state_;
    int id = 0;
    {
      std::lock_guard l(s.mu);
      for (const auto& [other, e] : s.entries)
        if (e.accelerator.same_keys(accelerator))
          return err(fmt::format("HotKey already registered: {}", accelerator.text));
      id = s.next_id++;
    }
    // A weak reference, so that a callback kept by the backend neither keeps the state alive nor
    // acts once the facility is gone.
    std::weak_ptr<State> weak = state_;
    auto callback = [weak, id](bool pressed) {
      auto st = weak.lock();
      if (!st) return;
      State::Entry entry;
      {
        std::lock_guard l(st->mu);
        auto it = st->entries.find(id);
        if (it == st->entries.end()) return;
        // Copied out so that the handler runs without the lock and may itself register or
        // unregister. A press already posted still runs its handler after the entry has been
        // removed.
        entry = it->second;
      }
      st->app->post_ui([entry, pressed] { entry.handler(entry.accelerator, pressed); });
    };
    {
      // Entered first so a press that comes at once finds its handler.
      std::lock_guard l(s.mu);
      s.entries[id] = State::Entry{accelerator, std::move(handler)};
    }
    if (auto st = s.backend->register_hotkey(id, accelerator, std::move(callback)); !st) {
      std::lock_guard l(s.mu);
      // Takes the early entry back, or the combination would count as taken and could not be tried
      // again.
      s.entries.erase(id);
      return st;
    }
    return ok_status();
  });
}

Status GlobalShortcuts::unregister(const Accelerator& accelerator) {
  return on_ui_thread([&]() -> Status {
    auto& s = *state_;
    int id = 0;
    {
      std::lock_guard l(s.mu);
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (it->second.accelerator.same_keys(accelerator)) {
          id = it->first;
          // The entry goes before the backend is asked, so it stays gone even if the backend then
          // reports a failure.
          s.entries.erase(it);
          break;
        }
      }
    }
    if (id == 0) return err(fmt::format("HotKey not registered: {}", accelerator.text));
    return s.backend->unregister_hotkey(id);
  });
}

Status GlobalShortcuts::unregister_all() {
  return on_ui_thread([&]() -> Status {
    auto& s = *state_;
    std::map<int, State::Entry> all;
    {
      std::lock_guard l(s.mu);
      all.swap(s.entries);
    }
    Status first = ok_status();
    for (const auto& [id, e] : all) {
      auto st = s.backend->unregister_hotkey(id);
      // first converts to true while it holds success, so the earliest error is stored and later
      // ones leave it alone.
      if (!st && first) first = st;
    }
    return first;
  });
}

// Reads under the mutex alone and does not wait for the UI thread.
std::vector<Accelerator> GlobalShortcuts::registered() const {
  std::lock_guard l(state_->mu);
  std::vector<Accelerator> out;
  for (const auto& [id, e] : state_->entries) out.push_back(e.accelerator);
  return out;
}

}  // namespace vokra::shell
