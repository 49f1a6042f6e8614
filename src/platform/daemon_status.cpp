#include "platform/daemon_status.hpp"

#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/rules.hpp"
#include "infra/docker_client.hpp"
#include "infra/http_client.hpp"
#include "infra/json.hpp"
#include "platform/config_access.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {
namespace {

using namespace std::chrono_literals;

// How often a restarted daemon is asked whether it answers yet.
constexpr auto k_answer_poll = 200ms;

bool docker_answers_ping() {
    auto client = infra::make_docker_client();
    return client && (*client)->ping().has_value();
}

// The daemon's settings as it reads them at its start; a configuration it refuses to start with
// is the reason, never its defaults: another daemon may answer on the default port.
error::Result<config::DaemonConfig> daemon_settings() {
    auto loaded = config::load_config();
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    auto settings = loaded->daemon.value_or(config::default_daemon_config());
    if (auto port = config::check_daemon_port(settings.port); !port) {
        return std::unexpected(std::move(port.error()));
    }
    return settings;
}

std::string unusable_config_text(const error::AppError& error) {
    return fmt::format("the configuration file {} cannot be used: {}",
                       config::config_file_path().string(), error::reason_text(error));
}

// The version the daemon's own health answer reports; none for any other answer.
std::optional<std::string> health_answer_version(long status, std::string_view body) {
    if (status != 200) {
        return std::nullopt;
    }
    const auto json = infra::parse_json_strict(body);
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    const auto member = [&](const char* key) {
        const auto found = json->find(key);
        return found != json->end() ? &*found : nullptr;
    };
    const auto* state = member("status");
    const auto* version = member("version");
    const auto* uptime = member("uptime_seconds");
    const auto* docker = member("docker_connected");
    if (state != nullptr && *state == "ok" && version != nullptr && version->is_string() &&
        uptime != nullptr && uptime->is_number_unsigned() && docker != nullptr &&
        docker->is_boolean()) {
        return version->get<std::string>();
    }
    return std::nullopt;
}

std::string health_url(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}/api/health", port);
}

// Only the daemon's own answer counts: any program may listen on its port. A proxy of the
// environment has no business with the loopback.
std::optional<std::string> probe_health(const std::string& url,
                                        std::chrono::milliseconds probe_timeout) {
    auto client = infra::HttpClient::create(probe_timeout, infra::ProxyUse::none);
    if (!client) {
        return std::nullopt;
    }
    const auto answer = client->get(url);
    return answer ? health_answer_version(answer->status, answer->body) : std::nullopt;
}

}  // namespace

bool is_daemon_health_answer(long status, std::string_view body) {
    return health_answer_version(status, body).has_value();
}

std::expected<void, std::string> expect_daemon_version(std::string_view version,
                                                       std::chrono::milliseconds wait,
                                                       const StartRefusal& refusal,
                                                       const AnswerOwner& served_by_service) {
    const auto settings = daemon_settings();
    if (!settings) {
        return std::unexpected(
            fmt::format("the daemon did not start: {} (the journal and daemon.log hold its report)",
                        unusable_config_text(settings.error())));
    }
    const std::uint16_t port = settings->port;
    const std::string url = health_url(port);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool foreign = false;
    for (;;) {
        auto reported = probe_health(url, k_health_probe_timeout);
        if (reported && served_by_service && !served_by_service(port)) {
            foreign = true;
            reported.reset();
        }
        if (reported) {
            if (*reported != version) {
                return std::unexpected(
                    fmt::format("the service still runs version {}, not {}", *reported, version));
            }
            return {};
        }
        if (const auto reason = refusal ? refusal() : std::nullopt) {
            return std::unexpected("the daemon did not start: " + *reason);
        }
        if (std::chrono::steady_clock::now() + k_answer_poll >= deadline) {
            return std::unexpected(
                fmt::format("the service did not answer on port {} within {:g} s{}", port,
                            std::chrono::duration<double>(wait).count(),
                            foreign ? " (another program answers there)" : ""));
        }
        std::this_thread::sleep_for(k_answer_poll);
    }
}

std::optional<std::string> answering_daemon_version(std::chrono::milliseconds probe_timeout) {
    const auto settings = daemon_settings();
    if (!settings) {
        return std::nullopt;
    }
    return probe_health(health_url(settings->port), probe_timeout);
}

DaemonStatus daemon_status(std::chrono::milliseconds probe_timeout) {
    DaemonStatus status;
    status.docker_connected = docker_answers_ping();
    const auto read = daemon_settings();
    // Nothing is known of a daemon that cannot start: no port, no schedule.
    const config::DaemonConfig settings =
        read ? *read
             : config::DaemonConfig{.port = 0,
                                    .backup_schedule = {.enabled = false, .interval_hours = 0},
                                    .telemetry_interval_minutes = 0};
    const std::string url = health_url(settings.port);
    const bool answered = read && probe_health(url, probe_timeout).has_value();
    auto service = system_service_status();
    if (!service) {
        service = SystemServiceStatus{.detail = "Could not query service status"};
    }
    if (!read) {
        // A file this account may not read says nothing of the daemon, which runs as root.
        const auto unreadable = unreadable_config_text(read.error());
        service->detail = fmt::format(
            "{}\n{}",
            unreadable ? *unreadable
                       : "The daemon cannot start: " + unusable_config_text(read.error()),
            service->detail);
    }
    status.running = answered || service->pid.has_value();
    status.api_port = settings.port;
    if (answered) {
        status.api_url = url;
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
