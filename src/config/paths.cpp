#include "config/paths.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace corlen::config {
namespace {

std::optional<std::string> home_from_user_database() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

std::filesystem::path config_dir() {
    return "/usr/local/etc/tavo-corlen";
}

std::filesystem::path daemon_log_path() {
    return config_dir() / "daemon.log";
}

std::filesystem::path downloads_path() {
    return config_dir() / "downloads";
}

std::filesystem::path base_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / "tavo";
    }
    if (auto from_database = home_from_user_database()) {
        return std::filesystem::path(*from_database) / "tavo";
    }
    return "tavo";
}

}  // namespace corlen::config
