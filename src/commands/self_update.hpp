// The desktop's self-update commands: whether the release channel has a newer version of this
// program, the download of its installer, and its installation.
//
// None takes arguments (the payload is ignored). Each reads the configuration afresh for its
// release channel and answers once; failures answer the error's display text. No state is kept;
// calls may overlap, and two downloads of one release race for its place in the downloads folder.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// `CorlenUpdateInfo`: this program's version against the channel's manifest.
[[nodiscard]] Answer check_corlen_update(const Arguments& args);

// `DownloadResult`: the installer for this build, checked against the manifest's SHA-256 digest
// and placed in the downloads folder.
[[nodiscard]] Answer download_corlen_update(const Arguments& args);

// Downloads and checks the installer as `download_corlen_update` does and installs that very file
// from its private folder (`platform::install_update_package`), then places it in the downloads
// folder, also when the installation failed. Answers what was done: "Update installed and service
// restarted" (only once the daemon reports the release's version), "Update installed. No background
// service is installed, so none was restarted." or, for a disk image, "DMG opened — drag to
// Applications to complete install". Fails, beside the download's errors and the installation's,
// with `Validation` "Unknown installer format:
// .<extension>" and "A .<extension> installer cannot be installed on <system>"; an installation
// refused for want of administrator rights names where the package was saved.
[[nodiscard]] Answer download_and_install_corlen_update(const Arguments& args);

}  // namespace corlen::commands
