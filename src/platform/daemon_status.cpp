#include "platform/daemon_status.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "infra/docker_client.hpp"
#include "infra/http_client.hpp"
#include "infra/json.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {
namespace {

bool docker_answers_ping() {
    auto client = infra::make_docker_client();
    return client && (*client)->ping().has_value();
}

config::DaemonConfig daemon_settings() {
    auto loaded = config::load_config();
    if (loaded && loaded->daemon) {
        return std::move(*loaded->daemon);
    }
    return config::default_daemon_config();
}

}  // namespace

bool is_daemon_health_answer(long status, std::string_view body) {
    if (status != 200) {
        return false;
    }
    const auto json = infra::parse_json_strict(body);
    if (!json || !json->is_object()) {
        return false;
    }
    const auto member = [&](const char* key) {
        const auto found = json->find(key);
        return found != json->end() ? &*found : nullptr;
    };
    const auto* state = member("status");
    const auto* version = member("version");
    const auto* uptime = member("uptime_seconds");
    const auto* docker = member("docker_connected");
    return state != nullptr && *state == "ok" && version != nullptr && version->is_string() &&
           uptime != nullptr && uptime->is_number_unsigned() && docker != nullptr &&
           docker->is_boolean();
}

DaemonStatus daemon_status(std::chrono::milliseconds probe_timeout) {
    DaemonStatus status;
    status.docker_connected = docker_answers_ping();
    const config::DaemonConfig settings = daemon_settings();
    const std::string health_url = fmt::format("http://127.0.0.1:{}/api/health", settings.port);
    // Only the daemon's own answer counts: any program may listen on its port. A proxy of the
    // environment has no business with the loopback.
    auto client = infra::HttpClient::create(probe_timeout, infra::ProxyUse::none);
    const auto answer = client
                            ? client->get(health_url)
                            : error::Result<infra::HttpResponse>(std::unexpected(client.error()));
    const bool answered = answer && is_daemon_health_answer(answer->status, answer->body);
    auto service = system_service_status();
    if (!service) {
        service = SystemServiceStatus{.detail = "Could not query service status"};
    }
    status.running = answered || service->pid.has_value();
    status.api_port = settings.port;
    if (answered) {
        status.api_url = health_url;
    }
    status.backup_schedule_enabled = settings.backup_schedule.enabled;
    status.backup_interval_hours = settings.backup_schedule.interval_hours;
    status.telemetry_interval_minutes = settings.telemetry_interval_minutes;
    status.service_installed = service->installed;
    status.service_enabled = service->enabled;
    status.service_pid = service->pid;
    status.service_detail = std::move(service->detail);
    status.platform = std::string(service_platform_name());
    return status;
}

nlohmann::ordered_json to_json(const DaemonStatus& status) {
    return {{"running", status.running},
            {"docker_connected", status.docker_connected},
            {"api_port", status.api_port},
            {"api_url", infra::json_or_null(status.api_url)},
            {"backup_schedule_enabled", status.backup_schedule_enabled},
            {"backup_interval_hours", status.backup_interval_hours},
            {"telemetry_interval_minutes", status.telemetry_interval_minutes},
            {"service_installed", status.service_installed},
            {"service_enabled", status.service_enabled},
            {"service_pid", infra::json_or_null(status.service_pid)},
            {"service_detail", status.service_detail},
            {"platform", status.platform}};
}

}  // namespace corlen::platform
