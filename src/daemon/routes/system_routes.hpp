// The routes that report on the daemon and its host: health, system, configuration, network.
// Each handler reads its data afresh at every request (the configuration's answer is kept while
// its file is unchanged); safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// How long the outcome of a ping answers the health requests that come after it: under a burst
// of requests the engine is pinged a few times a second, not once per request, and a request is
// answered on its connection's thread without waiting for another.
inline constexpr std::chrono::milliseconds k_ping_outcome_kept{100};

// The Docker engine's ping for the health route: one at a time, on a blocking pool, over one
// connection kept from ping to ping. Requests that come while a ping runs share its outcome, so
// a flood of them against an engine that hangs holds one thread, not one per request; so do
// those that come within `kept` after it ended.
//
// Thread safety: `probe` may be called from any thread.
class EngineProbe : public std::enable_shared_from_this<EngineProbe> {
  public:
    using Done = std::move_only_function<void(bool)>;

    // Made with std::make_shared; `pool` must outlive it.
    explicit EngineProbe(infra::BlockingPool& pool,
                         std::chrono::milliseconds kept = k_ping_outcome_kept)
        : m_pool(pool), m_kept(kept) {}

    // Calls `done` with whether the engine answered: the ping that ended within `kept` before
    // (at once, on the calling thread), else the ping under way or, when none is, a new one
    // (from the pool's thread, or at once when no thread can be had).
    void probe(Done done);

  private:
    void ping();
    // `answered` absent: no ping was made (no thread could be had).
    void finish(std::optional<bool> answered);

    infra::BlockingPool& m_pool;
    const std::chrono::milliseconds m_kept;
    // State below is protected by `m_mutex`.
    std::mutex m_mutex;
    std::vector<Done> m_waiting;
    bool m_pinging = false;
    bool m_answered = false;  // the outcome of the last ping, which ended at `m_ended`
    std::optional<std::chrono::steady_clock::time_point> m_ended;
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

// GET "/api/config": the configuration without its secrets; 500 when it cannot be loaded. The
// answer of a file unchanged since the last request on this thread is the one given then.
[[nodiscard]] http::Response route_get_config(const RouteInput& input);

// GET "/api/network" and POST "/api/network/speedtest": the connectivity check and the speed
// test; 500 with the user-facing text only when no HTTP client can be made.
[[nodiscard]] http::Response route_network(const RouteInput& input);
[[nodiscard]] http::Response route_speedtest(const RouteInput& input);

}  // namespace corlen::daemon
