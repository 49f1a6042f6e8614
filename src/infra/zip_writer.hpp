// Writes a ZIP archive from front to back as its entries come, so an entry's data is written once
// and never staged again: compressed here from memory or a file, or compressed ahead of time while
// it streamed in from elsewhere (`DeflateFile`) and copied in as it is. The central directory can
// list the entries in another order than they were written. Sizes past 4 GiB take ZIP64 fields.
//
// A `DeflatePool` is a few compression threads that any number of `DeflateFile`s share: each
// file's data is cut into blocks compressed side by side, so one large stream uses every thread.
//
// Thread safety: one writer or deflate file belongs to one thread at a time; distinct ones may be
// used from distinct threads at once, also when they share a pool. A pool outlives its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::infra {

// zlib's own default, for the entries compressed whole: as small as level 9 give or take a few
// percent, at about twice its speed.
inline constexpr int k_zip_deflate_level = 6;

// The data of one entry, deflated ahead of time: what the archive's headers record of it.
struct DeflatedData {
    std::filesystem::path path;  // the raw deflate stream (RFC 1951)
    std::uint32_t crc32 = 0;     // of the data before compression
    std::uint64_t size = 0;      // before compression
    std::uint64_t compressed_size = 0;
};

class DeflatePool {
  public:
    // Starts `threads` compression threads (at least one). Blocks waiting for a thread take at
    // most a few MiB per thread, however much data streams through.
    explicit DeflatePool(std::size_t threads);
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;
    // Stops the threads; every deflate file of the pool must be finished or dropped first.
    ~DeflatePool();

    struct State;

  private:
    friend class DeflateFile;
    std::unique_ptr<State> m_state;
};

// Deflates data into a file as it arrives, on the threads of a pool, with ISA-L's deflate at its
// level 3 (within a few percent of the size zlib's default level gives, in a tenth of its time:
// for the bulk of a backup, which would otherwise spend most of its time compressing): the stream
// is cut into blocks of 512 KiB, each compressed with the 32 KiB before it as its dictionary and
// ended on a byte boundary, so the blocks joined are one deflate stream as small as a single
// thread's.
class DeflateFile {
  public:
    // Creates (or truncates) `path` with the mode of `access` (a link there is refused). Fails
    // with `Io` naming the file.
    [[nodiscard]] static error::Result<DeflateFile> create(const std::filesystem::path& path,
                                                           FileAccess access, DeflatePool& pool);

    DeflateFile(DeflateFile&&) noexcept;
    DeflateFile& operator=(DeflateFile&&) noexcept;
    // Waits for its blocks under way and removes an unfinished file.
    ~DeflateFile();

    // Compresses `data` onto what came before; waits while the pool holds as many blocks as it
    // takes. Fails with `Io` naming the file.
    [[nodiscard]] error::Result<void> write(std::string_view data);
    // Ends the stream, waits for the last blocks and closes the file. On success: what an archive
    // needs to take it in. Fails with `Io` naming the file, which is then removed.
    [[nodiscard]] error::Result<DeflatedData> finish();

    struct State;

  private:
    explicit DeflateFile(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

class ZipWriter {
  public:
    // Starts the archive `name` of `folder`: it is written as a `NewFile` ("{name}.XXXXXX", mode
    // of `access`) and takes its place at `finish`, so `name` never holds half an archive. Fails
    // with `Io` naming the file.
    [[nodiscard]] static error::Result<ZipWriter> create(const Directory& folder,
                                                         std::string_view name,
                                                         FileAccess access = FileAccess::shared);
    // As above in the folder of `path`, opened as it is (a missing folder fails).
    [[nodiscard]] static error::Result<ZipWriter> create(const std::filesystem::path& path,
                                                         FileAccess access = FileAccess::shared);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    // Drops an unfinished archive: its temporary file is removed.
    ~ZipWriter();

    // Each adds an entry `name` dated 1980-01-01 00:00:00. A name given before fails with `Io`
    // (EEXIST); a failed write with `Io` naming the archive.
    // A stored directory entry (`name` ends in '/'), mode 0777.
    [[nodiscard]] error::Result<void> add_directory(std::string_view name);
    // A Deflate-compressed file entry with the content of `source`. Fails with `Io` naming
    // `source` when it cannot be read.
    [[nodiscard]] error::Result<void> add_file(std::string_view name,
                                               const std::filesystem::path& source);
    // A Deflate-compressed file entry holding `content`, mode 0600.
    [[nodiscard]] error::Result<void> add_data(std::string_view name, std::string_view content);
    // A file entry whose compressed data is `data`, copied in now as it is (its file may go once
    // this returns); mode 0600. Fails with `Io` naming the file when it cannot be read or does not
    // hold `compressed_size` bytes.
    [[nodiscard]] error::Result<void> add_deflated(std::string_view name, const DeflatedData& data);

    // Writes the central directory, listing the entries named in `order` in that order and then
    // the others in the order they were added, and puts the archive in its place. Returns the
    // archive's size in bytes. Fails with `Io` (a full disk, say); nothing is then left.
    [[nodiscard]] error::Result<std::uint64_t> finish(const std::vector<std::string>& order = {});

    struct State;

  private:
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace corlen::infra
