// The systemd service that runs `tavo-corlen daemon` on Linux: its unit file, and its
// installation, removal, start, stop and state, all through the `systemctl` program found on
// PATH. The unit runs the root-owned copy of the program (`k_service_executable`), never the file
// that ran the installation, which may lie in a build tree or a home folder.
//
// The unit lives with the program's copy below /usr/local/lib, in systemd's place for units of
// locally installed programs, which /etc/systemd/system overrides: there the administrator's
// drop-ins (`systemctl edit`), whole replacements (`systemctl edit --full`) and masks survive
// every refresh, since the program never writes below /etc/systemd. Versions up to 0.3.11 wrote
// the unit to /etc/systemd/system; the first install or refresh moves it (`k_legacy_unit_path`).
//
// Every operation answers a text for the person at the screen, or a failure text; none throws.
// Each call blocks until `systemctl` has ended (at most `k_systemctl_timeout`), so asynchronous
// callers run it on the blocking pool. Calls keep no state and may run on any thread; two
// concurrent installs race on the unit file and the later write wins.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_service.hpp"

namespace corlen::platform::linux {

inline constexpr std::string_view k_unit_name = "tavo-corlen.service";
inline constexpr std::string_view k_unit_path = "/usr/local/lib/systemd/system/tavo-corlen.service";
// Where versions up to 0.3.11 wrote the unit: now the administrator's place. A file there that
// is exactly what they wrote (`legacy_unit`) is theirs to move; any other is the administrator's
// and stays (a whole replacement of the unit, or a mask).
inline constexpr std::string_view k_legacy_unit_path = "/etc/systemd/system/tavo-corlen.service";

// Debian's policy layer: exit status 101 forbids starting services here (images, chroots).
inline constexpr std::string_view k_policy_helper = "/usr/sbin/policy-rc.d";

// There only while systemd runs as the system's manager (sd_booted); absent in an image being
// built or a rescue chroot, where the unit's files are written and nothing is reloaded or run.
inline constexpr std::string_view k_systemd_running_marker = "/run/systemd/system";

// The service's standard error, where the daemon says why it refused to start.
inline constexpr std::string_view k_service_error_file =
    "/usr/local/var/log/tavo-corlen/tavo-corlen.err";
static_assert(k_service_error_file.starts_with(k_service_log_dir));

// How long one `systemctl` or policy-rc.d run may take before it is killed and counted as not
// started: a restart waits for the old daemon to end, which systemd bounds by 90 s.
inline constexpr std::chrono::seconds k_systemctl_timeout{180};

// The unit file: `executable_path daemon` as root, restarted when it fails, after the network is
// up and after Docker, its output appended to the log files of the launchd form.
[[nodiscard]] std::string systemd_unit(std::string_view executable_path);

// The unit exactly as versions up to 0.3.11 wrote it to `k_legacy_unit_path`.
[[nodiscard]] std::string_view legacy_unit();

// Copies the running executable to `k_service_executable`, creates the log directory, shares the
// configuration directory with the group `k_config_group` and the account that ran the
// installation through sudo (`share_config_dir`), writes the unit to `k_unit_path` (mode 0644,
// its folders made 0755 when missing), moves a unit of earlier versions (`k_legacy_unit_path`),
// then `systemctl daemon-reload`, `enable` and `restart`, so the installed program is the one
// that runs also when an older one was running.
// On success: "Service tavo-corlen.service installed at
// /usr/local/lib/systemd/system/tavo-corlen.service and started.". On failure one of "Cannot
// determine executable path: <error>", "Failed to install executable <path> (run as root?):
// <error>", "Failed to create log directory <dir>: <error>", those of `share_config_dir`, "Failed
// to write unit file (run as root?): <error>", "Failed to remove unit file <path>: <error>",
// "systemctl <verb> failed: <error or systemctl's error output>". What was made before the
// failing step stays.
[[nodiscard]] ServiceResult<std::string> systemd_install();

// When a service of the program's is installed (as `systemd_status` tells): the program's copy,
// the log directory and the unit written as `systemd_install` writes them (a unit of earlier
// versions moved, its enablement kept: `systemctl is-enabled`, `disable`, `enable`, which work
// without a running systemd too). Where systemd is not running (`k_systemd_running_marker`
// absent: an image being built, a chroot) that is all (`offline`). Otherwise `systemctl
// daemon-reload`, then a restart as Debian's deb-systemd-invoke does it after an upgrade: not
// when `k_policy_helper` is executable and answers 101 to "tavo-corlen.service restart"
// (`forbidden`; asked first), nor when the unit is masked (`masked`), nor when it is neither
// enabled nor active (`not_running`); else `systemctl restart` (`restarted`). The configuration
// directory's group stays as it is. Without a service nothing is done (`not_installed`). Fails
// with the texts of `systemd_install`, "systemctl is-enabled failed: <reason>" and "systemctl
// show failed: <reason>".
[[nodiscard]] ServiceResult<ServiceRefresh> systemd_refresh();

// `systemctl disable --now` (its outcome ignored), removes the unit file (and one of earlier
// versions that is exactly what they wrote), `systemctl daemon-reload` (ignored) and removes the
// program's copy. The administrator's files in /etc/systemd/system stay. On success "Service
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

// The service's state. Without a service of the program's (neither its unit, nor its program's
// copy, nor the unit of earlier versions; an administrator's own unit left in /etc is none): not
// installed, detail "Service not installed.", and `systemctl` is not run. Otherwise as
// `status_from_show` reads `systemctl show`'s answer. Fails with "systemctl show failed:
// <reason>" when `systemctl` cannot be run or ends unsuccessfully (no systemd to ask: a unit it
// does not know is still a successful answer).
[[nodiscard]] ServiceResult<SystemServiceStatus> systemd_status();

// The state of an installed unit from `systemctl show`'s "Key=value" lines: enabled when
// UnitFileState begins with "enabled", the process id from a MainPID other than 0, running when
// there is one, the answer trimmed as detail. A LoadState of "masked" gives masked, not enabled,
// the process id and running as found (a daemon started before the mask runs on), and the detail
// "Masked: systemd will not start it (systemctl unmask tavo-corlen.service lifts the mask)." with,
// while it runs, " The daemon it started before still runs.", then the answer on the next lines.
// Another LoadState (systemd has not read the unit) gives installed only, detail "Installed but
// not loaded.".
[[nodiscard]] SystemServiceStatus status_from_show(std::string_view answer);

// Watches the service's standard error file (`k_service_error_file`) from now on. Asked, the
// watch answers the reason of the last refused start written there since, the text after
// "Cannot start: " of its last such line, else nothing.
[[nodiscard]] std::function<std::optional<std::string>()> watch_start_refusals();

}  // namespace corlen::platform::linux
