// Loading and releasing the local model on request, and releasing it by
// itself after a chosen time without use (the idle-unload thread checks
// once a minute for the life of the process).
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace vokra::local {

// "Model loaded (<ms>ms)" or the load's error.
Result<std::string> preload_local_model(const std::string& model_id, const std::string& accelerator,
                                        const std::string& gpu_device);
void unload_local_model();

std::uint64_t idle_unload_minutes();
void set_idle_unload_minutes(std::uint64_t minutes);
// Accepts 0, 10, 30 and 60: "Unsupported model idle unload interval: <n>" otherwise.
Status set_local_model_idle_unload(std::uint64_t minutes);
// Start-up: a stored non-negative whole number is applied as it is; anything else applies 0.
void apply_idle_unload_setting(const Json& stored);

// One check of the idle-unload thread; true when it released the model.
bool idle_unload_check();
// Starts the thread on the first call only.
void start_idle_unload_monitor();

}  // namespace vokra::local
