// Messages of the DashScope realtime protocol as a fake service sends and
// reads them, for the one-shot and the live tests alike.
#pragma once

#include <fmt/format.h>

#include <string>

#include "common/json.h"
#include "fake_ws_peer.h"

namespace vokra::testing::realtime {

// An event of `type` with the JSON members `rest` ("" for none).
inline std::string ev(const std::string& type, const std::string& rest = "") {
  return fmt::format(R"({{"type":"{}"{}}})", type, rest.empty() ? "" : "," + rest);
}

inline FakeWsPeer::Action completed(const std::string& transcript) {
  return FakeWsPeer::text(
      ev("conversation.item.input_audio_transcription.completed", fmt::format(R"("transcript":"{}")", transcript)));
}

// The type of a message the client sent; "" when it has none.
inline std::string type_of(const FakeWsPeer::Frame& f) {
  const Json j = Json::parse(f.data, nullptr, false);
  return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "";
}

}  // namespace vokra::testing::realtime
