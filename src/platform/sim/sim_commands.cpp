/*
 * Runs named commands with JSON arguments against a simulated desktop and answers with JSON or an
 * error text. handle_sim_call compares the name with one command after another, and the matching
 * block checks its arguments, calls the desktop and returns. Commands that act on a window find it
 * through window_arg, and boolean flags go through bool_arg. Nothing is kept here between calls:
 * all state lives in the desktop, and a command that makes several desktop calls is not atomic.
 */
#include "platform/sim/sim_commands.h"

#include <charconv>

namespace vokra::platform::sim {

namespace {

// `window` wins over `app`, and without either the foreground window is meant, which can be 0. A
// handle is passed on without checking that such a window exists.
Result<HWND> window_arg(SimDesktop& d, const Json& args) {
  if (args.contains("window") && !args["window"].is_null()) {
    const auto& w = args["window"];
    if (w.is_number_integer()) return w.get<HWND>();
    // Must come before the parsing of strings as numbers. own_window creates the window when there
    // is none, so even a command that only reads can add it.
    if (w == "main") return d.own_window();
    if (w.is_string()) {
      const auto& s = w.get_ref<const std::string&>();
      HWND h = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), h);
      // The whole string must be digits: "4112" is a handle, while "4112x" stops early and is
      // refused.
      if (ec == std::errc() && p == s.data() + s.size()) return h;
    }
    return err("invalid sim arguments: window must be a handle or \"main\"");
  }
  if (args.contains("app") && args["app"].is_string()) {
    HWND h = d.find_app(args["app"].get<std::string>());
    if (h == 0) return err("no simulated application " + args["app"].get<std::string>());
    return h;
  }
  return d.windows().GetForegroundWindow();
}

// Null counts as absent. Callers must test the Result for an error before reading it, because a
// valid answer can itself be false.
Result<bool> bool_arg(const Json& args, const char* key, bool required, bool fallback = false) {
  if (!args.contains(key) || args[key].is_null()) {
    if (required) return err(std::string("invalid sim arguments: missing `") + key + "`");
    return fallback;
  }
  if (!args[key].is_boolean()) return err(std::string("invalid sim arguments: `") + key + "` must be a boolean");
  return args[key].get<bool>();
}

}  // namespace

