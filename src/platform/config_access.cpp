#include "platform/config_access.hpp"

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/process.hpp"
#include "platform/privileged.hpp"

#if !defined(__APPLE__)
#include "platform/linux/config_group.hpp"
#endif

namespace corlen::platform {

namespace fs = std::filesystem;

#if !defined(__APPLE__)
namespace {

// Whether this account may do `mode` with `path`; a file that is not there stands in nobody's way.
bool allowed_or_missing(const fs::path& path, int mode) {
    return ::access(path.c_str(), mode) == 0 || errno == ENOENT;
}

// What keeps this account from saving its settings: nothing, the folder (missing, or not its to
// write), or the file (root's alone, written by hand): every save reads the file and takes its
// lock first.
enum class Blocked { nothing, folder, file };

// The group's entry, or absent when the system has no such group.
std::optional<group> config_group(std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const std::string name(linux::k_config_group);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

// What makes the configuration usable by `account`: the group's membership, taken at login. The
// folder is shared with the group only once an administrator has prepared it (the service's
// installation, or `service share-config`, which shares it with the administrator who runs it).
std::string join_group_remedy(const std::string& account, const std::string& program) {
    std::vector<char> buffer(65536);
    const auto entry = config_group(buffer);
    struct stat folder {};
    const bool shared = entry && ::stat(config::config_dir().c_str(), &folder) == 0 &&
                        folder.st_gid == entry->gr_gid;
    if (shared) {
        bool member = false;
        for (char** name = entry->gr_mem; name != nullptr && *name != nullptr; ++name) {
            member = member || account == *name;
        }
        if (member) {
            return fmt::format(
                "this account joined the group {} after its login began: log out and in again",
                linux::k_config_group);
        }
        return fmt::format(
            "an administrator adds this account to the group {0} (sudo usermod -aG {0} {1}), then "
            "this account logs in again",
            linux::k_config_group, account);
    }
    return fmt::format(
        "an administrator prepares the folder (sudo {0} service share-config) and adds this "
        "account to the group {1} (sudo usermod -aG {1} {2}), then this account logs in again",
        program, linux::k_config_group, account);
}

// This program as a person types it.
std::string running_program() {
    const auto executable = infra::running_executable();
    return executable ? program_to_type(*executable) : std::string("tavo-corlen");
}

std::string no_access_text(Blocked blocked, std::string_view after, const std::string& program) {
    const std::string account = this_account();
    const std::string what =
        blocked == Blocked::folder
            ? fmt::format("write the configuration folder {}", config::config_dir().string())
            : fmt::format("read the configuration file {}", config::config_file_path().string());
    return fmt::format("This account ({}) cannot {}{}: {}.", account, what, after,
                       join_group_remedy(account, program));
}

Blocked what_blocks(const fs::path& dir) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return Blocked::folder;
    }
    if (!allowed_or_missing(config::config_file_path(), R_OK) ||
        !allowed_or_missing(dir / "corlen.toml.lock", R_OK | W_OK)) {
        return Blocked::file;
    }
    return Blocked::nothing;
}

}  // namespace
#endif

#if defined(__APPLE__)

ServiceResult<std::string> share_config_directory() {
    return fmt::format("Configuration directory {} needs no sharing on macOS.",
                       config::config_dir().string());
}

ServiceResult<std::optional<std::string>> prepare_config_dir(
    const fs::path& /*executable*/, std::chrono::milliseconds /*timeout*/) {
    return std::nullopt;
}

#else

ServiceResult<std::string> share_config_directory() {
    const auto account = linux::installing_account();
    const auto shared = linux::share_config_dir(account);
    if (!shared) {
        return std::unexpected(shared.error());
    }
    const std::string dir = config::config_dir().string();
    const std::string group(linux::k_config_group);
    switch (*shared) {
        case linux::AccountAccess::none:
            break;
        case linux::AccountAccess::now:
            return fmt::format("Configuration directory {} shared with the group {} and {}.", dir,
                               group, *account);
        case linux::AccountAccess::next_login:
            return fmt::format(
                "Configuration directory {} shared with the group {}, which {} joins at its next "
                "login.",
                dir, group, *account);
    }
    return fmt::format("Configuration directory {} shared with the group {}.", dir, group);
}

ServiceResult<std::optional<std::string>> prepare_config_dir(const fs::path& executable,
                                                             std::chrono::milliseconds timeout) {
    const fs::path dir = config::config_dir();
    const Blocked blocked = ::geteuid() == 0 ? Blocked::nothing : what_blocks(dir);
    if (blocked == Blocked::nothing) {
        return std::nullopt;
    }
    const std::string account = this_account();
    const auto shared = run_subcommand_as_root(executable, {"service", "share-config"}, timeout);
    if (!shared) {
        if (shared.error().kind != SubcommandFailure::Kind::no_rights) {
            return std::unexpected(fmt::format("Could not prepare the configuration folder {}: {}",
                                               dir.string(), shared.error().reason));
        }
        return std::unexpected(no_access_text(blocked, " and cannot get administrator rights",
                                              program_to_type(executable)));
    }
    if (what_blocks(dir) != Blocked::nothing) {
        return std::unexpected(fmt::format(
            "The configuration folder {} was prepared, but this account ({}) can write it only "
            "from its next login: log out and in again, then try again.",
            dir.string(), account));
    }
    return fmt::format(
        "Prepared the configuration folder {} with administrator rights: shared with the group {} "
        "and with this account ({}).",
        dir.string(), linux::k_config_group, account);
}

#endif

namespace {

bool refused(const error::AppError& error) {
    const auto* io = error.get_if<error::Io>();
    return io != nullptr && ::geteuid() != 0 &&
           (io->code == std::errc::permission_denied ||
            io->code == std::errc::operation_not_permitted);
}

}  // namespace

std::optional<std::string> unreadable_config_text(const error::AppError& load_error) {
    if (!refused(load_error)) {
        return std::nullopt;
    }
#if defined(__APPLE__)
    return fmt::format("This account ({}) cannot read the configuration file {}.", this_account(),
                       config::config_file_path().string());
#else
    return no_access_text(Blocked::file, "", running_program());
#endif
}

std::optional<std::string> config_folder_refused_text(const error::AppError& error) {
    const auto* io = error.get_if<error::Io>();
    if (!refused(error) &&
        !(io != nullptr && ::geteuid() != 0 && io->code == std::errc::no_such_file_or_directory)) {
        return std::nullopt;
    }
#if defined(__APPLE__)
    return fmt::format("This account ({}) cannot write the configuration folder {}.",
                       this_account(), config::config_dir().string());
#else
    return no_access_text(Blocked::folder, "", running_program());
#endif
}

}  // namespace corlen::platform
