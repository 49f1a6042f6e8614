/*
 * Reports on the daemon and its host. Most handlers gather their data and answer within the call,
 * but health answers through a callback given to `EngineProbe`. There `probe` queues the callback,
 * `ping` asks the engine on the pool's thread, and `finish` hands the one outcome to all who wait.
 */
#include "daemon/routes/system_routes.hpp"

#include <system_error>

#include "config/version.hpp"
#include "daemon/http/answers.hpp"
#include "daemon/routes/config_answer.hpp"
#include "infra/docker_client.hpp"
#include "network/network.hpp"
#include "telemetry/telemetry.hpp"

namespace corlen::daemon {

void EngineProbe::probe(Done done) {
    {
        std::unique_lock lock(m_mutex);
        // With 100 ms kept, an outcome 40 ms old is used and one exactly 100 ms old is not. Before
        // the first ping has ended `m_ended` is empty, so a ping is needed.
        if (m_ended && std::chrono::steady_clock::now() - *m_ended < m_kept) {
            const bool answered = m_answered;
            // Callbacks run without the lock, since one that called `probe` again would otherwise
            // block on it.
            lock.unlock();
            done(answered);
            return;
        }
        m_waiting.push_back(std::move(done));
        if (m_pinging) {
            return;
        }
        // Set under the same lock as the check above, so two callers cannot both start a ping;
        // `m_pinger` needs no lock of its own for this reason.
        m_pinging = true;
    }
    try {
        // The task holds a share of the probe, which keeps it alive until the ping has ended.
        m_pool.submit([self = shared_from_this()] { self->ping(); });
    } catch (const std::system_error&) {
        finish(std::nullopt);
    }
}

void EngineProbe::ping() {
    // If making the pinger fails, it stays empty: this ping counts as unanswered and the next one
    // tries again.
    if (!m_pinger) {
        if (auto made = infra::make_docker_pinger()) {
            m_pinger = std::move(*made);
        }
    }
    finish(m_pinger && m_pinger->ping().has_value());
}

void EngineProbe::finish(std::optional<bool> answered) {
    std::vector<Done> waiting;
    {
        const std::lock_guard lock(m_mutex);
        // Taking the queue and clearing `m_pinging` under one lock leaves no callback behind: it
        // is either in this batch or starts a new ping.
        waiting.swap(m_waiting);
        m_pinging = false;
        // When no ping was made, the waiting callers get false, but that is not kept as an
        // outcome, so the next request tries again.
        if (answered) {
            m_answered = *answered;
            m_ended = std::chrono::steady_clock::now();
        }
    }
    for (Done& done : waiting) {
        done(answered.value_or(false));
    }
}

nlohmann::ordered_json to_json(const HealthResponse& health) {
    return {{"status", health.status},
            {"version", health.version},
            {"uptime_seconds", health.uptime_seconds},
            {"docker_connected", health.docker_connected}};
}

// Works on its own copy, so the caller's configuration keeps its secrets.
config::CorlenConfig without_secrets(config::CorlenConfig config) {
    config.mysql_password.clear();
    if (config.daemon) {
        config.daemon->api_key.clear();
    }
    return config;
}

http::Response health_answer(const DaemonState& state, bool docker_connected) {
    const auto uptime =
        std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started);
    return json_answer(
        to_json(HealthResponse{"ok", std::string(config::k_version),
                               static_cast<std::uint64_t>(uptime.count()), docker_connected}));
}

Handler route_health(std::shared_ptr<EngineProbe> probe) {
    return [probe = std::move(probe)](RouteInput input, Responder respond) {
        // The callback may run after the handler has returned, so it takes over the state and the
        // responder.
        probe->probe([state = std::move(input.state),
                      respond = std::move(respond)](bool docker_connected) mutable {
            respond(health_answer(*state, docker_connected));
        });
    };
}

http::Response route_system(const RouteInput&) {
    return json_answer(telemetry::to_json(telemetry::collect_telemetry_snapshot()));
}

http::Response route_get_config(const RouteInput&) {
    // The lambda must capture nothing, because `ConfigAnswer` is a plain function pointer, which
    // is also the key of the kept answer.
    return config_answer([](const error::Result<config::CorlenConfig>& loaded) {
        return loaded ? json_answer(config::config_to_json(without_secrets(*loaded)))
                      : error_answer(loaded.error());
    });
}

http::Response route_network(const RouteInput&) {
    return result_answer(network::check_connectivity(),
                         [](const auto& status) { return network::to_json(status); });
}

http::Response route_speedtest(const RouteInput&) {
    return result_answer(network::measure_speed(),
                         [](const auto& speed) { return network::to_json(speed); });
}

}  // namespace corlen::daemon
