// RFC 3339 time stamps in UTC. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace corlen::infra {

// For `format_rfc3339_utc`: no fraction for a whole second, else 3, 6 or 9 digits, as few as
// hold it exactly.
inline constexpr int k_shortest_fraction = -1;

// `time` as "YYYY-MM-DDTHH:MM:SS[.f]Z": with `fraction_digits` 0, 3, 6 or 9, exactly that many
// digits of the second, truncated; with `k_shortest_fraction`, as that says. Every instant the
// type holds (1677 to 2262) has a text.
[[nodiscard]] std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time,
                                             int fraction_digits);

}  // namespace corlen::infra
