/*
 * Turns the JSON arguments of the local transcription commands into calls on the engine, the
 * models folder and the catalogue, and turns their results into shell answers. Handlers read
 * arguments mostly through text_arg and opt_arg, and pass a Result through answer, which keeps the
 * error text unchanged. Those wrapped in as_task also turn an exception into an error answer under
 * their own prefix. The two start-up functions at the end feed stored settings into the same
 * modules and start the background threads.
 */
#include "local/commands.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "local/catalog.h"
#include "local/diagnostics.h"
#include "local/engine_cache.h"
#include "local/legacy_cleanup.h"
#include "local/lifecycle.h"
#include "local/local_transcription.h"
#include "local/models_dir.h"
#include "local/models_folder.h"
#include "local/test_audio.h"
#include "storage/database.h"

namespace vokra::local {
namespace {

std::string text_arg(const Context& c, const char* key, const char* fallback) {
  // The conditional yields a temporary, and binding it to v keeps it alive until the return. A
  // missing key becomes JSON null, which fails the string test and gives the fallback just as a
  // number would.
  const Json& v = c.args().contains(key) ? c.args()[key] : Json();
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Keeps absence visible where text_arg hides it: a missing or non-string value is nullopt, while
// an empty string counts as given.
std::optional<std::string> opt_arg(const Context& c, const char* key) {
  if (!c.args().contains(key) || !c.args()[key].is_string()) return std::nullopt;
  return c.args()[key].get<std::string>();
}

template <class T>
shell::Answer answer(Result<T> r) {
  if (!r) return Error{r.error()};
  return Json(std::move(r).value());
}

// Rows that stand for a task on the blocking pool answer the task's own
// failure text when the work fails unexpectedly.
template <class F>
shell::Answer as_task(const char* prefix, F&& work) {
  // Only exceptions get the prefix; an error that work returns passes through as it is. With
  // prefix "Test failed: " and what() equal to "x", the text is: Test failed: task panicked with
  // message "x".
  try {
    return work();
  } catch (const std::exception& e) {
    return Error{fmt::format("{}task panicked with message \"{}\"", prefix, e.what())};
  } catch (...) {
    return Error{fmt::format("{}task panicked", prefix)};
  }
}

}  // namespace

shell::Answer cmd_local_transcribe(Context& c) { return answer(local_transcribe(c.args())); }

shell::Answer cmd_local_transcribe_raw(Context& c) {
  return answer(local_transcribe_raw(c.args()["header"], c.payload()));
}

shell::Answer cmd_preload_local_model(Context& c) {
  return as_task("Preload task failed: ", [&]() -> shell::Answer {
    return answer(preload_local_model(text_arg(c, "modelId", ""), text_arg(c, "accelerator", "auto"),
                                      text_arg(c, "gpuDevice", "")));
  });
}

shell::Answer cmd_unload_local_model(Context&) {
  return as_task("Release task failed: ", []() -> shell::Answer {
    unload_local_model();
    return Json(nullptr);
  });
}

shell::Answer cmd_gguf_asr_diagnostics(Context&) {
  return as_task("Failed to read local engine state: ", []() -> shell::Answer { return gguf_asr_diagnostics(); });
}

shell::Answer cmd_get_test_audio_b64(Context&) {
  auto path = test_audio_path();
  if (!path) return Error{path.error()};
  return answer(get_test_audio_b64(*path));
}

shell::Answer cmd_run_asr_benchmark(Context& c) {
  return as_task("Test failed: ", [&]() -> shell::Answer {
    const auto audio = opt_arg(c, "audioB64");
    std::filesystem::path file;
    // The test clip is looked up only when no audio came with the call, so a missing clip cannot
    // fail a run that brings its own. In that case file stays empty.
    if (!audio) {
      auto path = test_audio_path();
      if (!path) return Error{path.error()};
      file = *path;
    }
    return answer(run_asr_benchmark(text_arg(c, "modelId", ""), opt_arg(c, "language"), audio, file));
  });
}

shell::Answer cmd_set_models_dir(Context& c) {
  const bool move = c.args().value("moveExisting", false);
  // A missing dir is handed on as JSON null, which stays distinct from an empty string.
  return answer(set_models_dir(c.args().value("dir", Json()), move, c.state<storage::Storage>()));
}

shell::Answer cmd_get_models_dir(Context&) { return get_models_dir(); }

shell::Answer cmd_open_model_folder(Context& c) { return answer(open_model_folder(text_arg(c, "modelId", ""))); }

shell::Answer cmd_open_models_folder(Context&) { return answer(open_models_folder()); }

shell::Answer cmd_delete_model(Context& c) {
  if (auto r = delete_model(text_arg(c, "modelId", "")); !r) return Error{r.error()};
  return Json(nullptr);
}

shell::Answer cmd_list_downloaded_models(Context&) { return list_downloaded_models(); }

shell::Answer cmd_list_available_models(Context&) { return list_available_models(); }

shell::Answer cmd_set_local_model_idle_unload(Context& c) {
  if (auto r = set_local_model_idle_unload(c.args().value("idleMinutes", std::uint64_t{0})); !r) return Error{r.error()};
  return Json(nullptr);
}

shell::Answer cmd_legacy_models_reclaimed_bytes(Context&) { return Json(legacy_models_reclaimed_bytes()); }

void apply_models_dir_at_startup(const StartupSettings& settings) {
  apply_models_dir_setting(settings.get("localAsr.modelsDir"));
}

void start_local_model_steps(const StartupSettings& settings, bool local_work_mode) {
  start_legacy_cleanup_thread();
  if (local_work_mode) {
    // The reference to settings is used on this thread only: the captures below are evaluated
    // before the new thread starts, and it owns the resulting strings.
    auto text = [&settings](const char* key, const char* fallback) {
      const Json v = settings.get(key);
      return v.is_string() ? v.get<std::string>() : std::string(fallback);
    };
    // Detached, so start-up does not wait for the model to load.
    std::thread([id = text("localAsr.modelId", "sensevoice-small-gguf"), acc = text("localAsr.accelerator", "auto"),
                 dev = text("localAsr.gpuDevice", "")] {
      // The first dictation loads again if this fails.
      if (auto r = ensure_model_loaded(id, acc, dev); r) {
        log::info("vokra", "Startup local model warm-up completed: {}", id);
      } else {
        log::info("vokra", "Startup local model warm-up skipped ({}): {}", id, r.error());
      }
    }).detach();
  }
  // The interval is set before the monitor starts, so its thread begins with the stored value.
  apply_idle_unload_setting(settings.get("localAsr.unloadIdleMinutes"));
  start_idle_unload_monitor();
}

}  // namespace vokra::local
