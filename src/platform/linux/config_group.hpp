// Who may read and write the configuration directory on Linux. The daemon runs as root and the
// desktop as a person's own account, and both read, write and lock the same files: the directory
// belongs to root and the group `k_config_group` (set-group-ID, 02770), so files made there belong
// to the group too and give it the owner's rights (infra/files.hpp): 0660, or 0640 for files with
// secrets. Nobody outside the group gets in.
//
// The group's members write the directory, so they can replace any file in it, the configuration
// included: they configure a daemon that runs as root, and so hold root's power, as members of
// Docker's group do. The secret files and the daemon's log are root's and only read by the group,
// which keeps a member from changing them in place, not from replacing them.
//
// Blocking calls of groupadd and usermod; safe from any thread, but two concurrent calls race.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system_service.hpp"

namespace corlen::platform::linux {

inline constexpr std::string_view k_config_group = "tavo-corlen";

// The group's id, when the system knows the group.
[[nodiscard]] std::optional<unsigned> config_group_id();

// The account that asked for root's rights: SUDO_USER (sudo), else the account of PKEXEC_UID
// (polkit's pkexec), when it names an account of this system other than root; absent otherwise.
[[nodiscard]] std::optional<std::string> installing_account();

// When the account given to `share_config_dir` may use the directory.
enum class AccountAccess {
    none,        // no account was given
    now,         // at once, through entries of its own in the access control lists
    next_login,  // through the group only (the file system keeps no such lists)
};

// Makes `k_config_group` (`groupadd --system`) when it is missing, adds `account` to it (`usermod
// -a -G`; the account sees it from its next login), creates the configuration directory when
// missing and shares it: owned by root and the group, 02770, and below it every directory 02770
// and every file the group's, 0640 when others could not read it and the group not write it (a
// file with secrets, 0600 or 0640), else 0660 (a lock file always 0660: it holds nothing, and its
// holders open it for writing); `corlen.toml`, the key file, `broker-password` and the daemon's
// log are made root's and 0640 whatever made them. Links are left alone. So that `account` need not wait for its
// next login, each entry also gets an entry for it in its access control list with the group's
// rights, and each directory a default one that what is made there inherits; the owning group's
// entry, the other named entries and the mask are held at the group's rights too, so a secret
// file made after an earlier sharing (whose default entries give the group rwx) stays at read for
// every member, however often this runs. Answers how the account may use the directory. Fails
// with "Failed to create group tavo-corlen: <error>", "Failed to add <account> to group
// tavo-corlen: <error>" or "Failed to share configuration directory <dir>: <error>".
[[nodiscard]] ServiceResult<AccountAccess> share_config_dir(
    std::optional<std::string_view> account);

}  // namespace corlen::platform::linux
