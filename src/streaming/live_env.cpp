/*
 * Keeps one process-wide LiveEnv behind a mutex and replaces it whole, never in place. A reader
 * gets a shared pointer to a const record, so it can go on using what it took while a later
 * replacement reaches only those who ask afterwards. Setting a test endpoint changes just the
 * record passed in, not the installed one.
 */
#include "streaming/live_env.h"

#include <mutex>

namespace vokra::streaming {
namespace {

std::mutex g_env_mu;
std::shared_ptr<const LiveEnv>& env_slot() {
  // Never freed, so a thread still running at process exit can read it.
  static auto* env = new std::shared_ptr<const LiveEnv>(std::make_shared<LiveEnv>());
  return *env;
}

}  // namespace

std::shared_ptr<const LiveEnv> live_env() {
  std::lock_guard lock(g_env_mu);
  return env_slot();
}

void set_live_env(LiveEnv env) {
  std::lock_guard lock(g_env_mu);
  env_slot() = std::make_shared<const LiveEnv>(std::move(env));
}

Status set_test_endpoint(providers::AsrEndpoints& endpoints, std::string_view name, const std::string& url) {
  // Keys follow these hosts: only a peer on this machine may stand in.
  if (!url.starts_with("ws://127.0.0.1:") && !url.starts_with("http://127.0.0.1:")) {
    return err("a test host must be ws:// or http:// on 127.0.0.1");
  }
  std::string* field = nullptr;
  if (name == "openai") field = &endpoints.openai;
  else if (name == "groq") field = &endpoints.groq;
  else if (name == "dashscope") field = &endpoints.dashscope;
  else if (name == "doubao") field = &endpoints.doubao;
  else if (name == "mimo") field = &endpoints.mimo;
  else if (name == "gemini") field = &endpoints.gemini;
  else if (name == "openrouter") field = &endpoints.openrouter;
  else if (name == "dashscope_ws") field = &endpoints.dashscope_ws;
  else if (name == "dashscope_workspace_ws") field = &endpoints.dashscope_workspace_ws;
  else if (name == "gemini_ws") field = &endpoints.gemini_ws;
  else if (name == "openai_ws") field = &endpoints.openai_ws;
  // Checked before the assignment, so an unknown name leaves the endpoints as they were.
  if (field == nullptr) return err("unknown provider host " + std::string(name));
  *field = url;
  return ok_status();
}

}  // namespace vokra::streaming
