// The systemd service that runs `tavo-corlen daemon` on Linux: its unit file, and its
// installation, removal, start, stop and state, all through the `systemctl` program found on
// PATH.
//
// The service takes one of two forms (`service_layout`). Installed from the Debian package, the
// program is the package's: the package ships the unit in /usr/lib/systemd/system, running
// /usr/lib/tavo-corlen/tavo-corlen, and `service install` only enables and starts it, so nothing
// is written below /usr/local. A program installed without the package (a build tree, a home
// folder) gets a root-owned copy (`k_service_executable`) and a unit below /usr/local/lib, in
// systemd's place for units of locally installed programs. Either way /etc/systemd/system
// overrides the unit: there the administrator's drop-ins (`systemctl edit`), whole replacements
// (`systemctl edit --full`) and masks survive every refresh, since the program never writes below
// /etc/systemd. Versions up to 0.3.11 wrote the unit to /etc/systemd/system, and later ones
// without the package's unit made the copy: the package's form takes over from both, keeping
// their enablement.
//
// Where systemd is not the running manager (an image being built, a chroot, also a rescue chroot
// that sees the /run of a booted system), the files are written and the unit enabled, and nothing
// is reloaded, started or asked of systemd.
//
// Every operation answers a text for the person at the screen, or a failure text; none throws.
// Each call blocks until `systemctl` has ended (at most `k_systemctl_timeout`), so asynchronous
// callers run it on the blocking pool. Calls keep no state and may run on any thread; two
// concurrent installs race on the unit file and the later write wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_service.hpp"

namespace corlen::platform::linux {

inline constexpr std::string_view k_unit_name = "tavo-corlen.service";
// The unit of a program installed without the package.
inline constexpr std::string_view k_unit_path = "/usr/local/lib/systemd/system/tavo-corlen.service";

// What the Debian package installs: its program, its unit and the folder of the service's
// standard output and error.
inline constexpr std::string_view k_package_executable = "/usr/lib/tavo-corlen/tavo-corlen";
inline constexpr std::string_view k_package_unit_path =
    "/usr/lib/systemd/system/tavo-corlen.service";
inline constexpr std::string_view k_package_log_dir = "/var/log/tavo-corlen";
// Says that `service install` installed the package's service, which the package alone does not:
// its unit is there from the installation on, but enabled only by `service install`.
inline constexpr std::string_view k_package_service_marker =
    "/var/lib/tavo-corlen/service-installed";

// Where one form of the service keeps its files.
struct ServiceLayout {
    std::string_view executable;  // the program the unit runs
    std::string_view unit_path;
    std::string_view log_dir;  // the service's standard output and error
    bool package = false;      // the package's own unit, shipped rather than written

