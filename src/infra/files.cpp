/*
 * Wraps POSIX descriptors in owning types and builds reading, atomic writing, copying, folder
 * making and recursive removal on them, with failures returned as values. Most work below a
 * `Directory` is done relative to its open descriptor and one plain name, so a folder renamed or
 * swapped for a link meanwhile cannot redirect it. New content goes through `NewFile`: create a
 * temporary file beside the target, write, then commit, which syncs, closes and renames it into
 * place; a file that is not committed is removed by its destructor. Both read paths end in
 * `read_to_end`, whose limit the state-file readers use to detect oversized files. `TempDirectory`
 * applies the same ownership to a whole folder, which is removed when its owner goes.
 */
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

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/text.hpp"

namespace corlen::infra {

// `release` leaves the source at -1, so just one of the two objects closes the descriptor.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The source gives up its descriptor before the one held here is closed, so no number is
        // owned twice.
        reset(other.release());
    }
    return *this;
}

// Takes ownership of `fd`. It must not be the descriptor already held, which would be closed first
// and then stored as if open.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);  // never retried: Linux frees the descriptor even on EINTR
    }
    m_fd = fd;
}

// The caller must close what is returned. `NewFile::commit` uses this to see the result of the
// close itself.
int UniqueFd::release() {
    return std::exchange(m_fd, -1);
}

// Makes one successful read, which may fill less than the buffer; 0 means the end of the file when
// the buffer is not empty. A read broken off by a signal is started again.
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

// Loops because a write may take just part of the data: if 4 of 10 bytes go out, the next turn
// writes the other 6. Empty contents succeed without a system call.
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
    // Stops one byte past `limit`, so a caller can tell a file that just fits from a longer one:
    // with a limit of 10, a result of 11 bytes means too large.
    while (content.size() <= limit) {
        // The loop condition keeps this at 1 or more, so a read of 0 bytes means the end of the
        // file and not an empty buffer. `limit` must be below the largest size_t, or `limit + 1`
        // wraps to 0 and nothing is read.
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

// Passes an earlier failure through unchanged, so it can be wrapped directly around a read.
error::Result<std::string> require_utf8(error::Result<std::string> content,
                                        const std::filesystem::path& path) {
    if (content && !is_valid_utf8(*content)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::illegal_byte_sequence),
                                         path.string() + ": stream did not contain valid UTF-8"});
    }
    return content;
}

error::AppError too_large(const std::filesystem::path& path) {
    // The shift turns bytes into whole MiB, 1 MiB being 2 to the power of 20 bytes.
    return error::Io{std::make_error_code(std::errc::file_too_large),
                     fmt::format("{}: larger than {} MiB, the most a state file may hold",
                                 path.string(), k_state_file_max_bytes >> 20)};
}

}  // namespace

// Follows links and does not check the kind of file, unlike the overload that takes a `Directory`.
error::Result<std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // One less than the largest value, as `read_to_end` adds 1 to its limit.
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
    // O_NOCTTY keeps a terminal opened by this path from becoming the controlling terminal of the
    // process.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    struct stat info {};
    // The open descriptor is examined, not the path, so the answer holds for the file that will be
    // read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // A folder can be opened for reading, so it gets this far; it is told apart to give the caller
    // the usual error code for it.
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
    // Refuses a file known to be too large before any of it is read.
    if (file->second > k_state_file_max_bytes) {
        return std::unexpected(too_large(path));
    }
    // The size is checked again on what is read: the file may grow, and some report none.
    auto content = read_to_end(file->first.get(), k_state_file_max_bytes, path);
    // `read_to_end` returns at most one byte over the limit, and that byte is the sign that the
    // file was longer.
    if (content && content->size() > k_state_file_max_bytes) {
        return std::unexpected(too_large(path));
    }
    return require_utf8(std::move(content), path);
}

