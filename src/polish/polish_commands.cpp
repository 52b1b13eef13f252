/*
 * Each command body reads its JSON into a record, hands it to the registry call and returns the
 * answer as JSON or that call's error unchanged.
 */
#include "polish/polish_commands.h"

#include "polish/connection_test.h"
#include "polish/polish_dispatch.h"

namespace vokra::polish {

Result<Json> cloud_polish(const Json& request, const PolishEnv& env) {
  auto r = registry_polish(cloud_polish_request_from(request), env);
  if (!r) return err(r.error());
  return to_json(*r);
}

Result<Json> test_ai_connection(const Json& config, const PolishEnv& env) {
  auto r = registry_test_ai(ai_provider_config_from(config), env);
  if (!r) return err(r.error());
  return vokra::to_json(*r);
}

}  // namespace vokra::polish
