/*
 * Sends a chat body with extra reasoning parameters and uses the text of a rejection to decide
 * whether a second, different attempt is worthwhile. chat_completion drives this: choose_params
 * supplies the first set, post_json performs each POST, and insists_on_thinking and named_member
 * interpret the refusal. A fallback that succeeds goes into the ThinkingParamsCache, which
 * choose_params consults before its own rules, so later calls for that host and model start with
 * what worked. That cache is the state shared between calls, and its mutex guards each access.
 */
#include "polish/chat_call.h"

#include <fmt/format.h>

#include "common/text.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::polish {
namespace {

// "v1" and "v12" qualify; "v" alone and "v1beta" do not. Without a slash the whole text is taken
// as the segment.
bool ends_with_version_segment(std::string_view s) {
  const auto slash = s.rfind('/');
  const std::string_view seg = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (seg.size() < 2 || seg[0] != 'v') return false;
  for (char c : seg.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void strip_trailing_slashes(std::string_view& s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
}

Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

Json thinking_disabled() { return object({{"thinking", object({{"type", "disabled"}})}}); }

// Used when neither provider, model nor host identifies the dialect, so several vendors' switches
// go out together. An endpoint that refuses one of them by name gets the retry without any.
Json full_switch_off() {
  return object({{"enable_thinking", false},
                 {"reasoning", object({{"effort", "none"}})},
                 {"reasoning_effort", "none"},
                 {"thinking", object({{"type", "disabled"}})}});
}

// The parameters of the first attempt; none sends the body as built.
std::optional<Json> choose_params(const PolishEnv& env, const AiProviderConfig& config) {
  // The cache answer has two levels: the outer one says whether an entry exists, the inner one may
  // be none, meaning this endpoint is known to want the plain body. Only the outer level is tested
  // here.
  if (auto cached = env.params_cache().lookup(thinking_cache_key(config))) return *cached;
  const std::string& p = config.provider;
  if (p == "qwen") return object({{"enable_thinking", false}});
  // This must precede the provider test below: such a model under "zhipu" gets low effort, not the
  // disabled switch it would otherwise receive.
  if (text::ascii_lower(text::trim(config.model)).starts_with("glm-5.3")) return forced_thinking_params();
  if (p == "deepseek" || p == "mimo" || p == "zhipu") return thinking_disabled();
  const auto host = url_host_lowercase(config.api_url);
  if (host) {
    const ReasoningHosts& h = env.hosts;
    if (*host == h.zhipu_open_platform) return thinking_disabled();
    if (*host == h.openai_api || host->ends_with(h.azure_openai_suffix) || host->ends_with(h.azure_cognitive_suffix)) {
      // For these hosts no parameters are sent, which also means chat_completion makes a single
      // POST with no retry.
      return std::nullopt;
    }
  }
  return full_switch_off();
}

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

bool insists_on_thinking(std::string_view body) {
  // Codes and Chinese phrases are searched in the raw body; the English phrases further down are
  // matched in lower case so that capitalisation does not matter.
  if (contains(body, "\"1210\"") || contains(body, "\"code\":1210") || contains(body, "始终思考") ||
      contains(body, "不支持关闭思考")) {
    return true;
  }
  const std::string lower = text::ascii_lower(body);
  return contains(lower, "does not support disabling thinking") || contains(lower, "thinking cannot be disabled") ||
         (contains(lower, "reasoning_effort") && contains(lower, "low"));
}

// The first member we sent (in name order) that the rejection names.
std::optional<std::string> named_member(const Json& sent, std::string_view body) {
  // Copying into nlohmann::json sorts the members by key, so the choice does not depend on
  // insertion order. Any hit leads to the same fallback; the name itself only feeds the log.
  const nlohmann::json sorted = sent;
  if (!sorted.is_object()) return std::nullopt;
  for (const auto& [name, value] : sorted.items()) {
    if (contains(body, name)) return name;
  }
  return std::nullopt;
}

bool is_success(std::uint16_t status) { return status >= 200 && status < 300; }
}  // namespace

std::optional<std::optional<Json>> ThinkingParamsCache::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ThinkingParamsCache::store(const std::string& key, std::optional<Json> params) {
  std::lock_guard lock(mu_);
  // Replaces an earlier entry, so a remembered set that is later rejected gives way to the
  // fallback that succeeded.
  entries_[key] = std::move(params);
}

ThinkingParamsCache& PolishEnv::params_cache() const {
  // Every environment without its own cache shares this one, which lives until the process ends.
  static ThinkingParamsCache process_wide;
  return cache != nullptr ? *cache : process_wide;
}

std::string normalize_chat_base_url(std::string_view api_url) {
  std::string_view s = text::trim(api_url);
  strip_trailing_slashes(s);
  if (s.ends_with("/chat/completions")) s.remove_suffix(std::string_view("/chat/completions").size());
  // Removing the suffix can expose more slashes, hence the second pass. A path of
  // "/openai/v1/chat/completions/" ends as "/openai/v1", "/api" becomes "/api/v3", and a bare host
  // gets "/v1".
  strip_trailing_slashes(s);
  if (ends_with_version_segment(s)) return std::string(s);
  return fmt::format("{}{}", s, s.ends_with("/api") ? "/v3" : "/v1");
}

std::optional<std::string> url_host_lowercase(std::string_view url) {
  auto host = http::url_host(text::trim(url));
  if (!host) return std::nullopt;
  return text::ascii_lower(*host);
}

std::string thinking_cache_key(const AiProviderConfig& config) {
  const auto host = url_host_lowercase(config.api_url);
  return fmt::format("{}|{}", host ? *host : std::string(text::trim(config.api_url)), config.model);
}

Json forced_thinking_params() {
  return object({{"reasoning_effort", "low"}, {"thinking", object({{"type", "enabled"}})}});
}

void merge_json_object(Json& target, const Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  // The merge is shallow and the source wins: a "thinking" object already in the target is
  // replaced whole, not combined.
  for (const auto& [k, v] : source.items()) target[k] = v;
}

ChatOutcome post_json(const PolishEnv& env, milliseconds timeout, const std::string& url,
                      const AiProviderConfig& config, const Json& body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + config.api_key}, {"Content-Type", "application/json"}};
  if (config.provider == "mimo") req.headers.emplace_back("api-key", config.api_key);
  req.body = canonical_dump(body);
  req.timeout = timeout;
  req.follow_redirects = false;  // the key goes to the configured host only

