#include "infra/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/text.hpp"

namespace corlen::infra {
namespace {

// Opens a new file named `prefix` plus a random suffix; O_EXCL so it never reuses another
// writer's file. The kernel applies the file-mode mask to `mode`.
int create_temporary(const std::filesystem::path& prefix, mode_t mode, std::string& name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = fmt::format("{}{:016x}", prefix.string(), random());
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Makes the rename itself durable; a failure here is not worth failing the write for.
void sync_directory(const std::filesystem::path& directory) {
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);  // never retried: Linux frees the descriptor even on EINTR
    }
    m_fd = fd;
}

int UniqueFd::release() {
    return std::exchange(m_fd, -1);
}

error::Result<std::size_t> read_some(int fd, std::span<char> buffer, std::string_view name) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(error::io_error_from_errno(name));
        }
    }
}

error::Result<void> write_all(int fd, std::string_view contents, std::string_view name) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(error::io_error_from_errno(name));
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

namespace {

// Reads `fd` to its end, or until more than `limit` bytes have come.
error::Result<std::string> read_to_end(int fd, std::size_t limit,
                                       const std::filesystem::path& path) {
    std::string content;
    std::array<char, 65536> buffer;
    while (content.size() <= limit) {
        const std::size_t wanted = std::min(buffer.size(), limit + 1 - content.size());
        auto got = read_some(fd, std::span(buffer).first(wanted), path.string());
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            break;
        }
        content.append(buffer.data(), *got);
    }
    return content;
}

error::Result<std::string> require_utf8(error::Result<std::string> content,
                                        const std::filesystem::path& path) {
    if (content && !is_valid_utf8(*content)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::illegal_byte_sequence),
                                         path.string() + ": stream did not contain valid UTF-8"});
    }
    return content;
}

error::AppError too_large(const std::filesystem::path& path) {
    return error::Io{std::make_error_code(std::errc::file_too_large),
                     fmt::format("{}: larger than {} MiB, the most a state file may hold",
                                 path.string(), k_state_file_max_bytes >> 20)};
}

}  // namespace

error::Result<std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    return read_to_end(fd.get(), std::numeric_limits<std::size_t>::max() - 1, path);
}

error::Result<std::string> read_text_file(const std::filesystem::path& path) {
    return require_utf8(read_file(path), path);
}

namespace {

// Opens `path` for reading when it is a regular file (after links), with its size. O_NONBLOCK:
// opening a FIFO must not wait for a writer; it is refused after fstat.
error::Result<std::pair<UniqueFd, std::uintmax_t>> open_regular_file(
    const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(
            error::io_error(std::make_error_code(std::errc::is_a_directory), path.string()));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::invalid_argument),
                                         path.string() + ": not a regular file"});
    }
    return std::pair{std::move(fd), static_cast<std::uintmax_t>(info.st_size)};
}

}  // namespace

error::Result<std::string> read_state_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (file->second > k_state_file_max_bytes) {
        return std::unexpected(too_large(path));
    }
    // The size is checked again on what is read: the file may grow, and some report none.
    auto content = read_to_end(file->first.get(), k_state_file_max_bytes, path);
    if (content && content->size() > k_state_file_max_bytes) {
        return std::unexpected(too_large(path));
    }
    return require_utf8(std::move(content), path);
}

error::Result<TextFileTail> read_text_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
    auto file = open_regular_file(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const auto& [fd, size] = *file;
    if (size == 0) {
        return TextFileTail{};
    }
    // One byte before the part kept tells whether that part starts a line.
    const std::uintmax_t wanted = std::min<std::uintmax_t>(size, std::uintmax_t{max_bytes} + 1);
    if (::lseek(fd.get(), static_cast<off_t>(size - wanted), SEEK_SET) < 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // Reads no more than was there at fstat, also when the file grows meanwhile.
    auto content = read_to_end(fd.get(), static_cast<std::size_t>(wanted) - 1, path);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    if (size > max_bytes) {
        *content = std::string(newest_lines_within(*content, max_bytes));
    }
    auto text = require_utf8(std::move(*content), path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return TextFileTail{std::move(*text), size};
}

namespace {

bool is_group_shared_fd(int directory) {
    struct stat info {};
    return ::fstat(directory, &info) == 0 && (info.st_mode & S_ISGID) != 0;
}

// The folder `name` in the open folder `parent`, made when missing, opened without following a
// link; `path` names it in errors.
error::Result<UniqueFd> open_real_directory(int parent, const std::filesystem::path& name,
                                            const std::filesystem::path& path) {
    const bool shared = is_group_shared_fd(parent);
    const bool made = ::mkdirat(parent, name.c_str(), shared ? 02770 : 0777) == 0;
    if (!made && errno != EEXIST) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    UniqueFd folder(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int failure = errno;
        struct stat entry {};
        // Linux answers ENOTDIR for a link when a folder is asked for, other systems ELOOP.
        if (::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode)) {
            return std::unexpected(error::Io{
                std::make_error_code(std::errc::too_many_symbolic_link_levels),
                fmt::format("{} is a link where the program keeps a folder: it is not followed",
                            path.string())});
        }
        return std::unexpected(
            error::io_error(std::error_code(failure, std::generic_category()), path.string()));
    }
    // mkdir applies the mask and may drop the set-group-ID bit it was asked for; the change goes
    // to the folder opened, never to where a link swapped in meanwhile points.
    if (made && shared && ::fchmod(folder.get(), 02770) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    return folder;
}

// A new temporary file beside `path` (O_EXCL with a random name, so nothing planted there is
// written through), filled by `fill`, flushed and renamed over `path`.
template <class Fill>
error::Result<void> replace_file(const std::filesystem::path& path, FileAccess access, Fill fill) {
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const bool shared = is_group_shared(directory);
    const mode_t mode = new_file_mode(access, shared);
    std::string temporary;
    UniqueFd fd(
        create_temporary(directory / ("." + path.filename().string() + ".tmp-"), mode, temporary));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    auto fail = [&](error::AppError error) -> error::Result<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    // The mask would take the group's or others' rights that these modes grant.
    const bool exact =
        shared || access == FileAccess::world_readable || access == FileAccess::executable;
    if (exact && ::fchmod(fd.get(), mode) != 0) {
        return fail(error::io_error_from_errno(path.string()));
    }
    if (auto filled = fill(fd.get()); !filled) {
        return fail(filled.error());
    }
    if (::fsync(fd.get()) != 0) {
        return fail(error::io_error_from_errno(path.string()));
    }
    if (::close(fd.release()) != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = error::io_error_from_errno(path.string());
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    }
    sync_directory(directory);
    return {};
}

}  // namespace

bool is_group_shared(const std::filesystem::path& directory) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_mode & S_ISGID) != 0;
}