// Returns the newest text of the file together with the file's full size at the time of opening,
// which may be larger than the text.
error::Result<TextFileTail> read_text_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
    auto file = open_regular_file(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const auto& [fd, size] = *file;
    // Without this return, `wanted - 1` below would wrap around for an empty file. A file that
    // reports no size gives an empty tail too.
    if (size == 0) {
        return TextFileTail{};
    }
    // One byte before the part kept tells whether that part starts a line.
    const std::uintmax_t wanted = std::min<std::uintmax_t>(size, std::uintmax_t{max_bytes} + 1);
    // With a size of 1000 and `max_bytes` 100, `wanted` is 101: reading starts at offset 899, and
    // the limit of 100 lets `read_to_end` take bytes 899 to 999.
    if (::lseek(fd.get(), static_cast<off_t>(size - wanted), SEEK_SET) < 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // Reads no more than was there at fstat, also when the file grows meanwhile.
    auto content = read_to_end(fd.get(), static_cast<std::size_t>(wanted) - 1, path);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    // A file that fits was read from its start, so there is no cut line to drop and no extra byte
    // in front.
    if (size > max_bytes) {
        *content = std::string(newest_lines_within(*content, max_bytes));
    }
    // Checked after the cut, because the seek may land in the middle of a multi-byte character and
    // make valid text look broken.
    auto text = require_utf8(std::move(*content), path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return TextFileTail{std::move(*text), size};
}

namespace {

// The set-group-ID bit, which makes new entries take the folder's group, is the mark of a shared
// folder. A failed fstat counts as not shared, which leads to the narrower modes.
bool is_group_shared_fd(int directory) {
    struct stat info {};
    return ::fstat(directory, &info) == 0 && (info.st_mode & S_ISGID) != 0;
}

// One name of a folder: openat would walk a longer path through whatever links it holds.
bool is_one_name(std::string_view name) {
    // "a/b", "..", "." and "" are refused; ".hidden" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

error::AppError not_one_name(const std::filesystem::path& path) {
    return error::io_error(std::make_error_code(std::errc::invalid_argument), path.string());
}

// Looks at the entry itself, not at what it points to. The call may overwrite errno, so callers
// that still need an earlier error save it first.
bool is_link_at(int parent, const char* name) {
    struct stat entry {};
    return ::fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
}

error::AppError link_refused(const std::filesystem::path& path, std::string_view kind) {
    return error::Io{std::make_error_code(std::errc::too_many_symbolic_link_levels),
                     fmt::format("{} is a link where the program keeps a {}: it is not followed",
                                 path.string(), kind)};
}

// Whether an absent folder is created or reported; with `fail` the caller gets the error of the
// open.
enum class Missing { make, fail };

// The folder `name` in the open folder `parent`, made when missing and `missing` says so, opened
// without following a link; `path` names it in errors.
error::Result<UniqueFd> open_real_directory(int parent, const std::string& name,
                                            const std::filesystem::path& path, Missing missing) {
    // Sharing is inherited: the parent's set-group-ID bit decides the mode of a folder made in it.
    const bool shared = is_group_shared_fd(parent);
    bool made = false;
    if (missing == Missing::make) {
        // An entry that is there already is no failure, so two makers may race. `made` stays false
        // for it, and the mode of a folder made by someone else is left alone.
        made = ::mkdirat(parent, name.c_str(), shared ? 02770 : 0777) == 0;
        if (!made && errno != EEXIST) {
            return std::unexpected(error::io_error_from_errno(path.string()));
        }
    }
    UniqueFd folder(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // Saved before `is_link_at`, whose own system call may change errno.
        const int failure = errno;
        // Linux answers ENOTDIR for a link when a folder is asked for, other systems ELOOP.
        if (is_link_at(parent, name.c_str())) {
            return std::unexpected(link_refused(path, "folder"));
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

// A random name "<prefix>XXXXXX" for a new entry: made with O_EXCL or mkdirat, so never one
// that is there already.
std::string random_name(std::string_view prefix) {
    // Six picks from 62 characters give about 56.8 billion names, so a collision is rare; callers
    // try again when one happens.
    static constexpr std::string_view k_characters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so names can be made concurrently without a lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, k_characters.size() - 1);
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) {
        name += k_characters[pick(random)];
    }
    return name;
}

// Removes `name` from the open folder `parent` with everything below it, never following a
// link; `depth` bounds the descent, so a folder nested without end cannot exhaust the stack.
int remove_entry_at(int parent, const char* name, int depth) {
    // Returns 0 or an errno value. Unlinking is tried first: it removes a file, or a link itself
    // without touching its target, and an entry already gone counts as removed.
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    // Linux answers EISDIR for a folder, POSIX names EPERM. EPERM can also mean a file that may
    // not be removed; the open below then fails, because O_DIRECTORY accepts just folders.
    if ((errno != EISDIR && errno != EPERM) || depth == 0) {
        return errno;
    }
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    // On success the stream owns `folder`, and closedir closes it; on failure it is still ours to
    // close. The error is saved first, as close may change errno.
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        const int failure = errno;
        ::close(folder);
        return failure;
    }
    // The names are collected before anything is removed, because readdir may or may not return
    // entries when the folder changes during the listing.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") {
            names.emplace_back(entry_name);
        }
    }
    int failure = 0;
    // Goes on after a failure so that as much as possible is removed; the last failure is the one
    // reported. `folder` must stay open until the loop ends, as the entries are removed relative
    // to it.
    for (const std::string& entry_name : names) {
        if (const int removed = remove_entry_at(folder, entry_name.c_str(), depth - 1);
            removed != 0) {
            failure = removed;
        }
    }
    ::closedir(listing);
    if (failure != 0) {
        return failure;
    }
    // The folder is empty by now unless something was added meanwhile, in which case this fails.
    // One removed by somebody else in between counts as success.
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// The entry named by the caller starts at 128 and its contents at 127. A folder 128 levels further
// down arrives with 0, is not entered, and makes the removal fail.
constexpr int k_max_removal_depth = 128;

// Makes the rename itself durable; a failure here is not worth failing the write for.
void sync_directory(const Directory& folder) {
    ::fsync(folder.fd());
}

}  // namespace

// The descriptor is held by a shared pointer, so copies of a `Directory` use the same one, and it
// is closed when the last copy goes.
Directory::Directory(UniqueFd fd, std::filesystem::path path)
    : m_fd(std::make_shared<const UniqueFd>(std::move(fd))), m_path(std::move(path)) {}

error::Result<Directory> Directory::open(const std::filesystem::path& path) {
    // An empty path is the working directory, as a relative path has it.
    const std::filesystem::path opened = path.empty() ? std::filesystem::path(".") : path;
    // A link at `path` is followed here, whereas `make_folder` and `open_folder` refuse one at the
    // name they are given.
    UniqueFd fd(::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(opened.string()));
    }
    // Keeps `path` as it was given, so with an empty path the entry "a" is named "a" in errors,
    // not "./a".
    return Directory(std::move(fd), path);
}

bool Directory::group_shared() const {
    return is_group_shared_fd(fd());
}

// Opens a real folder that exists already just as one it makes, so it can be repeated. A link at
// `name` fails, even when it points to a folder.
error::Result<Directory> Directory::make_folder(std::string_view name) const {
    const std::filesystem::path path = m_path / name;
    if (!is_one_name(name)) {
        return std::unexpected(not_one_name(path));
    }
    auto opened = open_real_directory(fd(), std::string(name), path, Missing::make);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return Directory(std::move(*opened), path);
}

error::Result<Directory> Directory::open_folder(std::string_view name) const {
    const std::filesystem::path path = m_path / name;
    if (!is_one_name(name)) {
        return std::unexpected(not_one_name(path));
    }
    auto opened = open_real_directory(fd(), std::string(name), path, Missing::fail);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return Directory(std::move(*opened), path);
}

// A link counts as present even when its target is missing. A name that is not a single entry, or
// a stat that fails for whatever reason, gives false.
bool Directory::contains(std::string_view name) const {
    struct stat entry {};
    return is_one_name(name) &&
           ::fstatat(fd(), std::string(name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

// A missing entry is a success. After a failure part of the tree may be gone already, since
// removal carries on past entries it cannot remove.
error::Result<void> Directory::remove(std::string_view name) const {
    if (!is_one_name(name)) {
        return std::unexpected(not_one_name(m_path / name));
    }
    if (const int failure = remove_entry_at(fd(), std::string(name).c_str(), k_max_removal_depth);
        failure != 0) {
        return std::unexpected(error::io_error(std::error_code(failure, std::generic_category()),
                                               (m_path / name).string()));
    }
    return {};
}

// Unlike the overload for a path, this one refuses a link at `name`, with an error that says so.
error::Result<UniqueFd> open_regular_file(const Directory& folder, std::string_view name) {
    const std::filesystem::path path = folder / name;
    if (!is_one_name(name)) {
        return std::unexpected(not_one_name(path));
    }
    const std::string entry(name);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused after fstat.
    UniqueFd fd(::openat(folder.fd(), entry.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int failure = errno;
        // O_NOFOLLOW makes the open of a link fail with ELOOP on Linux; the look at the entry
        // covers systems that answer with another code.
        if (failure == ELOOP || is_link_at(folder.fd(), entry.c_str())) {
            return std::unexpected(link_refused(path, "file"));
        }
        return std::unexpected(
            error::io_error(std::error_code(failure, std::generic_category()), path.string()));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::invalid_argument),
                                         path.string() + ": not a regular file"});
    }
    // Reads block again, as on any regular file.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    return fd;
}

error::Result<std::string> read_file(const Directory& folder, std::string_view name) {
    auto fd = open_regular_file(folder, name);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return read_to_end(fd->get(), std::numeric_limits<std::size_t>::max() - 1, folder / name);
}

error::Result<std::string> read_state_file(const Directory& folder, std::string_view name) {
    const std::filesystem::path path = folder / name;
    auto fd = open_regular_file(folder, name);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    // No size is checked beforehand here; the limit alone keeps the memory used to one byte more
    // than a state file may hold.
    auto content = read_to_end(fd->get(), k_state_file_max_bytes, path);
    if (content && content->size() > k_state_file_max_bytes) {
        return std::unexpected(too_large(path));
    }
    return require_utf8(std::move(content), path);
}

// Follows links. A path that is missing or is not a folder counts as not shared, so callers fall
// back to the modes for a private folder.
bool is_group_shared(const std::filesystem::path& directory) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_mode & S_ISGID) != 0;
}

