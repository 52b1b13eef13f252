// openai_compat: the endpoint's audio protocol is the user's choice, the one
// remembered for the same base URL and model, or found by trying the three
// in turn. Every error returned is a client's own, so the user sees what the
// most plausible protocol answered, not the last one tried. Trying has one
// time bound for the whole choice, and a peer that takes a request and sends
// nothing back ends it: it would say nothing to the next protocol either.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/protocol_cache.h"
#include "providers/provider_log.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "openai-compat/dispatch";

bool is_chat(std::string_view protocol) { return protocol == kProtoChat || protocol == kProtoChatStandard; }

PathResult run_protocol(std::string_view protocol, const CloudTranscribeRequest& req, const AsrEnv& env) {
  CloudTranscribeRequest copy = req;
  copy.asr_config = config_for_protocol(req.asr_config, protocol);
  return is_chat(protocol) ? chat_audio_transcribe(copy, env) : transcriptions_transcribe(copy, env);
}

TestResult test_protocol(std::string_view protocol, const AsrProviderConfig& cfg, const AsrEnv& env) {
  const auto copy = config_for_protocol(cfg, protocol);
  return is_chat(protocol) ? chat_audio_test(copy, env) : transcriptions_test(copy, env);
}

std::string ex(const std::string& e) { return log_excerpt(e, 200); }

// The protocols tried for one call, within one bound: each attempt gets its
// own limit or what is left of the bound, whichever is shorter.
class Probe {
 public:
  Probe(const AsrEnv& env, std::chrono::milliseconds bound) : env_(env), deadline_(Clock::now() + bound) {}

  template <class Attempt>
  auto run(Attempt&& attempt) {
    AsrEnv env = env_;
    ExchangeTrace trace;
    env.trace = &trace;
    const auto left = std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
    bool cut = true;  // every limit this attempt may use is what is left of the bound
    for (auto* limit : {&env.timings.transcriptions, &env.timings.transcriptions_test, &env.timings.chat_audio,
                        &env.timings.chat_audio_test}) {
      cut = cut && left <= *limit;
      *limit = std::min(*limit, left);
    }
    auto result = attempt(env);
    silent_ = silent_ || trace.silent_timeout;
    // A clock read a moment before the deadline must not let a stalled
    // attempt that ran out the bound pass for one that ended in time.
    bound_passed_ = bound_passed_ || (cut && trace.timed_out);
    return result;
  }

  // Why no further protocol is tried, or null while one may be.
  const char* stop_reason() const {
    if (silent_) return "no answer";
    if (bound_passed_ || Clock::now() >= deadline_) return "time bound";
    return nullptr;
  }

 private:
  const AsrEnv& env_;
  Clock::time_point deadline_;
  bool silent_ = false;
  bool bound_passed_ = false;
};

bool stopped(const Probe& probe, std::string_view after, const std::string& key) {
  const char* reason = probe.stop_reason();
  if (reason == nullptr) return false;
  provider_log(kTag, "probe_stopped", fmt::format("after={} reason={}", after, reason), key);
  return true;
}

std::string_view protocol_name(std::string_view id) {
  if (id == kProtoChat) return "chat";
  if (id == kProtoChatStandard) return "chat_standard";
  return "transcriptions";
}

}  // namespace

