#include "daemon/routes/system_routes.hpp"

#include "config/version.hpp"
#include "daemon/http/answers.hpp"
#include "infra/docker_client.hpp"
#include "network/network.hpp"
#include "telemetry/telemetry.hpp"

namespace corlen::daemon {
namespace {

bool docker_answers_ping() {
    auto client = infra::make_docker_client();
    return client && (*client)->ping().has_value();
}

}  // namespace

nlohmann::ordered_json to_json(const HealthResponse& health) {
    return {{"status", health.status},
            {"version", health.version},
            {"uptime_seconds", health.uptime_seconds},
            {"docker_connected", health.docker_connected}};
}

config::CorlenConfig without_secrets(config::CorlenConfig config) {
    config.mysql_password.clear();
    if (config.daemon) {
        config.daemon->api_key.clear();
    }
    return config;
}

http::Response route_health(const RouteInput& input) {
    const auto uptime = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 input.state->started);
    return json_answer(
        to_json(HealthResponse{"ok", std::string(config::k_version),
                               static_cast<std::uint64_t>(uptime.count()), docker_answers_ping()}));
}

http::Response route_system(const RouteInput&) {
    return json_answer(telemetry::to_json(telemetry::collect_telemetry_snapshot()));
}

http::Response route_get_config(const RouteInput&) {
    auto loaded = config::load_config();
    if (!loaded) {
        return error_answer(loaded.error());
    }
    return json_answer(config::config_to_json(without_secrets(std::move(*loaded))));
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
