#include "infra/zip_writer.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "infra/deflater.hpp"

namespace corlen::infra {
namespace {

// 1980-01-01 00:00:00, the earliest DOS date: entries carry no time of the machine that made
// them.
constexpr std::uint16_t k_dos_time = 0;
constexpr std::uint16_t k_dos_date = (0 << 9) | (1 << 5) | 1;

constexpr std::uint32_t k_local_signature = 0x04034b50;
constexpr std::uint32_t k_central_signature = 0x02014b50;
constexpr std::uint32_t k_end_signature = 0x06054b50;
constexpr std::uint32_t k_zip64_end_signature = 0x06064b50;
constexpr std::uint32_t k_zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t k_zip64_field = 0x0001;
// Sizes and offsets from here on go in ZIP64 fields; the 32-bit field then holds this mark.
constexpr std::uint64_t k_max32 = 0xFFFFFFFF;
constexpr std::uint64_t k_max16 = 0xFFFF;
// Data this large may deflate to more than 32 bits can hold (stored blocks add a little).
constexpr std::uint64_t k_zip64_input = 0xFF000000;
constexpr std::uint16_t k_version = 20;        // deflate and directories
constexpr std::uint16_t k_version_zip64 = 45;  // ZIP64 fields
constexpr std::uint16_t k_made_by_unix = 3 << 8;
constexpr std::uint16_t k_utf8_name = 1 << 11;
constexpr std::uint16_t k_stored = 0;
constexpr std::uint16_t k_deflated = 8;
// Unix modes, as ZIP keeps them in the high half of the external attributes; 0x10 marks a
// directory for DOS readers.
constexpr std::uint32_t k_file_attributes = (S_IFREG | 0600U) << 16;
constexpr std::uint32_t k_directory_attributes = ((S_IFDIR | 0777U) << 16) | 0x10;
constexpr std::size_t k_copy_block = 1 << 20;
constexpr std::size_t k_read_block = 1 << 16;

// Little-endian fields, as every ZIP header holds them.
struct Bytes {
    std::string data;
    void u16(std::uint64_t value) { put(value, 2); }
    void u32(std::uint64_t value) { put(value, 4); }
    void u64(std::uint64_t value) { put(value, 8); }
    void put(std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            data += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }
};

struct Entry {
    std::string name;
    std::uint16_t method = k_deflated;
    std::uint32_t attributes = k_file_attributes;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;  // of its local header
    bool zip64 = false;        // its sizes in ZIP64 fields, in both headers
};

std::uint16_t flags(const Entry& entry) {
    for (const char c : entry.name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return k_utf8_name;
        }
    }
    return 0;
}

std::uint64_t mark_or(bool marked, std::uint64_t value) {
    return marked ? k_max32 : value;
}

// The fields both headers of an entry hold alike, from its flags to its name's length.
void add_entry_fields(Bytes& out, const Entry& entry) {
    out.u16(flags(entry));
    out.u16(entry.method);
    out.u16(k_dos_time);
    out.u16(k_dos_date);
    out.u32(entry.crc);
    out.u32(mark_or(entry.zip64, entry.compressed_size));
    out.u32(mark_or(entry.zip64, entry.size));
    out.u16(entry.name.size());
}

std::string local_header(const Entry& entry) {
    Bytes header;
    header.u32(k_local_signature);
    header.u16(entry.zip64 ? k_version_zip64 : k_version);
    add_entry_fields(header, entry);
    header.u16(entry.zip64 ? 20 : 0);
    header.data += entry.name;
    if (entry.zip64) {
        header.u16(k_zip64_field);
        header.u16(16);
        header.u64(entry.size);
        header.u64(entry.compressed_size);
    }
    return header.data;
}

void add_central_header(Bytes& out, const Entry& entry) {
    const bool far = entry.offset >= k_max32;
    Bytes extra;
    if (entry.zip64) {
        extra.u64(entry.size);
        extra.u64(entry.compressed_size);
    }
    if (far) {
        extra.u64(entry.offset);
    }
    const std::uint16_t version = entry.zip64 || far ? k_version_zip64 : k_version;
    out.u32(k_central_signature);
    out.u16(k_made_by_unix | version);
    out.u16(version);
    add_entry_fields(out, entry);
    out.u16(extra.data.empty() ? 0 : extra.data.size() + 4);
    out.u16(0);  // comment
    out.u16(0);  // disk
    out.u16(0);  // internal attributes
    out.u32(entry.attributes);
    out.u32(mark_or(far, entry.offset));
    out.data += entry.name;
    if (!extra.data.empty()) {
        out.u16(k_zip64_field);
        out.u16(extra.data.size());
        out.data += extra.data;
    }
}

// The end records: ZIP64 ones too when a count, size or offset needs them.
void add_end(Bytes& out, std::uint64_t entries, std::uint64_t directory_offset,
             std::uint64_t directory_size) {
    const bool zip64 =
        entries >= k_max16 || directory_offset >= k_max32 || directory_size >= k_max32;
    if (zip64) {
        const std::uint64_t record_offset = directory_offset + directory_size;
        out.u32(k_zip64_end_signature);
        out.u64(44);  // the record's size after this field
        out.u16(k_made_by_unix | k_version_zip64);
        out.u16(k_version_zip64);
        out.u32(0);
        out.u32(0);
        out.u64(entries);
        out.u64(entries);
        out.u64(directory_size);
        out.u64(directory_offset);
        out.u32(k_zip64_locator_signature);
        out.u32(0);
        out.u64(record_offset);
        out.u32(1);
    }
    out.u32(k_end_signature);
    out.u16(0);
    out.u16(0);
    out.u16(std::min(entries, k_max16));
    out.u16(std::min(entries, k_max16));
    out.u32(std::min(directory_size, k_max32));
    out.u32(std::min(directory_offset, k_max32));
    out.u16(0);  // comment
}

// Copies `size` bytes from `in` onto `out` at its position: in the kernel where it can.
error::Result<void> copy_bytes(int in, int out, std::uint64_t size, const std::string& source,
                               const std::string& destination) {
    bool kernel = true;
    std::string block;
    while (size > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, k_copy_block));
        if (kernel) {
            const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
            if (copied > 0) {
                size -= static_cast<std::uint64_t>(copied);
                continue;
            }
            if (copied < 0 && errno == EINTR) {
                continue;
            }
            if (copied == 0) {
                break;  // the file is shorter than said
            }
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                return std::unexpected(error::io_error_from_errno(destination));
            }
            kernel = false;  // file systems it cannot join: read and write
            block.resize(k_copy_block);
        }
        auto got = read_some(in, std::span<char>(block.data(), piece), source);
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) {
            break;
        }
        if (auto written = write_all(out, std::string_view(block.data(), *got), destination);
            !written) {
            return written;
        }
        size -= *got;
    }
    if (size > 0) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::io_error),
                                         source + ": shorter than its compressed size"});
    }
    return {};
}

