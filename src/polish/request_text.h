// What both polishing paths send the model: the system prompt, and the user
// message that wraps the transcript (and the text around the caret, cut to
// fixed sizes) in a small tag language. Every part is XML-escaped, so text
// the user dictated or had on screen can never close a tag of ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "polish/polish_records.h"

namespace vokra::polish {

inline constexpr std::string_view kDefaultSystemPrompt = "你是语音转文本的校对助手。";

// The request's prompt when it has one (an empty one included), else the default.
std::string system_prompt_for(const CloudPolishRequest& request);

// & < > " ' to their entities; nothing else changes.
std::string xml_escape(std::string_view text);

std::string build_polish_user_content(std::string_view transcript, const std::optional<TextContext>& context);

}  // namespace vokra::polish
