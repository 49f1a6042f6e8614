// Whole-file reads, whole-file writes that a crash or a concurrent reader never sees half done,
// and the file-descriptor helpers they are built on. The functions are safe from any thread; two
// writers of one path race and the later rename wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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
// group-shared too: mode 02770 whatever the mask, set on the folder made, opened relative to its
// parent without following a link at its name. Fails with `Io` naming the directory (ELOOP when
// a link took the new folder's place meanwhile).
[[nodiscard]] error::Result<void> make_directories(const std::filesystem::path& path);

// A folder held open. What the functions taking it make, replace, read or remove in it goes
// relative to the open folder, so a link swapped in for the folder, or for one above it, after
// it was opened changes nothing of where that lands. Copies share one descriptor, closed with the
// last of them; a folder may be used from several threads at once.
class Directory {
  public:
    Directory() = default;

    // The folder `path` as it is, links on the way followed: a place the program is given (fixed,
    // or set by the administrator). Fails with `Io` naming the path.
    [[nodiscard]] static error::Result<Directory> open(const std::filesystem::path& path);

    // The descriptor, -1 for a default-made one; open while a copy of this object lives.
    [[nodiscard]] int fd() const { return m_fd ? m_fd->get() : -1; }
    // The path it was reached by, for messages and for programs that take a path.
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const {
        return m_path / name;
    }
    // Whether it is shared with its group, as `is_group_shared` tells for a path.
    [[nodiscard]] bool group_shared() const;

    // The folder `name` (one plain name) in it, made when missing (group-shared inside a
    // group-shared folder) and opened never through a link. Fails as `make_real_directories`.
    [[nodiscard]] error::Result<Directory> make_folder(std::string_view name) const;
    // As `make_folder` for a folder that exists: makes nothing (ENOENT when missing).
    [[nodiscard]] error::Result<Directory> open_folder(std::string_view name) const;
    // Whether anything, a link included, is at `name`.
    [[nodiscard]] bool contains(std::string_view name) const;
    // Removes `name`: a file or a link, or a folder with all it holds, its links removed and never
    // followed. Nothing there is no failure. Fails with `Io` naming the entry.
    [[nodiscard]] error::Result<void> remove(std::string_view name) const;

  private:
    Directory(UniqueFd fd, std::filesystem::path path);
    std::shared_ptr<const UniqueFd> m_fd;
    std::filesystem::path m_path;
};

// Makes the folder `base / below`, with what is missing of it, for the program to write into, and
// answers it opened. `base` is a place the program is given (fixed, or set by the administrator)
// and is made as `make_directories` makes it. Each folder of `below` is reached without following
// a link: made when missing (group-shared inside a group-shared folder), then opened as a folder
// and never through a link, one step after the other; files are then made relative to the folder
// answered, so they land where the path says and not where a link someone planted points.
// `below` is relative, without "..". Fails with `Io` naming the folder: ELOOP "<folder> is a link
// where the program keeps a folder: it is not followed", ENOTDIR when another kind of file is
// there, EINVAL for a `below` that is absolute or holds "..", else the system's error.
[[nodiscard]] error::Result<Directory> make_real_directories(const std::filesystem::path& base,
                                                             const std::filesystem::path& below);

// As `make_real_directories` for folders that exist: makes nothing, fails with ENOENT when one
// is missing.
[[nodiscard]] error::Result<Directory> open_real_directories(const std::filesystem::path& base,
                                                             const std::filesystem::path& below);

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

// The regular file `name` of `folder`, opened for reading and never through a link there: ELOOP
// "<path> is a link where the program keeps a file: it is not followed", EINVAL "not a regular
// file" for a FIFO, device or folder (refused without blocking), else the system's error.
[[nodiscard]] error::Result<UniqueFd> open_regular_file(const Directory& folder,
                                                        std::string_view name);

