/*
 * Installs a prerequisite and settles the services that come with the broker.
 * `install_prerequisite` asks for an installed version and returns at once if it finds one;
 * otherwise it looks up the package and hands it to the platform's installer. `apt_install` runs
 * nothing itself: it describes apt-get in a `PackageManager`, and `install_package` does the
 * probing, running and reporting. `finish_broker_install` is a separate step, taken after the
 * Erlang and broker installs, and it reports through the log alone.
 */
#include "installer/apt_install.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/privileged.hpp"

namespace corlen::installer {
namespace {

constexpr std::string_view k_log_target = "tavo_corlen::commands";

// What Debian's broker packages start, which this program's own installation stops: the
// deployment's broker publishes their ports.
constexpr std::string_view k_broker_units_off =
    "sudo systemctl disable --now rabbitmq-server epmd.socket epmd.service";

// Erlang is installed here only for the broker, which still lacks its own package then.
std::string admin_advice(std::string_view package) {
    if (package == "erlang-base") {
        return fmt::format(
            "installs it with RabbitMQ in a terminal with 'sudo apt-get install erlang-base "
            "rabbitmq-server', then stops what their packages start, as this program's "
            "installation does: '{}'",
            k_broker_units_off);
    }
    if (package == "rabbitmq-server") {
        return fmt::format(
            "installs it in a terminal with 'sudo apt-get install rabbitmq-server', then stops "
            "what its package starts, as this program's installation does: '{}'",
            k_broker_units_off);
    }
    return fmt::format("installs it in a terminal with 'sudo apt-get install {}'", package);
}

}  // namespace

InstallResult apt_install(InstallEventSink& sink, std::string_view software,
                          std::string_view package, const AptTimeouts& timeouts) {
    // `admin_advice` replaces the shared default text, which would name the install command but
    // not the services to stop afterwards.
    return install_package(
        sink, software, package,
        PackageManager{
            .program = "apt-get",
            .install_arguments = {"install", "-y"},
            // No question may wait for a person: there is no terminal to answer it.
            .environment = {{"DEBIAN_FRONTEND", "noninteractive"}},
            .missing_event = "apt-get not found",
            .missing_error = "apt-get is not installed",
            .accepts =
                [](std::string_view name) {
                    // Whole names are compared, so "rabbitmq-server=3.12" is refused although
                    // apt-get itself would understand it.
                    return std::ranges::find(k_apt_packages, name) != k_apt_packages.end();
                },
            .refusal = "Package '{}' is not in the allowed list",
            .probe_timeout = timeouts.probe,
            .install_timeout = timeouts.install,
            .as_root = true,
            .admin_advice = admin_advice,
        });
}

std::optional<std::string_view> prerequisite_package(std::string_view software) {
#if defined(__APPLE__)
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_packages = {
        {{"MySQL", "mysql"}, {"Erlang", "erlang"}, {"RabbitMQ", "rabbitmq"}}};
#else
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_packages = {
        {{"MySQL", "default-mysql-client"},
         {"Erlang", "erlang-base"},
         {"RabbitMQ", "rabbitmq-server"}}};
#endif
    // The match is exact and case-sensitive: "MySQL" gives "default-mysql-client" off macOS, while
    // "mysql" finds nothing.
    const auto found = std::ranges::find(k_packages, software,
                                         &std::pair<std::string_view, std::string_view>::first);
    if (found == k_packages.end()) {
        return std::nullopt;
    }
    // The view stays valid after the local array is gone, because it points into a string literal.
    return found->second;
}

InstallResult install_prerequisite(InstallEventSink& sink, std::string_view software,
                                   std::chrono::milliseconds probe_timeout) {
    // Installed meanwhile (by an administrator, as a failed attempt advised): nothing to ask.
    if (auto version = installed_prerequisite_version(software, probe_timeout)) {
        emit_install_progress(
            sink, software, InstallStage::completed, 100,
            fmt::format("Already installed ({})", version->empty() ? "ok" : *version));
        // The condition reads `version` before the move takes it, and the event text above is
        // built by then. An empty version text still means installed: the event says "Already
        // installed (ok)" and the result carries no version.
        return InstallResult{.software = std::string(software),
                             .success = true,
                             .version = version->empty() ? std::nullopt : std::move(version),
                             .error = std::nullopt,
                             .found_installed = true};
    }
    // A name without a package goes on to the installer instead of returning here, so the page
    // gets its "failed" event from there.
    const std::string_view package = prerequisite_package(software).value_or("");
#if defined(__APPLE__)
    return brew_install(sink, software, package);
#else
    // `probe_timeout` bounds the check above and nothing more: the install and its own probes run
    // with the defaults of `AptTimeouts`, two hours and one minute.
    return apt_install(sink, software, package);
#endif
}

void finish_broker_install(BrokerInstall broker) {
    std::vector<std::vector<std::string>> commands;
#if defined(__APPLE__)
    if (broker == BrokerInstall::installed) {
        commands = {{"brew", "services", "start", "rabbitmq"},
                    {"rabbitmq-plugins", "enable", "rabbitmq_management"}};
    }
#else
    // The broker goes down before its port mapper. When its install failed there is no unit of its
    // own to stop, and the list holds the port mapper's command alone.
    if (broker == BrokerInstall::installed) {
        commands.push_back({"systemctl", "disable", "--now", "rabbitmq-server.service"});
    }
    // The broker's start woke the port mapper through its socket; Erlang alone enables that.
    commands.push_back({"systemctl", "disable", "--now", "epmd.socket", "epmd.service"});
#endif
    // Each argument list is moved out of `commands`, so the entries are spent after the loop. On
    // macOS a failed broker install leaves the list empty and nothing runs.
    for (auto& argv : commands) {
        const infra::Command command{.argv = std::move(argv)};
#if defined(__APPLE__)
        const auto ran = infra::run_process(command, std::chrono::minutes(5));
#else
        // The broker's unit is the system's: only root may stop it.
        const auto ran = platform::run_as_root_output(command.argv, std::chrono::minutes(5));
#endif
        // A program that could not run and one that exited non-zero are logged apart. Neither ends
        // the loop, so the port mapper is still dealt with when stopping the broker fails.
        if (!ran) {
            infra::log::warn(k_log_target, "{} could not run: {}", infra::describe_command(command),
                             ran.error());
        } else if (!ran->success()) {
            infra::log::warn(k_log_target, "{} failed: {}", infra::describe_command(command),
                             ran->error_text());
        }
    }
}

}  // namespace corlen::installer