mode_t new_file_mode(FileAccess access, bool group_shared) {
    switch (access) {
        case FileAccess::private_:
            return group_shared ? 0640 : 0600;
        case FileAccess::world_readable:
            return 0644;
        case FileAccess::executable:
            return 0755;
        case FileAccess::shared:
            break;
    }
    return group_shared ? 0660 : 0644;
}

error::Result<void> make_directories(const std::filesystem::path& path) {
    std::error_code failed;
    if (std::filesystem::is_directory(path, failed)) {
        return {};
    }
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_directories(path.parent_path()); !parent) {
            return parent;
        }
    }
    const bool shared = path.has_parent_path() && is_group_shared(path.parent_path());
    if (::mkdir(path.c_str(), shared ? 02770 : 0777) != 0) {
        if (errno == EEXIST && std::filesystem::is_directory(path, failed)) {
            return {};  // made by another writer meanwhile
        }
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // mkdir applies the mask and may drop the set-group-ID bit it was asked for.
    if (shared && ::chmod(path.c_str(), 02770) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    return {};
}

error::Result<std::filesystem::path> make_real_directories(const std::filesystem::path& base,
                                                           const std::filesystem::path& below) {
    if (below.is_absolute() ||
        std::ranges::any_of(below, [](const auto& part) { return part == ".."; })) {
        return std::unexpected(error::io_error(std::make_error_code(std::errc::invalid_argument),
                                               (base / below).string()));
    }
    // An empty base is the working directory, as a relative path has it.
    const std::filesystem::path start = base.empty() ? std::filesystem::path(".") : base;
    if (auto made = make_directories(start); !made) {
        return std::unexpected(std::move(made.error()));
    }
    UniqueFd parent(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        return std::unexpected(error::io_error_from_errno(start.string()));
    }
    std::filesystem::path folder = base;
    for (const auto& part : below) {
        if (part.empty() || part == ".") {
            continue;
        }
        folder /= part;
        auto opened = open_real_directory(parent.get(), part, folder);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        parent = std::move(*opened);
    }
    return folder;
}

error::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                      FileAccess access) {
    return replace_file(path, access,
                        [&](int fd) { return write_all(fd, contents, path.string()); });
}

error::Result<void> copy_file_atomic(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, FileAccess access) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    return replace_file(destination, access, [&](int out) -> error::Result<void> {
        std::array<char, 1 << 16> block{};
        for (;;) {
            auto got = read_some(in.get(), block, source.string());
            if (!got) {
                return std::unexpected(std::move(got.error()));
            }
            if (*got == 0) {
                return {};
            }
            const std::string_view chunk(block.data(), *got);
            if (auto written = write_all(out, chunk, destination.string()); !written) {
                return written;
            }
        }
    });
}

namespace {

error::Result<std::filesystem::path> make_temp_dir_in(const std::filesystem::path& parent,
                                                      std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(error::io_error_from_errno(pattern));
    }
    return std::filesystem::path(pattern);
}

}  // namespace

error::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
    std::error_code failed;
    const auto base = std::filesystem::temp_directory_path(failed);
    if (failed) {
        return std::unexpected(error::io_error(failed, "temporary directory"));
    }
    return make_temp_dir_in(base, prefix);
}

error::Result<TempDirectory> TempDirectory::create(std::string_view prefix) {
    auto made = make_private_temp_dir(prefix);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    return TempDirectory(std::move(*made));
}

error::Result<TempDirectory> TempDirectory::create_in(const std::filesystem::path& parent,
                                                      std::string_view prefix) {
    auto made = make_temp_dir_in(parent, prefix);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    return TempDirectory(std::move(*made));
}

void TempDirectory::remove_abandoned(std::string_view prefix) {
    std::error_code failed;
    const auto base = std::filesystem::temp_directory_path(failed);
    std::vector<std::filesystem::path> abandoned;
    for (std::filesystem::directory_iterator it(base, failed), end; !failed && it != end;
         it.increment(failed)) {
        struct stat info {};
        if (it->path().filename().native().starts_with(prefix) &&
            ::lstat(it->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
            abandoned.push_back(it->path());
        }
    }
    for (const auto& path : abandoned) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept
    : m_path(std::exchange(other.m_path, {})) {}

TempDirectory::~TempDirectory() {
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

}  // namespace corlen::infra
