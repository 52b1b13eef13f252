// How each provider path passes the user's hotwords, so the client can tell
// the user whether they are sent, and how many at most.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"

namespace vokra::providers {

enum class HotwordSupport { Vocabulary, Context, Instruction, ProtocolHasNoSlot, NotWiredUp, UndecidedProtocol, UnknownProvider };

struct HotwordCapability {
  HotwordSupport streaming = HotwordSupport::UnknownProvider;
  HotwordSupport buffered = HotwordSupport::UnknownProvider;
  bool has_streaming_path = false;
  std::optional<unsigned> streaming_cap;
  std::optional<unsigned> buffered_cap;
};

std::string_view hotword_support_name(HotwordSupport s);

// Reads the protocol cache for openai_compat; never fails.
HotwordCapability hotword_capability(std::string_view provider, const Json& extra);

// {"streaming","buffered","hasStreamingPath","streamingClientCap","bufferedClientCap"}
Json to_json(const HotwordCapability& c);

// One member per provider id, each classified with a null `extra`.
Json hotword_capability_matrix();

}  // namespace vokra::providers