// The mode asked for before any mask. In a shared folder `private_` lets the group read (0640) and
// `shared` lets it write as well (0660); the other two ignore sharing. `shared` leaves the switch
// to reach the last return.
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

// Makes the missing folders from the top down by calling itself for the parent first. For "a/b/"
// with just "a" present, the separator is dropped, "a" is found, and "b" is made in it.
error::Result<void> make_directories(const std::filesystem::path& path) {
    std::error_code failed;
    // A link to a folder counts as a folder here. An error is not reported at this point: the
    // steps below meet the same obstacle and name it.
    if (std::filesystem::is_directory(path, failed)) {
        return {};
    }
    if (path.filename().empty() && path.has_parent_path()) {
        return make_directories(path.parent_path());  // a trailing separator
    }
    // The root is its own parent, so the comparison ends the recursion there.
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = make_directories(path.parent_path()); !parent) {
            return parent;
        }
    }
    // The new folder is made and its mode set relative to its opened parent, without following a
    // link at its name: a member of a shared parent may swap one in meanwhile.
    const std::filesystem::path parent_path =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    const std::string name = path.filename().string();
    // An empty path ends here with EINVAL, and so does one ending in ".." that did not resolve to
    // a folder at the check above.
    if (!is_one_name(name)) {
        return std::unexpected(not_one_name(path));
    }
    auto folder = open_real_directory(parent.get(), name, path, Missing::make);
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return {};
}

