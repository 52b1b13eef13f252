#include "backup/json_weight.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "common/json.h"

namespace vokra::backup {

namespace {

// The heap block malloc hands out for a request of `n` bytes.
constexpr std::uint64_t block(std::uint64_t n) { return std::max<std::uint64_t>(32, (n + 8 + 15) / 16 * 16); }

constexpr std::uint64_t kShortString = 15;  // held inside the string itself
constexpr std::uint64_t kSlot = sizeof(Json);
constexpr std::uint64_t kMember = sizeof(Json::object_t::value_type);
// Containers nested deeper than this are charged as if each stood at twice
// its size, so the weigher's own memory stays small whatever the depth.
constexpr std::size_t kTrackedDepth = 1024;

std::uint64_t text_block(std::size_t n) { return n > kShortString ? block(n + 1) : 0; }

// Follows the tree the parser would build: each container's buffer is the
// power of two its elements grew it to, and the largest one counts once more
// for the moment it last grew (old and new buffer both held).
class Weigher {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Weigher(std::uint64_t stop_above) : stop_(stop_above) {}
  std::uint64_t total() const { return total_ + largest_ / 2; }

  bool null() { return value(0); }
  bool boolean(bool) { return value(0); }
  bool number_integer(number_integer_t) { return value(0); }
  bool number_unsigned(number_unsigned_t) { return value(0); }
  bool number_float(number_float_t, const string_t&) { return value(0); }
  bool string(string_t& s) { return value(block(sizeof(std::string)) + text_block(s.size())); }
  bool binary(binary_t& b) { return value(block(sizeof(binary_t)) + block(b.size())); }
  bool key(string_t& k) {
    if (depth_ <= kTrackedDepth) {
      ++open_.back().count;
    } else if (!add(2 * kMember)) {
      return false;
    }
    return add(text_block(k.size()));
  }
  bool start_object(std::size_t) { return open(true, sizeof(Json::object_t)); }
  bool end_object() { return close(kMember); }
  bool start_array(std::size_t) { return open(false, sizeof(Json::array_t)); }
  bool end_array() { return close(kSlot); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    bool object;
    std::uint64_t count = 0;
  };

  // A value's own heap bytes, and its slot where its parent keeps it.
  bool value(std::uint64_t heap) {
    if (depth_ == 0) {
      heap += kSlot;
    } else if (depth_ > kTrackedDepth) {
      heap += 2 * kSlot;  // a member's slot was charged with its key
    } else if (!open_.back().object) {
      ++open_.back().count;
    }
    return add(heap);
  }
  bool open(bool object, std::uint64_t header) {
    if (!value(block(header))) return false;
    if (++depth_ <= kTrackedDepth) open_.push_back({object, 0});
    return true;
  }
  bool close(std::uint64_t element) {
    if (depth_-- > kTrackedDepth) return true;
    const std::uint64_t n = open_.back().count;
    open_.pop_back();
    if (n == 0) return true;
    const std::uint64_t buffer = block(std::bit_ceil(n) * element);
    largest_ = std::max(largest_, buffer);
    return add(buffer);
  }
  bool add(std::uint64_t n) {
    total_ += n;
    return total() <= stop_;
  }

  std::uint64_t stop_;
  std::uint64_t total_ = 0;
  std::uint64_t largest_ = 0;
  std::size_t depth_ = 0;
  std::vector<Open> open_;
};

}  // namespace

std::uint64_t json_tree_bytes(std::string_view text, std::uint64_t stop_above) {
  Weigher w(stop_above);
  // The event parser keeps its nesting in a flat stack, so depth costs it little.
  Json::sax_parse(text.begin(), text.end(), &w, Json::input_format_t::json, true);
  return w.total();
}

bool json_tree_fits(std::string_view text) {
  const std::uint64_t budget = std::max<std::uint64_t>(1u << 20, kTreeBytesPerTextByte * text.size());
  return json_tree_bytes(text, budget) <= budget;
}

}  // namespace vokra::backup
