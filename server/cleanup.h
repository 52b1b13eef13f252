// Clean-up of recognised text by a language model behind one interface; the
// server's implementation talks to an OpenAI-compatible chat-completions API.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.h"

namespace vokra::server {

struct TextContext {
  std::string source;
  std::string text_before;
  std::string selected_text;
  std::string text_after;
};

struct CleanupRequest {
  std::string text;           // the recognised text
  std::string system_prompt;  // empty: the server's own prompt
  std::optional<TextContext> context;
};

struct CleanupResult {
  std::string text;   // the cleaned text; empty with an error
  std::string error;  // non-empty: the call failed
  long long elapsed_ms = 0;
};

class Cleaner {
 public:
  virtual ~Cleaner() = default;
  virtual std::string provider() const = 0;
  virtual std::string model() const = 0;
  // Blocks for up to the configured time-out; never throws.
  virtual CleanupResult clean(const CleanupRequest& request) = 0;
};

std::unique_ptr<Cleaner> make_openai_cleaner(const LlmConfig& config);

// The user message: the transcript, with the text around the caret or the
// selection to edit when there is one. Exposed for tests.
std::string build_user_message(const CleanupRequest& request);
// Drops a leading reasoning block and surrounding white space from a reply.
std::string tidy_reply(std::string reply);

}  // namespace vokra::server
