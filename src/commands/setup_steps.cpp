/*
 * Carries out the set-up steps by running the docker, mysql and rabbitmqctl clients and turning
 * their exit state and error output into success or one error text. Step 2 and step 3 may find
 * their server not there yet and then report success; start_services repeats their work once
 * Compose has brought the containers up. This relies on each such command being repeatable,
 * through IF NOT EXISTS or by accepting an "already exists" answer. No state is held between
 * steps: they read the configuration and the broker password afresh where they need them. The
 * setup_ functions at the end adapt the steps to the command interface.
 */
#include "commands/setup_steps.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/history.hpp"
#include "commands/setup_compose.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "infra/docker_client.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/system_service.hpp"
#include "services/detection.hpp"
#include "services/prerequisites.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;
namespace log = infra::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_target = "tavo_corlen::commands";
// Generous bounds so a hung engine, registry or server cannot hold a step for ever.
constexpr auto k_client_timeout = 2min;
// Applies to one image, since setup_pull_images runs a separate `docker pull` for each.
constexpr auto k_pull_timeout = 30min;
// Applies to each of the two attempts in compose_up, so together they may take up to an hour.
constexpr auto k_compose_timeout = 30min;

// `started` is false whenever run_process returns an error, and `success` is then false too.
// `error` may hold text even after a success, because tools also print warnings to standard error,
// so test `success` and not whether the text is empty.
struct Ran {
    bool started = false;
    bool success = false;
    std::string error;  // the operating system's text when not started, else standard error
};

// Needs a non-empty `argv`, because its first element names the tool in the fallback text. `input`
// goes to the child's standard input and `env` carries values that should stay off the command
// line.
Ran run(std::vector<std::string> argv, std::chrono::milliseconds timeout,
        std::optional<std::string> input = std::nullopt,
        std::vector<std::pair<std::string, std::string>> env = {}) {
    const infra::Command command{
        .argv = std::move(argv), .env = std::move(env), .stdin_data = std::move(input)};
    const auto ran = infra::run_process(command, timeout);
    if (!ran) {
        return {.started = false, .success = false, .error = error::reason_text(ran.error())};
    }
    std::string error(infra::trim(infra::decode_utf8_lossy(ran->err)));
    // A tool that fails silently (docker exec into a container that stops meanwhile) still
    // gives the step's text a reason.
    if (!ran->success() && error.empty()) {
        // The signal is looked at first, since a process ended by one has no exit status of its
        // own to report. A silent exit with status 3 gives "docker exited with status 3".
        error = ran->signal != 0
                    ? fmt::format("{} was ended by signal {}", command.argv[0], ran->signal)
                    : fmt::format("{} exited with status {}", command.argv[0], ran->exit_code);
    }
    return {.started = true, .success = ran->success(), .error = std::move(error)};
}

// Both spellings count as done, which lets the broker steps run again over an earlier set-up.
bool already_exists(std::string_view text) {
    return text.find("already exists") != std::string_view::npos ||
           text.find("already_exists") != std::string_view::npos;
}

error::Result<config::CorlenConfig> load() {
    return config::load_config();
}

Answer answer_of(const StepResult& result) {
    return result ? encode_unit() : Answer(std::unexpected(result.error()));
}

// ---- databases

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The client's errors for a server that does not answer (yet): refused, no socket, lost.
bool server_not_answering(std::string_view text) {
    return text.find("ERROR 2002") != std::string_view::npos ||
           text.find("ERROR 2003") != std::string_view::npos ||
           text.find("ERROR 2013") != std::string_view::npos;
}

// Names are in backticks as MySQL identifiers. IF NOT EXISTS leaves existing databases and their
// data alone, so step 2 and step 6 can both send this batch.
std::string create_databases_sql() {
    std::vector<std::string> statements;
    for (const std::string_view name : services::EXPECTED_DATABASES) {
        statements.push_back(fmt::format(
            "CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;",
            name));
    }
    return fmt::format("{}", fmt::join(statements, "\n"));
}

