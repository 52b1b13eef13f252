// Bodies of the local transcription rows of the command table.
#pragma once

#include "commands/row.h"

namespace vokra::local {

using commands::Context;

shell::Answer cmd_local_transcribe(Context& c);
shell::Answer cmd_local_transcribe_raw(Context& c);
shell::Answer cmd_preload_local_model(Context& c);
shell::Answer cmd_unload_local_model(Context& c);
shell::Answer cmd_gguf_asr_diagnostics(Context& c);
shell::Answer cmd_get_test_audio_b64(Context& c);
shell::Answer cmd_run_asr_benchmark(Context& c);
shell::Answer cmd_set_models_dir(Context& c);
shell::Answer cmd_get_models_dir(Context& c);
shell::Answer cmd_open_model_folder(Context& c);
shell::Answer cmd_open_models_folder(Context& c);
shell::Answer cmd_delete_model(Context& c);
shell::Answer cmd_list_downloaded_models(Context& c);
shell::Answer cmd_list_available_models(Context& c);
shell::Answer cmd_set_local_model_idle_unload(Context& c);
shell::Answer cmd_legacy_models_reclaimed_bytes(Context& c);

// Start-up: the models folder override, the legacy clean-up thread, the
// warm-up in work mode "local", the idle-unload interval and its thread.
class StartupSettings {
 public:
  virtual ~StartupSettings() = default;
  virtual Json get(std::string_view key) const = 0;
};
void apply_models_dir_at_startup(const StartupSettings& settings);
void start_local_model_steps(const StartupSettings& settings, bool local_work_mode);

}  // namespace vokra::local
