#include "context/text_context.h"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/log.h"
#include "platform/utf16.h"

namespace vokra::context {

using namespace platform;

namespace {

constexpr int kBeforeUnits = 500;
constexpr int kAfterUnits = 300;
constexpr int kSelectionProbe = 6001;    // one more than the longest selection kept
constexpr std::size_t kMaxSelection = 6000;
constexpr std::size_t kValueTail = 500;
constexpr int kMaxDepth = 4;

std::uint64_t ms_since(Clock& clock, std::chrono::nanoseconds t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - t0).count());
}

// Unicode scalar values of UTF-8 text, as (offset, length) pairs are not
// needed: counting lead bytes is enough.
std::size_t scalar_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The last `n` scalar values.
std::string last_scalars(const std::string& s, std::size_t n) {
  std::size_t total = scalar_count(s);
  if (total <= n) return s;
  std::size_t skip = total - n, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (skip == 0) break;
      --skip;
    }
  }
  return s.substr(i);
}

bool only_white_space(const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    UChar32 c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (!u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::string decode(const std::u16string& s) { return normalize_line_breaks(utf16_to_utf8(s)); }

// Text on one side of the anchor: a clone collapsed onto the anchor's edge,
// widened by `units` in the given direction.
std::string side_text(const std::shared_ptr<UiaTextRange>& anchor, Endpoint edge, int units) {
  auto r = anchor->Clone();
  if (!r) return {};
  if (edge == Endpoint::Start) {
    r->MoveEndpointByRange(Endpoint::End, *anchor, Endpoint::Start);
    r->MoveEndpointByRange(Endpoint::Start, *anchor, Endpoint::Start);
    r->MoveEndpointByUnit(Endpoint::Start, TextUnit::Character, -units);
  } else {
    r->MoveEndpointByRange(Endpoint::Start, *anchor, Endpoint::End);
    r->MoveEndpointByRange(Endpoint::End, *anchor, Endpoint::End);
    r->MoveEndpointByUnit(Endpoint::End, TextUnit::Character, units);
  }
  auto text = r->GetText(units);
  return text ? decode(*text) : std::string();
}

const std::array<const char*, 39> kControlTypes = {
    "Button",   "Calendar",  "CheckBox",  "ComboBox",    "Edit",     "Hyperlink",   "Image",      "ListItem",
    "List",     "Menu",      "MenuBar",   "MenuItem",    "ProgressBar", "RadioButton", "ScrollBar", "Slider",
    "Spinner",  "StatusBar", "Tab",       "TabItem",     "Text",     "ToolBar",     "ToolTip",    "Tree",
    "TreeItem", "Custom",    "Group",     "Thumb",       "DataGrid", "DataItem",    "Document",   "SplitButton",
    "Window",   "Pane",      "Header",    "HeaderItem",  "Table",    "TitleBar",    "Separator"};

void run_text_phase(Clock& clock, UiaElement& focused, AppContextSnapshot& s) {
  const auto t1 = clock.monotonic();
  // The value is the last resort; a missing pattern and an empty value lead
  // to different results.
  bool value_pattern_missing = !focused.has_value_pattern();
  std::string value;
  if (!value_pattern_missing) {
    if (auto v = focused.value()) value = decode(*v);
  }

  std::optional<std::string> remembered;
  auto remember = [&](const std::string& reason) {
    if (remembered != "empty") remembered = reason;
  };
  std::shared_ptr<UiaElement> current;
  UiaElement* element = &focused;
  for (int depth = 0; depth <= kMaxDepth && element != nullptr; ++depth) {
    if (auto p2 = element->text_pattern2()) {
      std::shared_ptr<UiaTextRange> caret;
      if (auto cr = p2->GetCaretRange(); cr && cr->first && cr->second) caret = cr->second;
      auto got = capture_text_context(*p2, caret, "text_pattern2");
      if (auto* t = std::get_if<TextContext>(&got)) {
        s.text_context = *t;
        s.text_context_diag = TextContextDiag{"captured", static_cast<std::uint8_t>(depth), ms_since(clock, t1)};
        return;
      }
      remember(std::get<std::string>(got));
    }
    if (auto p = element->text_pattern()) {
      auto got = capture_text_context(*p, nullptr, "text_pattern");
      if (auto* t = std::get_if<TextContext>(&got)) {
        s.text_context = *t;
        s.text_context_diag = TextContextDiag{"captured", static_cast<std::uint8_t>(depth), ms_since(clock, t1)};
        return;
      }
      remember(std::get<std::string>(got));
    }
    current = element->parent();
    element = current.get();
  }

  if (!value.empty()) {
    s.text_context = TextContext{"value_pattern_tail", last_scalars(value, kValueTail), "", "", false};
    s.text_context_diag = TextContextDiag{"captured", 0, ms_since(clock, t1)};
    return;
  }
  std::string result = remembered ? *remembered : value_pattern_missing ? "no_text_pattern" : "empty";
  s.text_context_diag = TextContextDiag{result, std::nullopt, ms_since(clock, t1)};
}

}  // namespace

std::string normalize_line_breaks(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string control_type_name(std::int32_t id) {
  if (id >= 50000 && id < 50000 + static_cast<std::int32_t>(kControlTypes.size())) return kControlTypes[id - 50000];
  return fmt::format("Unknown({})", id);
}

TextCapture capture_text_context(UiaTextPattern& pattern, const std::shared_ptr<UiaTextRange>& caret,
                                 const std::string& source) {
  std::shared_ptr<UiaTextRange> selection;
  if (auto ranges = pattern.GetSelection(); ranges && !ranges->empty()) selection = ranges->front();

  TextContext t;
  t.source = source;
  if (selection) {
    if (auto text = selection->GetText(kSelectionProbe)) {
      std::string sel = decode(*text);
      if (scalar_count(sel) > kMaxSelection) {
        t.selection_truncated = true;
      } else if (!only_white_space(utf8_to_utf16(sel))) {
        t.selected_text = std::move(sel);
      }
    }
  }
  std::shared_ptr<UiaTextRange> anchor;
  if (selection && !t.selected_text.empty()) anchor = selection;
  else if (caret) anchor = caret;
  else if (selection) anchor = selection;
  else return std::string("no_caret");

  t.text_before = side_text(anchor, Endpoint::Start, kBeforeUnits);
  t.text_after = side_text(anchor, Endpoint::End, kAfterUnits);
  if (t.selected_text.empty() && t.text_before.empty() && t.text_after.empty() && !t.selection_truncated) {
    return std::string("empty");
  }
  return t;
}

void inspect_focused_element(Desktop& desktop, AppContextSnapshot& s, bool include) {
  Clock& clock = desktop.clock();
  const auto t0 = clock.monotonic();
  auto& uia = desktop.uia();
  auto early_end = [&](const std::string& error, const char* result) {
    log::debug("vokra::context", "UIA populate failed (non-fatal): {}", error);
    if (include) s.text_context_diag = TextContextDiag{result, std::nullopt, ms_since(clock, t0)};
  };
  if (auto why = uia.creation_error()) {
    early_end("CoCreateInstance CUIAutomation: " + *why, "uia_unavailable");
    return;
  }
  auto focused = uia.GetFocusedElement();
  if (!focused) {
    early_end("GetFocusedElement: no element has the keyboard focus", "no_focused_element");
    return;
  }

  const UiaElementFacts f = focused->facts();
  if (f.control_type) s.control_type = control_type_name(*f.control_type);
  if (f.automation_id) s.automation_id = *f.automation_id;
  s.is_value_pattern_available = f.is_value_pattern_available.value_or(false);
  s.is_text_pattern_available = f.is_text_pattern_available.value_or(false);
  s.is_text_pattern2_available = f.is_text_pattern2_available.value_or(false);
  // A password flag that cannot be read counts as set: sending a password
  // out as clean-up context is the one mistake that cannot be taken back.
  s.is_password = f.is_password.value_or(true);
  s.is_keyboard_focusable = f.is_keyboard_focusable.value_or(false);
  s.is_enabled = f.is_enabled.value_or(false);
  if (s.is_value_pattern_available) s.is_read_only = f.value_is_read_only;

  if (!include) return;
  if (s.is_password) {
    s.text_context_diag = TextContextDiag{"password", std::nullopt, ms_since(clock, t0)};
  } else if (!s.is_enabled) {
    s.text_context_diag = TextContextDiag{"element_disabled", std::nullopt, ms_since(clock, t0)};
  } else {
    run_text_phase(clock, *focused, s);
  }
}

Json text_context_json(const TextContext& t) {
  return Json{{"source", t.source},
              {"textBefore", t.text_before},
              {"selectedText", t.selected_text},
              {"textAfter", t.text_after},
              {"selectionTruncated", t.selection_truncated}};
}

const args::RecordDef& text_context_record() {
  // The snapshot writes camelCase keys; either form is read, never both.
  // Absent fields read as empty or false; null is refused.
  static const args::RecordDef def{"TextContext",
                                   {{"source", args::Type::TextOrEmpty, nullptr, {}},
                                    {"text_before", args::Type::TextOrEmpty, nullptr, "textBefore"},
                                    {"selected_text", args::Type::TextOrEmpty, nullptr, "selectedText"},
                                    {"text_after", args::Type::TextOrEmpty, nullptr, "textAfter"},
                                    {"selection_truncated", args::Type::BoolOrFalse, nullptr, "selectionTruncated"}},
                                   /*short_arrays=*/true};
  return def;
}

Result<std::optional<TextContext>> read_text_context(const Json& value) {
  if (value.is_null()) return std::optional<TextContext>();
  auto record = args::read_record(text_context_record(), value);
  if (!record) return err(record.error());
  const Json& r = *record;
  return std::optional<TextContext>(TextContext{r["source"].get<std::string>(), r["text_before"].get<std::string>(),
                                                r["selected_text"].get<std::string>(), r["text_after"].get<std::string>(),
                                                r["selection_truncated"].get<bool>()});
}

}  // namespace vokra::context
