// A diagnostics report as the commands receive it, checked before anything
// is written: screenshot bytes cut from a framed body or read from JSON
// byte lists, and the limits that keep one report within memory.
#pragma once

#include <cstdint>
#include <span>

#include "common/json.h"
#include "common/result.h"
#include "diagnostics/zip_builder.h"

namespace vokra::diagnostics {

inline constexpr std::size_t kMaxImages = 5;
inline constexpr std::uint64_t kMaxImageBytes = 5'242'880;
inline constexpr std::uint64_t kMaxImagesTotalBytes = 20'971'520;

// From the normalised request record (images as objects of name, type,
// size, data). `payload` given: each image takes its `size` bytes from it,
// which must add up to the payload exactly. Not given: each image's `data`
// must be a list of byte values (or absent).
Result<DiagnosticsZipRequest> request_from_record(const Json& record, const std::span<const std::uint8_t>* payload);

// The count and size limits, with the first broken one's text.
Status check_image_limits(const std::vector<DiagImage>& images);

}  // namespace vokra::diagnostics
