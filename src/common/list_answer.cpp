/*
 * Counts items and bytes as a list grows; the first bound passed stores a refusal, after which
 * each add fails and take returns that error.
 */
#include "common/list_answer.h"

#include <fmt/format.h>

#include "common/disk_room.h"

namespace vokra {

bool ListAnswer::add(Json item, std::uint64_t bytes) {
  if (!refusal_.empty()) return false;
  if (items_.size() >= max_items_) {
    refusal_ = fmt::format("The list holds more than the {} items one answer may carry; ask for it in pages", max_items_);
    items_ = Json::array();
    return false;
  }
  bytes_ += bytes;
  // A sum equal to the bound still fits: with a bound of 100, 60 then 40 pass, and one byte more
  // drops the whole list.
  if (bytes_ > max_bytes_) {
    refusal_ = fmt::format("The list takes more than the {} one answer may carry; ask for it in pages",
                           paths::size_text(max_bytes_, paths::Rounding::Down));
    items_ = Json::array();
    return false;
  }
  items_.push_back(std::move(item));
  return true;
}

Result<Json> ListAnswer::take() {
  if (!refusal_.empty()) return err(refusal_);
  return std::move(items_);
}

}  // namespace vokra