PathResult compat_choice_transcribe(const CloudTranscribeRequest& req, const AsrEnv& env) {
  const auto& cfg = req.asr_config;
  const std::string& key = cfg.api_key;
  if (auto manual = manual_protocol(cfg.extra)) {
    provider_log(kTag, "manual", fmt::format("protocol={}", *manual), key);
    return run_protocol(*manual, req, env);
  }
  const std::string cache_key = protocol_cache_key(cfg.extra);
  if (auto cached = env.protocols().lookup(cache_key)) {
    provider_log(kTag, "cached", fmt::format("protocol={}", *cached), key);
    return run_protocol(*cached, req, env);
  }
  auto detected = [&](std::string_view id, PathResult r) {
    env.protocols().remember(cache_key, id);
    provider_log(kTag, "detected", fmt::format("protocol={}", protocol_name(id)), key);
    return r;
  };
  Probe probe(env, std::max(env.timings.transcriptions, env.timings.chat_audio));
  auto attempt = [&](std::string_view protocol) {
    return probe.run([&](const AsrEnv& e) { return run_protocol(protocol, req, e); });
  };
  provider_log(kTag, "probe", "trying /audio/transcriptions first", key);
  auto t = attempt(kProtoTranscribe);
  if (t) return detected(kProtoTranscribe, std::move(t));
  if (stopped(probe, "transcriptions", key)) return t;
  provider_log(kTag, "probe", "/audio/transcriptions failed, trying /chat/completions: " + ex(t.error()), key);
  auto c = attempt(kProtoChat);
  if (c) return detected(kProtoChat, std::move(c));
  if (stopped(probe, "chat", key)) return c;
  if (is_auth_error(c.error())) {
    const bool chat = is_not_found_error(t.error()) && !is_not_found_error(c.error());
    provider_log(kTag, "auth_failed",
                 fmt::format("reporting={}, chat_standard=skipped transcriptions_error={} chat_error={}",
                             chat ? "chat" : "transcriptions", ex(t.error()), ex(c.error())),
                 key);
    return chat ? std::move(c) : std::move(t);
  }
  auto s = attempt(kProtoChatStandard);
  if (s) return detected(kProtoChatStandard, std::move(s));
  std::string_view reporting = "transcriptions";
  if (!is_not_found_error(s.error())) {
    reporting = "chat_standard";
  } else if (!is_not_found_error(c.error())) {
    reporting = "chat";
  }
  provider_log(kTag, "all_failed",
               fmt::format("reporting={} transcriptions_error={} chat_error={} chat_standard_error={}", reporting,
                           ex(t.error()), ex(c.error()), ex(s.error())),
               key);
  if (reporting == "chat_standard") return s;
  if (reporting == "chat") return c;
  return t;
}

TestResult compat_choice_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  auto decorated = [](std::string_view id, TestResult r) -> TestResult {
    if (!r) return r;
    return decorate_compat_test_message(std::move(r).value(), id);
  };
  if (auto manual = manual_protocol(cfg.extra)) return decorated(*manual, test_protocol(*manual, cfg, env));
  const std::string cache_key = protocol_cache_key(cfg.extra);
  if (auto cached = env.protocols().lookup(cache_key)) return decorated(*cached, test_protocol(*cached, cfg, env));

  auto works = [](const TestResult& r) { return r.ok() && r->ok; };
  auto message = [](const TestResult& r) { return r.ok() ? r->message : r.error(); };
  Probe probe(env, std::max(env.timings.transcriptions_test, env.timings.chat_audio_test));
  auto attempt = [&](std::string_view protocol) {
    return probe.run([&](const AsrEnv& e) { return test_protocol(protocol, cfg, e); });
  };
  auto r1 = attempt(kProtoTranscribe);
  if (works(r1)) {
    env.protocols().remember(cache_key, kProtoTranscribe);
    return decorated(kProtoTranscribe, std::move(r1));
  }
  if (stopped(probe, "transcriptions", cfg.api_key)) return r1;
  auto r2 = attempt(kProtoChat);
  if (works(r2)) {
    env.protocols().remember(cache_key, kProtoChat);
    return decorated(kProtoChat, std::move(r2));
  }
  if (stopped(probe, "chat", cfg.api_key)) return r2;
  if (is_auth_error(message(r2))) {
    const bool chat = is_not_found_error(message(r1)) && !is_not_found_error(message(r2));
    provider_log(kTag, "test_auth_failed", fmt::format("reporting={} chat_standard=skipped", chat ? "chat" : "transcriptions"),
                 cfg.api_key);
    return chat ? std::move(r2) : std::move(r1);
  }
  auto r3 = attempt(kProtoChatStandard);
  if (works(r3)) {
    env.protocols().remember(cache_key, kProtoChatStandard);
    return decorated(kProtoChatStandard, std::move(r3));
  }
  if (!is_not_found_error(message(r3))) return r3;
  if (!is_not_found_error(message(r2))) return r2;
  return r1;
}

}  // namespace vokra::providers