// Sends the archive to the disk as it grows, a stretch at a time, and drops what is on disk from
// the page cache. Left to the final fsync, a large archive's gigabyte of dirty pages goes out at
// once and holds up the database server's own log flushes on the same disk for the whole of it;
// so the writeback of each stretch starts as soon as it is full, the writer waits for the stretch
// before it (a little data in flight, never a flood), and the final sync finds little left.
class Writeback {
  public:
    // `end`: how far the file is written.
    void advance(int fd, std::uint64_t end) {
        while (end - m_started >= k_stretch) {
            // Failures are left to the final fsync, which reports them.
            (void)::sync_file_range(fd, static_cast<off_t>(m_started), static_cast<off_t>(k_stretch),
                                    SYNC_FILE_RANGE_WRITE);
            if (m_started > m_done) {
                const auto from = static_cast<off_t>(m_done);
                const auto size = static_cast<off_t>(m_started - m_done);
                (void)::sync_file_range(fd, from, size,
                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER);
                (void)::posix_fadvise(fd, from, size, POSIX_FADV_DONTNEED);
                m_done = m_started;
            }
            m_started += k_stretch;
        }
    }

  private:
    static constexpr std::uint64_t k_stretch = std::uint64_t{16} << 20;
    std::uint64_t m_started = 0;  // the writeback of what lies before this has been started
    std::uint64_t m_done = 0;     // what lies before this is on disk
};

}  // namespace

struct ZipWriter::State {
    std::filesystem::path path;
    std::optional<NewFile> file;  // "{name}.XXXXXX" until `finish` renames it
    std::uint64_t offset = 0;
    std::vector<Entry> entries;
    std::unordered_set<std::string> names;
    Writeback writeback;

    error::Result<void> write(std::string_view bytes) {
        if (auto written = file->write(bytes); !written) {
            return written;
        }
        grown(bytes.size());
        return {};
    }

    void grown(std::uint64_t bytes) {
        offset += bytes;
        writeback.advance(file->fd(), offset);
    }

    error::Result<void> claim(const std::string& name) {
        if (name.size() > k_max16) {
            return std::unexpected(error::Io{
                std::make_error_code(std::errc::filename_too_long),
                path.string() + ": an entry name of " + std::to_string(name.size()) + " bytes"});
        }
        if (!names.insert(name).second) {
            return std::unexpected(error::Io{std::make_error_code(std::errc::file_exists),
                                             path.string() + ": a second entry " + name});
        }
        return {};
    }

    // Writes `entry`'s local header, then what `fill` writes (the compressed data, for which it
    // sets the checksum and sizes), then the header again with those.
    template <typename Fill>
    error::Result<void> add(Entry entry, Fill fill) {
        if (auto claimed = claim(entry.name); !claimed) {
            return claimed;
        }
        entry.offset = offset;
        const std::string placeholder = local_header(entry);
        if (auto written = write(placeholder); !written) {
            return written;
        }
        if (auto filled = fill(entry); !filled) {
            return filled;
        }
        if (!entry.zip64 && (entry.size >= k_max32 || entry.compressed_size >= k_max32)) {
            return std::unexpected(error::Io{std::make_error_code(std::errc::file_too_large),
                                             path.string() + ": " + entry.name});
        }
        const std::string header = local_header(entry);
        if (header != placeholder &&
            ::pwrite(file->fd(), header.data(), header.size(), static_cast<off_t>(entry.offset)) !=
                static_cast<ssize_t>(header.size())) {
            return std::unexpected(error::io_error_from_errno(path.string()));
        }
        entries.push_back(std::move(entry));
        return {};
    }

