#include "backup/run_lock.hpp"

#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "infra/files.hpp"

namespace corlen::backup {

error::Result<RunLock> RunLock::acquire(std::string_view file_name, std::string_view busy_message) {
    [[maybe_unused]] const auto made = infra::make_directories(config::config_dir());
    auto lock = infra::FileLock::try_acquire(config::config_dir() / file_name);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    if (!*lock) {
        return std::unexpected(error::Validation{std::string(busy_message)});
    }
    return RunLock(std::move(**lock));
}

}  // namespace corlen::backup
