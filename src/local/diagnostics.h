// Engine diagnostics: devices, the loaded model's backend and device, the
// model being loaded, the library version and the process's memory. Only
// reads: never takes the model cache lock, so it answers during a load.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace vokra::local {

Json gguf_asr_diagnostics();
// The resident set of this process in whole MiB (0 when it cannot be read).
std::uint64_t process_memory_mb();

}  // namespace vokra::local
