#include "backup/run_lock.hpp"

#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "infra/files.hpp"

namespace corlen::backup {

error::Result<RunLock> RunLock::acquire(std::string_view file_name, std::string_view busy_message) {
    auto lock = infra::FileLock::acquire_for_run(config::config_dir() / file_name, busy_message);
    if (!lock) {
        // Nothing is wrong with what was asked: it has to wait for the run that holds the lock.
        if (const auto* busy = lock.error().get_if<error::Validation>()) {
            return std::unexpected(error::Busy{busy->message});
        }
        return std::unexpected(std::move(lock.error()));
    }
    return RunLock(std::move(*lock));
}

}  // namespace corlen::backup
