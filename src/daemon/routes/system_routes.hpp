// The routes that report on the daemon and its host: health, system, configuration, network.
// Each handler reads its data afresh at every request; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "daemon/http/message.hpp"
#include "daemon/http/router.hpp"
#include "infra/blocking_pool.hpp"
#include "infra/docker_client.hpp"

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

// The Docker engine's ping for the health route: one at a time, on a blocking pool, over one
// connection kept from ping to ping. Requests that come while a ping runs share its outcome, so
// a flood of them against an engine that hangs holds one thread, not one per request.
//
// Thread safety: `probe` may be called from any thread.
class EngineProbe : public std::enable_shared_from_this<EngineProbe> {
  public:
    using Done = std::move_only_function<void(bool)>;

    // Made with std::make_shared; `pool` must outlive it.
    explicit EngineProbe(infra::BlockingPool& pool) : m_pool(pool) {}

    // Calls `done` with whether the engine answered the ping under way or, when none is, a new
    // one; from the pool's thread, or at once when no thread can be had.
    void probe(Done done);

  private:
    void ping();
    void finish(bool answered);

    infra::BlockingPool& m_pool;
    // State below is protected by `m_mutex`.
    std::mutex m_mutex;
    std::vector<Done> m_waiting;
    bool m_pinging = false;
    // Used by the one ping under way only. Made at the first: `DOCKER_HOST` is read then.
    std::unique_ptr<infra::DockerPinger> m_pinger;
};

// The answer of GET "/api/health" at this moment, given the ping's outcome.
[[nodiscard]] http::Response health_answer(const DaemonState& state, bool docker_connected);

// GET "/api/health": needs no key and never fails; `docker_connected` tells whether the engine
// answered `probe`'s ping.
[[nodiscard]] Handler route_health(std::shared_ptr<EngineProbe> probe);

// GET "/api/system": the host's telemetry snapshot.
[[nodiscard]] http::Response route_system(const RouteInput& input);

// GET "/api/config": the configuration without its secrets; 500 when it cannot be loaded.
[[nodiscard]] http::Response route_get_config(const RouteInput& input);

// GET "/api/network" and POST "/api/network/speedtest": the connectivity check and the speed
// test; 500 with the user-facing text only when no HTTP client can be made.
[[nodiscard]] http::Response route_network(const RouteInput& input);
[[nodiscard]] http::Response route_speedtest(const RouteInput& input);

}  // namespace corlen::daemon
