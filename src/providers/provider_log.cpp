/*
 * Turns what a provider step reports into log lines and coded error strings. A failure's message
 * is masked and cut first; from that one text come both the shorter excerpt in the FAILED line and
 * the string returned to the caller, with classify_failure choosing the code from the step and the
 * words. StepErrors puts a check in front of this: once its cancel flag is set, the step's own
 * message is dropped for the replaced-open error.
 */
#include "providers/provider_log.h"

#include <fmt/format.h>

#include <array>

#include "common/errors.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/text.h"
#include "providers/redaction.h"

namespace vokra::providers {
namespace {

constexpr std::size_t kFailedLineLimit = 400;
// What a failure may carry of a peer's words to the page and history: a
// service can put megabytes into its error event.
constexpr std::size_t kErrorTextLimit = 2000;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (contains(haystack, n)) return true;
  }
  return false;
}

// Steps at which a failure with no other sign means the service was not reached.
constexpr std::array<std::string_view, 5> kNetworkSteps = {"recv", "connect", "recv_ack", "http_send", "send_request"};

}  // namespace

std::string log_excerpt(std::string_view text, std::size_t limit) {
  const std::string cut = secrets::excerpt(text, limit);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size();) {
    const std::size_t start = i;
    // next_char moves i past the character it returns, so start to i spans its bytes and a
    // multi-byte character is copied whole.
    const char32_t c = text::next_char(cut, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
    } else {
      out.append(cut, start, i - start);
    }
  }
  return out;
}

void provider_log(std::string_view tag, std::string_view step, std::string_view detail, std::string_view key) {
  if (detail.empty()) {
    log::write_log_line(fmt::format("{} [provider] {} {}", log::kOriginTag, tag, step));
  } else {
    log::write_log_line(fmt::format("{} [provider] {} {} {}", log::kOriginTag, tag, step, redact_secrets(detail, key)));
  }
}

void provider_log_ok(std::string_view tag, std::uint64_t elapsed_ms, std::uint64_t chars) {
  log::write_log_line(fmt::format("{} [provider] {} ok elapsed={}ms chars={}", log::kOriginTag, tag, elapsed_ms, chars));
}

void provider_log_empty_result(std::string_view tag, std::string_view detail, std::string_view key) {
  log::write_log_line(
      fmt::format("{} [provider] {} EMPTY_RESULT {}", log::kOriginTag, tag, redact_secrets(detail, key)));
}

