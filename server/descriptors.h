// How many sockets the server may hold: every connection is a file
// descriptor, and so is every upload, answered file, clean-up call, decoder
// load and log. A cap above what the open-file limit allows would let idle
// sockets take the last descriptor before any of them is asked to give way,
// and new clients would then wait unanswered in the listen queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"

namespace vokra::server {

// Raises the soft open-file limit to the hard one, as servers do; answers the
// soft limit now in force.
std::uint64_t raise_open_file_limit();
std::uint64_t open_file_limit();
// Descriptors the process holds now.
std::size_t open_descriptors();

struct DescriptorUse {
  std::uint64_t limit = 0;        // the soft open-file limit
  std::size_t open_at_start = 0;  // held before the first connection: logs, the event loop, the listener
  std::size_t handler_threads = 0;
  std::size_t cleanup_threads = 0;
};

struct FittedLimits {
  Limits limits;
  std::string error;  // set: too few descriptors to serve anyone
};

// The one place that decides the socket and request caps: the configured
// ones, lowered to what the descriptors left after everything else allow.
FittedLimits fit_limits_to_descriptors(const Limits& configured, const DescriptorUse& use);

}  // namespace vokra::server
