// Installing an update of this program from its package: on Linux the Debian package, installed
// with dpkg as root (privileged.hpp), whose own scripts restart the system service on the new
// program; the update counts only once the daemon answers with the new version. On macOS the disk
// image, opened for the person at the screen to drag the application into place.
//
// Blocks until the programs it runs have ended; keeps no state; may run on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "error/error.hpp"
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
    restarted,   // installed, and the restarted system service runs the new version
    no_service,  // installed; no system service is installed, so none was restarted
    opened,      // the disk image is open: the person completes the installation
};

// Installs `package`, a file of `k_update_package_type` that the caller has checked and keeps in
// a folder only this account may write, so it is the file that gets installed; `version` is the
// release's.
// Linux: `dpkg -i -- <package>` as root, whose postinst restarts an installed system service on
// the new program (`refresh_system_service`); then, when the service is installed, the daemon's
// health answer, awaited for up to `answer_wait`, must report `version`
// (`expect_daemon_version`). Fails with `Internal` "dpkg failed: <reason>" when dpkg cannot be
// started, "dpkg install failed: <dpkg's error output>" when it fails (a service that did not
// come back on the new version fails the postinst), the `PermissionDenied` errors of
// `run_as_root`, and `Internal` "Update installed, but <the failure of expect_daemon_version>".
// macOS: `open <package>`; fails with `Internal` "open failed: <reason>".
[[nodiscard]] error::Result<UpdateInstalled> install_update_package(
    const std::filesystem::path& package, std::string_view version,
    std::chrono::milliseconds answer_wait = k_restart_answer_wait);

}  // namespace corlen::platform
