// Which of the deployment's services are there and how they are doing.
//
// Thread safety: no shared state; calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "services/service_info.hpp"

namespace corlen::services {

// What a Docker-mode listing answers when the engine cannot be reached: the command line, the
// daemon and its loops take it as no services; the window says the engine is down and keeps the
// list it showed.
enum class UnreachableEngine { empty_list, error };

// The known services, by display name (Docker mode) or the 12 native services (native mode),
// with running ones probed concurrently, each probe within `probe_timeout`. An unreachable
// engine gives an empty list, or with `UnreachableEngine::error` the error of `connect_docker`.
// Fails with the configuration's error, or `Docker` when the engine answers its ping but not the
// listing.
[[nodiscard]] error::Result<std::vector<ServiceInfo>> list_services(
    std::chrono::milliseconds probe_timeout = k_health_probe_timeout,
    UnreachableEngine unreachable = UnreachableEngine::empty_list);

// GET http://127.0.0.1:{port}{path} within `timeout`. The answer carries `container` as its
// name; its health is absent when no answer arrived.
[[nodiscard]] HealthAnswer probe_http_health(
    std::string_view container, std::uint16_t port, std::string_view path,
    std::chrono::milliseconds timeout = k_health_probe_timeout);

}  // namespace corlen::services
