// The desktop's daemon-control commands: the background service's state, and its installation,
// removal, start, stop and restart through the system service of this build (systemd on Linux,
// launchd on macOS), with root's rights asked for where the window runs in a person's account
// (`platform::operate_system_service`).
//
// None takes arguments (the payload is ignored). Each answers once; the control commands answer
// the service's message text, or its failure text unchanged. None keeps state; each may run on
// any thread, and calls may overlap (the manager sees them in no defined order).
#pragma once

#include <chrono>

#include "commands/conventions.hpp"

namespace corlen::commands {

// The `DaemonStatus` of `platform::daemon_status`. Never fails.
[[nodiscard]] Answer get_daemon_status(const Arguments& args);

// Logs "Installing daemon service" (and "Install result: <message>" on success), then installs
// and starts the system service. This and the three below answer as
// `platform::operate_system_service`.
[[nodiscard]] Answer install_daemon_service(const Arguments& args);

// Logs "Uninstalling daemon service", then stops and removes the system service.
[[nodiscard]] Answer uninstall_daemon_service(const Arguments& args);

// Logs "Starting daemon service", then starts the system service.
[[nodiscard]] Answer start_daemon(const Arguments& args);

// Logs "Stopping daemon service", then stops the system service.
[[nodiscard]] Answer stop_daemon(const Arguments& args);

// The pause of `restart_daemon` between the stop and the start.
inline constexpr std::chrono::seconds k_restart_pause{2};

// Logs "Restarting daemon service", then `platform::restart_system_service`: stops the system
// service (its outcome ignored), waits `k_restart_pause` and starts it; the start's message or
// failure text is the answer (where root's rights could not be had for the stop, its sentence).
[[nodiscard]] Answer restart_daemon(const Arguments& args);

// `restart_daemon` with another pause.
[[nodiscard]] Answer restart_daemon_with_pause(std::chrono::milliseconds pause);

}  // namespace corlen::commands
