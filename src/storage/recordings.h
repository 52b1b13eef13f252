// Recordings: one WAV file per recording id in the recordings folder, and
// the path checks by which a client's path is accepted as one of our files.
//
// A client path is accepted only when its canonical form is a regular file
// directly inside the folder with the expected extension; everything else
// counts as a missing file. Commands use the canonical path, never the text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::storage {

namespace fs = std::filesystem;

fs::path recordings_dir();

Status check_recording_id(std::string_view id);

// The 44-byte PCM WAV header for mono 16-bit audio of `data_size` bytes.
std::vector<std::uint8_t> wav_header(std::uint32_t sample_rate, std::uint32_t data_size);

// Writes <id>.wav into the recordings folder; answers the path text.
Result<std::string> write_pcm_wav(std::string_view id, std::span<const std::uint8_t> pcm,
                                  std::optional<std::uint32_t> sample_rate);

bool has_extension(std::string_view path, std::span<const std::string_view> allowed);
bool is_valid_file_name(std::string_view name);
std::optional<fs::path> resolve_inside_dir(std::string_view file, const fs::path& dir);
std::optional<fs::path> resolve_recording_path(std::string_view path);

// Bodies of the recording commands, on already-read arguments.
Result<std::string> save_pcm_as_wav(std::string_view id, std::string_view pcm_base64,
                                    std::optional<std::uint32_t> sample_rate);
Result<std::string> save_audio_file(std::string_view id, std::string_view wav_base64);
// A recording read for a page: the program's own are a few MB (hands-free
// stops at five minutes), so a larger file is refused rather than read.
inline constexpr std::size_t kRecordingReadLimit = 48u * 1024 * 1024;
Result<Json> read_audio_file(std::string_view file_path);  // base64 text, or null
Result<std::vector<std::uint8_t>> read_audio_file_bytes(std::string_view file_path);  // empty when not accepted
bool audio_file_exists(std::string_view file_path);
Status delete_audio_file(std::string_view file_path);
Result<std::string> save_recording_to_downloads(std::string_view file_path, std::string_view filename);
Result<std::string> save_audio_to_downloads(std::string_view base64_data, std::string_view filename);

// A recording is written as ".<name>.<pid>-<n>.part" beside its final name
// and renamed when complete; a crash leaves only such files, which start-up
// removes and which no backup or export packs.
inline constexpr std::string_view kPartialSuffix = ".part";
bool is_partial_recording_name(std::string_view name);
std::size_t remove_partial_recordings();  // answers how many were removed

}  // namespace vokra::storage
