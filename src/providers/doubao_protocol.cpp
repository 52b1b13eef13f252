/*
 * Builds and reads Doubao's binary frames. Outgoing JSON and audio both pass through frame(),
 * which compresses the payload and puts the header and size in front. Incoming frames go through
 * decode_doubao_frame, which checks each length before reading, separates errors from responses
 * and unpacks gzip payloads under a size limit. Nothing is kept between calls.
 */
#include "providers/doubao_protocol.h"

#include <fmt/format.h>
#include <zlib.h>


#include "common/utf8.h"

namespace vokra::providers {
namespace {

constexpr unsigned char kFullRequest = 0x10;
constexpr unsigned char kAudio = 0x20;
constexpr unsigned char kAudioLast = 0x22;
constexpr unsigned kServerResponse = 0x9;
constexpr unsigned kServerError = 0xF;

// Does no bounds check, so the caller must know that four bytes exist at the offset. Bytes 00 00
// 01 2C read as 300.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The size written is that of the compressed payload, not of the input: 300 compressed bytes give
// 00 00 01 2C after the four header bytes.
std::string frame(unsigned char type_flags, unsigned char serialization, std::string_view payload) {
  const std::string gz = gzip_compress(payload);
  std::string out;
  out.reserve(8 + gz.size());
  const auto size = static_cast<std::uint32_t>(gz.size());
  out.push_back(0x11);
  out.push_back(static_cast<char>(type_flags));
  out.push_back(static_cast<char>(serialization));
  out.push_back(0x00);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  out += gz;
  return out;
}

std::string gunzip_error(std::string_view why) { return fmt::format("Failed to decompress gzip payload: {}", why); }

}  // namespace

std::string gzip_compress(std::string_view bytes) {
  z_stream z{};
  // 15 + 16: a gzip wrapper instead of zlib's own.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  header.os = 255;
  // Must follow deflateInit2 and come before deflate. zlib keeps the pointer, so the header has to
  // live until the stream is written.
  deflateSetHeader(&z, &header);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can write the whole
  // member; the string is then cut to the bytes produced.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<std::string> gunzip_payload(std::string_view bytes, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return err(gunzip_error("cannot start the decompressor"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    // Checked before the append, so the collected output never grows past the limit. At most one
    // 16384-byte chunk is unpacked beyond it.
    if (out.size() + produced > limit) {
      inflateEnd(&z);
      return err(gunzip_error(fmt::format("the output is larger than {} bytes", limit)));
    }
    out.append(chunk, produced);
    // With the input used up and no end marker seen, inflate can make no progress and reports
    // Z_BUF_ERROR; that is a truncated member.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return err(gunzip_error("unexpected end of the compressed data"));
    }
  }
  std::string why = z.msg != nullptr ? z.msg : zError(rc);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return err(gunzip_error(why));
  return out;
}

std::string encode_doubao_full_request(std::string_view json) { return frame(kFullRequest, 0x11, json); }

// An empty final chunk still makes a proper frame, because gzip of no bytes is a non-empty member.
// The last-packet mark travels in the type byte.
std::string encode_doubao_audio(std::string_view pcm, bool is_last) {
  return frame(is_last ? kAudioLast : kAudio, 0x01, pcm);
}

Result<DoubaoServerFrame> decode_doubao_frame(std::string_view f) {
  const std::size_t n = f.size();
  if (n < 4) return err("Frame is too short");
  const auto b1 = static_cast<unsigned char>(f[1]);
  const auto b2 = static_cast<unsigned char>(f[2]);
  const unsigned type = b1 >> 4;
  if (type == kServerError) {
    if (n < 12) return err("Error frame is too short");
    DoubaoServerFrame out;
    out.code = be32(f, 4);
    // Held in 64 bits so that 12 + m cannot wrap when the peer declares a size near the 32-bit
    // maximum.
    const std::uint64_t m = be32(f, 8);
    // A declared text longer than the frame still reports the error, by its code.
    out.text = n < 12 + m ? fmt::format("error code: {}", out.code) : utf8_lossy(f.substr(12, m));
    out.is_last = true;
    out.is_error = true;
    return out;
  }
  if (type != kServerResponse) return err(fmt::format("Unknown message type: 0x{:02X}", b1 & 0xF0));
  // Bit 0 of the flags means four more bytes sit before the size, which moves it from offset 4 to
  // 8. These bytes are skipped, not returned.
  const std::size_t at = (b1 & 0x01) != 0 ? 8 : 4;
  if (n < at + 4) return err("Response frame is too short");
  const std::uint64_t s = be32(f, at);
  if (n < at + 4 + s) return err(fmt::format("Incomplete payload: expected {} bytes, received {}", s, n - at - 4));
  std::string_view payload = f.substr(at + 4, s);
  DoubaoServerFrame out;
  if ((b2 & 0x0F) == 1) {
    auto plain = gunzip_payload(payload);
    if (!plain) return err(plain.error());
    out.text = std::move(*plain);
  } else {
    out.text = std::string(payload);
  }
  // Bit 0 is masked out because it concerns the layout alone: 0x92 and 0x93 both mark the last
  // response, 0x91 does not.
  out.is_last = (b1 & 0x0E) == 0x02;
  return out;
}

}  // namespace vokra::providers
