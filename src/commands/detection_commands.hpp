// Finding a deployment that already runs on the machine and taking its settings into the
// configuration: `detect_existing_setup`, `detect_environment`, `apply_detected_environment`.
//
// Each call blocks on the Docker engine or the file system; the commands keep no state.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// No arguments. Answers `DetectionResult`; an engine that refuses the listing answers the
// display text of its error.
[[nodiscard]] Answer detect_existing_setup(const Arguments& args);

// `composePath` (optional text; empty as absent, then the configured path). Answers
// `EnvDetectionResult`, or "No docker-compose.yml path configured. Set it in Settings." or the
// display text of a detection error.
[[nodiscard]] Answer detect_environment(const Arguments& args);

// `composePath` as above. Adopts the deployment's settings (`setup::apply_detected_environment`).
// Answers `ApplyResult`, or "No docker-compose.yml path configured." or the adoption's text
// (nothing is written then).
[[nodiscard]] Answer apply_detected_environment(const Arguments& args);

}  // namespace corlen::commands
