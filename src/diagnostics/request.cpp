/*
 * Turns a request record into a DiagnosticsZipRequest and checks its screenshots against the
 * limits. The image bytes are either slices of one payload, taken in list order, or lists of
 * numbers inside the record. Reading and checking are separate steps: the caller has to run
 * check_image_limits on the result before using it.
 */
#include "diagnostics/request.h"

#include <fmt/format.h>

#include "common/args.h"
#include "diagnostics/debug_log.h"

namespace vokra::diagnostics {

namespace {

// Null gives an empty list; any other value that is not an array is an error, and so is the first
// element that is not a byte.
Result<std::vector<std::uint8_t>> byte_list(const Json& data) {
  std::vector<std::uint8_t> out;
  if (data.is_null()) return out;
  if (!data.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", args::describe_found(data)));
  out.reserve(data.size());
  for (const Json& v : data) {
    auto n = args::read_value(args::Type::U64, v);
    if (!n) {
      // The reader names the type it wanted; a byte is a u8.
      std::string message = n.error();
      // Searches from the end, so that a "u64" quoted from the input earlier in the message is not
      // the one replaced.
      if (auto at = message.rfind("u64"); at != std::string::npos) message.replace(at, 3, "u8");
      return err(message);
    }
    const auto value = n->get<std::uint64_t>();
    if (value > 255) return err(fmt::format("invalid value: integer `{}`, expected u8", value));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// `position` counts from zero while the name shown counts from one: the unnamed first image is
// "Screenshot 1".
std::string shown_name(const DiagImage& image, std::size_t position) {
  if (image.name.empty()) return fmt::format("Screenshot {}", position + 1);
  return escape_log_text(image.name);
}

}  // namespace

// The members are read with the const operator[], which needs them to exist, so the record has to
// be normalised first, with null for what was not sent.
Result<DiagnosticsZipRequest> request_from_record(const Json& record, const std::span<const std::uint8_t>* payload) {
  DiagnosticsZipRequest r;
  r.description = record["description"].get<std::string>();
  r.issueType = record["issueType"].is_string() ? record["issueType"].get<std::string>() : "";
  r.issueOccurrence = record["issueOccurrence"].get<std::string>();
  r.settings = record["settings"];

  std::uint64_t offset = 0;
  for (const Json& im : record["images"]) {
    DiagImage image;
    image.name = im["name"].get<std::string>();
    image.type = im["type"].get<std::string>();
    if (payload != nullptr) {
      const std::uint64_t size = im["size"].get<std::uint64_t>();
      // `offset` never passes the payload's size, so this cannot wrap. Comparing `size` with what
      // is left also avoids the sum offset + size, which a huge size could overflow.
      const std::uint64_t left = payload->size() - offset;
      if (size > left) return err("Screenshot sizes do not match the uploaded bytes");
      image.data.assign(payload->begin() + static_cast<std::ptrdiff_t>(offset),
                        payload->begin() + static_cast<std::ptrdiff_t>(offset + size));
      offset += size;
    } else {
      auto bytes = byte_list(im["data"]);
      if (!bytes) return err(bytes.error());
      image.data = std::move(*bytes);
    }
    r.images.push_back(std::move(image));
    if (r.images.size() > kMaxImages) break;  // refused below; no need to copy more
  }
  // A loop that stopped early has left payload bytes unread. Without the count test here, too many
  // images would be reported as a size mismatch instead of by check_image_limits.
  if (payload != nullptr && r.images.size() <= kMaxImages && offset != payload->size()) {
    return err("Screenshot sizes do not match the uploaded bytes");
  }
  return r;
}

// Both size limits are inclusive. Four images of 5,242,880 bytes reach the total of 20,971,520
// exactly and pass; a fifth of that size passes its own check but breaks the total.
Status check_image_limits(const std::vector<DiagImage>& images) {
  if (images.size() > kMaxImages) return err(fmt::format("A report can hold at most {} screenshots", kMaxImages));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].data.size() > kMaxImageBytes) {
      return err(fmt::format("{} is larger than 5 MB", shown_name(images[i], i)));
    }
    total += images[i].data.size();
  }
  if (total > kMaxImagesTotalBytes) return err("Screenshots can total no more than 20 MB");
  return ok_status();
}

}  // namespace vokra::diagnostics
