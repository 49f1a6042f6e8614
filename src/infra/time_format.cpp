#include "infra/time_format.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace corlen::infra {
namespace {

constexpr std::int64_t k_nanos_per_second = 1'000'000'000;

// The digits of the second to write: `fraction_digits`, or the fewest that hold `nanos`.
int digits_for(std::int64_t nanos, int fraction_digits) {
    if (fraction_digits != k_shortest_fraction) {
        return fraction_digits;
    }
    if (nanos == 0) {
        return 0;
    }
    return nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
}

}  // namespace

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time,
                               int fraction_digits) {
    using namespace std::chrono;
    // Split in plain integers: the midnight before the earliest instants lies outside what
    // nanoseconds can count, so a day count must not pass through them. Floor, not truncation
    // toward zero, so times before 1970 keep a positive fraction.
    const std::int64_t ticks = time.time_since_epoch().count();
    std::int64_t whole = ticks / k_nanos_per_second;
    std::int64_t nanos = ticks % k_nanos_per_second;
    if (nanos < 0) {
        nanos += k_nanos_per_second;
        --whole;
    }
    const sys_seconds second{seconds{whole}};
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{second - day};
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                    unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                    clock.seconds().count());
    const int digits = digits_for(nanos, fraction_digits);
    if (digits > 0) {
        std::int64_t divisor = 1;
        for (int i = digits; i < 9; ++i) {
            divisor *= 10;
        }
        text += fmt::format(".{:0{}}", nanos / divisor, digits);
    }
    return text + "Z";
}

}  // namespace corlen::infra
