#include "platform/linux/config_group.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::unexpected<std::error_code> system_error() {
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

// Gives `group` the open entry `fd`: a folder 02770; a file 0660, or 0640 when others may not read
// it and the group may not write it (it holds secrets: the group reads, never writes it).
std::expected<void, std::error_code> share_open_entry(int fd, gid_t group) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return system_error();
    }
    mode_t mode = 0;
    if (S_ISDIR(info.st_mode)) {
        mode = 02770;
    } else if (S_ISREG(info.st_mode)) {
        mode = (info.st_mode & 027) == 0 ? 0640 : 0660;
    } else {
        return {};
    }
    if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 || ::fchmod(fd, mode) != 0) {
        return system_error();
    }
    return {};
}

// Shares everything below the open folder `dir` with `group`, each entry opened relative to its
// folder and never through a link: a member of the group who swaps an entry for a link meanwhile
// gives the group nothing outside the directory.
std::expected<void, std::error_code> share_entries(int dir, gid_t group, int depth) {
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
            return system_error();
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
            return system_error();
        }
        if (auto shared = share_open_entry(entry.get(), group); !shared) {
            return shared;
        }
        struct stat info {};
        if (::fstat(entry.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
            if (auto below = share_entries(entry.get(), group, depth - 1); !below) {
                return below;
            }
        }
    }
    return {};
}

std::expected<void, std::error_code> share_tree(const fs::path& dir, gid_t group) {
    const infra::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        return system_error();
    }
    if (::fchown(top.get(), 0, group) != 0 || ::fchmod(top.get(), 02770) != 0) {
        return system_error();
    }
    constexpr int k_max_depth = 64;
    return share_entries(top.get(), group, k_max_depth);
}

}  // namespace

std::optional<std::string> installing_account() {
    const char* name = std::getenv("SUDO_USER");
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_uid == 0) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

ServiceResult<void> share_config_dir(std::optional<std::string_view> account) {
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
    if (auto shared = share_tree(dir, *gid); !shared) {
        return fail(shared.error().message());
    }
    return {};
}

}  // namespace corlen::platform::linux