namespace {

// Links are followed in `base` but refused in each part of `below`: the first is taken as the
// caller's choice of place, the second must stay inside it.
error::Result<Directory> walk_real_directories(const std::filesystem::path& base,
                                               const std::filesystem::path& below,
                                               Missing missing) {
    // Tested before anything is made. An absolute `below` would replace `base` when joined, and
    // ".." would climb out of it.
    if (below.is_absolute() ||
        std::ranges::any_of(below, [](const auto& part) { return part == ".."; })) {
        return std::unexpected(error::io_error(std::make_error_code(std::errc::invalid_argument),
                                               (base / below).string()));
    }
    if (missing == Missing::make) {
        // An empty base is the working directory, as a relative path has it.
        if (auto made = make_directories(base.empty() ? std::filesystem::path(".") : base); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    auto folder = Directory::open(base);
    // For "a/./b/" the parts are "a", ".", "b" and an empty one, so two folders are entered. After
    // a failure the remaining parts are skipped and that first error is returned. An empty `below`
    // gives `base` itself.
    for (const auto& part : below) {
        if (!folder || part.empty() || part == ".") {
            continue;
        }
        // Each step starts from the folder opened by the step before, so exchanging an upper
        // folder for a link cannot move the walk elsewhere.
        folder = missing == Missing::make ? folder->make_folder(part.native())
                                          : folder->open_folder(part.native());
    }
    return folder;
}

}  // namespace

error::Result<Directory> make_real_directories(const std::filesystem::path& base,
                                               const std::filesystem::path& below) {
    return walk_real_directories(base, below, Missing::make);
}

error::Result<Directory> open_real_directories(const std::filesystem::path& base,
                                               const std::filesystem::path& below) {
    return walk_real_directories(base, below, Missing::fail);
}

// `m_path` is built from the members because the parameters have been moved from by then;
// `m_folder` and `m_name` must therefore be declared before it.
NewFile::NewFile(Directory folder, std::string name, std::string temporary, UniqueFd fd)
    : m_folder(std::move(folder)),
      m_name(std::move(name)),
      m_temporary(std::move(temporary)),
      m_path(m_folder / m_name),
      m_fd(std::move(fd)) {}

// The temporary name is emptied explicitly, since a moved-from string may still hold text and the
// source's destructor would then delete the file now owned here.
NewFile::NewFile(NewFile&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_name(std::move(other.m_name)),
      m_temporary(std::exchange(other.m_temporary, {})),
      m_path(std::move(other.m_path)),
      m_fd(std::move(other.m_fd)) {}

// A temporary name still set means that no commit succeeded, so the unfinished file is removed and
// the target stays as it was.
NewFile::~NewFile() {
    m_fd.reset();
    if (!m_temporary.empty()) {
        ::unlinkat(m_folder.fd(), m_temporary.c_str(), 0);
    }
}

// Errors name the target, not the temporary file, whose random name would tell the caller nothing.
error::Result<NewFile> NewFile::create(const Directory& folder, std::string_view name,
                                       FileAccess access, std::string_view temporary_prefix) {
    const std::filesystem::path path = folder / name;
    if (!is_one_name(name)) {
        return std::unexpected(not_one_name(path));
    }
    // For the name "config" and no prefix given, the temporary file is called ".config.tmp-" plus
    // six random characters.
    const std::string prefix =
        temporary_prefix.empty() ? fmt::format(".{}.tmp-", name) : std::string(temporary_prefix);
    const bool shared = folder.group_shared();
    const mode_t mode = new_file_mode(access, shared);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = random_name(prefix);
        // The kernel applies the file-mode mask to `mode`.
        UniqueFd fd(::openat(folder.fd(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            // The name is taken, so another is drawn; any other failure would most likely repeat
            // and is returned at once.
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(error::io_error_from_errno(path.string()));
        }
        // From here on the object owns the file, so a return on failure below also removes it.
        NewFile file(folder, std::string(name), std::move(temporary), std::move(fd));
        // The mask would take the group's or others' rights that these modes grant.
        const bool exact =
            shared || access == FileAccess::world_readable || access == FileAccess::executable;
        // `private_` and `shared` outside a shared folder keep what the mask left: with a mask of
        // 077, the 0644 of `shared` becomes 0600.
        if (exact && ::fchmod(file.fd(), mode) != 0) {
            return std::unexpected(error::io_error_from_errno(path.string()));
        }
        return file;
    }
    return std::unexpected(
        error::io_error(std::make_error_code(std::errc::file_exists), path.string()));
}

// Appends to the temporary file, so a failure halfway leaves the target untouched.
error::Result<void> NewFile::write(std::string_view data) {
    return write_all(m_fd.get(), data, m_path.string());
}

// Replaces an existing target in one step: a reader sees the old content or the new, never a
// mixture. Call it once, as the descriptor is given up even when the close or the rename fails.
error::Result<void> NewFile::commit() {
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file whose content was not yet stored.
    if (::fsync(m_fd.get()) != 0) {
        return std::unexpected(error::io_error_from_errno(m_path.string()));
    }
    // Closed by hand because a close can report a late write error. `release` comes first, so the
    // destructor does not close the same number again.
    if (::close(m_fd.release()) != 0) {
        return std::unexpected(error::io_error_from_errno(m_path.string()));
    }
    if (::renameat(m_folder.fd(), m_temporary.c_str(), m_folder.fd(), m_name.c_str()) != 0) {
        return std::unexpected(error::io_error_from_errno(m_path.string()));
    }
    // Tells the destructor that nothing is left to remove. It must follow the successful rename,
    // or a failed one would leave the temporary file behind.
    m_temporary.clear();
    sync_directory(m_folder);
    return {};
}

// As `commit`, but never replaces: gives false when the name is already taken, and the destructor
// then removes the temporary file.
error::Result<bool> NewFile::commit_new() {
    if (::fsync(m_fd.get()) != 0) {
        return std::unexpected(error::io_error_from_errno(m_path.string()));
    }
    if (::close(m_fd.release()) != 0) {
        return std::unexpected(error::io_error_from_errno(m_path.string()));
    }
    const int folder = m_folder.fd();
    if (::renameat2(folder, m_temporary.c_str(), folder, m_name.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without RENAME_NOREPLACE: a link refuses an existing name too.
        if (errno != EINVAL ||
            ::linkat(folder, m_temporary.c_str(), folder, m_name.c_str(), 0) != 0) {
            // errno comes from the rename, or from the link when that was tried, and both report a
            // taken name as EEXIST.
            if (errno == EEXIST) {
                return false;
            }
            return std::unexpected(error::io_error_from_errno(m_path.string()));
        }
        ::unlinkat(folder, m_temporary.c_str(), 0);
    }
    // After the fallback the file had two names for a moment, the target's and the temporary one;
    // on either path just the target's is meant to remain.
    m_temporary.clear();
    sync_directory(m_folder);
    return true;
}

error::Result<void> write_file_atomic(const Directory& folder, std::string_view name,
                                      std::string_view contents, FileAccess access) {
    auto file = NewFile::create(folder, name, access);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    // Returning early destroys `file`, which removes the temporary file and keeps the old content.
    if (auto written = file->write(contents); !written) {
        return written;
    }
    return file->commit();
}

namespace {

// The folder of `path` as it is, and the file's name in it.
error::Result<std::pair<Directory, std::string>> folder_of(const std::filesystem::path& path) {
    // The folder must exist, as it is not made here. A path without a folder part uses the working
    // directory, and one ending in a separator yields an empty name, which `NewFile::create`
    // refuses.
    auto folder = Directory::open(path.parent_path());
    if (!folder) {
        // The error is rewritten to name the whole path the caller gave, not just its folder.
        const auto* io = folder.error().get_if<error::Io>();
        return std::unexpected(io != nullptr ? error::io_error(io->code, path.string())
                                             : std::move(folder.error()));
    }
    return std::pair{std::move(*folder), path.filename().string()};
}

}  // namespace

error::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                      FileAccess access) {
    auto place = folder_of(path);
    if (!place) {
        return std::unexpected(std::move(place.error()));
    }
    return write_file_atomic(place->first, place->second, contents, access);
}

// Copies from the current position of `source` and leaves it open. The new file's mode comes from
// `access`, not from the source.
error::Result<void> copy_file_atomic(int source, std::string_view source_name,
                                     const Directory& folder, std::string_view name,
                                     FileAccess access) {
    auto file = NewFile::create(folder, name, access);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    std::array<char, 1 << 16> block{};
    for (;;) {
        auto got = read_some(source, block, source_name);
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        // The commit happens just at the end of the source, so a read that fails partway leaves
        // the target as it was. An empty source gives an empty file.
        if (*got == 0) {
            return file->commit();
        }
        if (auto written = file->write(std::string_view(block.data(), *got)); !written) {
            return written;
        }
    }
}

error::Result<void> copy_file_atomic(const std::filesystem::path& source, const Directory& folder,
                                     std::string_view name, FileAccess access) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    return copy_file_atomic(in.get(), source.string(), folder, name, access);
}

// The source is opened first, so a missing one is reported before the destination is looked at.
// Copying a file onto itself works: the descriptor keeps reading the old file until the rename.
error::Result<void> copy_file_atomic(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, FileAccess access) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    auto place = folder_of(destination);
    if (!place) {
        return std::unexpected(std::move(place.error()));
    }
    return copy_file_atomic(in.get(), source.string(), place->first, place->second, access);
}

namespace {

// Falls back to "/tmp" when the system's choice is unusable, whereas `make_private_temp_dir`
// reports that as an error.
std::filesystem::path system_temp_dir() {
    std::error_code failed;
    auto base = std::filesystem::temp_directory_path(failed);
    return failed ? std::filesystem::path("/tmp") : base;
}

}  // namespace

error::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
    std::error_code failed;
    const auto base = std::filesystem::temp_directory_path(failed);
    if (failed) {
        return std::unexpected(error::io_error(failed, "temporary directory"));
    }
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen characters over the six X in `pattern` and makes the folder with
    // mode 0700. Nothing here removes it later; that is left to the caller.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(error::io_error_from_errno(pattern));
    }
    return std::filesystem::path(pattern);
}

