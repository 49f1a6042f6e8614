/*
 * Carries out the window's requests to install, uninstall, start, stop or restart the system
 * service, either by a direct call into system_service.hpp or by running this program's own
 * `service` subcommand as root. `needs_root_path` makes that choice: by the effective user id on
 * Linux, always direct on macOS. The root path turns the subcommand's outcome back into the text
 * or failure text that a direct call would give, so callers handle one kind of result. A
 * `no_rights` flag travels beside that result so that a restart can give up after a refused stop.
 */
#include "platform/service_access.hpp"

#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "infra/process.hpp"
#include "platform/privileged.hpp"

#if !defined(__APPLE__)
#include "platform/linux/systemd.hpp"
#endif

namespace corlen::platform {
namespace {

// Install runs here with its default `answer_wait` of 60 seconds. The callers' `timeout` is not
// passed in, so it bounds root runs alone.
ServiceResult<std::string> operate_directly(ServiceOperation operation) {
    switch (operation) {
        case ServiceOperation::install:
            return install_system_service();
        case ServiceOperation::uninstall:
            return uninstall_system_service();
        case ServiceOperation::start:
            return start_system_service();
        case ServiceOperation::stop:
            return stop_system_service();
    }
    // There is no default case, so a compiler can warn when a new operation lacks one; reaching
    // this line is undefined behaviour.
    std::unreachable();
}

#if defined(__APPLE__)

// launchd's operations answer a person's account with their own texts ("Failed to write plist
// (run as root?): ...").
bool needs_root_path() {
    return false;
}

// Needed so that the shared functions below compile; since `needs_root_path` is false in this
// build, they return before calling it.
std::expected<std::string, std::string> operate_as_root(ServiceOperation operation,
                                                        std::chrono::milliseconds /*timeout*/,
                                                        bool& /*no_rights*/) {
    return operate_directly(operation);
}

#else

bool needs_root_path() {
    return ::geteuid() != 0;
}

// The word is both the argument handed to the subcommand and part of the command a person is told
// to type, so it must match the command line's own verb.
std::string_view verb_of(ServiceOperation operation) {
    switch (operation) {
        case ServiceOperation::install:
            return "install";
        case ServiceOperation::uninstall:
            return "uninstall";
        case ServiceOperation::start:
            return "start";
        case ServiceOperation::stop:
            return "stop";
    }
    std::unreachable();
}

std::string_view doing_of(ServiceOperation operation) {
    switch (operation) {
        case ServiceOperation::install:
            return "Installing";
        case ServiceOperation::uninstall:
            return "Uninstalling";
        case ServiceOperation::start:
            return "Starting";
        case ServiceOperation::stop:
            return "Stopping";
    }
    std::unreachable();
}

// `operation` as this program's subcommand run as root. `no_rights` is set when root's rights
// could not be had, so that a restart asks no second time.
ServiceResult<std::string> operate_as_root(ServiceOperation operation,
                                           std::chrono::milliseconds timeout, bool& no_rights) {
    const auto executable = infra::running_executable();
    if (!executable) {
        return std::unexpected(
            fmt::format("Cannot determine executable path: {}", executable.error().message()));
    }
    // Used in texts only; the run itself takes the full path in `executable`.
    const std::string program = program_to_type(*executable);
    const std::string_view verb = verb_of(operation);
    auto ran = run_subcommand_as_root(*executable, {"service", std::string(verb)}, timeout);
    if (!ran) {
        switch (ran.error().kind) {
            // The flag is set in this case alone and is not cleared anywhere, so the caller has to
            // start it at false.
            case SubcommandFailure::Kind::no_rights:
                no_rights = true;
                return std::unexpected(fmt::format(
                    "{} the system service needs administrator rights, and this account ({}) "
                    "could not get them: an administrator runs 'sudo {} service {}' in a terminal.",
                    doing_of(operation), this_account(), program, verb));
            case SubcommandFailure::Kind::not_run:
                // A run killed at its time-out arrives here too, with that as its reason.
                return std::unexpected(fmt::format("Could not run '{} service {}' as root: {}",
                                                   program, verb, ran.error().reason));
            case SubcommandFailure::Kind::failed:
                return std::unexpected(std::move(ran.error().reason));
        }
        std::unreachable();
    }
    // start and stop print OK alone: their texts are fixed.
    if (operation == ServiceOperation::start) {
        return linux::systemd_started_text();
    }
    if (operation == ServiceOperation::stop) {
        return linux::systemd_stopped_text();
    }
    // Exit status 0 without a done-marked line leaves the text empty; the person then reads, for
    // example, "'tavo-corlen service install' succeeded.".
    if (ran->empty()) {
        return fmt::format("'{} service {}' succeeded.", program, verb);
    }
    return std::move(*ran);
}

#endif

}  // namespace

ServiceResult<std::string> operate_system_service(ServiceOperation operation,
                                                  std::chrono::milliseconds timeout) {
    if (!needs_root_path()) {
        return operate_directly(operation);
    }
    // Only the signature asks for the flag here: a single operation already returns the whole
    // refusal text.
    bool no_rights = false;
    return operate_as_root(operation, timeout, no_rights);
}

ServiceResult<std::string> restart_system_service(std::chrono::milliseconds pause,
                                                  std::chrono::milliseconds timeout) {
    if (!needs_root_path()) {
        [[maybe_unused]] const auto stopped = stop_system_service();
        std::this_thread::sleep_for(pause);
        return start_system_service();
    }
    bool no_rights = false;
    [[maybe_unused]] const auto stopped =
        operate_as_root(ServiceOperation::stop, timeout, no_rights);
    // Any other failure of the stop is passed over and the start is still tried.
    if (no_rights) {
        const auto executable = infra::running_executable();
        const std::string program =
            executable ? program_to_type(*executable) : std::string("tavo-corlen");
        // Replaces the stop's own text, which would name only the stop command and leave the
        // service down once followed.
        return std::unexpected(fmt::format(
            "Restarting the system service needs administrator rights, and this account ({}) "
            "could not get them: an administrator runs 'sudo {} service stop' and then 'sudo {} "
            "service start' in a terminal.",
            this_account(), program, program));
    }
    std::this_thread::sleep_for(pause);
    // The start is a separate root run with the full `timeout` again: at the default of 10 minutes
    // the two runs may take 20 minutes together, plus `pause`.
    return operate_as_root(ServiceOperation::start, timeout, no_rights);
}

}  // namespace corlen::platform
