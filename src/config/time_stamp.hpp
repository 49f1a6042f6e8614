// Time stamps of the history records: UTC instants with nanosecond resolution, written as
// RFC 3339 text with the letter Z and read leniently. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace corlen::config {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The UTC clock now.
[[nodiscard]] UtcTime now_utc();

// "2025-03-07T14:05:09Z", with a fraction only when it is not zero: 3 digits for whole
// milliseconds, else 6 for whole microseconds, else 9.
[[nodiscard]] std::string format_timestamp(UtcTime time);

// `time` in the process's local time zone as RFC 3339 with that zone's offset at that instant:
// "2025-03-07T15:05:09.120+01:00", the fraction as `format_timestamp` writes it.
[[nodiscard]] std::string format_local_timestamp(UtcTime time);

// Reads an RFC 3339 date-time: separator T, t or a blank; any number of fraction digits (the
// first nine count); Z, z, UTC or a numeric offset, white space allowed before the offset and
// around the text. The failure is one of the fixed reason texts ("premature end of input", ...);
// an instant that `UtcTime` cannot hold (before 1677-09-21 or after 2262-04-11, roughly) is
// "input is out of range".
[[nodiscard]] std::expected<UtcTime, std::string> parse_timestamp(std::string_view text);

// A local date-time as "%Y-%m-%d %H:%M"; seconds are dropped.
[[nodiscard]] std::string format_local_minute(std::chrono::local_seconds time);

}  // namespace corlen::config
