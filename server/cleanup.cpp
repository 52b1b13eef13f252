/*
 * Sends recognised text to a chat-completions service over HTTP and hands back the model's answer.
 * clean() puts timing and logging around call(), which builds the JSON body, runs one blocking
 * libcurl transfer and picks the message out of the reply. build_user_message shapes what goes out
 * and tidy_reply what comes back. Failures travel as text in the result's error field; between
 * calls only the configuration and the stamp for the failure warning are kept.
 */
#include "cleanup.h"

#include <chrono>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_json.h"
#include "log.h"

namespace vokra::server {
namespace {

const char* kDefaultPrompt =
    "You clean up dictated text. Fix recognition slips, punctuation, capitalisation and obvious "
    "grammar, remove filler words and false starts, and keep the speaker's meaning, language and "
    "tone. Answer with the cleaned text only.";

// b is the first character kept and e the last, hence the + 1: "  hi " gives 2 and 3, so two
// characters. White space alone comes back empty.
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// libcurl calls this for each piece of the body. Returning less than size * n fails the transfer,
// so the 0 reaches call() as a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A reply far beyond any cleaned dictation is a broken peer; stop reading.
  if (out->size() + size * n > (8u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

class OpenAiCleaner final : public Cleaner {
 public:
  explicit OpenAiCleaner(LlmConfig c) : c_(std::move(c)) {}
  std::string provider() const override { return "openai_compat"; }
  std::string model() const override { return c_.model; }

  CleanupResult clean(const CleanupRequest& request) override {
    auto started = std::chrono::steady_clock::now();
    CleanupResult out = call(request);
    out.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!out.error.empty() && warning_due(failure_logged_)) log_warn("[llm] clean-up failed: {}", out.error);
    return out;
  }

 private:
  CleanupResult call(const CleanupRequest& request) {
    CleanupResult out;
    nlohmann::json body = {
        {"model", c_.model},
        {"stream", false},
        {"messages",
         nlohmann::json::array({
             {{"role", "system"}, {"content", request.system_prompt.empty() ? kDefaultPrompt : request.system_prompt}},
             {{"role", "user"}, {"content", build_user_message(request)}},
         })},
    };
    // Invalid UTF-8 becomes U+FFFD here; the default handler would throw.
    std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Expects a base URL without a trailing slash; the llm-base-url option strips it.
    std::string url = c_.base_url + "/chat/completions";
    std::string reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
      out.error = "clean-up client could not be created";
      return out;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!c_.api_key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + c_.api_key).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only this pointer, so payload has to live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(c_.timeout.count()));
    // Keeps libcurl from using signals for time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The list is not copied by libcurl, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      out.error = fmt::format("clean-up timed out after {} ms", c_.timeout.count());
      return out;
    }
    if (rc != CURLE_OK) {
      out.error = fmt::format("clean-up request failed: {}", curl_easy_strerror(rc));
      return out;
    }
    // Redirects are not followed, so a 3xx answer is an error too.
    if (status < 200 || status >= 300) {
      out.error = fmt::format("clean-up service answered HTTP {}", status);
      return out;
    }
    auto j = read_client_json(reply, kMaxPeerJsonDepth).value;
    const nlohmann::json* content = nullptr;
    // Each level is checked before it is indexed, because [] must not be used on a const object
    // whose key is absent. A reply that is not JSON is no object and leaves content null.
    if (j.is_object() && j.contains("choices") && j["choices"].is_array() && !j["choices"].empty()) {
      const auto& first = j["choices"][0];
      if (first.is_object() && first.contains("message") && first["message"].is_object() &&
          first["message"].contains("content") && first["message"]["content"].is_string()) {
        content = &first["message"]["content"];
      }
    }
    if (!content) {
      out.error = "clean-up service answered without a message";
      return out;
    }
    out.text = tidy_reply(content->get<std::string>());
    // Also reached when the reply held nothing but a reasoning block.
    if (out.text.empty()) out.error = "clean-up service answered with an empty message";
    return out;
  }

  LlmConfig c_;
  LineStamp failure_logged_{kNeverWritten};  // every session a peer stops may fail alike
};

}  // namespace

std::string tidy_reply(std::string reply) {
  reply = trim(std::move(reply));
  // Only a block at the very start counts, which is why the trim comes first. In "<think>a</think>
  // Hi" the end tag is at 8 and is 8 long, so the rest from 16 is trimmed to "Hi". A block never
  // closed leaves nothing.
  if (reply.rfind("<think>", 0) == 0) {
    auto end = reply.find("</think>");
    reply = end == std::string::npos ? std::string() : trim(reply.substr(end + 8));
  }
  return reply;
}

std::string build_user_message(const CleanupRequest& r) {
  // Without context the transcript goes out bare, with no tags around it.
  if (!r.context) return r.text;
  const auto& c = *r.context;
  if (!c.selected_text.empty()) {
    // A selection edit: the dictation is the instruction, the selection the material.
    return fmt::format(
        "<asr_text>\n{}\n</asr_text>\n<selected_text>\n{}\n</selected_text>\n<text_before>\n{}\n</text_before>\n"
        "<text_after>\n{}\n</text_after>",
        r.text, c.selected_text, c.text_before, c.text_after);
  }
  return fmt::format("<text_context>\n<text_before>\n{}\n</text_before>\n<text_after>\n{}\n</text_after>\n</text_context>\n"
                     "<asr_text>\n{}\n</asr_text>",
                     c.text_before, c.text_after, r.text);
}

std::unique_ptr<Cleaner> make_openai_cleaner(const LlmConfig& config) {
  return std::make_unique<OpenAiCleaner>(config);
}

}  // namespace vokra::server