    // Deflates what `feed` hands over (each piece through `put`) as the entry's data.
    template <typename Feed>
    error::Result<void> add_compressed(std::string_view name, std::uint64_t size_hint, Feed feed) {
        Entry entry{.name = std::string(name), .zip64 = size_hint >= k_zip64_input};
        return add(std::move(entry), [&](Entry& filled) -> error::Result<void> {
            Deflater deflater;
            if (!deflater.start(k_zip_deflate_level, k_raw_deflate_window_bits)) {
                return std::unexpected(error::Io{std::make_error_code(std::errc::not_enough_memory),
                                                 path.string() + ": zlib could not start"});
            }
            const auto sink = [&](std::string_view block) -> error::Result<void> {
                filled.compressed_size += block.size();
                return write(block);
            };
            const auto put = [&](std::string_view piece, bool last) -> error::Result<void> {
                filled.size += piece.size();
                filled.crc = static_cast<std::uint32_t>(crc32_z(
                    filled.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
                return deflater.deflate(piece, last ? Z_FINISH : Z_NO_FLUSH, path.string(), sink);
            };
            return feed(put);
        });
    }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter::~ZipWriter() = default;

error::Result<ZipWriter> ZipWriter::create(const Directory& folder, std::string_view name,
                                           FileAccess access) {
    auto file = NewFile::create(folder, name, access, fmt::format("{}.", name));
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto state = std::make_unique<State>();
    state->path = file->path();
    state->file.emplace(std::move(*file));
    return ZipWriter(std::move(state));
}

error::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, FileAccess access) {
    auto folder = Directory::open(path.parent_path());
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return create(*folder, path.filename().string(), access);
}

error::Result<void> ZipWriter::add_directory(std::string_view name) {
    Entry entry{
        .name = std::string(name), .method = k_stored, .attributes = k_directory_attributes};
    return m_state->add(std::move(entry), [](Entry&) -> error::Result<void> { return {}; });
}

error::Result<void> ZipWriter::add_file(std::string_view name,
                                        const std::filesystem::path& source) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!in || ::fstat(in.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    return m_state->add_compressed(
        name, static_cast<std::uint64_t>(info.st_size),
        [&](const auto& put) -> error::Result<void> {
            std::array<char, k_read_block> block;
            for (;;) {
                auto got = read_some(in.get(), block, source.string());
                if (!got) {
                    return std::unexpected(std::move(got.error()));
                }
                if (auto taken = put(std::string_view(block.data(), *got), *got == 0); !taken) {
                    return taken;
                }
                if (*got == 0) {
                    return {};
                }
            }
        });
}

error::Result<void> ZipWriter::add_data(std::string_view name, std::string_view content) {
    return m_state->add_compressed(name, content.size(),
                                   [&](const auto& put) { return put(content, true); });
}

error::Result<void> ZipWriter::add_deflated(std::string_view name, const DeflatedData& data) {
    const UniqueFd in(::open(data.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!in || ::fstat(in.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(data.path.string()));
    }
    if (static_cast<std::uint64_t>(info.st_size) != data.compressed_size) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::io_error),
                                         data.path.string() + ": not of its compressed size"});
    }
    Entry entry{.name = std::string(name),
                .crc = data.crc32,
                .size = data.size,
                .compressed_size = data.compressed_size,
                .zip64 = data.size >= k_max32 || data.compressed_size >= k_max32};
    return m_state->add(std::move(entry), [&](Entry&) -> error::Result<void> {
        if (auto copied = copy_bytes(in.get(), m_state->file->fd(), data.compressed_size,
                                     data.path.string(), m_state->path.string());
            !copied) {
            return copied;
        }
        m_state->grown(data.compressed_size);
        return {};
    });
}

error::Result<std::uint64_t> ZipWriter::finish(const std::vector<std::string>& order) {
    State& state = *m_state;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        index.emplace(state.entries[i].name, i);
    }
    std::vector<bool> listed(state.entries.size(), false);
    Bytes directory;
    const auto list = [&](std::size_t i) {
        if (!listed[i]) {
            listed[i] = true;
            add_central_header(directory, state.entries[i]);
        }
    };
    for (const std::string& name : order) {
        if (const auto found = index.find(name); found != index.end()) {
            list(found->second);
        }
    }
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        list(i);
    }
    const std::uint64_t directory_offset = state.offset;
    const std::uint64_t directory_size = directory.data.size();
    add_end(directory, state.entries.size(), directory_offset, directory_size);
    if (auto written = state.write(directory.data); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto committed = state.file->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return state.offset;
}

}  // namespace corlen::infra
