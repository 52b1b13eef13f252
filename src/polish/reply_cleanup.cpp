#include "polish/reply_cleanup.h"

#include <re2/re2.h>

#include "common/text.h"

namespace vokra::polish {
namespace {

// Shortest span from an opening to the next closing tag; (?i) folds case the
// Unicode way, so the Kelvin sign counts as a k.
const RE2& reasoning_block() {
  static const RE2 re("(?is)<think>.*?</think>");
  return re;
}

bool is_marker_separator(char32_t c) { return text::is_white_space(c) || c == U':' || c == U'\uFF1A'; }

}  // namespace

std::string strip_reasoning(std::string_view reply, std::string_view dictated) {
  std::string out(reply);
  RE2::GlobalReplace(&out, reasoning_block(), "");
  std::string_view rest = text::trim(out);
  const auto marker = rest.find(kFinalAnswerMarker);
  if (marker == std::string_view::npos || dictated.find(kFinalAnswerMarker) != std::string_view::npos) {
    return std::string(rest);
  }
  rest.remove_prefix(marker + kFinalAnswerMarker.size());
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t next = i;
    if (!is_marker_separator(text::next_char(rest, next))) break;
    i = next;
  }
  return std::string(text::trim(rest.substr(i)));
}

std::vector<std::string> collect_text_parts(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const Json& p : parts) {
    if (!p.is_object()) continue;
    const auto type = p.find("type");
    const auto text = p.find("text");
    if (type == p.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == p.end() || !text->is_string()) continue;
    out.push_back(text->get<std::string>());
  }
  return out;
}

const Json* first_choice_content(const Json& body) {
  if (!body.is_object()) return nullptr;
  const auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  const auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

std::string_view first_choice_finish_reason(const Json& body) {
  if (!body.is_object()) return {};
  const auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return {};
  const auto reason = (*choices)[0].find("finish_reason");
  return reason != (*choices)[0].end() && reason->is_string() ? std::string_view(reason->get_ref<const std::string&>())
                                                               : std::string_view();
}

std::string ollama_response_text(const Json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("response");
  if (it == body.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace vokra::polish
