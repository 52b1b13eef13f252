/*
 * Covers three small helpers: the text form of errors, time formatting, and the JSON of results.
 * The time tests set TZ and call tzset before they format, because the zone is state of the whole
 * process; the others only compare a returned value with an exact text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/errors.h"
#include "common/results.h"
#include "common/time_format.h"
#include "temp_env.h"

namespace vokra {
namespace {

TEST(VokraError, BuildsAndParses) {
  EXPECT_EQ(vokra_error("provider_bad_key", "Invalid key: 401"), "vokra_error:provider_bad_key:Invalid key: 401");
  // The code ends at the first colon after the prefix and the rest is the message, so colons
  // inside "host: a:b" survive.
  auto e = parse_vokra_error("vokra_error:connect_failed:host: a:b");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "connect_failed");
  EXPECT_EQ(e->message, "host: a:b");
  // No prefix, a missing code or message part, or a prefix in other case: each is ordinary text,
  // not an error of this form.
  for (const char* other : {"Failed to write file: x", "vokra_error:", "vokra_error::msg", "vokra_error:code",
                            "VOKRA_ERROR:a:b"}) {
    EXPECT_FALSE(parse_vokra_error(other).has_value()) << other;
  }
}

TEST(TimeFormat, FixedInstantsInUtc) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  struct Case {
    std::int64_t ms;
    const char* pattern;
    const char* want;
  };
  // The row with -1 guards the rounding: it is second -1 plus 999 ms, where division towards zero
  // would give second 0 and a negative fraction.
  const Case cases[] = {
      {1769850307042, "%Y-%m-%d %H:%M:%S%.3f", "2026-01-31 09:05:07.042"},
      {1769850307000, "%Y-%m-%d %H:%M:%S%.3f", "2026-01-31 09:05:07.000"},
      {1769850307042, "%Y%m%d-%H%M%S", "20260131-090507"},
      {1769850307042, "100%% at %H", "100% at 09"},
      {-1, "%Y-%m-%d %H:%M:%S%.3f", "1969-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(time::format_local(c.ms, c.pattern), c.want) << c.pattern;
  EXPECT_EQ(time::rfc3339_utc(1769850307042), "2026-01-31T09:05:07.042Z");
  EXPECT_EQ(time::rfc3339_utc(1769850307042, false), "2026-01-31T09:05:07Z");
  ::unsetenv("TZ");
}

TEST(TimeFormat, LocalZoneIsApplied) {
  // A POSIX zone rule (UTC+8, no daylight time): glibc reads it without the
  // zoneinfo files, which a fresh machine may lack.
  testing::ScopedEnv tz("TZ", "CST-8");
  ::tzset();
  // POSIX counts zones westwards, so CST-8 lies ahead of UTC: 09:05 becomes 17:05, while
  // rfc3339_utc ignores the zone.
  EXPECT_EQ(time::format_local(1769850307042, "%Y-%m-%d %H:%M:%S%.3f"), "2026-01-31 17:05:07.042");
  EXPECT_EQ(time::rfc3339_utc(1769850307042), "2026-01-31T09:05:07.042Z");
}

TEST(TimeFormat, NowAndMonotonic) {
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  EXPECT_TRUE(std::regex_match(time::log_timestamp_now(), stamp)) << time::log_timestamp_now();
  EXPECT_TRUE(std::regex_match(time::file_stamp_now(), std::regex(R"(\d{8}-\d{6})")));
  EXPECT_GT(time::unix_ms_now(), 1'700'000'000'000);
  const auto a = time::monotonic_ms();
  // Equal is allowed, as both calls can fall into one millisecond.
  EXPECT_GE(time::monotonic_ms(), a);
}

TEST(Results, KeyOrderAndStringsNeverNull) {
  EXPECT_EQ(compact_dump(to_json(TranscribeResult{"", 12})), R"({"text":"","elapsed_ms":12})");
  // The largest 64-bit unsigned value has to come out digit for digit, which a signed or
  // floating-point number on the way would spoil.
  EXPECT_EQ(compact_dump(to_json(ConnectionTestResult{false, "", 18446744073709551615ull, ""})),
            R"({"ok":false,"message":"","elapsed_ms":18446744073709551615,"detail":""})");
  EXPECT_EQ(compact_dump(to_json(ConnectionTestResult{true, "OK", 5, "pong"})),
            R"({"ok":true,"message":"OK","elapsed_ms":5,"detail":"pong"})");
}

}  // namespace
}  // namespace vokra