// The `mysql` client against the configured server. "--no-defaults" first: a password in an
// option file would win over MYSQL_PWD.
Ran run_mysql(const config::CorlenConfig& config, std::string_view sql) {
    // TCP is forced because the client would otherwise use the Unix socket for "localhost" and
    // ignore the port, missing a server that is published from a container. The password travels
    // in the environment, so it does not show in the process list.
    return run(
        {"mysql", "--no-defaults", "--protocol=TCP", "-h" + config.mysql_host,
         fmt::format("-P{}", config.mysql_port), "-u" + config.mysql_user, "-e", std::string(sql)},
        k_client_timeout, std::nullopt, infra::mysql_client_environment(config.mysql_password));
}

enum class WhenDown { defer, fail };

// One attempt with no waiting; databases_once_started is the variant that retries.
StepResult create_databases_on(const config::CorlenConfig& config, WhenDown when_down) {
    const Ran ran = run_mysql(config, create_databases_sql());
    if (!ran.started) {
        return std::unexpected(fmt::format("Failed to run mysql: {}", ran.error));
    }
    if (!ran.success) {
        // Deferring needs a loopback host as well as a connection error. Starting the Compose file
        // cannot bring up a remote server, and an answer such as a refused login would not change
        // by waiting, so both are reported at once.
        if (when_down == WhenDown::defer && is_loopback(config.mysql_host) &&
            server_not_answering(ran.error)) {
            log::info(k_target,
                      "Setup: MySQL is not running yet; the databases are created when the "
                      "services start");
            return {};
        }
        return std::unexpected(fmt::format("Database creation failed: {}", ran.error));
    }
    log::info(k_target, "Setup: created {} databases", services::EXPECTED_DATABASES.size());
    return {};
}

// ---- broker

enum class Broker { container, machine };

