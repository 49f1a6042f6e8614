// Reads a ZIP archive entry by entry (libzip): names from the central directory, data
// decompressed and checksum-verified, into a file or piece by piece as it is taken.
//
// Thread safety: one reader, with the entry streams it opened, belongs to one thread at a time;
// readers of one archive opened apart may be used from distinct threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace corlen::infra {

struct ZipEntry {
    std::uint64_t index = 0;
    std::string name;        // as stored: '/'-separated, a trailing '/' for a directory
    std::uint64_t size = 0;  // of its data, uncompressed, as the central directory says
};

// The data of one entry, read from its start. It reads through the reader that opened it, which
// must outlive it.
class ZipEntryStream {
  public:
    ZipEntryStream(ZipEntryStream&&) noexcept;
    ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
    ~ZipEntryStream();

    // Up to `buffer.size()` bytes of the data that follow what was read; 0 at the end, once the
    // whole entry matched its checksum. Fails with `Io` carrying libzip's reason for damaged data
    // or a checksum mismatch.
    [[nodiscard]] error::Result<std::size_t> read(std::span<char> buffer);

    struct State;

  private:
    friend class ZipReader;
    explicit ZipEntryStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

class ZipReader {
  public:
    // Opens `path` and reads its central directory. Fails with `Io` carrying libzip's reason
    // (missing file, not a ZIP archive, damaged directory).
    [[nodiscard]] static error::Result<ZipReader> open(const std::filesystem::path& path);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // The entries in the archive's order.
    [[nodiscard]] error::Result<std::vector<ZipEntry>> entries() const;

    // Opens the data of entry `index`. Fails with `Io` for an index not in the archive, an
    // encrypted entry or an unsupported method.
    [[nodiscard]] error::Result<ZipEntryStream> open_entry(std::uint64_t index) const;

    // Streams the data of entry `index` into `destination` (created with mode 0644 before the
    // file-mode mask, or truncated; a symbolic link there is refused, never followed). Fails with
    // `Io` for a damaged or encrypted entry, an unsupported method or a checksum mismatch, and
    // with `Io` carrying the system's error code for a file-system error; a partly written
    // `destination` is then removed.
    [[nodiscard]] error::Result<void> extract(std::uint64_t index,
                                              const std::filesystem::path& destination) const;

  private:
    struct State;
    explicit ZipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace corlen::infra
