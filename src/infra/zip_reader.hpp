// Reads a ZIP archive entry by entry (libzip): names from the central directory, data
// decompressed and checksum-verified, into a file or piece by piece as it is taken.
//
// Thread safety: one reader, with the entry streams it opened, belongs to one thread at a time;
// readers of one archive opened apart may be used from distinct threads at once, and `ZipReaders`
// lends them to threads so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
    // How much of the archive an open checks: the central directory against every entry's local
    // header, or the directory alone (for an archive a reader opened before already checked).
    enum class Checks { full, directory };

    // Opens `path` and reads its central directory. Fails with `Io` carrying libzip's reason
    // (missing file, not a ZIP archive, damaged directory, with `Checks::full` a local header
    // that disagrees with it).
    [[nodiscard]] static error::Result<ZipReader> open(const std::filesystem::path& path,
                                                       Checks checks = Checks::full);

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

// Readers of one archive for threads that read its entries at once. A reader is opened when none
// is free and kept for the next thread: opening reads the whole central directory, which for an
// archive of thousands of small entries costs more than reading one of them. Only the first
// reader checks the local headers against it; the others open what it checked.
//
// Thread safety: `lease` may be called from any thread; a leased reader is its holder's alone until
// the lease ends. The readers must outlive their leases.
class ZipReaders {
  public:
    explicit ZipReaders(std::filesystem::path path) : m_path(std::move(path)) {}
    ZipReaders(const ZipReaders&) = delete;
    ZipReaders& operator=(const ZipReaders&) = delete;

    // A reader lent to one thread, given back when the lease ends.
    class Lease {
      public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        [[nodiscard]] const ZipReader& operator*() const { return *m_reader; }
        [[nodiscard]] const ZipReader* operator->() const { return &*m_reader; }

      private:
        friend class ZipReaders;
        Lease(ZipReaders& owner, ZipReader reader);
        ZipReaders* m_owner;
        std::optional<ZipReader> m_reader;
    };

    // A free reader, opened now when none is. Fails as `ZipReader::open`.
    [[nodiscard]] error::Result<Lease> lease();

  private:
    // Constant after construction.
    const std::filesystem::path m_path;
    std::mutex m_mutex;
    // State below is protected by `m_mutex`.
    std::vector<ZipReader> m_free;
    bool m_checked = false;  // a reader opened with `ZipReader::Checks::full`
    std::size_t m_opened = 0;
};

}  // namespace corlen::infra
