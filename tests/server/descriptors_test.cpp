// The connection and request caps fitted to the open-file limit.
#include <gtest/gtest.h>

#include "descriptors.h"

namespace vokra::server::test {
namespace {

TEST(Descriptors, CapsLeaveRoomForEverythingElseUnderTheLimit) {
  struct Case {
    const char* label;
    std::uint64_t limit;
    bool starts;
  };
  const Limits configured;
  for (const Case c : {Case{"a login's 1024", 1024, true}, Case{"a small 256", 256, true},
                       Case{"a raised hard limit", 1 << 20, true}, Case{"too few to serve anyone", 100, false}}) {
    SCOPED_TRACE(c.label);
    const DescriptorUse use{c.limit, 12, 4, 8};
    const FittedLimits fitted = fit_limits_to_descriptors(configured, use);
    EXPECT_EQ(fitted.error.empty(), c.starts) << fitted.error;
    if (!c.starts) {
      EXPECT_NE(fitted.error.find(std::to_string(c.limit)), std::string::npos) << "names the limit: " << fitted.error;
      continue;
    }
    const Limits& l = fitted.limits;
    // Every socket, the few told the server is busy, a file per request and
    // what was open at start still leave a file for each handler, a socket
    // pair for each clean-up call, a decoder's model file and a log.
    EXPECT_LE(l.max_connections + l.max_busy_answers + l.max_requests + use.open_at_start + use.handler_threads +
                  2 * use.cleanup_threads + 2,
              c.limit);
    EXPECT_LE(l.max_connections, configured.max_connections);
    EXPECT_LE(l.max_requests, configured.max_requests);
    EXPECT_GT(l.max_busy_answers, 0u);
    EXPECT_EQ(l.max_sessions, configured.max_sessions);
  }
  const FittedLimits roomy = fit_limits_to_descriptors(configured, DescriptorUse{1 << 20, 12, 4, 8});
  EXPECT_EQ(roomy.limits.max_connections, configured.max_connections) << "a limit far above the caps keeps them";
  EXPECT_EQ(roomy.limits.max_requests, configured.max_requests);
}

}  // namespace
}  // namespace vokra::server::test
