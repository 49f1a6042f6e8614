// The ten steps of setting up a new deployment, one command each, called by the set-up screen in
// this order: prerequisites, databases, broker, Compose file, images, start, health, backups,
// system service, HTTPS. Each takes no arguments and answers null or one error text.
//
// Every step blocks on child processes (image pulls and starting the deployment may take minutes)
// and keeps no state: what it leaves is on the machine, and running it again repeats its work.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "commands/conventions.hpp"

namespace corlen::commands {

using StepResult = std::expected<void, std::string>;

// How long the steps wait for the deployment they start: the database and the broker to accept
// their set-up, and every container to run. Both end as soon as what they wait for is there.
struct SetupPatience {
    std::chrono::milliseconds services_ready = std::chrono::minutes(3);
    std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
};

// Step 2 without its MySQL run's fallback: creates the eight product databases on the
// configured server. A loopback server that does not answer yet is no failure: the Compose
// file's own database is started by step 6, which creates them then.
[[nodiscard]] StepResult create_databases();

// Step 3: the broker's virtual host "tavo" and its user "tavo" (password from `BROKER_PASSWORD`,
// given on standard input, never as an argument), rights and tag; in the "rabbitmq" container,
// else with the machine's `rabbitmqctl`. When neither is there yet but Docker is, step 6 does it
// once the file's broker runs.
[[nodiscard]] StepResult configure_rabbitmq();

// Step 4: writes the built-in Compose file to the configured path (mode 0600: it holds the
// passwords). An existing file with other content is kept beside it first as
// "<name>.<UTC time>.bak".
[[nodiscard]] StepResult generate_compose_file();

// Step 6: `docker compose up -d` (else `docker-compose`), then the databases and the broker user
// once the file's own database and broker accept them, within `patience`.
[[nodiscard]] StepResult start_services(const SetupPatience& patience = {});

// Step 7: every container of the built-in file must run; waits up to `patience` for them. Fails
// naming the ones that do not.
[[nodiscard]] StepResult health_check(const SetupPatience& patience = {});

[[nodiscard]] Answer setup_check_prerequisites(const Arguments& args);
[[nodiscard]] Answer setup_create_databases(const Arguments& args);
[[nodiscard]] Answer setup_configure_rabbitmq(const Arguments& args);
[[nodiscard]] Answer setup_generate_config(const Arguments& args);
[[nodiscard]] Answer setup_pull_images(const Arguments& args);
[[nodiscard]] Answer setup_start_services(const Arguments& args);
[[nodiscard]] Answer setup_health_check(const Arguments& args);
[[nodiscard]] Answer setup_configure_backups(const Arguments& args);
[[nodiscard]] Answer setup_install_daemon(const Arguments& args);

}  // namespace corlen::commands
