// Finding a deployment that already runs on the machine and taking its settings into the
// configuration: `detect_existing_setup`, `detect_environment`, `apply_detected_environment`.
//
// Each call blocks on the Docker engine or the file system; the commands keep no state.
#pragma once

#include <string>
#include <vector>

#include "commands/conventions.hpp"
#include "config/config.hpp"
#include "detection/compose_env.hpp"

namespace corlen::commands {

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

[[nodiscard]] Json to_json(const ApplyResult& result);

// No arguments. Answers `DetectionResult`; an engine that refuses the listing answers the
// display text of its error.
[[nodiscard]] Answer detect_existing_setup(const Arguments& args);

// `composePath` (optional text; empty as absent, then the configured path). Answers
// `EnvDetectionResult`, or "No docker-compose.yml path configured. Set it in Settings." or the
// display text of a detection error.
[[nodiscard]] Answer detect_environment(const Arguments& args);

// `composePath` as above. Detects, merges into the stored configuration and writes it (under the
// configuration lock, so a concurrent edit is not lost). Answers `ApplyResult`, or "No
// docker-compose.yml path configured.", the display text of a detection error, or the user text
// of a configuration read or write error (nothing is written then).
[[nodiscard]] Answer apply_detected_environment(const Arguments& args);

}  // namespace corlen::commands
