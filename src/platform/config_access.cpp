#include "platform/config_access.hpp"

#include <cerrno>

#include <fmt/format.h>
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
        const std::string what =
            blocked == Blocked::folder
                ? fmt::format("write the configuration folder {}", dir.string())
                : fmt::format("read the configuration file {}",
                              config::config_file_path().string());
        return std::unexpected(fmt::format(
            "This account ({}) cannot {}, and administrator rights could not be had to prepare "
            "it: run 'sudo {} service share-config' in a terminal, then try again.",
            account, what, program_to_type(executable)));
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

std::optional<std::string> unreadable_config_text(const error::AppError& load_error) {
    const auto* io = load_error.get_if<error::Io>();
    if (io == nullptr || ::geteuid() == 0 ||
        (io->code != std::errc::permission_denied &&
         io->code != std::errc::operation_not_permitted)) {
        return std::nullopt;
    }
    const auto executable = infra::running_executable();
    return fmt::format(
        "This account ({}) cannot read the configuration file {}: run 'sudo {} service "
        "share-config' in a terminal to share it with this account, then try again.",
        this_account(), config::config_file_path().string(),
        executable ? program_to_type(*executable) : std::string("tavo-corlen"));
}

}  // namespace corlen::platform