// Runs the same arguments either through `docker exec` in the container named rabbitmq or
// directly. For a container, `started` only means that the docker client was launched; a missing
// container or a broker that is still booting shows up as a failed run.
Ran rabbitmqctl(Broker broker, std::vector<std::string> args,
                std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv;
    if (broker == Broker::container) {
        argv = {"docker", "exec"};
        // Without -i, docker exec does not pass standard input on, and add_user would find no
        // password to read.
        if (input) {
            argv.emplace_back("-i");
        }
        argv.insert(argv.end(), {"rabbitmq", "rabbitmqctl"});
    } else {
        argv = {"rabbitmqctl"};
    }
    argv.insert(argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    return run(std::move(argv), k_client_timeout, std::move(input));
}

// The user, its rights and its tag once the virtual host is there. The password goes in on
// standard input: rabbitmqctl reads it there when the argument is left out.
StepResult configure_broker_user(Broker broker, const std::string& password) {
    struct FollowUp {
        std::vector<std::string> args;
        std::optional<std::string> input;
    };
    // The order matters: rights and tag can be set only on a user that exists, and the rights also
    // need the virtual host. The three ".*" patterns grant configure, write and read on every
    // resource in it.
    const std::array<FollowUp, 3> follow_ups = {{
        {{"add_user", "tavo"}, password + "\n"},
        {{"set_permissions", "-p", "tavo", "tavo", ".*", ".*", ".*"}, std::nullopt},
        {{"set_user_tags", "tavo", "administrator"}, std::nullopt},
    }};
    for (const FollowUp& step : follow_ups) {
        const Ran ran = rabbitmqctl(broker, step.args, step.input);
        if (!ran.started) {
            return std::unexpected(fmt::format("Failed to configure RabbitMQ: {}", ran.error));
        }
        // A command that ran but failed is logged and the loop goes on; only a failure to launch
        // ends the step with an error.
        if (!ran.success && !already_exists(ran.error)) {
            log::warn(k_target, "RabbitMQ command warning: {}", ran.error);
        }
    }
    log::info(k_target, "Setup: RabbitMQ configured (vhost=tavo, user=tavo)");
    return {};
}

// Docker's wording when the engine answers but has no container of that name. It tells "not
// created yet" apart from an engine that cannot be reached.
bool no_such_container(std::string_view text) {
    return text.find("No such container") != std::string_view::npos;
}

// ---- services

std::optional<std::string> compose_path_checked(const config::CorlenConfig& config) {
    // The overload with an error code does not throw. A path that cannot be examined, or that
    // names a directory, is treated like a missing file.
    std::error_code ignored;
    if (!fs::is_regular_file(config.docker_compose_path, ignored)) {
        return std::nullopt;
    }
    return config.docker_compose_path;
}

// Any failure of the plugin form leads to the separate docker-compose program, not just the
// plugin's absence. The text returned is that of the second attempt.
StepResult compose_up(const std::string& path) {
    if (run({"docker", "compose", "-f", path, "up", "-d"}, k_compose_timeout).success) {
        return {};
    }
    const Ran ran = run({"docker-compose", "-f", path, "up", "-d"}, k_compose_timeout);
    if (!ran.success) {
        return std::unexpected(fmt::format("Failed to start services: {}", ran.error));
    }
    return {};
}

// Runs `attempt` until it succeeds, fails for good, or `patience` has passed.
template <class Attempt>
StepResult retry_while_starting(const SetupPatience& patience, Attempt attempt) {
    // `attempt` returns its result and whether a failure may pass with time. It runs at least
    // once, even with no patience. The deadline is checked between attempts, so one that is under
    // way can run past it by its own timeout; when time is up, the last error is returned.
    const auto deadline = Clock::now() + patience.services_ready;
    while (true) {
        auto [result, starting] = attempt();
        if (result || !starting || Clock::now() >= deadline) {
            return result;
        }
        std::this_thread::sleep_for(patience.poll_interval);
    }
}

// Retries only while the server does not answer. A missing mysql client or a rejected login ends
// the wait at once, since neither mends itself as the container starts.
StepResult databases_once_started(const config::CorlenConfig& config,
                                  const SetupPatience& patience) {
    return retry_while_starting(patience, [&]() -> std::pair<StepResult, bool> {
        const Ran ran = run_mysql(config, create_databases_sql());
        if (ran.success) {
            log::info(k_target, "Setup: created {} databases", services::EXPECTED_DATABASES.size());
            return {StepResult{}, false};
        }
        return {std::unexpected(fmt::format("Database creation failed: {}", ran.error)),
                ran.started && server_not_answering(ran.error)};
    });
}

StepResult broker_once_started(const std::string& password, const SetupPatience& patience) {
    // Creating the virtual host doubles as the readiness test. A booting broker can fail in many
    // ways, so any failure is retried as long as the docker client itself can be launched.
    auto vhost = retry_while_starting(patience, [&]() -> std::pair<StepResult, bool> {
        const Ran ran = rabbitmqctl(Broker::container, {"add_vhost", "tavo"});
        if (ran.success || already_exists(ran.error)) {
            return {StepResult{}, false};
        }
        return {std::unexpected(fmt::format("RabbitMQ vhost creation failed: {}", ran.error)),
                ran.started};
    });
    if (!vhost) {
        return vhost;
    }
    // The broker has accepted a command by now, so the user set-up runs without a retry loop.
    return configure_broker_user(Broker::container, password);
}

// The state of each container of the built-in file that exists, by name.
error::Result<std::map<std::string, std::string>> container_states() {
    auto client = infra::make_docker_client();
    if (!client) {
        return std::unexpected(client.error());
    }
    auto listed = (*client)->list_containers(true);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::map<std::string, std::string> states;
    for (const auto& summary : *listed) {
        const auto names = summary.find("Names");
        const auto state = summary.find("State");
        // An entry without a usable first name cannot be matched to a service and is passed over
        // without failing the whole reading.
        if (names == summary.end() || !names->is_array() || names->empty() ||
            !names->front().is_string()) {
            continue;
        }
        std::string name = names->front().get<std::string>();
        // The Docker API puts a slash before container names, so "/tavosql" must become "tavosql"
        // to match the list.
        name.erase(0, name.find_first_not_of('/'));
        // Other containers on the machine are dropped here, so an empty map means that none of the
        // expected ones exists. A missing state is stored as "unknown", which not_running counts
        // as stopped.
        if (std::ranges::find(SETUP_CONTAINERS, name) != SETUP_CONTAINERS.end()) {
            states[name] = state != summary.end() && state->is_string() ? state->get<std::string>()
                                                                        : "unknown";
        }
    }
    return states;
}

// A container that does not exist counts the same as one in another state than "running". Names
// come out in the order of SETUP_CONTAINERS, which keeps the error text stable.
std::vector<std::string> not_running(const std::map<std::string, std::string>& states) {
    std::vector<std::string> names;
    for (const std::string_view name : SETUP_CONTAINERS) {
        const auto found = states.find(std::string(name));
        if (found == states.end() || found->second != "running") {
            names.emplace_back(name);
        }
    }
    return names;
}

std::string backup_name(const fs::path& path) {
    // Rounded down to whole seconds, because fmt's %S would otherwise print a fraction. The result
    // looks like docker-compose.yml.YYYYMMDDTHHMMSSZ.bak.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{}.{:%Y%m%dT%H%M%SZ}.bak", path.filename().string(), now);
}

StepResult keep_previous(const fs::path& path, const std::string& rendered) {
    std::error_code ignored;
    if (!fs::exists(path, ignored)) {
        return {};
    }
    const auto previous = infra::read_file(path);
    // Equal content needs no copy, so repeated runs with the same settings do not pile up backups.
    // A file that cannot be read is not taken as equal and goes on to the copy, whose failure
    // stops the step before anything is overwritten.
    if (previous && *previous == rendered) {
        return {};
    }
    const fs::path backup = path.parent_path() / backup_name(path);
    // The copy gets private access because the old file holds passwords too.
    if (auto copied = infra::copy_file_atomic(path, backup, infra::FileAccess::private_); !copied) {
        return std::unexpected(fmt::format("Cannot keep the previous docker-compose.yml: {}",
                                           error::reason_text(copied.error())));
    }
    log::info(k_target, "Setup: previous docker-compose.yml kept as {}", backup.string());
    return {};
}

}  // namespace

