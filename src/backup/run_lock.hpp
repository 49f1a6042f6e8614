// One run at a time per host: an exclusive flock on a file in the configuration directory, held
// for the run, so runs of other processes (daemon, command line) are kept out too.
#pragma once

#include <string_view>

#include "error/error.hpp"
#include "infra/file_lock.hpp"

namespace corlen::backup {

// The lock that backups and restores share: one of them at a time, so a restore never imports
// into a database being dumped and a backup never dumps one being restored.
inline constexpr std::string_view k_backup_lock_file = "backup.lock";
inline constexpr std::string_view k_backup_busy_message =
    "Another backup or restore is already running. Try again later.";

class RunLock {
  public:
    // Takes the lock of `file_name` without waiting. Fails with `Busy` `busy_message` while
    // another run holds it, with `Io` when the lock file cannot be opened.
    [[nodiscard]] static error::Result<RunLock> acquire(std::string_view file_name,
                                                        std::string_view busy_message);

  private:
    explicit RunLock(infra::FileLock lock) : m_lock(std::move(lock)) {}
    infra::FileLock m_lock;
};

}  // namespace corlen::backup