    // `log_dir`/tavo-corlen.err: where the daemon says why it refused to start.
    [[nodiscard]] std::string error_file() const;
};
inline constexpr ServiceLayout k_local_layout{k_service_executable, k_unit_path, k_service_log_dir,
                                              false};
inline constexpr ServiceLayout k_package_layout{k_package_executable, k_package_unit_path,
                                                k_package_log_dir, true};

// The package's layout when the running program is the package's and its unit is in place, else
// the local one.
[[nodiscard]] const ServiceLayout& service_layout();
// Where versions up to 0.3.11 wrote the unit: now the administrator's place. A file there that
// is exactly what they wrote (`legacy_unit`) is theirs to move; any other is the administrator's
// and stays (a whole replacement of the unit, or a mask).
inline constexpr std::string_view k_legacy_unit_path = "/etc/systemd/system/tavo-corlen.service";

// Debian's policy layer: exit status 101 forbids starting services here (images, chroots).
inline constexpr std::string_view k_policy_helper = "/usr/sbin/policy-rc.d";

// There only while systemd runs as the system's manager (sd_booted); absent in an image being
// built or a chroot of its own /run, where the unit's files are written and nothing is reloaded
// or run.
inline constexpr std::string_view k_systemd_running_marker = "/run/systemd/system";

// Whether systemd runs here as the system's manager: `k_systemd_running_marker` is there and
// this is no chroot (the root differs from the first process's, as a rescue chroot's with /run
// bound from the running system; where the first process's root cannot be looked at, this is
// taken for no chroot).
[[nodiscard]] bool systemd_running();

// The one line that says the service's files are written and nothing more was done.
inline constexpr std::string_view k_offline_note =
    "systemd is not running here (an image or a chroot)";

// The local form's standard error, where the daemon says why it refused to start.
inline constexpr std::string_view k_service_error_file =
    "/usr/local/var/log/tavo-corlen/tavo-corlen.err";
static_assert(k_service_error_file.starts_with(k_service_log_dir));

// How long one `systemctl` or policy-rc.d run may take before it is killed and counted as not
// started: a restart waits for the old daemon to end, which systemd bounds by 90 s.
inline constexpr std::chrono::seconds k_systemctl_timeout{180};

// The unit file: `executable_path daemon` as root, restarted when it fails, after the network is
// up and after Docker, its output appended to tavo-corlen.log and tavo-corlen.err in `log_dir`
// (the launchd form's files by default), sandboxed from what the daemon never touches: the
// kernel's tunables, modules and log, the clock, the host name, real-time scheduling,
// personalities, a few rare groups of system calls, and foreign system call architectures. The
// package ships `systemd_unit(k_package_executable, k_package_log_dir)`.
[[nodiscard]] std::string systemd_unit(std::string_view executable_path,
                                       std::string_view log_dir = k_service_log_dir);

// The unit exactly as versions up to 0.3.11 wrote it to `k_legacy_unit_path`.
[[nodiscard]] std::string_view legacy_unit();

// The local form (`k_local_layout`): copies the running executable to `k_service_executable`,
// creates the log directory and writes the unit to `k_unit_path` (mode 0644, its folders made
// 0755 when missing). The package's form writes nothing there: it takes over from a service of
// the local form or of earlier versions, keeping their enablement (`systemctl is-enabled`,
// `disable`; the local form's unit, copy and the folders they alone filled removed), and notes
// the installation (`k_package_service_marker`). Both share the configuration directory with the
// group `k_config_group` and the account that ran the installation through sudo
// (`share_config_dir`), move a unit of earlier versions (`k_legacy_unit_path`), then `systemctl
// daemon-reload`, `enable` and `restart`, so the installed program is the one that runs also when
// an older one was running. Where systemd is not running (a chroot, or without
// `k_systemd_running_marker` a `systemctl daemon-reload` that fails) only `enable` is run.
// On success: "Service tavo-corlen.service installed at <unit path> and started." or "Service
// tavo-corlen.service installed at <unit path> and enabled; systemd is not running here (an image
// or a chroot), so it was not started.". On failure one of "Cannot determine executable path:
// <error>", "Failed to install executable <path> (run as root?): <error>", "Failed to create log
// directory <dir>: <error>", those of `share_config_dir`, "Failed to write unit file (run as
// root?): <error>", "Failed to remove unit file <path>: <error>", "Failed to remove executable
// <path>: <error>", "Failed to write <marker>: <error>", "systemctl <verb> failed: <error or
// systemctl's error output>". What was made before the failing step stays.
[[nodiscard]] ServiceResult<std::string> systemd_install();

// As `systemd_install`, telling also whether the service was started (false where systemd does
// not run: a chroot, or no marker and `systemctl daemon-reload` refused).
struct SystemdInstall {
    std::string text;
    bool started = false;
};
[[nodiscard]] ServiceResult<SystemdInstall> systemd_install_service();

// When a service of the program's is installed (as `systemd_status` tells): its files written
// or taken over as `systemd_install` does (a unit of earlier versions or of the local form moved,
// its enablement kept: `systemctl is-enabled`, `disable`, `enable`, which work without a running
// systemd too). Where systemd is not running (`systemd_running`) that is all (`offline`). Otherwise `systemctl
// daemon-reload`, then a restart as Debian's deb-systemd-invoke does it after an upgrade: not
// when `k_policy_helper` is executable and answers 101 to "tavo-corlen.service restart"
// (`forbidden`; asked first), nor when the unit is masked (`masked`), nor when it is neither
// enabled nor active (`not_running`); else `systemctl restart` (`restarted`). The configuration
// directory's group stays as it is. Without a service nothing is done (`not_installed`). Fails
// with the texts of `systemd_install`, "systemctl is-enabled failed: <reason>" and "systemctl
// show failed: <reason>".
[[nodiscard]] ServiceResult<ServiceRefresh> systemd_refresh();

// `systemctl disable --now` (its outcome ignored), removes the unit file of the local form (and
// one of earlier versions that is exactly what they wrote; the package's own stays with the
// package), `systemctl daemon-reload` (ignored), and removes the program's copy and the package's
// note of the installation. The administrator's files in /etc/systemd/system stay. On success "Service
// tavo-corlen.service uninstalled.", or "No system service is installed; nothing to uninstall."
// when there was neither unit nor program copy (then `systemctl` is not run); on failure "Failed
// to remove unit file <path>: <error>" or "Failed to remove executable <path>: <error>".
[[nodiscard]] ServiceResult<std::string> systemd_uninstall();

// The texts of a successful `systemd_start` and `systemd_stop`.
[[nodiscard]] std::string systemd_started_text();
[[nodiscard]] std::string systemd_stopped_text();

// `systemctl start tavo-corlen.service`. On success "tavo-corlen.service started."; on failure
// "systemctl start failed: <system error or systemctl's error output>".
[[nodiscard]] ServiceResult<std::string> systemd_start();

// `systemctl stop tavo-corlen.service`, answering as `systemd_start` with "stopped." and
// "systemctl stop failed: ".
[[nodiscard]] ServiceResult<std::string> systemd_stop();

// The service's state. Without a service of the program's (neither the local form's unit, nor
// its program's copy, nor the unit of earlier versions, nor the package's note of an
// installation; an administrator's own unit left in /etc is none): not installed, detail
// "Service not installed.", and `systemctl` is not run. In a chroot, or where `systemctl show`
// fails without `k_systemd_running_marker`: installed,
// not running, enabled as `systemctl is-enabled` tells, detail "systemd is not running here (an
// image or a chroot), so nothing runs the service; it is enabled to start at boot." (or "it is
// not enabled."). Otherwise as `status_from_show` reads `systemctl show`'s answer. Fails with "systemctl show failed:
// <reason>" when `systemctl` cannot be run or ends unsuccessfully (no systemd to ask: a unit it
// does not know is still a successful answer).
[[nodiscard]] ServiceResult<SystemServiceStatus> systemd_status();

// The state of an installed unit from `systemctl show`'s "Key=value" lines: enabled when
// UnitFileState begins with "enabled", the process id from a MainPID other than 0, running when
// there is one, the answer trimmed as detail. A LoadState of "masked" gives masked, not enabled,
// the process id and running as found (a daemon started before the mask runs on), `mask_runtime`
// when UnitFileState is "masked-runtime" (`systemctl mask --runtime`, which only `systemctl
// unmask --runtime` lifts), and the detail "Masked: systemd will not start it (systemctl unmask
// tavo-corlen.service lifts the mask)." (`unmask --runtime` for a runtime mask) with,
// while it runs, " The daemon it started before still runs.", then the answer on the next lines.
// Another LoadState (systemd has not read the unit) gives installed only, detail "Installed but
// not loaded.".
[[nodiscard]] SystemServiceStatus status_from_show(std::string_view answer);

// Whether the service's main process (`systemctl show`'s MainPID) holds a listening TCP socket
// on `port`: an answer on the port is then the service's own. False when there is no main
// process (MainPID=0: between two tries, or stopped), or what it holds cannot be read (this needs
// root's rights); true when systemctl names no main process at all (it cannot be asked).
[[nodiscard]] bool service_listens_on(std::uint16_t port);

// At the daemon's start: when its standard output or error is a file of the service's
// (tavo-corlen.log or tavo-corlen.err in a layout's log folder) and this is root, the file is
// made root's and the configuration group's, 0640: the group reads what the daemon said, and
// nobody but root rewrites it, whatever made the file. Anything else is left alone.
void restrict_service_output();

// Watches the service's standard error file (`service_layout().error_file()`) from now on. Asked, the
// watch answers the reason of the last refused start written there since, the text after
// "Cannot start: " of its last such line, else nothing.
[[nodiscard]] std::function<std::optional<std::string>()> watch_start_refusals();

}  // namespace corlen::platform::linux
