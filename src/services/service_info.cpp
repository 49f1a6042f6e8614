/*
 * Gives service states their words, builds the JSON of a service and runs health probes in
 * parallel. The JSON takes its lower-case words from the same functions that callers can use
 * directly, while the capitalised ones are separate. The probe runner first launches all its work
 * and only then waits, returning the answers in launch order.
 */
#include "services/service_info.hpp"

#include <future>
#include <system_error>

namespace corlen::services {

std::string_view service_status_text(ServiceStatus status) {
    // There is no default case, so a compiler can warn when a new enumerator lacks a word. The
    // return after the switch covers values outside the enumeration.
    switch (status) {
        case ServiceStatus::running:
            return "running";
        case ServiceStatus::stopped:
            return "stopped";
        case ServiceStatus::starting:
            return "starting";
        case ServiceStatus::error:
            return "error";
    }
    return "error";
}

std::string_view service_status_display(ServiceStatus status) {
    switch (status) {
        case ServiceStatus::running:
            return "Running";
        case ServiceStatus::stopped:
            return "Stopped";
        case ServiceStatus::starting:
            return "Starting";
        case ServiceStatus::error:
            return "Error";
    }
    return "Error";
}

std::string_view health_status_text(HealthStatus health) {
    switch (health) {
        case HealthStatus::healthy:
            return "healthy";
        case HealthStatus::unhealthy:
            return "unhealthy";
        case HealthStatus::starting:
            return "starting";
    }
    return "unhealthy";
}

nlohmann::ordered_json to_json(const ServiceInfo& service) {
    nlohmann::ordered_json json;
    json["name"] = service.name;
    json["container_name"] = service.container_name;
    json["image"] = service.image;
    json["status"] = service_status_text(service.status);
    // Both branches are wrapped as JSON because the conditional operator needs a common type for
    // text and null.
    json["health"] = service.health ? nlohmann::ordered_json(health_status_text(*service.health))
                                    : nlohmann::ordered_json(nullptr);
    json["ports"] = service.ports;
    json["uptime"] =
        service.uptime ? nlohmann::ordered_json(*service.uptime) : nlohmann::ordered_json(nullptr);
    json["health_response_ms"] = service.health_response_ms
                                     ? nlohmann::ordered_json(*service.health_response_ms)
                                     : nlohmann::ordered_json(nullptr);
    return json;
}

std::vector<HealthAnswer> run_health_probes(
    const std::vector<std::function<HealthAnswer()>>& probes) {
    std::vector<std::future<HealthAnswer>> pending;
    for (const auto& probe : probes) {
        try {
            // The future's work holds its own copy of the probe.
            pending.push_back(std::async(std::launch::async, probe));
        } catch (const std::system_error&) {
            // No thread to spare: probe when the answers are collected instead.
            pending.push_back(std::async(std::launch::deferred, probe));
        }
    }
    std::vector<HealthAnswer> answers;
    // A second loop is essential: waiting inside the first would run the probes one after another.
    // A deferred probe runs inside get on the calling thread, and an exception thrown by a probe
    // comes out here.
    for (auto& future : pending) {
        answers.push_back(future.get());
    }
    return answers;
}

}  // namespace corlen::services
