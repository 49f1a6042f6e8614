#include "infra/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corlen::infra {
namespace {

error::Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
    const bool shared = is_group_shared(path.has_parent_path() ? path.parent_path() : ".");
    const mode_t mode = shared ? 0660 : 0600;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // Every member of a shared directory's group must open the lock for writing; the mask would
    // take the group's rights, and an older lock may predate the sharing.
    struct stat info {};
    if (shared && ::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() &&
        (info.st_mode & 07777) != 0660) {
        ::fchmod(fd.get(), 0660);
    }
    return fd;
}

// True when locked, false while another holder has it.
error::Result<bool> lock_now(const UniqueFd& fd, const std::filesystem::path& path) {
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return std::unexpected(error::io_error_from_errno(path.string()));
        }
    }
    return true;
}

}  // namespace

error::Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    const auto locked = lock_now(*fd, path);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    return *locked ? std::optional(FileLock(std::move(*fd))) : std::nullopt;
}

error::Result<FileLock> FileLock::acquire_for_run(const std::filesystem::path& path,
                                                  std::string_view busy_message) {
    // Opening the lock reports a folder that cannot be made.
    [[maybe_unused]] const auto made = make_directories(path.parent_path());
    auto lock = try_acquire(path);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    if (!*lock) {
        return std::unexpected(error::Validation{std::string(busy_message)});
    }
    return std::move(**lock);
}

error::Result<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds patience) {
    auto fd = open_lock_file(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    // Polled rather than a blocking flock, so a holder that never lets go cannot hang the caller.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::chrono::milliseconds pause{1};
    while (true) {
        const auto locked = lock_now(*fd, path);
        if (!locked) {
            return std::unexpected(locked.error());
        }
        if (*locked) {
            return FileLock(std::move(*fd));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                error::io_error(std::make_error_code(std::errc::timed_out), path.string()));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace corlen::infra
