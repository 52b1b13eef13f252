// The log lines and error strings every provider path reports through.
//
// Each line is "<origin tag> [provider] <tag> <step> ..." and is handed whole to
// write_log_line, so lines of concurrent sessions never interleave. Remote
// and user-supplied texts pass through log_excerpt before they reach a line;
// error strings keep the whole message. Every detail and message loses its
// credentials here (redact_secrets with the `key` the caller was configured
// with), once for the line, the error string and whatever page shows it.
// Nothing here keeps state or fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vokra::providers {


// The first `limit` characters of the text without the remembered secrets
// (secrets::excerpt: masked before the cut), with every C0/C1 control
// character (tab and line breaks included) replaced by a space, and "…" when
// the text was longer.
std::string log_excerpt(std::string_view text, std::size_t limit);

// `key`: the API key of the configuration in use (empty when there is none).
void provider_log(std::string_view tag, std::string_view step, std::string_view detail, std::string_view key);
void provider_log_ok(std::string_view tag, std::uint64_t elapsed_ms, std::uint64_t chars);
void provider_log_empty_result(std::string_view tag, std::string_view detail, std::string_view key);

// Writes the FAILED line and returns "vokra_error:<code>:<message>" with the
// code that classify_failure finds, both without credentials; the message is
// cut to 2000 characters after its credentials are masked.
std::string provider_error(std::string_view tag, std::string_view step, std::string message, std::string_view key);
// The same with the code provider_bad_key, unclassified; the line names it.
std::string provider_bad_key_error(std::string_view tag, std::string_view step, std::string message,
                                   std::string_view key);
// What a live open answers when a newer open of its provider replaced it.
inline constexpr std::string_view kOpenReplaced = "Session open was replaced by a newer open";
std::string open_replaced_error(std::string_view tag, std::string_view key);

// The errors of the steps of one connect. A live open gets a cancel flag,
// which a newer open of its provider sets to cut this one's waits short:
// whatever a step saw then (a cancelled connect, a wait that gave up) is no
// fault of the service, so once the flag is set every step answers that the
// open was replaced and no line says it timed out or failed. Without a flag
// (a connection test, a one-shot recognition) each step reports itself.
class StepErrors {
 public:
  StepErrors(std::string_view tag, std::string_view key, std::shared_ptr<const std::atomic<bool>> cancel = {})
      : tag_(tag), key_(key), cancel_(std::move(cancel)) {}

  bool replaced() const { return cancel_ && cancel_->load(); }
  // provider_error at `step`, or the replaced open's error.
  std::string operator()(std::string_view step, std::string message) const;
  // provider_bad_key_error at `step`, or the replaced open's error.
  std::string bad_key(std::string_view step, std::string message) const;

  std::string_view tag() const { return tag_; }
  std::string_view key() const { return key_; }

 private:
  std::string_view tag_;
  std::string_view key_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

// "vokra_error:connect_failed:<message>", without a log line.
std::string connect_failed_error(std::string_view message);

// The error code of a failure message at a step (first matching rule wins:
// credentials, balance, rate, 403, model, time-out, network step, other).
std::string_view classify_failure(std::string_view step, std::string_view message);

// Whether the message holds `status` as a run of exactly three ASCII digits.
bool has_status_token(std::string_view message, std::uint16_t status);

}  // namespace vokra::providers
