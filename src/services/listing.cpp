#include "services/listing.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "infra/http_client.hpp"
#include "infra/text.hpp"
#include "services/container_summary.hpp"
#include "services/control.hpp"
#include "services/known_services.hpp"
#include "services/native/native.hpp"

namespace corlen::services {
namespace {

struct Probe {
    std::string container;
    std::uint16_t port = 0;
    std::string_view path;
};

std::optional<std::uint16_t> port_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned() ||
        found->get<std::uint64_t>() > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(found->get<std::uint64_t>());
}

ServiceStatus status_from_state(std::string_view state) {
    if (state == "running") {
        return ServiceStatus::running;
    }
    if (state == "created" || state == "restarting") {
        return ServiceStatus::starting;
    }
    if (state == "exited" || state == "dead" || state == "removing") {
        return ServiceStatus::stopped;
    }
    return ServiceStatus::error;
}

std::optional<HealthStatus> health_from_status_text(std::string_view status) {
    if (status.find("(healthy)") != std::string_view::npos) {
        return HealthStatus::healthy;
    }
    if (status.find("(unhealthy)") != std::string_view::npos) {
        return HealthStatus::unhealthy;
    }
    if (status.find("(health: starting)") != std::string_view::npos) {
        return HealthStatus::starting;
    }
    return std::nullopt;
}

// "Up 2 hours (healthy)" gives "2 hours".
std::optional<std::string> uptime_from_status_text(std::string_view status) {
    const std::size_t up = status.find("Up ");
    if (up == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = status.substr(up + 3);
    return std::string(infra::trim(rest.substr(0, rest.find(" ("))));
}

// Builds one record from a container summary; a probe is added when it should be probed.
std::optional<ServiceInfo> service_from_container(const nlohmann::json& container,
                                                  std::vector<Probe>& probes) {
    const std::string image = summary_text(container, "Image");
    const std::string name = summary_name(container);
    const KnownService* row = match_known_service(image, name);
    if (row == nullptr) {
        return std::nullopt;
    }
    const std::string state = summary_text(container, "State");
    const std::string status_text = summary_text(container, "Status");

    std::vector<std::string> ports;
    std::uint16_t probe_port = row->port;
    const auto entries = container.find("Ports");
    if (entries != container.end() && entries->is_array()) {
        for (const auto& entry : *entries) {
            const auto public_port =
                entry.is_object() ? port_member(entry, "PublicPort") : std::nullopt;
            if (!public_port) {
                continue;
            }
            const auto private_port = port_member(entry, "PrivatePort").value_or(0);
            ports.push_back(fmt::format("{}:{}", *public_port, private_port));
            if (private_port == row->port) {
                probe_port = *public_port;
            }
        }
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.empty()) {
        ports.push_back(fmt::format("{}:{}", row->port, row->port));
    }

    const bool running = state == "running";
    if (running && row->health_path) {
        probes.push_back(Probe{name, probe_port, *row->health_path});
    }
    return ServiceInfo{
        .name = std::string(row->display_name),
        .container_name = name,
        .image = image,
        .status = status_from_state(state),
        .health = running ? health_from_status_text(status_text) : std::nullopt,
        .ports = std::move(ports),
        .uptime = running ? uptime_from_status_text(status_text) : std::nullopt,
        .health_response_ms = std::nullopt,
    };
}

std::map<std::string, HealthAnswer> run_probes(const std::vector<Probe>& probes,
                                               std::chrono::milliseconds timeout) {
    std::vector<std::function<HealthAnswer()>> calls;
    for (const Probe& probe : probes) {
        calls.emplace_back([&probe, timeout] {
            return probe_http_health(probe.container, probe.port, probe.path, timeout);
        });
    }
    std::map<std::string, HealthAnswer> answers;
    for (HealthAnswer& answer : run_health_probes(calls)) {
        if (answer.health) {
            answers[answer.name] = std::move(answer);
        }
    }
    return answers;
}

}  // namespace

HealthAnswer probe_http_health(std::string_view container, std::uint16_t port,
                               std::string_view path, std::chrono::milliseconds timeout) {
    HealthAnswer answer{std::string(container), std::nullopt, 0};
    const auto response =
        infra::http_get(fmt::format("http://127.0.0.1:{}{}", port, path), timeout);
    if (!response) {
        return answer;
    }
    answer.elapsed_ms = static_cast<std::uint64_t>(response->time_to_headers.count());
    if (response->status >= 200 && response->status <= 299) {
        if (path.find("actuator/health") == std::string_view::npos || !response->body_complete) {
            answer.health = HealthStatus::healthy;
        } else {
            answer.health = response->body.find("\"UP\"") != std::string::npos
                                ? HealthStatus::healthy
                                : HealthStatus::unhealthy;
        }
    } else {
        answer.health = response->status == 503 ? HealthStatus::unhealthy : HealthStatus::healthy;
    }
    return answer;
}

error::Result<std::vector<ServiceInfo>> list_services(std::chrono::milliseconds probe_timeout,
                                                      UnreachableEngine unreachable) {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    if (config->deployment_mode == config::DeploymentMode::native) {
        return native::list_native_services(*config, probe_timeout);
    }
    auto client = connect_docker();
    if (!client) {
        if (unreachable == UnreachableEngine::error) {
            return std::unexpected(std::move(client.error()));
        }
        return std::vector<ServiceInfo>{};
    }
    auto containers = (*client)->list_containers(true);
    if (!containers) {
        return std::unexpected(std::move(containers.error()));
    }
    std::vector<ServiceInfo> services;
    std::vector<Probe> probes;
    if (containers->is_array()) {
        for (const auto& container : *containers) {
            if (!container.is_object()) {
                continue;
            }
            if (auto service = service_from_container(container, probes)) {
                services.push_back(std::move(*service));
            }
        }
    }
    const auto answers = run_probes(probes, probe_timeout);
    for (ServiceInfo& service : services) {
        const auto found = answers.find(service.container_name);
        if (found != answers.end()) {
            service.health = found->second.health;
            service.health_response_ms = found->second.elapsed_ms;
        }
    }
    std::stable_sort(services.begin(), services.end(),
                     [](const ServiceInfo& a, const ServiceInfo& b) { return a.name < b.name; });
    return services;
}

}  // namespace corlen::services
