// The service routes: the listing, start, stop and restart of one service, and its log. The name
// in the path goes to the services module unchanged, whose checks (the engine's name grammar in
// Docker mode, the native table in native mode) refuse crafted names before any call.
// Handlers keep no state; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/http/message.hpp"
#include "daemon/http/request_input.hpp"
#include "daemon/http/router.hpp"

namespace corlen::daemon {

// The log lines a logs request without "tail" gets.
inline constexpr std::uint64_t k_default_log_tail = 200;

// The query fields of GET "/api/services/:name/logs".
[[nodiscard]] std::vector<QueryField> service_logs_query();

// GET "/api/services": the array of `ServiceInfo`.
[[nodiscard]] http::Response route_list_services(const RouteInput& input);

// POST "/api/services/:name/start", "/stop", "/restart": {"ok":true}.
[[nodiscard]] http::Response route_start_service(const RouteInput& input);
[[nodiscard]] http::Response route_stop_service(const RouteInput& input);
[[nodiscard]] http::Response route_restart_service(const RouteInput& input);

// GET "/api/services/:name/logs" with "tail", "since" and "until": {"logs": text}.
[[nodiscard]] http::Response route_service_logs(const RouteInput& input);

}  // namespace corlen::daemon
