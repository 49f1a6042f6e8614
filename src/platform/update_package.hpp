// Installing an update of this program from its package: on Linux the Debian package, installed
// with dpkg as root (privileged.hpp) and followed by a restart of the system service that is
// checked before it counts; on macOS the disk image, opened for the person at the screen to drag
// the application into place.
//
// Blocks until the programs it runs have ended; keeps no state; may run on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "error/error.hpp"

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
    restarted,   // installed, and the system service restarted and running
    no_service,  // installed; no system service is installed, so none was restarted
    opened,      // the disk image is open: the person completes the installation
};

// Installs `package`, a file of `k_update_package_type` that the caller has checked and keeps in
// a folder only this account may write, so it is the file that gets installed.
// Linux: `dpkg -i -- <package>` as root; then, when the system service is installed,
// `restart_system_service` and its state, which must show it running. Fails with `Internal`
// "dpkg failed: <reason>" when dpkg cannot be started, "dpkg install failed: <dpkg's error
// output>" when it fails, the `PermissionDenied` errors of `run_as_root`, and `Internal` "Update
// installed, but the service did not restart: <reason>" or "Update installed, but the service is
// not running after its restart: <detail>".
// macOS: `open <package>`; fails with `Internal` "open failed: <reason>".
[[nodiscard]] error::Result<UpdateInstalled> install_update_package(
    const std::filesystem::path& package);

}  // namespace corlen::platform
