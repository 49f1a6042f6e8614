// Writes a ZIP archive entry by entry (libzip). The archive is written out by `finish`; until
// then the files named by `add_file` and `add_deflated` must stay in place. An entry's data can
// also be compressed ahead of time, while it streams in from elsewhere (`DeflateFile`), and is
// then copied into the archive as it is.
//
// Thread safety: one writer or deflate file belongs to one thread at a time; distinct ones may be
// used from distinct threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::infra {

// zlib's own default: as small as level 9 give or take a few percent, at about twice its speed.
inline constexpr int k_zip_deflate_level = 6;

// The data of one entry, deflated ahead of time: what the archive's headers record of it.
struct DeflatedData {
    std::filesystem::path path;  // the raw deflate stream (RFC 1951)
    std::uint32_t crc32 = 0;     // of the data before compression
    std::uint64_t size = 0;      // before compression
    std::uint64_t compressed_size = 0;
};

// Deflates data into a file as it arrives, at `k_zip_deflate_level`.
class DeflateFile {
  public:
    // Creates (or truncates) `path` with the mode of `access` (a link there is refused). Fails
    // with `Io` naming the file.
    [[nodiscard]] static error::Result<DeflateFile> create(const std::filesystem::path& path,
                                                           FileAccess access);

    DeflateFile(DeflateFile&&) noexcept;
    DeflateFile& operator=(DeflateFile&&) noexcept;
    // Removes an unfinished file.
    ~DeflateFile();

    // Compresses `data` onto what came before. Fails with `Io` naming the file.
    [[nodiscard]] error::Result<void> write(std::string_view data);
    // Ends the stream and closes the file. On success: what an archive needs to take it in.
    // Fails with `Io` naming the file, which is then removed.
    [[nodiscard]] error::Result<DeflatedData> finish();

  private:
    struct State;
    explicit DeflateFile(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

class ZipWriter {
  public:
    // Creates (or truncates) the archive at `path` with the mode of `access` (an existing file
    // is made private too when asked; a link there is refused). Fails with `Io` carrying libzip's
    // reason.
    [[nodiscard]] static error::Result<ZipWriter> create(const std::filesystem::path& path,
                                                         FileAccess access = FileAccess::shared);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    // Drops an unfinished archive.
    ~ZipWriter();

    // A stored directory entry `name` (ending in '/'), dated 1980-01-01 00:00:00.
    [[nodiscard]] error::Result<void> add_directory(std::string_view name);
    // A Deflate-compressed file entry `name` with the content of `source`, dated as above.
    [[nodiscard]] error::Result<void> add_file(std::string_view name,
                                               const std::filesystem::path& source);
    // A file entry `name` whose compressed data is `data`, copied as it is; dated as above, mode
    // 0600.
    [[nodiscard]] error::Result<void> add_deflated(std::string_view name, const DeflatedData& data);
    // Writes the archive and its central directory. Fails with `Io` (an entry that could not be
    // read, a full disk) carrying libzip's reason.
    [[nodiscard]] error::Result<void> finish();

  private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace corlen::infra
