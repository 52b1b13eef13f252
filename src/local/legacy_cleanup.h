// Removal of the former engine's models at start-up: its model folders
// (holding .onnx weights and no .gguf file) and its VAD weights file, both
// directly in the models folder. Best effort; it reports through the log
// and the reclaimed byte count only.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vokra::local {

inline constexpr const char* kLocalAsrTarget = "vokra::models::local_asr";

void cleanup_legacy_models();
// Bytes below a folder; links are counted as themselves, never followed,
// so a link cycle cannot make the count endless.
std::uint64_t dir_size(const std::filesystem::path& dir);
std::uint64_t legacy_models_reclaimed_bytes();
// Runs the clean-up once on a thread of its own that nobody waits for.
void start_legacy_cleanup_thread();

}  // namespace vokra::local
