// The system service that runs `tavo-corlen daemon` at boot and again when it fails: its
// installation, removal, start, stop and state. The command line, the daemon-control commands of
// the desktop and the set-up reach the service manager only through these functions; the build
// chooses the manager: systemd on Linux (`platform/linux/systemd.hpp`), launchd on macOS
// (`platform/macos/launchd.hpp`).
//
// Every operation answers a text for the person at the screen, or a failure text; none throws.
// Each call blocks until the manager's program has ended, so asynchronous callers run it on the
// blocking pool. Calls keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corlen::platform {

// Where the system service's program lives: a root-owned copy of the executable that installed
// it, so the service never runs a file that an ordinary user may replace.
inline constexpr std::string_view k_service_executable = "/usr/local/lib/tavo-corlen/tavo-corlen";

// The directory of the service's standard output and error files.
inline constexpr std::string_view k_service_log_dir = "/usr/local/var/log/tavo-corlen";

// How long a restarted daemon may take to answer its health route.
inline constexpr std::chrono::seconds k_restart_answer_wait{60};

// The text for the user on success, else the failure text.
template <class T>
using ServiceResult = std::expected<T, std::string>;

struct SystemServiceStatus {
    bool installed = false;            // the service's definition file exists
    bool running = false;              // the manager reports a process id for it
    bool enabled = false;              // the manager starts it on its own (loaded, or enabled)
    std::optional<std::uint32_t> pid;  // that process id
    std::string detail;                // a short description, or the manager's answer trimmed
    // The administrator masked it: the manager starts it no more, though a process it started
    // before may still run (`running`, `pid`).
    bool masked = false;
    // The mask lasts until the next boot only (`systemctl mask --runtime`), and only `systemctl
    // unmask --runtime` lifts it.
    bool mask_runtime = false;

    bool operator==(const SystemServiceStatus&) const = default;
};

// The manager of this build as the user reads it: "Linux (systemd)" or "macOS (launchd)".
[[nodiscard]] std::string_view service_platform_name();

// Installs the service for the running executable and starts it; the manager's texts are those of
// `systemd_install` or `launchd_install`. With systemd the installation counts once the daemon's
// health answer reports this program's version within `answer_wait` (`expect_daemon_version`),
// else it fails with "Service tavo-corlen.service installed, but <that failure>": the daemon's
// own reason where it refused to start (its configuration, a port held by another program).
[[nodiscard]] ServiceResult<std::string> install_system_service(
    std::chrono::milliseconds answer_wait = k_restart_answer_wait);
[[nodiscard]] ServiceResult<std::string> uninstall_system_service();
[[nodiscard]] ServiceResult<std::string> start_system_service();
[[nodiscard]] ServiceResult<std::string> stop_system_service();
[[nodiscard]] ServiceResult<SystemServiceStatus> system_service_status();

// At the daemon's start, under systemd: the service's standard output and error files made
// root's and the configuration group's, 0640 (`linux::restrict_service_output`); nothing on
// macOS.
void restrict_service_output();

// What a manager's refresh found. In every case but `not_installed` the copy and the definition
// were written again.
enum class ServiceRefresh {
    not_installed,  // no service: nothing done
    restarted,      // the service restarted
    not_running,    // disabled and stopped by the administrator: left so
    masked,         // masked by the administrator: left so
    forbidden,      // the system's policy forbids starting services here (policy-rc.d)
    offline,        // the manager is not running here (an image, a chroot): nothing reloaded
};

// Brings an installed service onto the running executable, as the package's scripts do after an
// installation or upgrade: its copy of the program and its definition written again (as
// `install_system_service` writes them; the configuration directory's group is left as it is),
// the service restarted where the administrator and the system let it run, then the daemon's
// health answer awaited for up to `answer_wait`, which must report this program's version
// (`expect_daemon_version`). On success "No system service is installed; install one with:
// tavo-corlen service install", "Service restarted on version <version>.", or for a service left
// as it was "Service tavo-corlen.service is disabled and stopped: not started.", "Service
// tavo-corlen.service is masked: not restarted." (and, while the daemon it started before the
// mask still runs: " It still runs version <version> (PID <pid>); to run this version: systemctl
// unmask tavo-corlen.service && systemctl restart tavo-corlen.service", "its earlier program" for
// the version when the daemon does not answer), "Service tavo-corlen.service not restarted:
// /usr/sbin/policy-rc.d forbids starting services here; restart it with: systemctl restart
// tavo-corlen.service" or "Service tavo-corlen.service written; systemd is not running here (an
// image or a chroot), so it was neither reloaded nor restarted.". On failure the texts of
// `systemd_refresh` or `launchd_refresh`, or "Restarted, but <the failure of
// expect_daemon_version>".
[[nodiscard]] ServiceResult<std::string> refresh_system_service(
    std::chrono::milliseconds answer_wait = k_restart_answer_wait);

}  // namespace corlen::platform
