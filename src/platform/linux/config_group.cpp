#include "platform/linux/config_group.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/key_file.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "infra/files.hpp"
#include "platform/support.hpp"

namespace corlen::platform::linux {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::minutes k_account_tool_timeout{1};
// Debian's own, by path: an account's PATH need not hold /usr/sbin.
constexpr std::string_view k_groupadd = "/usr/sbin/groupadd";
constexpr std::string_view k_usermod = "/usr/sbin/usermod";

std::optional<gid_t> group_id() {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    const std::string name(k_config_group);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

// Runs an account tool; its failure text is its error output, or why it could not run.
ServiceResult<void> run_account_tool(std::string_view program, std::vector<std::string> args) {
    const auto output = run_program(program, std::move(args), k_account_tool_timeout);
    if (!output) {
        return std::unexpected(system_error_text(output.error()));
    }
    if (!output->success()) {
        return std::unexpected(output->error_text());
    }
    return {};
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// ---- the account's own entries in the access control lists, through Debian's libacl.

// Owns one list of libacl and frees it on destruction.
class Acl {
  public:
    explicit Acl(acl_t acl) : m_acl(acl) {}
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    ~Acl() { reset(nullptr); }
    void reset(acl_t acl) {
        if (m_acl != nullptr) {
            ::acl_free(m_acl);
        }
        m_acl = acl;
    }
    [[nodiscard]] acl_t& get() { return m_acl; }
    explicit operator bool() const { return m_acl != nullptr; }

  private:
    acl_t m_acl;
};

// libacl reads and writes a folder's default list by path only; the open descriptor's own entry
// in /proc names the entry opened, whatever is at its path now.
std::string fd_path(int fd) {
    return fmt::format("/proc/self/fd/{}", fd);
}

// Sets the permissions of `entry` to `rights` (the rwx bits).
bool set_rights(acl_entry_t entry, mode_t rights) {
    acl_permset_t permset = nullptr;
    if (::acl_get_permset(entry, &permset) != 0 || ::acl_clear_perms(permset) != 0) {
        return false;
    }
    for (const auto& [bit, perm] :
         {std::pair{4, ACL_READ}, std::pair{2, ACL_WRITE}, std::pair{1, ACL_EXECUTE}}) {
        if ((rights & bit) != 0 && ::acl_add_perm(permset, perm) != 0) {
            return false;
        }
    }
    return ::acl_set_permset(entry, permset) == 0;
}

mode_t rights_of(acl_entry_t entry) {
    acl_permset_t permset = nullptr;
    if (::acl_get_permset(entry, &permset) != 0) {
        return 0;
    }
    return (::acl_get_perm(permset, ACL_READ) == 1 ? 4 : 0) |
           (::acl_get_perm(permset, ACL_WRITE) == 1 ? 2 : 0) |
           (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1 : 0);
}

// `acl` with `uid`'s own entry and the owning group's entry set to `rights`, every other named
// entry held within them, and the mask computed from the result (acl_calc_mask): so a secret
// file's group entry, which a folder's default list may have made rwx, and the mask stay at read.
bool bound_to_group_rights(acl_t& acl, uid_t uid, mode_t rights) {
    bool found = false;
    acl_entry_t entry = nullptr;
    for (int got = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); got == 1;
         got = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (::acl_get_tag_type(entry, &tag) != 0) {
            return false;
        }
        bool own = false;
        if (tag == ACL_USER) {
            auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
            if (qualifier == nullptr) {
                return false;
            }
            own = *qualifier == uid;
            ::acl_free(qualifier);
        }
        found = found || own;
        if (tag == ACL_GROUP_OBJ || own) {
            if (!set_rights(entry, rights)) {
                return false;
            }
        } else if (tag == ACL_USER || tag == ACL_GROUP) {
            if (!set_rights(entry, rights_of(entry) & rights)) {
                return false;
            }
        }
    }
    if (!found) {
        if (::acl_create_entry(&acl, &entry) != 0 || ::acl_set_tag_type(entry, ACL_USER) != 0 ||
            ::acl_set_qualifier(entry, &uid) != 0 || !set_rights(entry, rights)) {
            return false;
        }
    }
    return ::acl_calc_mask(&acl) == 0;
}

// Gives `uid` the group's rights on the open entry `fd` (of mode `mode`), and on a directory a
// default entry with them too, so that what is made there later is the account's as well.
std::expected<void, std::error_code> grant_account(int fd, mode_t mode, uid_t uid) {
    const mode_t rights = (mode >> 3) & 7;
    Acl access(::acl_get_fd(fd));
    if (!access || !bound_to_group_rights(access.get(), uid, rights) ||
        ::acl_set_fd(fd, access.get()) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISDIR(mode)) {
        return {};
    }
    const std::string path = fd_path(fd);
    Acl inherited(::acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
    if (inherited && ::acl_entries(inherited.get()) == 0) {
        inherited.reset(::acl_from_mode(mode));
    }
    if (!inherited || !bound_to_group_rights(inherited.get(), uid, rights) ||
        ::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, inherited.get()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

// The files the group reads and only root writes, whoever made them and however: the secrets
// (the configuration, the key file, the broker password) and the daemon's log with its older
// files.
bool roots_to_write(std::string_view name) {
    const std::string log = config::daemon_log_path().filename().string();
    return name == config::config_file_path().filename().string() ||
           name == config::credentials_file_path().filename().string() ||
           name == config::broker_password_path().filename().string() || name == log ||
           (name.starts_with(log + ".") &&
            name.find_first_not_of("0123456789", log.size() + 1) == std::string_view::npos);
}

// Gives `group` the open entry `fd` named `name`: a folder 02770; a file 0660, or 0640 when others
// may not read it and the group may not write it (it holds secrets: the group reads, never writes
// it), and root's and 0640 for those `roots_to_write`. A lock file holds nothing, and its holders
// open it for writing. Answers the entry's mode.
std::expected<mode_t, std::error_code> share_open_entry(int fd, std::string_view name,
                                                        gid_t group) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(last_error());
    }
    mode_t mode = 0;
    auto owner = static_cast<uid_t>(-1);
    if (S_ISDIR(info.st_mode)) {
        mode = 02770;
    } else if (S_ISREG(info.st_mode) && roots_to_write(name)) {
        mode = 0640;
        owner = 0;
    } else if (S_ISREG(info.st_mode)) {
        const bool lock_file = name.ends_with(".lock");
        mode = !lock_file && (info.st_mode & 027) == 0 ? 0640 : 0660;
    } else {
        return info.st_mode;
    }
    if (::fchown(fd, owner, group) != 0 || ::fchmod(fd, mode) != 0) {
        return std::unexpected(last_error());
    }
    return (info.st_mode & S_IFMT) | mode;
}

// Shares the open entry `fd` with `group`, and with `account` (its entries in the access control
// lists) while the file system keeps such lists; `access` turns to next_login once it does not.
std::expected<void, std::error_code> share_entry(int fd, std::string_view name, gid_t group,
                                                 std::optional<uid_t> account,
                                                 AccountAccess& access) {
    const auto mode = share_open_entry(fd, name, group);
    if (!mode) {
        return std::unexpected(mode.error());
    }
    if (!account || access != AccountAccess::now || !(S_ISDIR(*mode) || S_ISREG(*mode))) {
        return {};
    }
    if (auto granted = grant_account(fd, *mode, *account); !granted) {
        // A file system without the lists leaves the account to the group.
        if (granted.error() != std::errc::operation_not_supported) {
            return granted;
        }
        access = AccountAccess::next_login;
    }
    return {};
}

// Shares everything below the open folder `dir`, each entry opened relative to its folder and
// never through a link: a member of the group who swaps an entry for a link meanwhile gives the
// group (or the account) nothing outside the directory.
std::expected<void, std::error_code> share_entries(int dir, gid_t group,
                                                   std::optional<uid_t> account,
                                                   AccountAccess& access, int depth) {
    if (depth == 0) {
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    std::vector<std::string> names;
    {
        const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
        if (listing == nullptr) {
            if (listed >= 0) {
                ::close(listed);
            }
            return std::unexpected(last_error());
        }
        ::rewinddir(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
        ::closedir(listing);
    }
    for (const std::string& name : names) {
        // A link, a FIFO or a device stays as it is: O_NOFOLLOW refuses the first, O_NONBLOCK
        // keeps a FIFO from waiting, and only folders and regular files are changed.
        const infra::UniqueFd entry(
            ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!entry) {
            if (errno == ELOOP || errno == ENOENT || errno == ENXIO) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (auto shared = share_entry(entry.get(), name, group, account, access); !shared) {
            return shared;
        }
        struct stat info {};
        if (::fstat(entry.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
            if (auto below = share_entries(entry.get(), group, account, access, depth - 1);
                !below) {
                return below;
            }
        }
    }
    return {};
}

// Shares `dir` and everything below it with `group`, and with `account` when given (its entries
// in the access control lists); answers how the account may use them.
std::expected<AccountAccess, std::error_code> share_tree(const fs::path& dir, gid_t group,
                                                         std::optional<uid_t> account) {
    const infra::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        return std::unexpected(last_error());
    }
    if (::fchown(top.get(), 0, group) != 0) {
        return std::unexpected(last_error());
    }
    AccountAccess access = account ? AccountAccess::now : AccountAccess::none;
    if (auto shared = share_entry(top.get(), dir.filename().string(), group, account, access);
        !shared) {
        return std::unexpected(shared.error());
    }
    constexpr int k_max_depth = 64;
    if (auto below = share_entries(top.get(), group, account, access, k_max_depth); !below) {
        return std::unexpected(below.error());
    }
    return access;
}

std::optional<uid_t> account_id(std::string_view account) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(account);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

}  // namespace

std::optional<unsigned> config_group_id() {
    return group_id();
}

std::optional<std::string> installing_account() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (const char* name = std::getenv("SUDO_USER"); name != nullptr && *name != '\0') {
        if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0) {
            found = nullptr;
        }
    } else if (const char* uid = std::getenv("PKEXEC_UID"); uid != nullptr) {
        const auto number = parse_u32(uid);
        if (!number || ::getpwuid_r(*number, &entry, buffer.data(), buffer.size(), &found) != 0) {
            found = nullptr;
        }
    }
    if (found == nullptr || found->pw_uid == 0) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

ServiceResult<AccountAccess> share_config_dir(std::optional<std::string_view> account) {
    const std::string group(k_config_group);
    if (!group_id()) {
        // A member writes the directory, so replaces its files, the configuration included: the
        // group configures a daemon that runs as root, and membership is root's power, as that of
        // Docker's group is.
        if (auto made = run_account_tool(k_groupadd, {"--system", group}); !made) {
            return std::unexpected(
                fmt::format("Failed to create group {}: {}", group, made.error()));
        }

    }
    const auto gid = group_id();
    if (!gid) {
        return std::unexpected(
            fmt::format("Failed to create group {}: it is still unknown to the system", group));
    }
    if (account) {
        if (auto added = run_account_tool(
                k_usermod, {"--append", "--groups", group, "--", std::string(*account)});
            !added) {
            return std::unexpected(
                fmt::format("Failed to add {} to group {}: {}", *account, group, added.error()));
        }
    }
    const fs::path dir = config::config_dir();
    const auto fail = [&dir](const std::string& reason) {
        return std::unexpected(
            fmt::format("Failed to share configuration directory {}: {}", dir.string(), reason));
    };
    if (auto made = infra::make_directories(dir); !made) {
        return fail(system_error_text(made.error()));
    }
    const auto uid = account ? account_id(*account) : std::nullopt;
    if (account && !uid) {
        return fail(fmt::format("no account {}", *account));
    }
    auto shared = share_tree(dir, *gid, uid);
    if (!shared) {
        return fail(shared.error().message());
    }
    return *shared;
}

}  // namespace corlen::platform::linux
