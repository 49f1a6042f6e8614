// The ten set-up step commands the set-up screen calls in order (setup/steps.hpp): no arguments,
// null or the step's text; a step that succeeds with a warning (step 8's MySQL probe) answers the
// warning's text.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

[[nodiscard]] Answer setup_check_prerequisites(const Arguments& args);
[[nodiscard]] Answer setup_create_databases(const Arguments& args);
[[nodiscard]] Answer setup_configure_rabbitmq(const Arguments& args);
[[nodiscard]] Answer setup_generate_config(const Arguments& args);
[[nodiscard]] Answer setup_pull_images(const Arguments& args);
[[nodiscard]] Answer setup_start_services(const Arguments& args);
[[nodiscard]] Answer setup_health_check(const Arguments& args);
[[nodiscard]] Answer setup_configure_backups(const Arguments& args);
[[nodiscard]] Answer setup_install_daemon(const Arguments& args);
[[nodiscard]] Answer setup_tls(const Arguments& args);

}  // namespace corlen::commands
