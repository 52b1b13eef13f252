/*
 * Adjusts two environment variables at start-up and builds the environment for child processes.
 * g_added links the two steps: it records that NO_AT_BRIDGE was set here, so
 * environment_for_children leaves that entry out but keeps one the user had set.
 */
#include "shell/webview/accessibility_env.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/paths.h"

extern char** environ;

namespace vokra::shell {

namespace {

constexpr std::string_view kBridgeVar = "NO_AT_BRIDGE";
bool g_added = false;  // written once, before any thread

}  // namespace

void keep_toolkit_accessibility_bridge_off() {
  if (std::getenv(kBridgeVar.data()) != nullptr) return;
  g_added = ::setenv(kBridgeVar.data(), "1", 0) == 0;
}

void keep_session_bus_from_autolaunching() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return;
  if (paths::session_bus_socket()) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

std::vector<std::string> environment_for_children() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The '=' test keeps variables that merely begin with the same letters, such as
    // NO_AT_BRIDGE_X.
    if (g_added && entry.starts_with(kBridgeVar) && entry.size() > kBridgeVar.size() && entry[kBridgeVar.size()] == '=')
      continue;
    out.emplace_back(entry);
  }
  return out;
}

// `env` must stay alive and unchanged while the pointers are in use.
std::vector<char*> environment_pointers(std::vector<std::string>& env) {
  std::vector<char*> out;
  out.reserve(env.size() + 1);
  for (auto& e : env) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace vokra::shell
