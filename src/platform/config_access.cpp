#include "platform/config_access.hpp"

#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/privileged.hpp"

#if !defined(__APPLE__)
#include "platform/linux/config_group.hpp"
#endif

namespace corlen::platform {
namespace {

namespace fs = std::filesystem;

// The name of the account this process runs as, or its number.
std::string this_account() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(::geteuid());
}

bool writable(const fs::path& dir) {
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// How a person types the program in a terminal: its name when PATH finds this very file.
std::string program_to_type(const fs::path& executable) {
    std::error_code ignored;
    if (const auto found = infra::find_program("tavo-corlen");
        found && fs::equivalent(*found, executable, ignored)) {
        return "tavo-corlen";
    }
    return executable.string();
}

}  // namespace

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
    if (::geteuid() == 0 || writable(dir)) {
        return std::nullopt;
    }
    const std::string account = this_account();
    const auto ran =
        run_as_root({executable.string(), "service", "share-config"}, timeout, {{"NO_COLOR", "1"}});
    if (!ran) {
        if (ran.error().get_if<error::PermissionDenied>() != nullptr) {
            return std::unexpected(fmt::format(
                "This account ({}) cannot write the configuration folder {}, and administrator "
                "rights could not be had to prepare it: run 'sudo {} service share-config' in a "
                "terminal, then try again.",
                account, dir.string(), program_to_type(executable)));
        }
        return std::unexpected(fmt::format("Could not prepare the configuration folder {}: {}",
                                           dir.string(), error::reason_text(ran.error())));
    }
    if (!ran->output.success()) {
        std::string reason = ran->output.error_text();
        if (reason.starts_with("Error: ")) {
            reason.erase(0, 7);
        }
        return std::unexpected(
            fmt::format("Could not prepare the configuration folder {}: {}", dir.string(), reason));
    }
    if (!writable(dir)) {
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

}  // namespace corlen::platform
