// Taking the settings of a deployment that already runs on the machine into the configuration:
// the merge rules of the hospital code, server IP, MySQL user and password read from its env
// files, and the adoption that stores the merge.
//
// Thread safety: no shared state; the adoption writes under the configuration lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "detection/compose_env.hpp"

namespace corlen::setup {

struct ConfigMismatch {
    std::string field;  // "hospital_code", "server_ip", "mysql_user" or "mysql_password"
    std::string config_value;
    std::string detected_value;  // for the password: only "(from env file)"
    bool operator==(const ConfigMismatch&) const = default;
};

struct ApplyResult {
    std::vector<std::string> applied;  // keys set from detected values, in merge order
    std::vector<ConfigMismatch> mismatches;
    bool operator==(const ApplyResult&) const = default;
};

// Merges the detected hospital code, server IP, MySQL user and password into `config`: an empty
// stored value (for the user also "root") takes the detected one; a different stored value is kept
// and reported. Detected values that are absent or empty change nothing.
[[nodiscard]] ApplyResult merge_detected_environment(config::CorlenConfig& config,
                                                     const detection::EnvDetectionResult& detected);

// {"applied": [...], "mismatches": [{"field", "config_value", "detected_value"}, ...]}.
[[nodiscard]] nlohmann::ordered_json to_json(const ApplyResult& result);

// The Compose file the detection reads when the caller names none: the configured one, the
// defaults' when the configuration cannot be read. Empty when none is configured.
[[nodiscard]] std::string configured_compose_path();

// Detects the settings of the Compose file `compose_path` and merges them into the stored
// configuration, written under the configuration lock (so a concurrent edit is not lost, and the
// configuration's rules hold for every value adopted: a hospital code or server IP they refuse
// fails the adoption). Logs one warning per mismatch and the counts. A deployment of another
// hospital code stops the adoption before anything is stored: the answer then lists no applied
// key and every mismatch, the hospital code's among them. Fails, with nothing written, with the
// display text of a detection error, or the user text of a configuration read, rule or write
// error.
[[nodiscard]] std::expected<ApplyResult, std::string> apply_detected_environment(
    const std::filesystem::path& compose_path);

}  // namespace corlen::setup
