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
    // Why a program that is there does not count as installed for this account, and how to mend
    // it (the Docker engine's socket refusing the account); absent otherwise.
    std::optional<std::string> problem;
    bool operator==(const PrerequisiteStatus&) const = default;
};

// How long one version command may run before it counts as not there.
inline constexpr std::chrono::seconds k_version_command_timeout{30};

// Docker, Docker Compose, MySQL and RabbitMQ, in that order, probed concurrently. Never fails:
// a probe that cannot tell gives "not installed". Docker counts as installed when its engine
// answers this account; when the engine's socket is there but refuses the account, it is not
// installed and `problem` says so and how to mend it. MySQL and RabbitMQ are found as any account
// finds them (`platform::installed_version_text`), else by a container of theirs.
[[nodiscard]] std::vector<PrerequisiteStatus> collect_prerequisites(
    std::chrono::milliseconds command_timeout = k_version_command_timeout);

// "name", "installed", "version", "required_version", "installable", "problem"; absent values as
// null.
[[nodiscard]] nlohmann::ordered_json to_json(const PrerequisiteStatus& status);

// The names of the entries that are not installed and have no `problem`, joined by ", " into
// "Missing prerequisites: <names>. Install them before proceeding.", followed by each `problem`;
// absent when every entry is installed.
[[nodiscard]] std::optional<std::string> prerequisites_unmet(
    const std::vector<PrerequisiteStatus>& statuses);

}  // namespace corlen::services
