// Whole-file reads, whole-file writes that a crash or a concurrent reader never sees half done,
// and the file-descriptor helpers they are built on. The functions are safe from any thread; two
// writers of one path race and the later rename wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "error/error.hpp"

namespace corlen::infra {

// Owns one open file descriptor and closes it on destruction; -1 stands for none. Move-only.
// Like any object, one instance belongs to one thread at a time.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    // The descriptor, still owned; -1 when none.
    [[nodiscard]] int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Closes the descriptor held, if any (its result ignored), and takes ownership of `fd`.
    void reset(int fd = -1);

    // Gives the descriptor up without closing it: the caller closes it, for example to learn
    // whether close failed. -1 when none was held.
    [[nodiscard]] int release();

  private:
    int m_fd = -1;
};

enum class FileAccess {
    shared,          // 0644 before the process's file-mode mask
    private_,        // 0600: the file holds secrets
    world_readable,  // 0644 whatever the mask: other users' programs must read it (certificates)
    executable,      // 0755 whatever the mask: a program that others run
};

// Whether `directory` is shared with its group: its set-group-ID bit is set, as `service install`
// leaves the configuration directory for the daemon (root) and the desktop (its users, members of
// the directory's group). Files made there belong to that group and give it the owner's rights,
// less writing for private ones, whatever the file-mode mask. False when it cannot be read.
[[nodiscard]] bool is_group_shared(const std::filesystem::path& directory);

// The mode of a new file of `access` in a directory that is (`group_shared`) or is not shared with
// its group: shared 0644 less the mask (0660 shared), private 0600 (0640 shared),
// world_readable 0644, executable 0755.
[[nodiscard]] mode_t new_file_mode(FileAccess access, bool group_shared);

// Creates `path` with its missing parents. A directory made inside a group-shared directory is
// group-shared too: mode 02770 whatever the mask. Fails with `Io` naming the directory.
[[nodiscard]] error::Result<void> make_directories(const std::filesystem::path& path);

// Makes the folder `base / below`, with what is missing of it, for the program to write into, and
// answers its path. `base` is a place the program is given (fixed, or set by the administrator)
// and is made as `make_directories` makes it. Each folder of `below` is reached without following
// a link: made when missing (group-shared inside a group-shared folder), then opened as a folder
// and never through a link, one step after the other, so what is written into it lands where the
// path says and not where a link someone planted points. `below` is relative, without "..".
// Fails with `Io` naming the folder: ELOOP "<folder> is a link where the program keeps a folder:
// it is not followed", ENOTDIR when another kind of file is there, EINVAL for a `below` that is
// absolute or holds "..", else the system's error.
[[nodiscard]] error::Result<std::filesystem::path> make_real_directories(
    const std::filesystem::path& base, const std::filesystem::path& below);

// The whole content of `path`. Fails with `Io` naming the path when it cannot be read (missing,
// a directory, no permission).
[[nodiscard]] error::Result<std::string> read_file(const std::filesystem::path& path);

// As `read_file`, and fails with `Io` (EILSEQ) when the content is not valid UTF-8.
[[nodiscard]] error::Result<std::string> read_text_file(const std::filesystem::path& path);

// The end of a text file, read without reading the rest.
struct TextFileTail {
    std::string text;        // `newest_lines_within` the file's content and `max_bytes`
    std::uint64_t size = 0;  // the file's whole size when it was read
};

// The newest whole lines of the text file `path` within `max_bytes`, read from its end, so a
// file of any size costs about `max_bytes` of memory. Only a regular file is read. Fails with
// `Io` naming the path: the system's error, EINVAL "not a regular file", or EILSEQ when the part
// read is not valid UTF-8.
[[nodiscard]] error::Result<TextFileTail> read_text_file_tail(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// The most a state file may hold: far above any real one, far below what would exhaust memory.
inline constexpr std::size_t k_state_file_max_bytes = std::size_t{16} << 20;

// The whole content of `path`, one of the program's own state files (configuration, histories,
// shipping state, keys) or another small file it reads whole (PID, env and Compose files), as
// UTF-8 text. Only a regular file (after links) of at most
// `k_state_file_max_bytes` is read: a FIFO, device or other special file is refused without
// blocking and without reading from it. Fails with `Io` naming the path: the system's error
// (ENOENT for a missing file, EISDIR for a directory), EINVAL "not a regular file", EFBIG "larger
// than ..." or EILSEQ for content that is not UTF-8.
[[nodiscard]] error::Result<std::string> read_state_file(const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes from the open descriptor `fd`, retrying on EINTR. On success:
// the count read, 0 at end of file. Fails with `Io` "<name>: <system message>".
[[nodiscard]] error::Result<std::size_t> read_some(int fd, std::span<char> buffer,
                                                   std::string_view name);

// Writes all of `contents` to the open descriptor `fd`, going on after short writes and EINTR.
// Fails with `Io` "<name>: <system message>".
[[nodiscard]] error::Result<void> write_all(int fd, std::string_view contents,
                                            std::string_view name);

// As `write_file_atomic`, with the content of the file `source`, read in blocks. Fails with `Io`
// naming the file that could not be read or written; `destination` is then unchanged.
[[nodiscard]] error::Result<void> copy_file_atomic(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   FileAccess access);

// Creates a new directory "<system temporary directory>/<prefix>XXXXXX" (a random suffix) with
// mode 0700: never one that existed before, so nothing planted there is trusted. Fails with `Io`.
[[nodiscard]] error::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

// A directory made fresh by mkdtemp (mode 0700, so nothing planted there is trusted), removed with
// everything in it when dropped. Move-only; one instance belongs to one thread at a time.
class TempDirectory {
  public:
    // "<system temporary directory>/<prefix>XXXXXX". Fails with `Io`.
    [[nodiscard]] static error::Result<TempDirectory> create(std::string_view prefix);
    // "<parent>/<prefix>XXXXXX": on the file system of `parent`, so what is made inside can be
    // renamed into `parent`. `parent` must exist. Fails with `Io`.
    [[nodiscard]] static error::Result<TempDirectory> create_in(const std::filesystem::path& parent,
                                                                std::string_view prefix);
    // Removes the "<system temporary directory>/<prefix>…" directories that runs killed before
    // their cleanup left: only private directories of this user, so nothing another user made
    // there is touched. Call it only where no run can still use them (under the runs' lock).
    static void remove_abandoned(std::string_view prefix);
    TempDirectory(TempDirectory&& other) noexcept;
    TempDirectory& operator=(TempDirectory&&) = delete;
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    explicit TempDirectory(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Writes `contents` to a new temporary file beside `path` (mode `new_file_mode`), flushes it to
// disk and renames it over `path`. The directory must exist. On failure `path` is unchanged, the
// temporary file is removed and the error is `Io` naming the path.
[[nodiscard]] error::Result<void> write_file_atomic(const std::filesystem::path& path,
                                                    std::string_view contents,
                                                    FileAccess access = FileAccess::shared);

}  // namespace corlen::infra
