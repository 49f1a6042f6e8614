// The recent log output of one service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corlen::services {

// The most one answer holds of a service's log: logs over days can run to gigabytes.
inline constexpr std::size_t k_max_log_bytes = std::size_t{2} << 20;

// The last `lines` lines of the service's log as one text; every line when `lines` is absent.
// Docker mode: the engine's log of the container `name` with time stamps, stdout and stderr
// interleaved, between `since` and `until` (Unix seconds); invalid UTF-8 becomes U+FFFD. Native
// mode: the tail of the service's log file
// ("No log file found for {name}" when there is none; `since`/`until` ignored).
// A log longer than `max_bytes` is answered by its newest whole lines within that size, after the
// line "[log truncated: the last {kept} of {total} bytes shown]"; only about `max_bytes` of it
// are held in memory, however long it is.
// Errors: the configuration's; `Validation` for a malformed or unknown name; the connection's;
// `Docker` "Failed to read logs: {}"; `Io` for an unreadable or non-UTF-8 log file.
[[nodiscard]] error::Result<std::string> fetch_service_logs(
    std::string_view name, std::optional<std::uint64_t> lines, std::optional<std::int64_t> since,
    std::optional<std::int64_t> until, std::size_t max_bytes = k_max_log_bytes);

}  // namespace corlen::services
