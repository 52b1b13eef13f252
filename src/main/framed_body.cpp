/*
 * Splits one binary request into a parsed header record and the bytes behind it, checking the
 * body's kind, its size and the announced length in turn, so that no read passes the end of the
 * buffer.
 */
#include "main/framed_body.h"

#include <cstdint>
#include <string_view>

namespace vokra::commands {

Result<FramedBody> read_framed_body(const shell::Payload& body, const args::RecordDef& header) {
  const auto* bytes = std::get_if<shell::Bytes>(&body);
  if (bytes == nullptr) return err("Expected a binary request body");
  if (bytes->size() < 4) return err("Binary request body is too short");

  // Put together byte by byte, so the host's byte order does not matter: 05 00 00 00 gives 5, and
  // a body of 9 bytes then has an empty payload.
  const std::uint64_t n = std::uint64_t{(*bytes)[0]} | (std::uint64_t{(*bytes)[1]} << 8) |
                          (std::uint64_t{(*bytes)[2]} << 16) | (std::uint64_t{(*bytes)[3]} << 24);
  // 64-bit sum: no announced length can wrap past the real size.
  if (std::uint64_t{bytes->size()} < n + 4) return err("Binary request body has an invalid header length");

  const std::string_view text(reinterpret_cast<const char*>(bytes->data() + 4), static_cast<std::size_t>(n));
  auto record = args::read_record_text(header, text);
  if (!record) return err("Invalid request parameters: " + record.error());

  FramedBody out;
  out.header = std::move(record).value();
  out.payload.assign(bytes->begin() + 4 + static_cast<std::ptrdiff_t>(n), bytes->end());
  return out;
}

}  // namespace vokra::commands