// Reads the digits run by run, so a status inside a longer number does not count: for 401,
// "http=401" matches, while "4010" has the right first three digits but a length of 4.
bool has_status_token(std::string_view message, std::uint16_t status) {
  std::size_t i = 0;
  while (i < message.size()) {
    if (message[i] < '0' || message[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    unsigned value = 0;
    while (j < message.size() && message[j] >= '0' && message[j] <= '9') {
      // Only the first three digits are added up, so a run of any length cannot overflow value.
      if (j - i < 3) value = value * 10 + static_cast<unsigned>(message[j] - '0');
      ++j;
    }
    if (j - i == 3 && value == status) return true;
    // Goes on after the whole run, or its tail would be read as a number of its own.
    i = j;
  }
  return false;
}

namespace {

// The message without the values of request and trace ids ("X-Tt-Logid=",
// "req-id=", "gen=", ...): their digits are no status ("ab401cd" is a log id,
// not a refused key).
std::string without_trace_values(std::string_view message) {
  constexpr std::string_view kNames[] = {"x-tt-logid=", "x-request-id=", "x-ds-trace-id=", "req-id=", "gen="};
  // Lowering only ASCII letters keeps the length, so an index into message is valid in folded too.
  const std::string folded = text::ascii_lower(message);
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    bool skipped = false;
    for (std::string_view name : kNames) {
      // A name counts only at the start, after a blank or after "[", so "gen=" at the end of a
      // longer word leaves that word's value in place.
      const bool starts_word = i == 0 || message[i - 1] == ' ' || message[i - 1] == '[';
      if (starts_word && std::string_view(folded).substr(i).starts_with(name)) {
        // The name stays and its value goes, up to the next blank or "]": "[req-id=ab401cd]
        // http=500" becomes "[req-id=] http=500".
        out.append(message.substr(i, name.size()));
        i += name.size();
        while (i < message.size() && message[i] != ' ' && message[i] != ']') ++i;
        skipped = true;
        break;
      }
    }
    if (!skipped) out.push_back(message[i++]);
  }
  return out;
}

}  // namespace

std::string_view classify_failure(std::string_view step, std::string_view message_in) {
  const std::string cleaned = without_trace_values(message_in);
  const std::string_view message = cleaned;
  const std::string folded = text::ascii_lower(message);
  if (has_status_token(message, 401) ||
      contains_any(folded, {"unauthorized", "invalid api key", "invalid_api_key", "认证失败", "鉴权"})) {
    return "provider_bad_key";
  }
  // Has to precede the rate rule: "insufficient_quota" contains "quota" and "余额不足" contains "余额",
  // so both would end up as provider_rate_limit there.
  if (has_status_token(message, 402) ||
      contains_any(folded, {"payment required", "insufficient balance", "in balance", "insufficient_quota", "余额不足"})) {
    return "provider_insufficient_balance";
  }
  if (has_status_token(message, 429) || contains_any(folded, {"rate limit", "quota", "欠费", "余额"})) {
    return "provider_rate_limit";
  }
  // Comes after the rate rule, so a 403 whose text speaks of a quota is a rate limit, not a
  // refusal.
  if (has_status_token(message, 403)) return "provider_forbidden";
  if (has_status_token(message, 404) || contains_any(folded, {"model not found", "model does not exist"})) {
    return "provider_no_model";
  }
  if (contains_any(folded, {"timeout", "timed out", "超时"})) return "provider_timeout";
  // The step decides only when the words gave no code, so a 401 answered during "connect" is still
  // a bad key.
  for (std::string_view s : kNetworkSteps) {
    if (step == s) return "provider_unreachable";
  }
  return "connect_failed";
}

namespace {

// The masked start of a service's words, as far as a failure keeps them: an
// error event can be megabytes, and masking or reading past what is kept
// would cost seconds for nothing. The cut masks every key in every form; the
// shapes of keys from any source are masked in what it keeps.
std::string kept_words(std::string_view message, std::string_view key) {
  return redact_secrets(secrets::excerpt(message, kErrorTextLimit, {std::string(key)}), key);
}

}  // namespace

std::string provider_error(std::string_view tag, std::string_view step, std::string message, std::string_view key) {
  // Classification sees the masked and cut text, so words past the limit have no say in the code.
  message = kept_words(message, key);
  log::write_log_line(
      fmt::format("{} [provider] {} {} FAILED {}", log::kOriginTag, tag, step, log_excerpt(message, kFailedLineLimit)));
  return vokra_error(classify_failure(step, message), message);
}

std::string provider_bad_key_error(std::string_view tag, std::string_view step, std::string message,
                                   std::string_view key) {
  message = kept_words(message, key);
  log::write_log_line(fmt::format("{} [provider] {} {} FAILED code={} {}", log::kOriginTag, tag, step, "provider_bad_key",
                                  log_excerpt(message, kFailedLineLimit)));
  return vokra_error("provider_bad_key", message);
}

std::string open_replaced_error(std::string_view tag, std::string_view key) {
  return provider_error(tag, "open_replaced", std::string(kOpenReplaced), key);
}

std::string StepErrors::operator()(std::string_view step, std::string message) const {
  // Checked when the error is built, not when the step began, so a flag set during a wait still
  // counts.
  if (replaced()) return open_replaced_error(tag_, key_);
  return provider_error(tag_, step, std::move(message), key_);
}

std::string StepErrors::bad_key(std::string_view step, std::string message) const {
  if (replaced()) return open_replaced_error(tag_, key_);
  return provider_bad_key_error(tag_, step, std::move(message), key_);
}

std::string connect_failed_error(std::string_view message) {
  // No configured key is at hand, so redact_secrets gets an empty one.
  return vokra_error("connect_failed", redact_secrets(message, {}));
}

}  // namespace vokra::providers