// Sends the batch once and accepts a local server that is still down. An empty password is an
// error here, while start_services merely skips the databases in that case.
StepResult create_databases() {
    log::info(k_target, "Setup: creating MySQL databases");
    const auto config = load();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    if (config->mysql_password.empty()) {
        return std::unexpected(
            std::string("MySQL password not configured. Set it in Settings first."));
    }
    return create_databases_on(*config, WhenDown::defer);
}

StepResult configure_rabbitmq() {
    log::info(k_target, "Setup: configuring RabbitMQ");
    const auto password = config::broker_password();
    if (!password) {
        return std::unexpected(
            fmt::format("Failed to configure RabbitMQ: {}", error::reason_text(password.error())));
    }
    // Adding the virtual host also finds out where the broker lives: the container is tried first,
    // then the machine's own rabbitmqctl. Whichever accepts it, or already has it, gets the user
    // set-up.
    const Ran in_container = rabbitmqctl(Broker::container, {"add_vhost", "tavo"});
    if (in_container.started && (in_container.success || already_exists(in_container.error))) {
        return configure_broker_user(Broker::container, *password);
    }
    const Ran on_machine = rabbitmqctl(Broker::machine, {"add_vhost", "tavo"});
    if (!on_machine.started) {
        // Success without any work needs both facts: no rabbitmqctl on the machine, and Docker
        // answering that the container does not exist. If docker could not be launched or failed
        // in another way, nothing shows that step 6 will help, so it is an error.
        if (in_container.started && no_such_container(in_container.error)) {
            log::info(k_target,
                      "Setup: RabbitMQ is not running yet; its user is created when the services "
                      "start");
            return {};
        }
        return std::unexpected(
            fmt::format("Cannot reach RabbitMQ. Is it running? ({})", on_machine.error));
    }
    if (!on_machine.success && !already_exists(on_machine.error)) {
        return std::unexpected(fmt::format("RabbitMQ vhost creation failed: {}", on_machine.error));
    }
    return configure_broker_user(Broker::machine, *password);
}

