// The system service's operations as the desktop window asks for them. The window runs in a
// person's account, and installing, removing, starting and stopping the service need root's
// rights (the unit, `systemctl`, the program's root-owned copy): there each operation runs as
// this program's own `service <verb>` subcommand as root, through the platform's root path
// (pkexec, or `sudo -n`; privileged.hpp), as the configuration folder is prepared
// (config_access.hpp). A window that runs as root, and every window on macOS, calls the
// operations of system_service.hpp directly. The command line's `service` subcommands always run
// directly: an administrator runs them with sudo.
//
// Each call blocks until the operation, its authorisation dialog included, has ended, so
// asynchronous callers run it on the blocking pool. Calls keep no state; two at once reach the
// service manager in no defined order.
#pragma once

#include <chrono>
#include <string>

#include "platform/system_service.hpp"

namespace corlen::platform {

enum class ServiceOperation { install, uninstall, start, stop };

// How long one operation may take as root, its authorisation dialog and a restart of the daemon
// (which systemd bounds by 90 s per `systemctl` run) included.
inline constexpr std::chrono::minutes k_service_operation_timeout{10};

// `operation` for the running program. On success the operation's own text, as
// system_service.hpp's functions give it ("Service tavo-corlen.service installed at
// /usr/local/lib/systemd/system/tavo-corlen.service and started.", "Service tavo-corlen.service
// uninstalled.", "No system service is installed; nothing to uninstall.", "tavo-corlen.service
// started.", "tavo-corlen.service stopped."). Fails with the operation's own failure text (as the
// subcommand printed it: `SubcommandFailure::reason`), with "Cannot determine executable path:
// <reason>", with "Could not run '<program> service <verb>' as root: <reason>" when the
// subcommand could not be started, or, where root's rights cannot be had, with one sentence
// saying what to run: "<Installing|Uninstalling|Starting|Stopping> the system service needs
// administrator rights, and this account (<account>) could not get them: an administrator runs
// 'sudo <program> service <verb>' in a terminal." (<program> as `program_to_type` gives it).
// Through root's path the subcommand gets at most `timeout`.
[[nodiscard]] ServiceResult<std::string> operate_system_service(
    ServiceOperation operation, std::chrono::milliseconds timeout = k_service_operation_timeout);

// Stops the service, waits `pause`, starts it, each as `operate_system_service` does, and
// answers the start's outcome: the stop's is not looked at (a service that was not running still
// starts), except where root's rights could not be had for it: then no second authorisation is
// asked for, and the answer is "Restarting the system service needs administrator rights, and
// this account (<account>) could not get them: an administrator runs 'sudo <program> service stop'
// and then 'sudo <program> service start' in a terminal.".
[[nodiscard]] ServiceResult<std::string> restart_system_service(
    std::chrono::milliseconds pause,
    std::chrono::milliseconds timeout = k_service_operation_timeout);

}  // namespace corlen::platform