Result<Json> handle_sim_call(SimDesktop& d, const std::string& full_name, const Json& args_in) {
  std::string name = full_name.rfind("sim:", 0) == 0 ? full_name.substr(4) : full_name;
  // Anything but an object counts as no arguments. As `args` is const, [] cannot add a missing
  // key, so each lookup has to follow a `contains` check.
  const Json args = args_in.is_object() ? args_in : Json::object();

  if (name == "key") {
    // The range is checked in 64 bits before narrowing to DWORD, so -1 or 256 is refused instead
    // of wrapping.
    if (!args.contains("vk") || !args["vk"].is_number_integer() || args["vk"].get<std::int64_t>() < 0 ||
        args["vk"].get<std::int64_t>() > 255)
      return err("invalid sim arguments: `vk` must be a key code 0..255");
    auto vk = args["vk"].get<DWORD>();
    auto down = bool_arg(args, "down", true);
    auto extended = bool_arg(args, "extended", false);
    auto injected = bool_arg(args, "injected", false);
    // `!down` means that the argument was bad; a key going up is `*down` being false.
    if (!down) return err(down.error());
    if (!extended) return err(extended.error());
    if (!injected) return err(injected.error());
    // Whether the application received it, injected or not.
    bool delivered = *injected ? d.inject_key(vk, *down, *extended) : d.key(vk, *down, *extended);
    return Json{{"delivered", delivered}};
  }

  if (name == "mouse") {
    // Stays 0 for a missing or unknown button, which is then refused.
    DWORD button = 0;
    if (args.contains("button")) {
      const auto& b = args["button"];
      if (b == "middle" || b == 4) button = VK_MBUTTON;
      else if (b == "x1" || b == 5) button = VK_XBUTTON1;
      else if (b == "x2" || b == 6) button = VK_XBUTTON2;
    }
    if (button == 0) return err("invalid sim arguments: `button` must be \"middle\", \"x1\" or \"x2\"");
    auto down = bool_arg(args, "down", true);
    if (!down) return err(down.error());
    return Json{{"delivered", d.mouse(button, *down)}};
  }

  if (name == "set_foreground") {
    HWND h = 0;
    // Here `app` wins over `window`, the reverse of window_arg, and an unknown process gets a new
    // window instead of an error.
    if (args.contains("app") && args["app"].is_string()) {
      auto process = args["app"].get<std::string>();
      h = d.find_app(process);
      if (h == 0) {
        // `class` and `title` count only at creation; a later call with the same process reuses
        // the window as it is.
        AppSpec spec;
        spec.process = process;
        if (args.contains("class") && args["class"].is_string()) spec.class_name = args["class"].get<std::string>();
        if (args.contains("title") && args["title"].is_string()) spec.title = args["title"].get<std::string>();
        h = d.add_app(spec);
      }
    } else {
      auto w = window_arg(d, args);
      if (!w) return err(w.error());
      h = *w;
    }
    d.set_foreground(h);
    // The handle goes out as a decimal string, a form window_arg takes back.
    return Json{{"hwnd", std::to_string(h)}};
  }

  if (name == "move_window") {
    auto w = window_arg(d, args);
    if (!w) return err(w.error());
    // All four sides are read before the move, so a bad one leaves the window where it was.
    RECT r;
    std::int32_t* sides[] = {&r.left, &r.top, &r.right, &r.bottom};
    const char* keys[] = {"left", "top", "right", "bottom"};
    for (int i = 0; i < 4; ++i) {
      if (!args.contains(keys[i]) || !args[keys[i]].is_number_integer())
        return err(std::string("invalid sim arguments: `") + keys[i] + "` must be an integer");
      *sides[i] = args[keys[i]].get<std::int32_t>();
    }
    d.move_app(*w, r);
    return Json(nullptr);
  }

  if (name == "app_text" || name == "app_keys") {
    auto w = window_arg(d, args);
    if (!w) return err(w.error());
    // A handle without a window gives an empty text or an empty key list, not an error.
    if (name == "app_text") return Json(d.app_text(*w));
    Json keys = Json::array();
    for (const auto& k : d.app_keys(*w)) keys.push_back({{"vk", k.vk}, {"down", k.down}, {"injected", k.injected}});
    return keys;
  }

  if (name == "hold_hotkey") {
    auto w = window_arg(d, args);
    if (!w) return err(w.error());
    auto in_range = [&](const char* key, std::int64_t max) {
      return args.contains(key) && args[key].is_number_integer() && args[key].get<std::int64_t>() >= 0 &&
             args[key].get<std::int64_t>() <= max;
    };
    // 0xF is the four MOD_ bits together, 1 + 2 + 4 + 8; Ctrl+Shift, for example, is 6.
    if (!in_range("modifiers", 0xF)) return err("invalid sim arguments: `modifiers` must be MOD_* bits");
    if (!in_range("vk", 255)) return err("invalid sim arguments: `vk` must be a key code 0..255");
    return Json{{"held", d.hold_hotkey(*w, args["modifiers"].get<UINT>(), args["vk"].get<UINT>())}};
  }

  if (name == "clipboard") {
    // Writing is optional, and the answer is read back afterwards. New text replaces all formats,
    // not just the text.
    if (args.contains("text") && !args["text"].is_null()) {
      if (!args["text"].is_string()) return err("invalid sim arguments: `text` must be a string");
      d.set_clipboard_text(args["text"].get<std::string>());
    }
    auto text = d.clipboard_text();
    Json formats = Json::array();
    for (auto f : d.clipboard_formats()) formats.push_back(f);
    // `text` is null when no Unicode text is present, though `formats` may still list others.
    return Json{{"text", text ? Json(*text) : Json(nullptr)}, {"formats", formats}};
  }

  if (name == "open_app") {
    if (!args.contains("kind") || !args["kind"].is_string()) return err("invalid sim arguments: `kind` must be a string");
    auto spec = app_preset(args["kind"].get<std::string>());
    if (!spec) return err("invalid sim arguments: unknown application kind " + args["kind"].get<std::string>());
    // Types are checked before add_app, so a refused call leaves no window behind.
    for (const char* key : {"process", "title", "text"}) {
      if (args.contains(key) && !args[key].is_null() && !args[key].is_string())
        return err(std::string("invalid sim arguments: `") + key + "` must be a string");
    }
    if (args.contains("process") && args["process"].is_string()) spec->process = args["process"].get<std::string>();
    if (args.contains("title") && args["title"].is_string()) spec->title = args["title"].get<std::string>();
    HWND h = d.add_app(*spec);
    if (args.contains("text") && args["text"].is_string()) d.set_app_text(h, args["text"].get<std::string>());
    d.set_foreground(h);
    // The focus handle equals the window's own for a preset without a focus class, such as the
    // console; for the browser it is the window's plus 2.
    return Json{{"hwnd", std::to_string(h)}, {"focusHwnd", std::to_string(d.focus_of(h))}};
  }

  if (name == "type" || name == "select" || name == "field") {
    auto w = window_arg(d, args);
    if (!w) return err(w.error());
    if (name == "type") {
      if (!args.contains("text") || !args["text"].is_string()) return err("invalid sim arguments: `text` must be a string");
      d.type_text(*w, args["text"].get<std::string>());
      return Json(nullptr);
    }
    if (name == "select") {
      // Only the type is checked here. The desktop cuts positions to the text length, in UTF-16
      // units: 2 to 99 in a text of 5 selects 2 to 5.
      for (const char* key : {"start", "end"})
        if (!args.contains(key) || !args[key].is_number_unsigned())
          return err(std::string("invalid sim arguments: `") + key + "` must be a position");
      d.select(*w, args["start"].get<std::size_t>(), args["end"].get<std::size_t>());
      return Json(nullptr);
    }
    auto f = d.field(*w);
    return Json{{"text", f.text}, {"selStart", f.sel_start}, {"selEnd", f.sel_end}, {"messages", f.messages}};
  }

  return err("unknown sim command: " + full_name);
}

}  // namespace vokra::platform::sim
