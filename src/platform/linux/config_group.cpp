#include "platform/linux/config_group.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include "config/paths.hpp"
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

// ---- the account's own entries in the access control lists: the kernel's POSIX ACL extended
// attributes, a little-endian version word and then (tag, rights, id) entries in tag order.

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};

constexpr std::uint32_t k_acl_version = 2;
constexpr std::uint16_t k_acl_user_obj = 0x01;
constexpr std::uint16_t k_acl_user = 0x02;
constexpr std::uint16_t k_acl_group_obj = 0x04;
constexpr std::uint16_t k_acl_group = 0x08;
constexpr std::uint16_t k_acl_mask = 0x10;
constexpr std::uint16_t k_acl_other = 0x20;
constexpr std::uint32_t k_acl_no_id = 0xFFFFFFFF;
constexpr const char* k_access_acl = "system.posix_acl_access";
constexpr const char* k_default_acl = "system.posix_acl_default";

// The list the mode alone stands for.
std::vector<AclEntry> acl_of_mode(mode_t mode) {
    const auto bits = [mode](int shift) { return static_cast<std::uint16_t>((mode >> shift) & 7); };
    return {{k_acl_user_obj, bits(6), k_acl_no_id},
            {k_acl_group_obj, bits(3), k_acl_no_id},
            {k_acl_other, bits(0), k_acl_no_id}};
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The list stored in `name` of the open file `fd`; the mode's own when none is stored.
std::expected<std::vector<AclEntry>, std::error_code> read_acl(int fd, const char* name,
                                                               mode_t mode) {
#if defined(__linux__)
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0) {
        size = ::fgetxattr(fd, name, bytes.data(), bytes.size());
    }
    if (size < 0) {
        if (errno == ENODATA) {
            return acl_of_mode(mode);
        }
        return std::unexpected(last_error());
    }
    if (size < 4 || (size - 4) % 8 != 0 || little_endian(bytes.data(), 4) != k_acl_version) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    std::vector<AclEntry> entries;
    for (ssize_t at = 4; at < size; at += 8) {
        entries.push_back({static_cast<std::uint16_t>(little_endian(&bytes[at], 2)),
                           static_cast<std::uint16_t>(little_endian(&bytes[at + 2], 2)),
                           little_endian(&bytes[at + 4], 4)});
    }
    return entries;
#else
    (void)fd;
    (void)name;
    (void)mode;
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
#endif
}

// `entries` with `uid`'s own entry set to `perm`, and the mask, which bounds every named entry and
// the group's, recomputed as setfacl does.
std::vector<AclEntry> with_account(std::vector<AclEntry> entries, uid_t uid, std::uint16_t perm) {
    std::erase_if(entries, [uid](const AclEntry& entry) {
        return entry.tag == k_acl_mask || (entry.tag == k_acl_user && entry.id == uid);
    });
    entries.push_back({k_acl_user, perm, static_cast<std::uint32_t>(uid)});
    std::uint16_t mask = 0;
    for (const AclEntry& entry : entries) {
        if (entry.tag == k_acl_user || entry.tag == k_acl_group_obj || entry.tag == k_acl_group) {
            mask |= entry.perm;
        }
    }
    entries.push_back({k_acl_mask, mask, k_acl_no_id});
    std::ranges::sort(entries, {},
                      [](const AclEntry& entry) { return std::tie(entry.tag, entry.id); });
    return entries;
}

std::expected<void, std::error_code> write_acl(int fd, const char* name,
                                               const std::vector<AclEntry>& entries) {
#if defined(__linux__)
    std::vector<unsigned char> bytes;
    const auto put = [&bytes](std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    put(k_acl_version, 4);
    for (const AclEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.perm, 2);
        put(entry.id, 4);
    }
    if (::fsetxattr(fd, name, bytes.data(), bytes.size(), 0) != 0) {
        return std::unexpected(last_error());
    }
    return {};
#else
    (void)fd;
    (void)name;
    (void)entries;
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
#endif
}

// Gives `uid` the group's rights on the open entry `fd` (of mode `mode`), and on a directory a
// default entry with them too, so that what is made there later is the account's as well.
std::expected<void, std::error_code> grant_account(int fd, mode_t mode, uid_t uid) {
    const auto group_rights = static_cast<std::uint16_t>((mode >> 3) & 7);
    auto access = read_acl(fd, k_access_acl, mode);
    if (!access) {
        return std::unexpected(access.error());
    }
    if (auto written = write_acl(fd, k_access_acl, with_account(*access, uid, group_rights));
        !written) {
        return written;
    }
    if (!S_ISDIR(mode)) {
        return {};
    }
    auto inherited = read_acl(fd, k_default_acl, mode);
    if (!inherited) {
        return std::unexpected(inherited.error());
    }
    return write_acl(fd, k_default_acl, with_account(*inherited, uid, group_rights));
}

// Gives `group` the open entry `fd` named `name`: a folder 02770; a file 0660, or 0640 when others
// may not read it and the group may not write it (it holds secrets: the group reads, never writes
// it). A lock file holds nothing, and its holders open it for writing. Answers the entry's mode.
std::expected<mode_t, std::error_code> share_open_entry(int fd, std::string_view name, gid_t group) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(last_error());
    }
    mode_t mode = 0;
    if (S_ISDIR(info.st_mode)) {
        mode = 02770;
    } else if (S_ISREG(info.st_mode)) {
        const bool lock_file = name.ends_with(".lock");
        mode = !lock_file && (info.st_mode & 027) == 0 ? 0640 : 0660;
    } else {
        return info.st_mode;
    }
    if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 || ::fchmod(fd, mode) != 0) {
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
