#include "platform/linux/config_group.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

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

std::expected<void, std::error_code> share_entry(const fs::path& path, gid_t group) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    mode_t mode = 0;
    if (S_ISDIR(info.st_mode)) {
        mode = 02770;
    } else if (S_ISREG(info.st_mode)) {
        // A file that others may not read and the group may not write holds secrets (0600, or
        // 0640 once shared): the group reads, never writes it.
        mode = (info.st_mode & 027) == 0 ? 0640 : 0660;
    } else {
        return {};
    }
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0 ||
        ::chmod(path.c_str(), mode) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

std::expected<void, std::error_code> share_tree(const fs::path& dir, gid_t group) {
    if (::chown(dir.c_str(), 0, group) != 0 || ::chmod(dir.c_str(), 02770) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    std::error_code failed;
    for (fs::recursive_directory_iterator it(dir, failed), end; !failed && it != end;
         it.increment(failed)) {
        if (auto shared = share_entry(it->path(), group); !shared) {
            return shared;
        }
    }
    if (failed) {
        return std::unexpected(failed);
    }
    return {};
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
