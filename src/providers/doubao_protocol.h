// Doubao's binary frames: a 4-byte header, a big-endian payload size and a
// payload (gzip in everything the client sends). The only encoder and
// decoder of the format; pure functions, no state, no logging, so the
// one-shot path, the live session and its send commands share one codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra::providers {

// A peer's compressed payload may not expand past this: a frame carries a
// transcript, and a gzip bomb must not exhaust memory.
inline constexpr std::size_t kMaxGunzipBytes = 16u << 20;

struct DoubaoServerFrame {
  // A response's payload (decompressed) as sent, for the answer judge to
  // read; an error's message, lossy UTF-8.
  std::string text;
  std::uint32_t code = 0;  // error frames only
  bool is_last = false;
  bool is_error = false;
};

// One gzip member at level 6: no name or comment, mtime 0, OS byte 255.
std::string gzip_compress(std::string_view bytes);
// The bytes of one gzip member, or "Failed to decompress gzip payload: ...".
Result<std::string> gunzip_payload(std::string_view bytes, std::size_t limit = kMaxGunzipBytes);

std::string encode_doubao_full_request(std::string_view json);
std::string encode_doubao_audio(std::string_view pcm, bool is_last);
Result<DoubaoServerFrame> decode_doubao_frame(std::string_view frame);

}  // namespace vokra::providers
