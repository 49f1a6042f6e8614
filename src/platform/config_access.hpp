// The configuration directory made usable by the account that runs the window. On a new machine
// it is missing, or root's alone, until the system service's installation shares it; the window
// cannot save its first settings before then. Root's part (`share_config_directory`, the
// subcommand `service share-config`) makes and shares it as that installation does; the window's
// part (`prepare_config_dir`) asks for it with root's rights, as the installers do.
//
// Both block on child processes; they keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {

// How long root's part may take, its authorisation dialog included.
inline constexpr std::chrono::minutes k_share_config_timeout{5};

// Root's part. On Linux: the configuration directory made when missing and shared with the group
// tavo-corlen, as the service's installation shares it (`linux::share_config_dir`), and with the
// account that asked for root's rights through sudo or pkexec (`linux::installing_account`), from
// now on; the service is not installed. On success "Configuration directory <dir> shared with the
// group tavo-corlen and <account>." ("… shared with the group tavo-corlen." without an account;
// "…, which <account> joins at its next login." where the file system keeps no access control
// lists). On macOS, where the directory has no group: "Configuration directory <dir> needs no
// sharing on macOS.". Fails with the texts of `linux::share_config_dir`.
[[nodiscard]] ServiceResult<std::string> share_config_directory();

// The window's part. Nothing to do (absent) when this process is root, or on macOS, or when this
// account may write in the configuration directory and read `corlen.toml` and use its lock file
// where they exist. Otherwise runs `executable`'s `service share-config` as root
// (`run_subcommand_as_root`: pkexec, or `sudo -n`; never a password asked for), within `timeout`,
// and answers the one line the page shows: "Prepared the configuration folder <dir> with
// administrator rights: shared with the group tavo-corlen and with this account (<account>)."
// Fails with one sentence, never the system's bare "Permission denied":
// - root's rights cannot be had (refused, dismissed, or neither pkexec nor a sudo without password
//   here): "This account (<account>) cannot write the configuration folder <dir> and cannot get
//   administrator rights: <what works>." (below), or, where the folder is writable and the file
//   root's alone, "… cannot read the configuration file <dir>/corlen.toml and …";
// - root's part fails: "Could not prepare the configuration folder <dir>: <its reason>";
// - the folder is still not this account's to use afterwards (no access control lists):
//   "The configuration folder <dir> was prepared, but this account (<account>) can write it only
//   from its next login: log out and in again, then try again.".
[[nodiscard]] ServiceResult<std::optional<std::string>> prepare_config_dir(
    const std::filesystem::path& executable,
    std::chrono::milliseconds timeout = k_share_config_timeout);

// What works for an account that may not use the configuration, said after the colon of the
// sentences below: the group's membership, which an administrator gives and a new login takes.
// - the folder shared with the group tavo-corlen: "an administrator adds this account to the group
//   tavo-corlen (sudo usermod -aG tavo-corlen <account>), then this account logs in again";
// - the account listed in the group already: "this account joined the group tavo-corlen after its
//   login began: log out and in again";
// - no folder yet, or not yet shared: "an administrator prepares the folder (sudo <program>
//   service share-config) and adds this account to the group tavo-corlen (sudo usermod -aG
//   tavo-corlen <account>), then this account logs in again" (<program> for the running
//   executable, as `program_to_type` gives it).
// On macOS, where the folder has no group, the sentences end after what cannot be done.

// For a configuration that failed to load with `load_error` in the window: when this account may
// not read it (root's own file written by hand, or a folder root's alone: an `Io` error of
// EACCES or EPERM, in a process that is not root), the sentence the page shows in place of the
// system's "Permission denied": "This account (<account>) cannot read the configuration file
// <dir>/corlen.toml: <what works>.". Absent for any other failure. Asks for no rights: the window
// reads at its start.
[[nodiscard]] std::optional<std::string> unreadable_config_text(const error::AppError& load_error);

// For a file of the configuration folder that this account could not make or open (a lock file:
// an `Io` error of EACCES, EPERM, or ENOENT for a folder that is not there yet, in a process that
// is not root): "This account (<account>) cannot write the configuration folder <dir>: <what
// works>.". Absent for any other failure.
[[nodiscard]] std::optional<std::string> config_folder_refused_text(const error::AppError& error);

}  // namespace corlen::platform
