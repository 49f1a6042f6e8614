// The API-key check of the daemon's HTTP API.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/http/message.hpp"

namespace corlen::daemon {

// The one path that needs no key.
inline constexpr std::string_view k_health_path = "/api/health";

// Whether `offered` equals `key`, in a time that depends only on the length of `offered`, never
// on where the first difference lies nor on `key`.
[[nodiscard]] bool keys_match(std::string_view offered, std::string_view key);

// The key check: nothing when `request` may go on (the health path, or a printable "X-API-Key"
// equal to `api_key`), else the 401 answer with an empty body. An empty `api_key` refuses every
// guarded request. Logs nothing, so no key reaches a log.
[[nodiscard]] std::optional<http::Response> require_api_key(std::string_view api_key,
                                                            const http::Request& request);

}  // namespace corlen::daemon
