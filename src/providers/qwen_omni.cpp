#include "providers/qwen_omni.h"

#include <fmt/format.h>

#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/socket_paths.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTestTag = "qwen/omni-test";

std::string omni_model(const AsrProviderConfig& cfg) {
  auto m = extra_string(cfg.extra, "model");
  return m && !m->empty() ? *m : std::string("qwen3.5-omni-flash-realtime");
}

}  // namespace

Result<Json> wait_for_omni_event(ws::Client& socket, const std::string& type, std::string_view tag, std::string_view key,
                                 const AsrEnv& env) {
  const std::string step = "wait:" + type;
  for (;;) {
    auto next = socket.read(Clock::now() + env.timings.omni_event);
    if (!next) return err(provider_error(tag, step, fmt::format("Failed to receive message: {}", next.error()), key));
    if (!next->has_value()) return err(provider_error(tag, step, fmt::format("Timed out waiting for {}", type), key));
    const ws::Message& m = **next;
    if (m.kind == ws::Message::Kind::End) {
      return err(provider_error(tag, step, fmt::format("Connection closed while waiting for {}", type), key));
    }
    if (m.kind == ws::Message::Kind::Close) {
      const std::string details = m.close_reason ? fmt::format("code={}, reason={}", m.close_code, log_excerpt(*m.close_reason, 200))
                                                 : std::string("No details");
      return err(provider_error(tag, step, fmt::format("Server closed the connection while waiting for {} ({})", type, details), key));
    }
    if (m.kind != ws::Message::Kind::Text) continue;
    auto event = parse_body(m.data);
    if (!event) return err(provider_error(tag, step, fmt::format("Failed to parse event: {}", event.error()), key));
    const Json* t = event->is_object() && event->contains("type") ? &(*event)["type"] : nullptr;
    if (t == nullptr || !t->is_string()) continue;
    if (*t == "error") {
      std::string code = "-";
      std::string message = "Unknown error";
      if (auto e = event->find("error"); e != event->end() && e->is_object()) {
        if (auto c = e->find("code"); c != e->end() && c->is_string()) code = c->get<std::string>();
        if (auto msg = e->find("message"); msg != e->end() && msg->is_string()) message = msg->get<std::string>();
      }
      return err(provider_error(tag, step, fmt::format("Qwen Omni error [{}]: {}", code, message), key));
    }
    if (*t == type) return std::move(event).value();
  }
}

TestResult qwen_omni_test(const AsrProviderConfig& cfg, const AsrEnv& env) {
  const std::string model = omni_model(cfg);
  const std::string bearer = "Bearer " + cfg.api_key;
  if (unsendable(bearer)) return test_failed(unsendable_key_error(kTestTag, cfg.api_key), 0);
  ws::ConnectOptions options;
  options.headers.emplace_back("Authorization", bearer);
  options.timeout = env.timings.socket_connect;
  options.extra_ca_file = env.socket_extra_ca_file;
  const auto start = Clock::now();
  auto socket = ws::Client::connect(fmt::format("{}/api-ws/v1/realtime?model={}", env.endpoints.dashscope_ws, percent_encode(model)),
                                    options);
  if (!socket) {
    return test_failed(provider_error(kTestTag, "connect", fmt::format("Connection failed: {}", socket.error()), cfg.api_key),
                       ms_since(start));
  }
  auto created = wait_for_omni_event(**socket, "session.created", kTestTag, cfg.api_key, env);
  (*socket)->close();
  const std::uint64_t elapsed = ms_since(start);
  if (!created) {
    ConnectionTestResult r = test_failed(created.error(), elapsed);
    r.detail = fmt::format("Protocol handshake failed after {}ms", elapsed);
    return r;
  }
  return ConnectionTestResult{true, fmt::format("Connection successful, model: {} ({}ms)", model, elapsed), elapsed, ""};
}

}  // namespace vokra::providers
