/*
 * Checks how instants are written as RFC 3339 text in UTC, with a fixed number of fraction digits
 * or the fewest groups that lose nothing.
 */
#include "infra/time_format.hpp"

#include <gtest/gtest.h>

namespace corlen::infra {
namespace {

using namespace std::chrono;

TEST(TimeFormatTest, Rfc3339UtcWithFixedFractionDigits) {
    const system_clock::time_point moment =
        sys_days{year{2025} / January / 31} + 9h + 5min + 7s + nanoseconds{123456789};
    EXPECT_EQ(format_rfc3339_utc(moment, 0), "2025-01-31T09:05:07Z");
    EXPECT_EQ(format_rfc3339_utc(moment, 3), "2025-01-31T09:05:07.123Z");
    // Digits are cut off, not rounded: the fraction 123456789 would round to .123457.
    EXPECT_EQ(format_rfc3339_utc(moment, 6), "2025-01-31T09:05:07.123456Z");
    EXPECT_EQ(format_rfc3339_utc(moment, 9), "2025-01-31T09:05:07.123456789Z");

    const system_clock::time_point whole = sys_days{year{2024} / February / 29};
    EXPECT_EQ(format_rfc3339_utc(whole, 6), "2024-02-29T00:00:00.000000Z");
    // Before 1970 the fraction still counts up from the whole second below.
    const system_clock::time_point before_epoch = system_clock::time_point{} - milliseconds{1};
    EXPECT_EQ(format_rfc3339_utc(before_epoch, 3), "1969-12-31T23:59:59.999Z");
    // The whole second below the earliest instant does not fit in 64-bit nanoseconds, so the
    // fraction must be found without converting that second back.
    EXPECT_EQ(format_rfc3339_utc(sys_time<nanoseconds>::min(), 3), "1677-09-21T00:12:43.145Z");
}

// The fraction grows in groups of three digits: none for a whole second, then three, six or nine,
// so 120 ms gives .120 and not .12.
TEST(TimeFormatTest, TheShortestFractionHoldsTheInstantExactly) {
    const sys_time<nanoseconds> second = sys_days{year{2025} / January / 31} + 9h + 5min + 7s;
    EXPECT_EQ(format_rfc3339_utc(second, k_shortest_fraction), "2025-01-31T09:05:07Z");
    EXPECT_EQ(format_rfc3339_utc(second + 120ms, k_shortest_fraction),
              "2025-01-31T09:05:07.120Z");
    EXPECT_EQ(format_rfc3339_utc(second + 7us, k_shortest_fraction),
              "2025-01-31T09:05:07.000007Z");
    EXPECT_EQ(format_rfc3339_utc(second + 7ns, k_shortest_fraction),
              "2025-01-31T09:05:07.000000007Z");
}

}  // namespace
}  // namespace corlen::infra
