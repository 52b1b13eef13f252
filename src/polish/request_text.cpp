/*
 * Builds the two texts of a polishing request, the system prompt and the user message. The
 * transcript is escaped first; with usable context, a text_context block holding the cut and
 * escaped surroundings goes ahead of it, and otherwise the message is the asr_text element alone.
 * Cutting comes before escaping, so the limits count the user's own characters and no entity is
 * split.
 */
#include "polish/request_text.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vokra::polish {
namespace {

// How much of the context travels: enough to disambiguate the dictation,
// little enough to keep the request small.
constexpr std::size_t kSourceChars = 64;
constexpr std::size_t kBeforeChars = 500;  // the end nearest the caret
constexpr std::size_t kSelectedChars = 6000;
constexpr std::size_t kAfterChars = 300;

std::string plain_message(std::string_view escaped) { return fmt::format("<asr_text>\n{}\n</asr_text>", escaped); }

}  // namespace

std::string system_prompt_for(const CloudPolishRequest& request) {
  return request.system_prompt ? *request.system_prompt : std::string(kDefaultSystemPrompt);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough: the five characters are ASCII, and no byte of a multi-byte UTF-8
  // sequence equals one of them.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string build_polish_user_content(std::string_view transcript, const std::optional<TextContext>& context) {
  const std::string escaped = xml_escape(transcript);
  // A truncated selection discards the whole context, the text before and after it included.
  if (!context || context->selection_truncated) return plain_message(escaped);
  const std::string_view before = text::last_chars(context->text_before, kBeforeChars);
  const std::string_view selected = text::take_chars(context->selected_text, kSelectedChars);
  const std::string_view after = text::take_chars(context->text_after, kAfterChars);
  // A source name alone does not earn a context block.
  if (before.empty() && selected.empty() && after.empty()) return plain_message(escaped);
  return fmt::format(
      "<text_context source=\"{}\">\n<text_before>{}</text_before>\n<selected_text>{}</selected_text>\n"
      "<text_after>{}</text_after>\n</text_context>\n<asr_text>\n{}\n</asr_text>",
      xml_escape(text::take_chars(context->source, kSourceChars)), xml_escape(before), xml_escape(selected),
      xml_escape(after), escaped);
}

}  // namespace vokra::polish
