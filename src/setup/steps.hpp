// The ten steps of setting up a new deployment, in the order the set-up screen runs them:
// prerequisites, databases, broker, Compose file, images, start, health, backups, system service,
// HTTPS. Each answers nothing or one text for the person at the screen.
//
// Every step blocks on child processes (image pulls and starting the deployment may take minutes)
// and keeps no state: what it leaves is on the machine, and running it again repeats its work.
// One step runs at a time on the machine: each holds the set-up lock (`k_setup_lock_file` in the
// configuration directory) while it works, so a step started meanwhile, from this process or
// another, fails at once with `k_setup_busy_message`. An account that may not write the
// configuration directory is told what works (`platform::config_folder_refused_text`).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corlen::setup {

using StepResult = std::expected<void, std::string>;
// What a step that succeeded warns of, for the screen to show beside it.
using StepWarning = std::optional<std::string>;
// A step that may succeed with a warning: work put off, or left undone by others.
using StepOutcome = std::expected<StepWarning, std::string>;

// The warnings of steps 2 and 3 on a machine whose database or broker does not run yet.
inline constexpr std::string_view k_databases_put_off =
    "MySQL is not running yet: creating the databases is put off until the services start in "
    "step 6.";
inline constexpr std::string_view k_broker_put_off =
    "RabbitMQ is not running yet: its virtual host and user are put off until the services start "
    "in step 6.";

inline constexpr std::string_view k_setup_lock_file = "setup.lock";
inline constexpr std::string_view k_setup_busy_message =
    "Another set-up step is already running. Wait for it to finish.";

// How long the steps wait for the deployment they start: the database and the broker to accept
// their set-up, and every container to run. Both end as soon as what they wait for is there.
struct SetupPatience {
    std::chrono::milliseconds services_ready = std::chrono::minutes(3);
    std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
};

// Step 1: all four prerequisites must be present; fails with "Missing prerequisites: <names>.
// Install them before proceeding.".
[[nodiscard]] StepResult check_prerequisites();

// Step 2: creates the eight product databases on the configured server. A loopback server that
// does not answer yet is no failure: the Compose file's own database is started by step 6, which
// creates them then; the step warns `k_databases_put_off`.
[[nodiscard]] StepOutcome create_databases();

// Step 3: the broker's virtual host "tavo" and its user "tavo" (password from `BROKER_PASSWORD`,
// given on standard input, never as an argument), rights and tag. Decided from what runs, the same
// for any account and whatever its PATH: in the "rabbitmq" container when the engine lists it
// running; else, when something answers on the broker's port 5672 here, with the machine's
// `rabbitmqctl` (as root on Linux: Debian's answers root alone); else, with the engine there,
// step 6 does it once the file's broker runs (on Debian the machine's broker is stopped: the
// Compose file's owns its ports), and the step warns `k_broker_put_off`. With neither the engine
// nor a broker: "Cannot reach RabbitMQ. Is it running? (<the engine's error>)". Where the
// machine's broker runs and this account cannot get root's rights for its rabbitmqctl: "RabbitMQ
// runs on this machine, and only an administrator may configure it: this account (<account>)
// could not get administrator rights for rabbitmqctl. The deployment brings its own broker in
// step 6: an administrator stops the machine's (sudo systemctl disable --now rabbitmq-server
// epmd.socket epmd.service), then this step runs again.". A failed rabbitmqctl is named by the
// line of either output stream that says what failed (docker exec reports on standard output).
[[nodiscard]] StepOutcome configure_rabbitmq();

// Step 4: writes the built-in Compose file to the configured path (mode 0600: it holds the
// passwords). An existing file with other content is kept beside it first as
// "<name>.<UTC time>.bak".
[[nodiscard]] StepResult generate_compose_file();

// Step 5: pulls the nine product images; the first that cannot be pulled ends the step.
[[nodiscard]] StepResult pull_images();

// Step 6: `docker compose up -d` (else `docker-compose`), then the databases and the broker user
// once the file's own database and broker accept them, within `patience`.
[[nodiscard]] StepResult start_services(const SetupPatience& patience = {});

// Step 7: waits up to `patience` for every container of the built-in file to run; not at all when
// none of them exists (or the engine does not answer): nothing would start them. Fails when none
// exists or none runs; when only some run, succeeds with the warning "<running>/<total> services
// running. Stopped: <names>. Their logs are on the Services page.".
[[nodiscard]] StepOutcome health_check(const SetupPatience& patience = {});

// Step 8: switches backups on, prepares their directory and probes MySQL. A failed probe does not
// fail the step: it answers the warning "MySQL not reachable — backups will fail until database
// settings are corrected (<the client's reason>)", also logged.
[[nodiscard]] StepOutcome configure_backups();

// Step 9: installs the background service (`platform::operate_system_service`: from a person's
// account with root's rights asked for); its texts unchanged. Passes without asking for rights
// when the service is installed already and its daemon answers with this program's version,
// whoever installed it.
[[nodiscard]] StepResult install_daemon();

// Step 10: the HTTPS set-up as the window runs it (`set_up_https`, setup/tls_step.hpp), with its
// warning of what the set-up hands out that leads nowhere yet.
[[nodiscard]] StepOutcome configure_tls();

}  // namespace corlen::setup
