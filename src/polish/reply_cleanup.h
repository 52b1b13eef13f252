// Turning a model's reply into the answer text, the one rule for every
// clean-up reply and connection test: reasoning (<think>…</think>, tags in
// any letter case or with attributes, nested, cut off, or only closed)
// removed, a preamble ending in
// the final-answer marker "最终答案" dropped, white space trimmed; and the
// texts of a content given as a list of typed parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vokra::polish {

inline constexpr std::string_view kFinalAnswerMarker = "最终答案";

// `dictated` is the text the user asked to clean up. When it holds the
// marker itself, the marker in the reply is the user's own words, so nothing
// before it is dropped; when it holds a reasoning tag, only whole blocks go.
std::string strip_reasoning(std::string_view reply, std::string_view dictated = {});

// The `text` of every part {"type":"text","text":"..."} in order; anything
// else is skipped.
std::vector<std::string> collect_text_parts(const Json& parts);

// The `content` of a chat reply's first choice's message; null when the
// reply has no such member.
const Json* first_choice_content(const Json& body);

// The text of a chat reply's first choice, its parts joined, trimmed; none
// when its content is neither text nor a list of parts. Clean-up and the
// connection test read a reply by this one rule.
std::optional<std::string> chat_reply_text(const Json& body);

// The `finish_reason` of a chat reply's first choice; empty when there is none.
std::string_view first_choice_finish_reason(const Json& body);

// An Ollama generate reply's `response` trimmed; empty when it is not a string.
std::string ollama_response_text(const Json& body);

}  // namespace vokra::polish
