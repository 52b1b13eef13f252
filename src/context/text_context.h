// UI Automation facts of the focused element and the text around its caret.
//
// The text phase looks at the focused element and up to four ancestors,
// TextPattern2 (with its caret) before TextPattern, and falls back to the
// tail of the element's value. A password field, or one whose password flag
// cannot be read, is never read at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/args.h"
#include "common/json.h"
#include "common/result.h"
#include "context/snapshot.h"

namespace vokra::context {

// Fills the UI Automation fields of `s` and, when asked, its text context
// and diagnostics. Never fails.
void inspect_focused_element(platform::Desktop& desktop, AppContextSnapshot& s, bool include_text_context);

// A text context, or the reason there is none ("no_caret" or "empty").
using TextCapture = std::variant<TextContext, std::string>;
TextCapture capture_text_context(platform::UiaTextPattern& pattern,
                                 const std::shared_ptr<platform::UiaTextRange>& caret, const std::string& source);

std::string normalize_line_breaks(std::string text);
// The UI Automation name of a control type id; "Unknown(id)" otherwise.
std::string control_type_name(std::int32_t id);

// The written form: camelCase keys, always all five.
Json text_context_json(const TextContext& t);
// The read form: null gives none; an object by snake_case or camelCase keys
// (both forms of one field are a duplicate), or an array of up to five
// values in order. Also the record the clean-up request's field is read as.
const args::RecordDef& text_context_record();
Result<std::optional<TextContext>> read_text_context(const Json& value);

}  // namespace vokra::context