error::Result<TempDirectory> TempDirectory::create(std::string_view prefix) {
    return create_in(system_temp_dir(), prefix);
}

error::Result<TempDirectory> TempDirectory::create_in(const std::filesystem::path& parent,
                                                      std::string_view prefix) {
    auto folder = Directory::open(parent);
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return create_in(*folder, prefix);
}

// The folder is made for its owner alone (0700), which is also what `remove_abandoned` looks for.
error::Result<TempDirectory> TempDirectory::create_in(const Directory& parent,
                                                      std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = random_name(prefix);
        if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(error::io_error_from_errno((parent / name).string()));
        }
        auto folder = parent.open_folder(name);
        if (!folder) {
            (void)parent.remove(name);
            return std::unexpected(std::move(folder.error()));
        }
        // The parent is kept along with the name, because the destructor removes the folder
        // relative to it.
        return TempDirectory(parent, std::move(name), std::move(*folder));
    }
    return std::unexpected(error::io_error(std::make_error_code(std::errc::file_exists),
                                           (parent / std::string(prefix)).string()));
}

// Does its best and reports nothing. Neither age nor use is examined, so `prefix` must belong to
// folders that no running process still needs; an empty one would match all of the user's private
// folders there.
void TempDirectory::remove_abandoned(std::string_view prefix) {
    const auto base = Directory::open(system_temp_dir());
    if (!base) {
        return;
    }
    std::vector<std::string> abandoned;
    std::error_code failed;
    for (std::filesystem::directory_iterator it(base->path(), failed), end; !failed && it != end;
         it.increment(failed)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        // Accepts what `create` makes: a real folder, not a link to one, that belongs to the
        // effective user and gives no rights to group or others.
        if (name.starts_with(prefix) &&
            ::fstatat(base->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
            abandoned.push_back(name);
        }
    }
    // Removal waits until the listing is finished, as changing a folder while iterating over it
    // may or may not affect the entries seen.
    for (const auto& name : abandoned) {
        (void)base->remove(name);
    }
}

// An empty name marks the source as owning nothing, so its destructor leaves the folder alone.
TempDirectory::TempDirectory(TempDirectory&& other) noexcept
    : m_parent(std::move(other.m_parent)),
      m_name(std::exchange(other.m_name, {})),
      m_folder(std::move(other.m_folder)) {}

// A failure is dropped, since a destructor has no way to return it. `m_folder` is still open at
// this point, which does not prevent the removal on Linux.
TempDirectory::~TempDirectory() {
    if (!m_name.empty()) {
        (void)m_parent.remove(m_name);
    }
}

}  // namespace corlen::infra