  auto outcome = env.http().perform(req);
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    // Any stage other than ReadBody is reported as Send.
    const auto stage = f->stage == http::Stage::ReadBody ? ChatHttpFailure::Stage::ReadBody : ChatHttpFailure::Stage::Send;
    return ChatHttpFailure{stage, std::move(*f)};
  }
  auto& resp = std::get<http::Response>(outcome);
  const auto status = static_cast<std::uint16_t>(resp.status);
  return ChatHttpReply{status, std::move(resp.body), resp.header("Content-Type"),
                       providers::response_trace_ids(status, resp.headers)};
}

ChatOutcome chat_completion(const PolishEnv& env, milliseconds timeout, const std::string& url,
                            const AiProviderConfig& config, const Json& body, std::string_view tag) {
  const std::optional<Json> params = choose_params(env, config);
  if (!params) return post_json(env, timeout, url, config, body);

  // Works on a copy so that the retry can start from the caller's body, free of the rejected
  // parameters.
  Json first_body = body;
  merge_json_object(first_body, *params);
  ChatOutcome first = post_json(env, timeout, url, config, first_body);
  const auto* reply = std::get_if<ChatHttpReply>(&first);
  // Transport failures are returned at once; only an answered rejection can lead to a retry.
  if (reply == nullptr || is_success(reply->status)) return first;

  std::optional<Json> fallback;
  std::string reason;
  std::string label;
  const std::string said = reply->text();
  // Tested before the member names, because a refusal to disable thinking may also name
  // "thinking". Taken as an unknown field, it would drop the parameters instead of sending the
  // low-effort set.
  if (insists_on_thinking(said)) {
    fallback = forced_thinking_params();
    reason = "forced_thinking";
    label = "low_effort";
    if (*params == *fallback) return first;  // already sent what it insists on
  } else if (auto member = named_member(*params, said)) {
    reason = fmt::format("unknown_field={}", *member);
    label = "none";
  } else {
    return first;  // a rejection of something else
  }

  providers::provider_log(
      tag, "thinking_params_rejected",
      fmt::format("Endpoint rejected our thinking parameters; retrying with fallback reason={} fallback={} status={} "
                  "model={}",
                  reason, label, reply->status, providers::log_excerpt(config.model, 200)),
      config.api_key);

  Json retry_body = body;
  if (fallback) merge_json_object(retry_body, *fallback);
  ChatOutcome retry = post_json(env, timeout, url, config, retry_body);
  // Remembered only after a success. A fallback of none is stored as well and makes later calls
  // send the plain body; after a failed retry nothing is stored and the next call begins with the
  // same first set.
  if (const auto* r = std::get_if<ChatHttpReply>(&retry); r != nullptr && is_success(r->status)) {
    env.params_cache().store(thinking_cache_key(config), fallback);
  }
  return retry;
}

Result<Json> read_chat_reply(std::string_view tag, const ChatHttpReply& reply, std::string_view key) {
  auto parsed = parse_answer_json(reply.body, reply.content_type);
  if (parsed) return parsed;
  // The error carries the parser's reason, the trace ids and a short excerpt of the body, so a
  // failed parse can be traced without the full reply.
  return err(providers::provider_error(tag, "parse_json",
                                       fmt::format("Failed to parse response: {} [{}] response excerpt: {}", parsed.error(),
                                                   reply.trace_ids, providers::log_excerpt(reply.text(), 200)),
                                       key));
}

}  // namespace vokra::polish
