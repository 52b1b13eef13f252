#include "downloads/commands.h"

#include "downloads/download_model.h"

namespace vokra::downloads {

shell::Answer cmd_download_model(commands::Context& c) {
  shell::App& app = c.app();
  DownloadEnv env;
  // Every window hears it; only the main window listens.
  env.emit = [&app](const Json& payload) { app.emit_all("model-download-progress", payload); };
  return shell::answer_of(download_model(env, c["modelId"].get<std::string>(), c["source"].get<std::string>()));
}

}  // namespace vokra::downloads
