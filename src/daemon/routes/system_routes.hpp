// The routes that report on the daemon and its host: health, system, configuration, network.
// Each handler reads its data afresh at every request; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "daemon/http/message.hpp"
#include "daemon/http/router.hpp"

namespace corlen::daemon {

struct HealthResponse {
    std::string status;  // always "ok"
    std::string version;
    std::uint64_t uptime_seconds = 0;  // whole seconds since the daemon's state was made
    bool docker_connected = false;
};

[[nodiscard]] nlohmann::ordered_json to_json(const HealthResponse& health);

// `config` as "/api/config" shows it: the MySQL password and the API key as empty text.
[[nodiscard]] config::CorlenConfig without_secrets(config::CorlenConfig config);

// GET "/api/health": needs no key and never fails; `docker_connected` tells whether the engine
// answered its ping.
[[nodiscard]] http::Response route_health(const RouteInput& input);

// GET "/api/system": the host's telemetry snapshot.
[[nodiscard]] http::Response route_system(const RouteInput& input);

// GET "/api/config": the configuration without its secrets; 500 when it cannot be loaded.
[[nodiscard]] http::Response route_get_config(const RouteInput& input);

// GET "/api/network" and POST "/api/network/speedtest": the connectivity check and the speed
// test; 500 with the user-facing text only when no HTTP client can be made.
[[nodiscard]] http::Response route_network(const RouteInput& input);
[[nodiscard]] http::Response route_speedtest(const RouteInput& input);

}  // namespace corlen::daemon