StepResult generate_compose_file() {
    log::info(k_target, "Setup: generating configuration files");
    const auto config = load();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    const fs::path path = config->docker_compose_path;
    // A bare file name has no parent and needs no directory; an empty path also passes here and is
    // turned down further on.
    if (path.has_parent_path()) {
        if (auto made = infra::make_directories(path.parent_path()); !made) {
            return std::unexpected(fmt::format("Cannot create directory {}: {}",
                                               path.parent_path().string(),
                                               error::reason_text(made.error())));
        }
    }
    const auto password = config::broker_password();
    if (!password) {
        return std::unexpected(fmt::format("Failed to write docker-compose.yml: {}",
                                           error::reason_text(password.error())));
    }
    // The whole text is ready before the old file is touched, so a missing broker password leaves
    // the existing file as it was.
    const std::string rendered = render_setup_compose(*config, config::image_registry(), *password);
    // The old file must be saved before the write below replaces it, and a failed save ends the
    // step. An empty path has nothing to save.
    if (auto kept = path.empty() ? StepResult{} : keep_previous(path, rendered); !kept) {
        return kept;
    }
    if (path.empty()) {
        return std::unexpected(
            std::string("Failed to write docker-compose.yml: No such file or directory"));
    }
    // Written atomically, so that a reader such as Compose does not meet half a file.
    if (auto written = infra::write_file_atomic(path, rendered, infra::FileAccess::private_);
        !written) {
        return std::unexpected(fmt::format("Failed to write docker-compose.yml: {}",
                                           error::reason_text(written.error())));
    }
    log::info(k_target, "Setup: wrote docker-compose.yml to {}", path.string());
    return {};
}

// The order is fixed: containers first, then the databases, then the broker user, since the later
// parts talk to what Compose has started. Both waits get the full `patience`, so with the default
// the two can add about six minutes to the Compose run.
StepResult start_services(const SetupPatience& patience) {
    log::info(k_target, "Setup: starting services");
    const auto config = load();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    const auto path = compose_path_checked(*config);
    if (!path) {
        return std::unexpected(
            fmt::format("docker-compose.yml not found at {}. Run 'Generate configuration' first.",
                        config->docker_compose_path));
    }
    // `up -d` returns once the containers are started, which is earlier than the servers in them
    // accept connections; hence the waits that follow.
    if (auto up = compose_up(*path); !up) {
        return up;
    }
    // On a new machine the file's own database and broker exist only now.
    if (!config->mysql_password.empty()) {
        if (auto made = databases_once_started(*config, patience); !made) {
            return std::unexpected(fmt::format("Failed to start services: {}", made.error()));
        }
    }
    const auto password = config::broker_password();
    if (!password) {
        return std::unexpected(
            fmt::format("Failed to start services: {}", error::reason_text(password.error())));
    }
    if (auto broker = broker_once_started(*password, patience); !broker) {
        return std::unexpected(fmt::format("Failed to start services: {}", broker.error()));
    }
    log::info(k_target, "Setup: services started");
    return {};
}

