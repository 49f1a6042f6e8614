/*
 * Carries out the set-up steps of a deployment on this machine, from the prerequisites to HTTPS.
 * Each public function runs its work under the set-up lock and answers a failure as text for the
 * user; a `StepOutcome` can also succeed with a warning. Steps hand work on through the stored
 * configuration, the Compose file and the containers, so the file must be generated before the
 * services start. The database and broker steps may put their work off while no server answers;
 * starting the services does that work again, which is harmless because creating something that
 * exists counts as done.
 */
#include "setup/steps.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backup/history.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "config/version.hpp"
#include "docker_update/update.hpp"
#include "infra/docker_client.hpp"
#include "infra/file_lock.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/config_access.hpp"
#include "platform/daemon_status.hpp"
#include "platform/privileged.hpp"
#include "platform/service_access.hpp"
#include "platform/system_service.hpp"
#include "services/container_summary.hpp"
#include "services/detection.hpp"
#include "services/prerequisites.hpp"
#include "setup/compose.hpp"
#include "setup/tls_step.hpp"

namespace corlen::setup {
namespace {

namespace fs = std::filesystem;
namespace log = infra::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_target = "tavo_corlen::commands";
// Generous bounds so a hung engine, registry or server cannot hold a step for ever.
constexpr auto k_client_timeout = 2min;
// Holds for one image, not for the whole step: the nine pulls run one after another, so the step
// may last up to 9 x 30 = 270 minutes with the set-up lock held.
constexpr auto k_pull_timeout = 30min;
// Starting a new deployment pulls the database's and the broker's images first.
constexpr auto k_compose_up_timeout = 30min;
// The broker's AMQP port, and how long its probe waits for an answer on the loopback.
constexpr std::uint16_t k_broker_port = 5672;
constexpr int k_broker_probe_ms = 2000;

// The step's text for a failure: the program's words, or why it could not be run.
std::string failure_text(const error::Result<infra::ProcessOutput>& ran) {
    return ran ? ran->error_text() : error::reason_text(ran.error());
}

// A value in `ran` says just that the program ran to its end; its exit may still be a failure, so
// both are asked.
bool succeeded(const error::Result<infra::ProcessOutput>& ran) {
    return ran && ran->success();
}

error::Result<infra::ProcessOutput> run(std::vector<std::string> argv,
                                        std::chrono::milliseconds timeout,
                                        std::optional<std::string> input = std::nullopt,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    return infra::run_process(
        {.argv = std::move(argv), .env = std::move(env), .stdin_data = std::move(input)}, timeout);
}

// Both spellings are needed: the plain words of a message, and the form with underscores found in
// broker error names such as user_already_exists. A match lets a repeated step pass over what an
// earlier run made.
bool already_exists(std::string_view text) {
    return text.find("already exists") != std::string_view::npos ||
           text.find("already_exists") != std::string_view::npos;
}

// Both streams: `docker exec` reports its own failures (no such program in the container) on
// standard output.
bool already_exists(const infra::ProcessOutput& output) {
    return already_exists(output.error_output()) ||
           already_exists(infra::decode_utf8_lossy(output.out));
}

// Why a broker command failed: the line of standard error that says so, else standard output's.
std::string broker_reason(const infra::ProcessOutput& output) {
    if (std::string reason = infra::reason_from_output(output.err); !reason.empty()) {
        return reason;
    }
    if (std::string reason = infra::reason_from_output(output.out); !reason.empty()) {
        return reason;
    }
    // Neither stream had a line that names a reason, so the general error text has to do.
    return output.error_text();
}

std::string broker_failure_text(const error::Result<infra::ProcessOutput>& ran) {
    return ran ? broker_reason(*ran) : error::reason_text(ran.error());
}

// Runs `step` while holding the set-up lock; one step at a time on this machine.
template <class Step>
auto one_at_a_time(Step step) -> decltype(step()) {
    // `lock` must stay a named local: it lives until `step()` has returned its result. The return
    // type is taken from the step, so one wrapper serves both `StepResult` and `StepOutcome`,
    // whose errors are plain text.
    auto lock = infra::FileLock::acquire_for_run(config::config_dir() / k_setup_lock_file,
                                                 k_setup_busy_message);
    if (!lock) {
        // The refusals are tried from the most specific: another step holds the lock, the
        // configuration folder is refused to this account, and last the bare reason of the error.
        if (const auto* busy = lock.error().get_if<error::Validation>()) {
            return std::unexpected(busy->message);
        }
        auto refused = platform::config_folder_refused_text(lock.error());
        return std::unexpected(refused ? std::move(*refused) : error::reason_text(lock.error()));
    }
    return step();
}

// ---- databases

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The client's errors for a server that does not answer (yet): refused, no socket, lost.
bool server_not_answering(std::string_view text) {
    // An answer from the server itself, such as ERROR 1045 for a refused login, does not match. It
    // is therefore reported at once, neither put off nor retried.
    return text.find("ERROR 2002") != std::string_view::npos ||
           text.find("ERROR 2003") != std::string_view::npos ||
           text.find("ERROR 2013") != std::string_view::npos;
}

// IF NOT EXISTS lets the same statements run in the database step and again when the services
// start. A database that is already there is left as it is, its character set included.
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
error::Result<infra::ProcessOutput> run_mysql(const config::CorlenConfig& config,
                                              std::string_view sql) {
    // TCP is forced because the client would otherwise use a Unix socket for "localhost" and pass
    // over the configured port. The password travels in the environment, since arguments can be
    // seen in the process list.
    return run(
        {"mysql", "--no-defaults", "--protocol=TCP", "-h" + config.mysql_host,
         fmt::format("-P{}", config.mysql_port), "-u" + config.mysql_user, "-e", std::string(sql)},
        k_client_timeout, std::nullopt, infra::mysql_client_environment(config.mysql_password));
}

StepOutcome create_databases_on(const config::CorlenConfig& config) {
    const auto ran = run_mysql(config, create_databases_sql());
    if (!ran) {
        return std::unexpected(fmt::format("Failed to run mysql: {}", failure_text(ran)));
    }
    if (!ran->success()) {
        // Only a server on this machine can be the one that the Compose file will bring up, so
        // only there is silence a reason to wait for the start of the services. A remote server
        // that does not answer is a failure. The put-off text is returned as a value, which makes
        // the step succeed with a warning.
        if (is_loopback(config.mysql_host) && server_not_answering(ran->error_output())) {
            log::info(k_target, "Setup: {}", k_databases_put_off);
            return std::string(k_databases_put_off);
        }
        return std::unexpected(fmt::format("Database creation failed: {}", ran->error_text()));
    }
    log::info(k_target, "Setup: created {} databases", services::EXPECTED_DATABASES.size());
    return StepWarning{};
}

// ---- broker

enum class Broker { container, machine };

error::Result<infra::ProcessOutput> rabbitmqctl(Broker broker, std::vector<std::string> args,
                                                std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv;
    if (broker == Broker::container) {
        argv = {"docker", "exec"};
        // Without -i, `docker exec` does not connect standard input, and the password written
        // there would not reach rabbitmqctl.
        if (input) {
            argv.emplace_back("-i");
        }
        argv.insert(argv.end(), {"rabbitmq", "rabbitmqctl"});
    } else {
        argv = {"rabbitmqctl"};
    }
    argv.insert(argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
#if !defined(__APPLE__)
    // Debian's rabbitmqctl lies in /usr/sbin and answers root (and rabbitmq) alone.
    if (broker == Broker::machine) {
        // A refusal of root rights comes back as an error and not as a failed exit;
        // `configure_rabbitmq_now` looks for `PermissionDenied` in it to give the administrator's
        // advice.
        return platform::run_as_root_output(std::move(argv), k_client_timeout, {},
                                            std::move(input));
    }
#endif
    return run(std::move(argv), k_client_timeout, std::move(input));
}

// The user, its rights and its tag once the virtual host is there. The password goes in on
// standard input: rabbitmqctl reads it there when the argument is left out.
StepResult configure_broker_user(Broker broker, const std::string& password) {
    struct FollowUp {
        std::vector<std::string> args;
        std::optional<std::string> input;
    };
    // The order matters: rights and tag can be set only for a user that exists, and the rights
    // also need the virtual host. The three ".*" stand for configure, write and read on every
    // resource name. The line break ends the password line that rabbitmqctl reads.
    const std::array<FollowUp, 3> follow_ups = {{
        {{"add_user", "tavo"}, password + "\n"},
        {{"set_permissions", "-p", "tavo", "tavo", ".*", ".*", ".*"}, std::nullopt},
        {{"set_user_tags", "tavo", "administrator"}, std::nullopt},
    }};
    for (const FollowUp& step : follow_ups) {
        const auto ran = rabbitmqctl(broker, step.args, step.input);
        // A command that could not be run ends the step, as the next ones would fare no better.
        // One that ran and reported a failure is logged below, and the loop goes on.
        if (!ran) {
            return std::unexpected(
                fmt::format("Failed to configure RabbitMQ: {}", failure_text(ran)));
        }
        if (!ran->success() && !already_exists(*ran)) {
            log::warn(k_target, "RabbitMQ command warning: {}", broker_reason(*ran));
        }
    }
    log::info(k_target, "Setup: RabbitMQ configured (vhost=tavo, user=tavo)");
    return {};
}

// Where the broker's user can be made: in the file's broker container, in the machine's own
// broker, or not yet (step 6 makes it once the file's broker runs).
enum class BrokerPlace { container, machine, later };

// Something accepts connections on the broker's AMQP port of this machine.
bool machine_broker_answers() {
    // Non-blocking, so that the wait for the connection is bounded by `poll` and not by the
    // system's own connect timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(k_broker_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // The connection is still being made. `poll` reports the socket writable on a refusal as well
    // as on success, so SO_ERROR decides: 0 means connected, ECONNREFUSED that nobody listens. A
    // timeout makes `poll` return 0 and counts as no answer.
    if (!answered && errno == EINPROGRESS) {
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        int error = 0;
        socklen_t size = sizeof(error);
        answered = ::poll(&waiting, 1, k_broker_probe_ms) == 1 &&
                   ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return answered;
}

// Decides from what runs, never from which programs this account may start: the file's broker
// container when it runs; else the machine's own broker when its port answers; else, with an
// engine to start the file's broker in step 6, later. Fails with the engine's reason when neither
// the engine nor a broker answers.
std::expected<BrokerPlace, std::string> broker_place() {
    // Kept and not returned at once: a machine without a usable engine may still have a broker of
    // its own, which the port probe finds.
    std::optional<std::string> engine_failure;
    auto client = infra::make_docker_client();
    if (!client) {
        engine_failure = error::reason_text(client.error());
    } else if (auto listed = (*client)->list_containers(true); !listed) {
        engine_failure = error::reason_text(listed.error());
    } else {
        for (const auto& summary : *listed) {
            // A "rabbitmq" container in another state, say "exited", does not count, since `docker
            // exec` needs a running one.
            if (services::summary_name(summary) == "rabbitmq" &&
                services::summary_text(summary, "State") == "running") {
                return BrokerPlace::container;
            }
        }
    }
    // Asked only after the containers: a broker container that publishes the port would answer
    // here too and be taken for the machine's own.
    if (machine_broker_answers()) {
        return BrokerPlace::machine;
    }
    // The engine's failure matters only now that no broker answers either. If the engine did list
    // its containers, step 6 can start the broker, and the work is put off.
    if (engine_failure) {
        return std::unexpected(*engine_failure);
    }
    return BrokerPlace::later;
}

// The machine's broker runs, and only root may use its rabbitmqctl: the deployment's own broker
// needs its ports anyway, so stopping it ends the matter for good.
std::string machine_broker_needs_rights_text() {
    return fmt::format(
        "RabbitMQ runs on this machine, and only an administrator may configure it: this account "
        "({}) could not get administrator rights for rabbitmqctl. The deployment brings its own "
        "broker in step 6: an administrator stops the machine's (sudo systemctl disable --now "
        "rabbitmq-server epmd.socket epmd.service), then this step runs again.",
        platform::this_account());
}

StepOutcome configure_rabbitmq_now() {
    log::info(k_target, "Setup: configuring RabbitMQ");
    // Read before the broker is touched, so a password that cannot be had leaves no half-made
    // virtual host behind.
    const auto password = config::broker_password();
    if (!password) {
        return std::unexpected(
            fmt::format("Failed to configure RabbitMQ: {}", error::reason_text(password.error())));
    }
    const auto place = broker_place();
    if (!place) {
        return std::unexpected(
            fmt::format("Cannot reach RabbitMQ. Is it running? ({})", place.error()));
    }
    if (*place == BrokerPlace::later) {
        log::info(k_target, "Setup: {}", k_broker_put_off);
        return std::string(k_broker_put_off);
    }
    const Broker broker = *place == BrokerPlace::container ? Broker::container : Broker::machine;
    // The virtual host comes first because the user's rights are set on it. This is also the first
    // command the broker gets, so its failure to run is reported as a broker that cannot be
    // reached.
    const auto vhost = rabbitmqctl(broker, {"add_vhost", "tavo"});
    if (!vhost) {
        if (broker == Broker::machine &&
            vhost.error().get_if<error::PermissionDenied>() != nullptr) {
            return std::unexpected(machine_broker_needs_rights_text());
        }
        return std::unexpected(
            fmt::format("Cannot reach RabbitMQ. Is it running? ({})", failure_text(vhost)));
    }
    // From here on the two brokers are treated alike. A virtual host left by an earlier run is
    // accepted, so the step can be repeated; another failure stops it before a user is made.
    if (!vhost->success() && !already_exists(*vhost)) {
        return std::unexpected(
            fmt::format("RabbitMQ vhost creation failed: {}", broker_reason(*vhost)));
    }
    if (auto configured = configure_broker_user(broker, *password); !configured) {
        return std::unexpected(std::move(configured.error()));
    }
    return StepWarning{};
}

// ---- services

// Runs `attempt` until it succeeds, fails for good, or `patience` has passed.
template <class Attempt>
StepResult retry_while_starting(const SetupPatience& patience, Attempt attempt) {
    // Taken once from the steady clock, so a change of the system time neither shortens nor
    // extends the wait.
    const auto deadline = Clock::now() + patience.services_ready;
    while (true) {
        auto [result, starting] = attempt();
        // The deadline is looked at after an attempt, so at least one is made even with no
        // patience at all. With 10 s of patience, a 3 s interval and instant failures, attempts
        // fall at 0, 3, 6, 9 and 12 s, and the last one's error is returned.
        if (result || !starting || Clock::now() >= deadline) {
            return result;
        }
        std::this_thread::sleep_for(patience.poll_interval);
    }
}

StepResult databases_once_started(const config::CorlenConfig& config,
                                  const SetupPatience& patience) {
    // The flag beside the result says whether waiting can help. It is set only when the client ran
    // and the server gave no answer; a missing client or a refused login ends the wait at once.
    return retry_while_starting(patience, [&]() -> std::pair<StepResult, bool> {
        const auto ran = run_mysql(config, create_databases_sql());
        if (succeeded(ran)) {
            log::info(k_target, "Setup: created {} databases", services::EXPECTED_DATABASES.size());
            return {StepResult{}, false};
        }
        return {std::unexpected(fmt::format("Database creation failed: {}", failure_text(ran))),
                ran && server_not_answering(ran->error_output())};
    });
}

// Creating the virtual host doubles as the test that the broker is up. The user follows once,
// outside the retry, because by then the broker has accepted a command.
StepResult broker_once_started(const std::string& password, const SetupPatience& patience) {
    auto vhost = retry_while_starting(patience, [&]() -> std::pair<StepResult, bool> {
        const auto ran = rabbitmqctl(Broker::container, {"add_vhost", "tavo"});
        if (succeeded(ran) || (ran && already_exists(*ran))) {
            return {StepResult{}, false};
        }
        // Wider than for the database: every failed exit counts as still starting, whatever its
        // text. Only a command that could not be run at all ends the retry early, so a lasting
        // refusal is reported when the patience is used up.
        return {std::unexpected(
                    fmt::format("RabbitMQ vhost creation failed: {}", broker_failure_text(ran))),
                ran.has_value()};
    });
    if (!vhost) {
        return vhost;
    }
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
        const std::string name = services::summary_name(summary);
        // Other containers on the machine are passed over. One of the file's containers that does
        // not exist gets no entry, so an empty map means that none of them is there.
        if (std::ranges::find(SETUP_CONTAINERS, name) != SETUP_CONTAINERS.end()) {
            const std::string state = services::summary_text(summary, "State");
            states[name] = state.empty() ? "unknown" : state;
        }
    }
    return states;
}

// Walks the file's list and not the map, so a container that was never created counts as not
// running too, and the names come in the file's order.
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
    // Cut to whole seconds, as the format would otherwise print fractions into the file name. The
    // time is UTC, which the Z in the name says.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{}.{:%Y%m%dT%H%M%SZ}.bak", path.filename().string(), now);
}

StepResult keep_previous(const fs::path& path, const std::string& rendered) {
    std::error_code ignored;
    if (!fs::exists(path, ignored)) {
        return {};
    }
    const auto previous = infra::read_file(path);
    // The same content needs no copy, so repeated runs do not pile up backups. A file that cannot
    // be read is not taken for equal: it goes on to the copy, whose failure stops the step before
    // anything is replaced.
    if (previous && *previous == rendered) {
        return {};
    }
    const fs::path backup = path.parent_path() / backup_name(path);
    // Kept private like the file itself, since a Compose file written by this step contains the
    // passwords.
    if (auto copied = infra::copy_file_atomic(path, backup, infra::FileAccess::private_); !copied) {
        return std::unexpected(fmt::format("Cannot keep the previous docker-compose.yml: {}",
                                           error::reason_text(copied.error())));
    }
    log::info(k_target, "Setup: previous docker-compose.yml kept as {}", backup.string());
    return {};
}

StepResult generate_compose_file_now() {
    log::info(k_target, "Setup: generating configuration files");
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    const fs::path path = config->docker_compose_path;
    // A bare file name has no parent folder and needs none made. An empty path passes here as well
    // and is refused further down.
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
    if (path.empty()) {
        return std::unexpected(
            std::string("Failed to write docker-compose.yml: No such file or directory"));
    }
    const std::string rendered = render_setup_compose(*config, config::image_registry(), *password);
    // Must come before the write, which replaces the file. If the copy fails, the step ends with
    // the old Compose file still in place.
    if (auto kept = keep_previous(path, rendered); !kept) {
        return kept;
    }
    // Private, because the rendered text holds the MySQL and the broker password. The atomic write
    // keeps a reader, or a broken-off run, from meeting half a file.
    if (auto written = infra::write_file_atomic(path, rendered, infra::FileAccess::private_);
        !written) {
        return std::unexpected(fmt::format("Failed to write docker-compose.yml: {}",
                                           error::reason_text(written.error())));
    }
    log::info(k_target, "Setup: wrote docker-compose.yml to {}", path.string());
    return {};
}

StepResult start_services_now(const SetupPatience& patience) {
    log::info(k_target, "Setup: starting services");
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    std::error_code ignored;
    // Checked first so that the user is told which step to run, instead of getting the Compose
    // program's own error.
    if (!fs::is_regular_file(config->docker_compose_path, ignored)) {
        return std::unexpected(
            fmt::format("docker-compose.yml not found at {}. Run 'Generate configuration' first.",
                        config->docker_compose_path));
    }
    // With -d the command returns once the containers are started, not when the servers in them
    // accept connections. That is why the database and broker work below retries.
    if (auto up = docker_update::run_docker_compose(config->docker_compose_path, {"up", "-d"},
                                                    k_compose_up_timeout);
        !up) {
        const auto* docker = up.error().get_if<error::Docker>();
        return std::unexpected(
            fmt::format("Failed to start services: {}",
                        docker != nullptr ? docker->message : error::reason_text(up.error())));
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
    // The broker gets a deadline of its own: time spent waiting for the database is not taken off
    // it, so the two waits together may last twice `services_ready`.
    if (auto broker = broker_once_started(*password, patience); !broker) {
        return std::unexpected(fmt::format("Failed to start services: {}", broker.error()));
    }
    log::info(k_target, "Setup: services started");
    return {};
}

StepOutcome health_check_now(const SetupPatience& patience) {
    log::info(k_target, "Setup: running health check");
    const auto deadline = Clock::now() + patience.services_ready;
    std::map<std::string, std::string> states;
    std::vector<std::string> stopped;
    while (true) {
        auto read = container_states();
        // A failed listing counts as no containers, which ends the loop at once and gives the
        // message about Docker not running.
        states = read ? std::move(*read) : std::map<std::string, std::string>{};
        stopped = not_running(states);
        // Without a container of the file nothing will start one: no reason to wait.
        if (stopped.empty() || states.empty() || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(patience.poll_interval);
    }
    if (states.empty()) {
        return std::unexpected(std::string(
            "No Tavo services detected. Ensure Docker is running and services started."));
    }
    const std::size_t total = SETUP_CONTAINERS.size();
    // `stopped` also holds the containers that do not exist, so this counts what really runs: with
    // 2 of the 11 names in it, 9 are running.
    const std::size_t running = total - stopped.size();
    // Containers exist, but none had come up by the deadline. A single running service is enough
    // to get past this and end with a warning at worst.
    if (running == 0) {
        return std::unexpected(
            std::string("No services are running. Check Docker logs for errors."));
    }
    // A service that keeps restarting must not block the backup, service and HTTPS steps.
    StepWarning warning;
    if (!stopped.empty()) {
        log::warn(k_target, "Health check: {}/{} services running. Stopped: {}", running, total,
                  fmt::join(stopped, ", "));
        warning =
            fmt::format("{}/{} services running. Stopped: {}. Their logs are on the Services page.",
                        running, total, fmt::join(stopped, ", "));
    }
    log::info(k_target, "Setup: health check passed ({}/{} running)", running, total);
    return warning;
}

StepOutcome configure_backups_now() {
    log::info(k_target, "Setup: configuring backups");
    // Only the check matters here, the value is not used: an unreadable configuration is reported
    // before the folder is touched.
    const auto loaded = config::load_config();
    if (!loaded) {
        return std::unexpected(error::user_message(loaded.error()));
    }
    // Comes before the switch is stored, so backups are not turned on while their folder cannot be
    // had.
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
    StepWarning warning;
    // Uses the configuration that the update returned, so the probe tests the settings as they now
    // stand. Backups stay enabled when it fails, and the user gets a warning; without a password
    // there is nothing to probe.
    if (!written->mysql_password.empty()) {
        if (const auto probed = run_mysql(*written, "SELECT 1"); succeeded(probed)) {
            log::info(k_target, "Setup: MySQL connectivity verified for backups");
        } else {
            warning = fmt::format(
                "MySQL not reachable — backups will fail until database settings are corrected "
                "({})",
                failure_text(probed));
            log::warn(k_target, "Setup: {}", *warning);
        }
    }
    log::info(k_target, "Setup: backups configured");
    return warning;
}

// Being installed is not enough: a daemon that answers with another version than this program's
// counts as not done, and `install_daemon` then runs the installation again.
bool daemon_installed_and_answering() {
    const auto status = platform::system_service_status();
    if (!status || !status->installed) {
        return false;
    }
    return platform::answering_daemon_version() == config::k_version;
}

}  // namespace

StepResult check_prerequisites() {
    return one_at_a_time([]() -> StepResult {
        log::info(k_target, "Setup: checking prerequisites");
        // A value here is the text about what is missing, so the branch is the failure and falling
        // through means success.
        if (auto unmet = services::prerequisites_unmet(services::collect_prerequisites())) {
            return std::unexpected(std::move(*unmet));
        }
        log::info(k_target, "Setup: all prerequisites met");
        return {};
    });
}

StepOutcome create_databases() {
    return one_at_a_time([]() -> StepOutcome {
        log::info(k_target, "Setup: creating MySQL databases");
        const auto config = config::load_config();
        if (!config) {
            return std::unexpected(error::user_message(config.error()));
        }
        // Refused before the client is run: with no password stored, the user is sent to the
        // settings instead of getting a login error.
        if (config->mysql_password.empty()) {
            return std::unexpected(
                std::string("MySQL password not configured. Set it in Settings first."));
        }
        return create_databases_on(*config);
    });
}

StepOutcome configure_rabbitmq() {
    return one_at_a_time(configure_rabbitmq_now);
}

StepResult generate_compose_file() {
    return one_at_a_time(generate_compose_file_now);
}

StepResult pull_images() {
    return one_at_a_time([]() -> StepResult {
        log::info(k_target, "Setup: pulling Docker images");
        const std::string registry = config::image_registry();
        for (const std::string_view name : SETUP_IMAGES) {
            const std::string image = setup_image(registry, name);
            log::info(k_target, "Pulling image: {}", image);
            const auto ran = run({"docker", "pull", image}, k_pull_timeout);
            // The first failure ends the step. Images pulled before it stay with the engine, so a
            // later run need not download them again.
            if (!succeeded(ran)) {
                return std::unexpected(
                    fmt::format("Failed to pull {}: {}", image, failure_text(ran)));
            }
        }
        log::info(k_target, "Setup: pulled {} images", SETUP_IMAGES.size());
        return {};
    });
}

StepResult start_services(const SetupPatience& patience) {
    // `patience` may be captured by reference because the wrapper runs the step before this
    // function returns.
    return one_at_a_time([&] { return start_services_now(patience); });
}

StepOutcome health_check(const SetupPatience& patience) {
    return one_at_a_time([&] { return health_check_now(patience); });
}

StepOutcome configure_backups() {
    return one_at_a_time(configure_backups_now);
}

StepResult install_daemon() {
    return one_at_a_time([]() -> StepResult {
        log::info(k_target, "Setup: installing daemon service ({})",
                  platform::service_platform_name());
        // Done already (by an administrator, for an account that may not do it): nothing to ask
        // rights for.
        if (daemon_installed_and_answering()) {
            log::info(k_target, "Setup: the daemon service is installed and answers on version {}",
                      config::k_version);
            return {};
        }
        // Reached only when the daemon is missing or not answering on this version. The service
        // operation's error is already text for the user and is passed on unchanged; on success
        // its value is the text to log.
        const auto installed =
            platform::operate_system_service(platform::ServiceOperation::install);
        if (!installed) {
            return std::unexpected(installed.error());
        }
        log::info(k_target, "Setup: {}", *installed);
        return {};
    });
}

StepOutcome configure_tls() {
    return one_at_a_time([]() -> StepOutcome {
        if (auto done = set_up_https(); !done) {
            return std::unexpected(std::move(done.error()));
        }
        // Asked for only once HTTPS is set up. What it returns becomes the step's outcome, so it
        // can add a warning to a step that has done its work.
        return https_hand_out_warning();
    });
}

}  // namespace corlen::setup
