// The launchd system daemon that runs `tavo-corlen daemon` on macOS: its property list, and its
// installation, removal, start, stop and state, all through the `launchctl` program found on
// PATH. Where `launchctl` cannot be run (any system but macOS) the operations that need it answer
// their failure texts.
//
// Every operation answers a text for the person at the screen, or a failure text; none throws.
// Each call blocks until `launchctl` has ended (at most `k_launchctl_timeout`), so asynchronous
// callers run it on the blocking pool. Calls keep no state and may run on any thread; two
// concurrent installs race on the property list and the later write wins.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/system_service.hpp"

namespace corlen::platform::macos {

inline constexpr std::string_view k_label = "com.tavo.corlen";
inline constexpr std::string_view k_plist_path = "/Library/LaunchDaemons/com.tavo.corlen.plist";
inline constexpr std::string_view k_log_dir = k_service_log_dir;

// How long one `launchctl` run may take before it is killed and counted as not started.
inline constexpr std::chrono::seconds k_launchctl_timeout{30};

template <class T>
using LaunchdResult = ServiceResult<T>;

// The property list of the daemon, running `executable_path` with the argument "daemon". Every
// value is XML-escaped; bytes of `executable_path` that are not UTF-8 become U+FFFD. No line
// break after the closing tag.
[[nodiscard]] std::string launchd_plist(std::string_view executable_path);

// Copies the running executable to the service's root-owned copy (`k_service_executable`),
// creates `k_log_dir`, writes the property list for that copy to `k_plist_path` (mode 0644,
// replacing any earlier one whole) and loads it with `launchctl load`.
// On success: "Launch daemon installed at <plist path> and loaded.", also when launchd reports
// the daemon as already loaded. On failure one of "Cannot determine executable path: <system
// error>", "Failed to install executable <path> (run as root?): <system error>", "Failed to
// create log directory <dir>: <system error>", "Failed to write plist (run as root?): <system
// error>", "launchctl load failed: <system error or launchctl's error output>".
// What was made before the failing step (program copy, log directory, property list) stays.
[[nodiscard]] LaunchdResult<std::string> launchd_install();

// When the property list exists: `launchd_install` again, whose load of a loaded daemon keeps the
// running program, then `launchd_restart`. Without the property list nothing is done. Fails with
// their texts.
[[nodiscard]] LaunchdResult<ServiceRefresh> launchd_refresh();

// Unloads the daemon with `launchctl unload` (its outcome ignored) and then removes the property
// list and the program's copy. On success "Launch daemon uninstalled.", also when there was
// nothing to remove; on failure "Failed to remove plist: <system error>" or "Failed to remove
// executable <path>: <system error>".
[[nodiscard]] LaunchdResult<std::string> launchd_uninstall();

// `launchctl start <label>`. On success "com.tavo.corlen started."; on failure "launchctl start
// failed: <system error or launchctl's error output>". The property list is not looked at.
[[nodiscard]] LaunchdResult<std::string> launchd_start();

// `launchctl stop <label>`, answering as `launchd_start` with "stopped." and "launchctl stop
// failed: ".
[[nodiscard]] LaunchdResult<std::string> launchd_stop();

// `launchctl kickstart -k system/<label>`: the daemon is killed when it runs and started again.
// On success "com.tavo.corlen restarted."; on failure "launchctl kickstart failed: <system error
// or launchctl's error output>".
[[nodiscard]] LaunchdResult<std::string> launchd_restart();

// The daemon's state. Without a property list: not installed, detail "Service not installed.",
// and `launchctl` is not run. Otherwise `launchctl list <label>`: an unsuccessful end means
// installed but not enabled, detail "Installed but not loaded."; a successful one means enabled,
// with the process id read from launchd's dictionary entry `"PID" = <n>;` or from a tab-separated
// row beginning with it, and launchd's answer (trimmed) as detail.
// Fails with "launchctl list failed: <system error>" when `launchctl` cannot be run.
[[nodiscard]] LaunchdResult<SystemServiceStatus> launchd_status();

}  // namespace corlen::platform::macos