// Polls until no expected container is missing or stopped, or time runs out, then judges the last
// reading. It checks the container state Docker reports and does not call the services themselves.
StepResult health_check(const SetupPatience& patience) {
    log::info(k_target, "Setup: running health check");
    const auto deadline = Clock::now() + patience.services_ready;
    std::map<std::string, std::string> states;
    std::vector<std::string> stopped;
    while (true) {
        auto read = container_states();
        // A failed reading counts as no containers, so an engine that is briefly unreachable is
        // asked again until the deadline. The map is replaced on each round, so an old reading
        // cannot hide a container that has stopped since.
        states = read ? std::move(*read) : std::map<std::string, std::string>{};
        stopped = not_running(states);
        if (stopped.empty() || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(patience.poll_interval);
    }
    // Tells "none of the containers exists, or Docker gave no list" apart from "they exist but
    // none runs", which is tested next.
    if (states.empty()) {
        return std::unexpected(std::string(
            "No Tavo services detected. Ensure Docker is running and services started."));
    }
    const std::size_t total = SETUP_CONTAINERS.size();
    // Cannot go below zero, because `stopped` holds names from that same list, one for each at
    // most. With 11 names and 2 stopped, the text says 9/11.
    const std::size_t running = total - stopped.size();
    if (running == 0) {
        return std::unexpected(
            std::string("No services are running. Check Docker logs for errors."));
    }
    if (!stopped.empty()) {
        return std::unexpected(fmt::format("Health check: {}/{} services running. Stopped: {}",
                                           running, total, fmt::join(stopped, ", ")));
    }
    log::info(k_target, "Setup: health check passed ({}/{} running)", running, total);
    return {};
}

Answer setup_check_prerequisites(const Arguments& /*args*/) {
    log::info(k_target, "Setup: checking prerequisites");
    std::vector<std::string> missing;
    // Goes through the whole list before answering, so one message names everything that is
    // missing.
    for (const auto& status : services::collect_prerequisites()) {
        if (!status.installed) {
            missing.push_back(status.name);
        }
    }
    if (!missing.empty()) {
        return std::unexpected(
            fmt::format("Missing prerequisites: {}. Install them before proceeding.",
                        fmt::join(missing, ", ")));
    }
    log::info(k_target, "Setup: all prerequisites met");
    return encode_unit();
}

Answer setup_create_databases(const Arguments& /*args*/) {
    return answer_of(create_databases());
}

Answer setup_configure_rabbitmq(const Arguments& /*args*/) {
    return answer_of(configure_rabbitmq());
}

Answer setup_generate_config(const Arguments& /*args*/) {
    return answer_of(generate_compose_file());
}

Answer setup_pull_images(const Arguments& /*args*/) {
    log::info(k_target, "Setup: pulling Docker images");
    const std::string registry = config::image_registry();
    for (const std::string_view name : SETUP_IMAGES) {
        const std::string image = setup_image(registry, name);
        log::info(k_target, "Pulling image: {}", image);
        // Stops at the first image that fails. Docker keeps those already pulled, so a second run
        // finds their layers in place.
        const Ran ran = run({"docker", "pull", image}, k_pull_timeout);
        if (!ran.success) {
            return std::unexpected(fmt::format("Failed to pull {}: {}", image, ran.error));
        }
    }
    log::info(k_target, "Setup: pulled {} images", SETUP_IMAGES.size());
    return encode_unit();
}

Answer setup_start_services(const Arguments& /*args*/) {
    // Uses the default patience: three minutes for each wait, with a second between attempts.
    return answer_of(start_services());
}

Answer setup_health_check(const Arguments& /*args*/) {
    return answer_of(health_check());
}

Answer setup_configure_backups(const Arguments& /*args*/) {
    log::info(k_target, "Setup: configuring backups");
    const auto loaded = load();
    if (!loaded) {
        return std::unexpected(error::user_message(loaded.error()));
    }
    // The directory comes before the switch, so backups are not turned on in the settings when
    // there is no place to put them.
    if (auto made = backup::backups_dir(); !made) {
        return std::unexpected(fmt::format("Failed to create backups directory: {}",
                                           error::reason_text(made.error())));
    }
    const auto written = config::update_config([](config::CorlenConfig& config) {
        config.backup_enabled = true;
        return error::Result<void>{};
    });
    if (!written) {
        return std::unexpected(error::user_message(written.error()));
    }
    if (!written->mysql_password.empty()) {
        // Uses the settings as update_config returned them. The probe does not change the outcome:
        // a failure is logged as a warning and the step still succeeds, since the server may come
        // up later.
        if (run_mysql(*written, "SELECT 1").success) {
            log::info(k_target, "Setup: MySQL connectivity verified for backups");
        } else {
            log::warn(k_target,
                      "Setup: MySQL not reachable — backups will fail until database settings are "
                      "corrected");
        }
    }
    log::info(k_target, "Setup: backups configured");
    return encode_unit();
}

Answer setup_install_daemon(const Arguments& /*args*/) {
    log::info(k_target, "Setup: installing daemon service ({})", platform::service_platform_name());
    const auto installed = platform::install_system_service();
    if (!installed) {
        // The error is passed on as it comes, without a prefix or conversion.
        return std::unexpected(installed.error());
    }
    log::info(k_target, "Setup: {}", *installed);
    return encode_unit();
}

}  // namespace corlen::commands
