#include "descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace vokra::server {
namespace {

// Files an HTTP handler may hold at once (a stored record, its folder, a temporary copy).
constexpr std::size_t kFilesPerHandler = 4;
// Model files are opened one after another, and loads are serialised.
constexpr std::size_t kDecoderLoad = 8;
// A clean-up call holds its socket and the resolver's socket pair.
constexpr std::size_t kFilesPerCleanup = 4;
// Log reopening, the library's own descriptors, the listener's spare.
constexpr std::size_t kSlack = 16;
// Below this the server could serve hardly anyone: better to say so at start.
constexpr std::size_t kFewestConnections = 16;

}  // namespace

std::uint64_t open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : r.rlim_cur;
}

std::uint64_t raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != r.rlim_max) {
    rlimit raised{r.rlim_max, r.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the soft limit stays as it was
  }
  return open_file_limit();
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

FittedLimits fit_limits_to_descriptors(const Limits& configured, const DescriptorUse& use) {
  FittedLimits out{configured, {}};
  const std::uint64_t reserved = use.open_at_start + use.handler_threads * kFilesPerHandler + kDecoderLoad +
                                 use.cleanup_threads * kFilesPerCleanup + kSlack;
  const std::uint64_t usable = use.limit > reserved ? use.limit - reserved : 0;
  // Each request may hold one file (its upload, or the file it answers with);
  // a quarter of the room keeps most of it for sockets.
  out.limits.max_requests = static_cast<std::size_t>(std::min<std::uint64_t>(configured.max_requests, usable / 4));
  out.limits.max_busy_answers = static_cast<std::size_t>(std::min<std::uint64_t>(configured.max_busy_answers, usable / 32));
  const std::uint64_t for_sockets = usable - out.limits.max_requests - out.limits.max_busy_answers;
  out.limits.max_connections = static_cast<std::size_t>(std::min<std::uint64_t>(configured.max_connections, for_sockets));
  if (out.limits.max_connections < std::min<std::size_t>(configured.max_connections, kFewestConnections) ||
      out.limits.max_requests == 0) {
    out.error = fmt::format(
        "the open-file limit of {} leaves room for only {} connections; raise it (ulimit -n) or lower the limits",
        use.limit, out.limits.max_connections);
  }
  return out;
}

}  // namespace vokra::server
