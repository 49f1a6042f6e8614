// Whether the software a deployment needs is on the host. Changes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corlen::services {

struct PrerequisiteStatus {
    std::string name;
    bool installed = false;
    // The version found, never empty: absent when the program answered without one. For MySQL
    // the server version a MariaDB client names ("10.11.6-MariaDB"), not the client's own number.
    std::optional<std::string> version;
    // Shown to the user, never compared: MariaDB's numbers (10.x, 11.x) do not follow MySQL's.
    std::string required_version;
    bool installable = false;
    bool operator==(const PrerequisiteStatus&) const = default;
};

// How long one version command may run before it counts as not there.
inline constexpr std::chrono::seconds k_version_command_timeout{30};

// Docker, Docker Compose, MySQL and RabbitMQ, in that order, probed concurrently. Never fails:
// a probe that cannot tell gives "not installed".
[[nodiscard]] std::vector<PrerequisiteStatus> collect_prerequisites(
    std::chrono::milliseconds command_timeout = k_version_command_timeout);

[[nodiscard]] nlohmann::ordered_json to_json(const PrerequisiteStatus& status);

}  // namespace corlen::services
