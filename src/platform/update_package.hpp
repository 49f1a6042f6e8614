// Installing an update of this program from its package: on Linux the Debian package, installed
// with apt as root (privileged.hpp), so that what a release newly depends on comes with it and a
// dependency that cannot be had leaves the system as it was; the package's own scripts restart
// the system service on the new program, and the update counts only once the daemon answers with
// the new version. On macOS the disk image, opened for the person at the screen to drag the
// application into place.
//
// Blocks until the programs it runs have ended; keeps no state; may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "infra/process.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {

// The package type (the file name's extension) of this build's updates.
#if defined(__APPLE__)
inline constexpr std::string_view k_update_package_type = "dmg";
#else
inline constexpr std::string_view k_update_package_type = "deb";
#endif

// How long the installer may take, the administrator's authorisation dialog included.
inline constexpr std::chrono::minutes k_package_install_timeout{30};

enum class UpdateInstalled {
    restarted,        // installed, and the restarted system service runs the new version
    no_service,       // installed; no system service is installed, so none was restarted
    service_stopped,  // installed; the service is stopped and disabled: left so
    service_masked,   // installed; the service is masked: not restarted (its daemon may still run)
    opened,           // the disk image is open: the person completes the installation
};

struct UpdateOutcome {
    UpdateInstalled installed = UpdateInstalled::restarted;
    // With `service_masked`, while the daemon started before the mask runs on: its process id,
    // and the version it answers with, when it answers.
    std::optional<std::uint32_t> running_pid;
    std::optional<std::string> running_version;
};

// Installs `package`, a file of `k_update_package_type` that the caller has checked and keeps in
// a folder only this account may write, so it is the file that gets installed; `version` is the
// release's.
// Linux: `apt-get install -y --no-remove <package>` as root (`DEBIAN_FRONTEND=noninteractive`):
// apt fetches what the package newly depends on from the system's repositories, and when that
// cannot be had it stops before anything is installed; it never removes a package to make room.
// The package's postinst restarts an installed system service on the new program
// (`refresh_system_service`); then, when the service is installed, not masked, and enabled or
// running, the daemon's health answer, awaited for up to `answer_wait`, must report `version`
// (`expect_daemon_version`). A masked service is not restarted: the outcome names the daemon that
// still runs, if one does. Fails with `Internal` "apt-get failed: <reason>" when apt-get
// cannot be started, "apt-get install failed: <apt_failure_reason>" when it fails (a service
// that did not come back on the new version fails the postinst), the `PermissionDenied` errors
// of `run_as_root`, and `Internal` "Update installed, but <the failure of
// expect_daemon_version>".
// macOS: `open <package>`; fails with `Internal` "open failed: <reason>".
[[nodiscard]] error::Result<UpdateOutcome> install_update_package(
    const std::filesystem::path& package, std::string_view version,
    std::chrono::milliseconds answer_wait = k_restart_answer_wait);

// Why apt-get failed, from its output, at most 1,000 bytes: the unmet dependencies it lists on
// standard output ("tavo-corlen : Depends: jq but it is not installable"), then the reason its
// standard error gives (its first "E: ..." line), joined by "; ", each as
// `infra::reason_from_output` reads it (terminal codes and control characters removed, blanks made
// one, cut short); without either, `ProcessOutput::error_text`.
[[nodiscard]] std::string apt_failure_reason(const infra::ProcessOutput& output);

}  // namespace corlen::platform
