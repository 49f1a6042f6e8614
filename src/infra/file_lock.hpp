// Exclusive advisory locks (flock) on lock files, so a read-modify-write or a long run of one
// process or thread keeps the others out. Each lock opens the file anew, so two holders in one
// process exclude each other as two processes do. The kernel drops a lock when its holder dies.
//
// Thread safety: a FileLock is one holder; acquiring is safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::infra {

class FileLock {
  public:
    // Takes the lock of `path` (created with mode 0600 when missing) if nobody holds it; absent
    // while another holder has it. Fails with `Io` naming the path when the file cannot be opened
    // or locked.
    [[nodiscard]] static error::Result<std::optional<FileLock>> try_acquire(
        const std::filesystem::path& path);

    // Takes the lock of `path` now, creating its folder when missing, for one run at a time: fails
    // with `Validation` `busy_message` while another holder has it, and with `Io` as
    // `try_acquire`.
    [[nodiscard]] static error::Result<FileLock> acquire_for_run(const std::filesystem::path& path,
                                                                 std::string_view busy_message);

    // Takes the lock of `path`, waiting for the holder to let go for at most `patience`. Fails
    // with `Io` as `try_acquire`, and with `Io` (ETIMEDOUT) naming the path when it is still held
    // after `patience`.
    [[nodiscard]] static error::Result<FileLock> acquire(const std::filesystem::path& path,
                                                         std::chrono::milliseconds patience);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

  private:
    explicit FileLock(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;  // closing it lets go of the lock
};

}  // namespace corlen::infra
