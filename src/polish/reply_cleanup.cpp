#include "polish/reply_cleanup.h"

#include <re2/re2.h>

#include "common/text.h"

namespace vokra::polish {
namespace {

// An opening or closing reasoning tag, attributes allowed ("<think
// type=plan>"); (?i) folds case the Unicode way, so the Kelvin sign counts
// as a k. The first group is the slash of a closing tag.
const RE2& reasoning_tag() {
  static const RE2 re("(?i)<(/?)think(?:\\s[^<>]*)?>");
  return re;
}

// The reply without what the model thought. Blocks nest; a closing tag with
// nothing open ends reasoning whose opening tag the model's template wrote
// (everything before it goes); an opening tag never closed was cut off in
// thought (everything after it goes). Where the user's own text holds a
// tag, only whole blocks go: the rest may be their words.
std::string without_reasoning(std::string_view reply, bool users_text_has_tags) {
  if (users_text_has_tags) {
    static const RE2 block("(?is)<think>.*?</think>");
    std::string out(reply);
    RE2::GlobalReplace(&out, block, "");
    return out;
  }
  const re2::StringPiece text(reply.data(), reply.size());
  re2::StringPiece m[2];
  std::string out;
  std::size_t kept = 0;  // start of the text not yet given to `out` or dropped
  std::size_t at = 0;
  int depth = 0;
  while (reasoning_tag().Match(text, at, reply.size(), RE2::UNANCHORED, m, 2)) {
    const auto start = static_cast<std::size_t>(m[0].data() - reply.data());
    const std::size_t end = start + m[0].size();
    if (m[1].empty()) {
      if (depth++ == 0) out.append(reply.substr(kept, start - kept));
    } else if (depth > 0) {
      if (--depth == 0) kept = end;
    } else {
      out.clear();
      kept = end;
    }
    at = end;
  }
  if (depth == 0) out.append(reply.substr(kept));
  return out;
}

bool is_marker_separator(char32_t c) { return text::is_white_space(c) || c == U':' || c == U'\uFF1A'; }

}  // namespace

std::string strip_reasoning(std::string_view reply, std::string_view dictated) {
  const bool users_tags = RE2::PartialMatch(re2::StringPiece(dictated.data(), dictated.size()), reasoning_tag());
  const std::string out = without_reasoning(reply, users_tags);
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

std::optional<std::string> chat_reply_text(const Json& body) {
  const Json* content = first_choice_content(body);
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return std::string(text::trim(content->get_ref<const std::string&>()));
  if (content->is_array()) {
    std::string joined;
    for (const std::string& part : collect_text_parts(*content)) joined += part;
    return std::string(text::trim(joined));
  }
  return std::nullopt;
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
