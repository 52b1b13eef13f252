// One rule for every list a page receives in one bridge answer: it carries
// at most kListAnswerItems items and kListAnswerBytes bytes of them. A list
// that would pass either is refused with one clear text instead of being
// built, sent and parsed for a minute; the caller asks for it in pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace vokra {

inline constexpr std::size_t kListAnswerItems = 10'000;
inline constexpr std::uint64_t kListAnswerBytes = 64ull << 20;

class ListAnswer {
 public:
  explicit ListAnswer(std::size_t max_items = kListAnswerItems, std::uint64_t max_bytes = kListAnswerBytes)
      : max_items_(max_items), max_bytes_(max_bytes) {}

  // Adds an item that takes `bytes` as text; false once the list is past a
  // bound, and the caller stops reading.
  bool add(Json item, std::uint64_t bytes);
  // The list, or the refusal of one past a bound.
  Result<Json> take();

 private:
  std::size_t max_items_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  Json items_ = Json::array();
  std::string refusal_;
};

}  // namespace vokra
