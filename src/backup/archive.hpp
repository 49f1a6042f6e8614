// The backup archive, written as the dump goes: each table's entry as soon as its dump is
// complete, each definition as it is read, so no copy of the dump waits on disk for the archive.
// Its entries lie below the directory "{backup_id}/" as the dump's folders and files would: a
// folder per database, in it a folder per kind of object, in those a file per object. The central
// directory lists them as a walk of those folders would meet them: each folder's entries in byte
// order of their names, its subfolders' entries after those, the subfolder listed last first.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/zip_writer.hpp"

namespace corlen::backup {

class BackupArchive {
  public:
    // Starts the archive `name` of `folder` (mode 0600: patient data); it appears there only at
    // `finish`. Fails with `Io`.
    [[nodiscard]] static error::Result<BackupArchive> create(const infra::Directory& folder,
                                                             std::string_view name,
                                                             std::string_view backup_id);
    // As above in the folder of `archive`, opened as it is.
    [[nodiscard]] static error::Result<BackupArchive> create(const std::filesystem::path& archive,
                                                             std::string_view backup_id);

    BackupArchive(BackupArchive&&) noexcept;
    BackupArchive& operator=(BackupArchive&&) noexcept;
    // Drops an unfinished archive.
    ~BackupArchive();

    // `path` is '/'-separated below the backup's directory ("clinic/views/v.sql"); the folders on
    // the way get their directory entries at `finish`. After the first failure (`Io`: a full disk,
    // say) every call fails with it, so the run ends with what went wrong first.
    // A file entry holding `content`, compressed here.
    [[nodiscard]] error::Result<void> add_text(std::string_view path, std::string_view content);
    // A file entry of data deflated ahead of time, copied in now: its file may go afterwards.
    [[nodiscard]] error::Result<void> add_deflated(std::string_view path,
                                                   const infra::DeflatedData& data);
    // The folder `path` gets its directory entry also when nothing lies in it.
    void keep_directory(std::string_view path);

    // Writes the directory entries and the central directory and puts the archive in its place.
    // Returns its size in bytes. Fails with `Io`, or with the error an earlier call failed with.
    [[nodiscard]] error::Result<std::uint64_t> finish();

    struct State;

  private:
    explicit BackupArchive(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The entries of the files `files` and the folders `folders` (each '/'-separated, without the
// backup's directory) with the folders on their way, in the order of the central directory, each
// below "{backup_id}/" and each folder's name ending in '/'.
[[nodiscard]] std::vector<std::string> archive_order(std::string_view backup_id,
                                                     const std::vector<std::string>& files,
                                                     const std::vector<std::string>& folders);

}  // namespace corlen::backup
