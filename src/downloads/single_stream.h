// One model file as one HTTP body into "<name>.part", resumed with a Range
// request from the partial file's length. The partial file is the whole
// resume state: it survives every failure except those that prove it wrong
// (longer than the file, a wrong digest, a range answer that does not
// continue it), and the final name is only ever written by a rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "downloads/job.h"

namespace vokra::downloads {

Status single_stream_download(const DownloadEnv& env, const FileJob& job);

// Whether a 206 answer continues a partial file of `offset` bytes to the end.
bool resume_range_matches(const std::optional<std::string>& content_range, std::optional<std::uint64_t> declared,
                          std::uint64_t offset, std::uint64_t expected_size);
// N of "bytes */N".
std::optional<std::uint64_t> parse_unsatisfied_range(const std::optional<std::string>& content_range);

}  // namespace vokra::downloads
