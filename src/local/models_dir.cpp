/*
 * Works out the models folder from an optional in-memory override or the default, and turns a
 * model id into a path below it. A shared mutex guards the override: lookups copy the path out
 * under a shared lock, the setter takes it exclusively. Each call resolves the folder afresh, so a
 * path handed out earlier does not follow a later change.
 */
#include "local/models_dir.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "providers/provider_log.h"

namespace vokra::local {
namespace {

std::shared_mutex g_override_mu;
std::optional<fs::path> g_override;

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

fs::path default_models_dir() { return paths::app_data_dir() / "models"; }

fs::path models_dir() {
  {
    std::shared_lock lock(g_override_mu);
    if (g_override) return *g_override;
  }
  return default_models_dir();
}

void set_models_dir_override(std::optional<fs::path> dir) {
  std::unique_lock lock(g_override_mu);
  g_override = std::move(dir);
}

Result<fs::path> model_dir(std::string_view id) {
  // The empty test comes first because front() is undefined on an empty view. "a..b" fails here
  // although each of its characters is allowed.
  bool ok = !id.empty() && id.size() <= 96 && id.front() != '.' && id.find("..") == std::string_view::npos;
  for (char c : id) ok = ok && allowed(c);
  if (!ok) return err(fmt::format("Invalid model id: {}", providers::log_excerpt(id, 60)));
  return models_dir() / std::string(id);
}

bool has_metadata(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void apply_models_dir_setting(const Json& stored) {
  if (!stored.is_string()) return;
  const std::string value = stored.get<std::string>();
  const std::string_view trimmed = text::trim(value);
  // A blank setting leaves the current override as it is rather than clearing it.
  if (trimmed.empty()) return;
  set_models_dir_override(fs::path(std::string(trimmed)));
  log::info("vokra", "Custom models dir from DB: {}", trimmed);
}

}  // namespace vokra::local