// As `read_file` for the file `name` of `folder`, opened as `open_regular_file` opens it.
[[nodiscard]] error::Result<std::string> read_file(const Directory& folder, std::string_view name);

// As `read_state_file` for the file `name` of `folder`, opened as `open_regular_file` opens it.
[[nodiscard]] error::Result<std::string> read_state_file(const Directory& folder,
                                                         std::string_view name);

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
[[nodiscard]] error::Result<void> copy_file_atomic(const std::filesystem::path& source,
                                                   const Directory& folder, std::string_view name,
                                                   FileAccess access);
// As above with what is left to read of the open descriptor `source`, named `source_name` in
// errors.
[[nodiscard]] error::Result<void> copy_file_atomic(int source, std::string_view source_name,
                                                   const Directory& folder, std::string_view name,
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
    // "<parent>/<prefix>XXXXXX" made relative to the open `parent`, and removed relative to it.
    [[nodiscard]] static error::Result<TempDirectory> create_in(const Directory& parent,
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

    [[nodiscard]] const std::filesystem::path& path() const { return m_folder.path(); }
    // The directory itself, opened when it was made.
    [[nodiscard]] const Directory& folder() const { return m_folder; }

  private:
    TempDirectory(Directory parent, std::string name, Directory folder)
        : m_parent(std::move(parent)), m_name(std::move(name)), m_folder(std::move(folder)) {}
    Directory m_parent;
    std::string m_name;  // empty once moved from
    Directory m_folder;
};

// A new file of a folder that takes the place of `name` there only once it is whole: made under
// a fresh name beside it ("<temporary_prefix>" and six random characters; by default
// ".<name>.tmp-") with O_CREAT | O_EXCL, so nothing planted there is written through, with the
// mode `new_file_mode` gives `access` in that folder. `commit` flushes it to disk and renames it
// over `name` in the same open folder; dropped before, it is removed. Move-only; one thread at a
// time.
class NewFile {
  public:
    // Fails with `Io` naming `folder / name`.
    [[nodiscard]] static error::Result<NewFile> create(const Directory& folder,
                                                       std::string_view name, FileAccess access,
                                                       std::string_view temporary_prefix = {});
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // The file being written, open for writing.
    [[nodiscard]] int fd() const { return m_fd.get(); }
    // `folder / name`: the path it will have, for messages.
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // The temporary name it has until `commit`.
    [[nodiscard]] const std::string& temporary_name() const { return m_temporary; }

    // Appends `data`. Fails with `Io` naming `path()`.
    [[nodiscard]] error::Result<void> write(std::string_view data);
    // Flushes and closes the file and renames it over `name`. Fails with `Io` naming `path()`;
    // the file is then removed and `name` unchanged.
    [[nodiscard]] error::Result<void> commit();
    // As `commit`, but never over something at `name`: answers false, and the file is removed,
    // when something is there already (another writer was first); true once it is in place.
    [[nodiscard]] error::Result<bool> commit_new();

  private:
    NewFile(Directory folder, std::string name, std::string temporary, UniqueFd fd);
    Directory m_folder;
    std::string m_name;
    std::string m_temporary;  // empty once renamed, removed or moved from
    std::filesystem::path m_path;
    UniqueFd m_fd;
};

// Writes `contents` as the file `name` of `folder` through a `NewFile`: a crash or a concurrent
// reader never sees it half done, and a link at `name` is replaced, never written through. On
// failure `name` is unchanged and the error is `Io` naming the path.
[[nodiscard]] error::Result<void> write_file_atomic(const Directory& folder, std::string_view name,
                                                    std::string_view contents,
                                                    FileAccess access = FileAccess::shared);

// As above in the folder of `path`, opened as it is (`Directory::open`): for files of a place the
// program is given, like the configuration directory itself. The folder must exist.
[[nodiscard]] error::Result<void> write_file_atomic(const std::filesystem::path& path,
                                                    std::string_view contents,
                                                    FileAccess access = FileAccess::shared);

}  // namespace corlen::infra
