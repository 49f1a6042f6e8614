// One listed service and its states: the common currency of every front end; and the runner that
// probes services' health side by side.
// Plain values; the functions keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corlen::services {

enum class ServiceStatus { running, stopped, starting, error };
enum class HealthStatus { healthy, unhealthy, starting };

// "running", "stopped", "starting", "error": the JSON words.
[[nodiscard]] std::string_view service_status_text(ServiceStatus status);
// "Running", "Stopped", "Starting", "Error".
[[nodiscard]] std::string_view service_status_display(ServiceStatus status);
// "healthy", "unhealthy", "starting".
[[nodiscard]] std::string_view health_status_text(HealthStatus health);

struct ServiceInfo {
    std::string name;            // the known service's display name, or the native name
    std::string container_name;  // Docker: the container; native: "PID:<pid>" or empty
    std::string image;
    ServiceStatus status = ServiceStatus::error;
    std::optional<HealthStatus> health;
    std::vector<std::string> ports;  // "<host port>:<service port>"
    std::optional<std::string> uptime;
    std::optional<std::uint64_t> health_response_ms;
    bool operator==(const ServiceInfo&) const = default;
};

// The eight keys in order; absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const ServiceInfo& service);

// The answer of one health probe, tagged with what was probed so it can be matched to its record.
struct HealthAnswer {
    std::string name;
    std::optional<HealthStatus> health;  // absent: no answer arrived
    std::uint64_t elapsed_ms = 0;
};

// How long one health probe may wait for its answer.
inline constexpr std::chrono::milliseconds k_health_probe_timeout{5000};

// Calls every probe at once, so a listing waits about one probe time-out however many hang; a
// probe that gets no thread of its own runs while the answers are collected. The answers in the
// order of `probes`.
[[nodiscard]] std::vector<HealthAnswer> run_health_probes(
    const std::vector<std::function<HealthAnswer()>>& probes);

}  // namespace corlen::services
