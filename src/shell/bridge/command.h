// One command call as it crosses from a page to native code, and its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::shell {

using Bytes = std::vector<std::uint8_t>;

// What the page sent: a JSON argument object, or a raw byte body (`_raw`).
using Payload = std::variant<Json, Bytes>;

// A JSON value, raw bytes (`*_bytes` commands), or an error text.
using Answer = std::variant<Json, Bytes, Error>;

// A body's result as the page receives it: the value (null for a bare
// success) or the error text.
inline Answer answer_of(Result<Json> r) {
  if (!r) return Error{r.error()};
  return std::move(r).value();
}
inline Answer answer_of(const Status& st) {
  if (!st) return Error{st.error()};
  return Json(nullptr);
}

// Accepts exactly one answer; later calls are ignored. Safe from any thread.
// A call whose responder is dropped unanswered stays unanswered (restart_app).
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void operator()(Answer answer) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  std::string window;  // label of the calling window, fixed by its token
  Responder respond;
};

}  // namespace vokra::shell
