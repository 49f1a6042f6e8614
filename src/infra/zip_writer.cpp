#include "infra/zip_writer.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "infra/deflater.hpp"
#include "infra/zip_error.hpp"

namespace corlen::infra {
namespace {

// 1980-01-01 00:00:00, the earliest DOS date: entries carry no time of the machine that made
// them.
constexpr zip_uint16_t k_dos_time = 0;
constexpr zip_uint16_t k_dos_date = (0 << 9) | (1 << 5) | 1;

// libzip writes nothing before the end; creating the file now reports a bad place at once, and
// libzip keeps this file's mode for the archive it puts in its place.
error::Result<void> create_empty(const std::filesystem::path& path, FileAccess access) {
    const bool shared = is_group_shared(path.has_parent_path() ? path.parent_path() : ".");
    const mode_t mode = new_file_mode(access, shared);
    const UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    // An existing file keeps its mode through O_TRUNC, and the mask narrows a new one.
    if (!fd || ((access == FileAccess::private_ || shared) && ::fchmod(fd.get(), mode) != 0)) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    return {};
}

// Unix mode of a file entry, as ZIP keeps it in the high half of its external attributes.
constexpr zip_uint32_t k_private_file_attributes = (S_IFREG | 0600U) << 16;

// libzip's source of one entry's data compressed ahead of time. It reports the data as deflated
// with its sizes and checksum, so libzip copies it into the archive without compressing it again.
struct DeflatedSource {
    DeflatedData data;
    UniqueFd fd;
    zip_error_t error{};
};

zip_int64_t fail_source(DeflatedSource& source, int system_error) {
    zip_error_set(&source.error, ZIP_ER_READ, system_error);
    return -1;
}

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
    auto& source = *static_cast<DeflatedSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            source.fd.reset(::open(source.data.path.c_str(), O_RDONLY | O_CLOEXEC));
            return source.fd ? 0 : fail_source(source, errno);
        case ZIP_SOURCE_READ: {
            const ssize_t got = ::read(source.fd.get(), data, length);
            return got >= 0 ? got : fail_source(source, errno);
        }
        case ZIP_SOURCE_CLOSE:
            source.fd.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                          ZIP_STAT_ENCRYPTION_METHOD;
            stat->size = source.data.size;
            stat->comp_size = source.data.compressed_size;
            stat->comp_method = ZIP_CM_DEFLATE;
            stat->crc = source.data.crc32;
            stat->encryption_method = ZIP_EM_NONE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source.error);
            delete &source;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Adds `source` as the entry `entry`, deflated and dated k_dos_time; `source` is the archive's
// from then on, or freed on failure. Returns the entry's index.
error::Result<zip_uint64_t> add_entry(zip_t* archive, const std::string& entry,
                                      zip_source_t* source) {
    const zip_int64_t index =
        zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        return std::unexpected(zip_error(entry, zip_strerror(archive)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, k_zip_deflate_level) != 0 ||
        zip_file_set_dostime(archive, at, k_dos_time, k_dos_date, 0) != 0) {
        return std::unexpected(zip_error(entry, zip_strerror(archive)));
    }
    return at;
}

}  // namespace

struct DeflateFile::State {
    std::filesystem::path path;
    UniqueFd fd;
    Deflater deflater;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    bool finished = false;

    error::Result<void> put(std::string_view input, int flush) {
        const std::string name = path.string();
        return deflater.deflate(input, flush, name, [&](std::string_view block) {
            compressed_size += block.size();
            return write_all(fd.get(), block, name);
        });
    }
};

DeflateFile::DeflateFile(std::unique_ptr<State> state) : m_state(std::move(state)) {}
DeflateFile::DeflateFile(DeflateFile&&) noexcept = default;
DeflateFile& DeflateFile::operator=(DeflateFile&&) noexcept = default;

DeflateFile::~DeflateFile() {
    if (m_state && !m_state->finished) {
        m_state->fd.reset();
        ::unlink(m_state->path.c_str());
    }
}

error::Result<DeflateFile> DeflateFile::create(const std::filesystem::path& path,
                                               FileAccess access) {
    auto state = std::make_unique<State>();
    state->path = path;
    if (auto created = create_empty(path, access); !created) {
        return std::unexpected(std::move(created.error()));
    }
    state->fd.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!state->fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    if (!state->deflater.start(k_zip_deflate_level, k_raw_deflate_window_bits)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::not_enough_memory),
                                         path.string() + ": zlib could not start"});
    }
    return DeflateFile(std::move(state));
}

error::Result<void> DeflateFile::write(std::string_view data) {
    m_state->size += data.size();
    // zlib's crc32 counts in 32 bits; crc32_z takes any length.
    m_state->crc = static_cast<std::uint32_t>(
        crc32_z(m_state->crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    return m_state->put(data, Z_NO_FLUSH);
}

error::Result<DeflatedData> DeflateFile::finish() {
    auto ended = m_state->put({}, Z_FINISH);
    if (ended && ::close(m_state->fd.release()) != 0) {
        ended = std::unexpected(error::io_error_from_errno(m_state->path.string()));
    }
    if (!ended) {
        return std::unexpected(std::move(ended.error()));  // the destructor removes the file
    }
    m_state->finished = true;
    return DeflatedData{m_state->path, m_state->crc, m_state->size, m_state->compressed_size};
}

struct ZipWriter::State {
    zip_t* archive = nullptr;
    std::filesystem::path path;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter::~ZipWriter() {
    if (m_state && m_state->archive != nullptr) {
        zip_discard(m_state->archive);
    }
}

error::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, FileAccess access) {
    if (auto created = create_empty(path, access); !created) {
        return std::unexpected(std::move(created.error()));
    }
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        return std::unexpected(zip_open_error(path, code));
    }
    return ZipWriter(std::make_unique<State>(State{archive, path}));
}

error::Result<void> ZipWriter::add_directory(std::string_view name) {
    const std::string entry(name);
    const zip_int64_t index = zip_dir_add(m_state->archive, entry.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0 || zip_file_set_dostime(m_state->archive, static_cast<zip_uint64_t>(index),
                                          k_dos_time, k_dos_date, 0) != 0) {
        return std::unexpected(zip_error(entry, zip_strerror(m_state->archive)));
    }
    return {};
}

error::Result<void> ZipWriter::add_file(std::string_view name,
                                        const std::filesystem::path& source) {
    const std::string entry(name);
    // A length of -1 reads to the end of the file.
    zip_source_t* data = zip_source_file(m_state->archive, source.c_str(), 0, -1);
    if (data == nullptr) {
        return std::unexpected(zip_error(source.string(), zip_strerror(m_state->archive)));
    }
    auto added = add_entry(m_state->archive, entry, data);
    if (!added) {
        return std::unexpected(std::move(added.error()));
    }
    return {};
}

error::Result<void> ZipWriter::add_deflated(std::string_view name, const DeflatedData& data) {
    const std::string entry(name);
    auto* state = new DeflatedSource{data, UniqueFd(), {}};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(m_state->archive, deflated_source, state);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        return std::unexpected(zip_error(entry, zip_strerror(m_state->archive)));
    }
    // Deflate asked of data that says it is deflated: libzip copies it as it is.
    auto added = add_entry(m_state->archive, entry, source);
    if (!added) {
        return std::unexpected(std::move(added.error()));
    }
    if (zip_file_set_external_attributes(m_state->archive, *added, 0, ZIP_OPSYS_UNIX,
                                         k_private_file_attributes) != 0) {
        return std::unexpected(zip_error(entry, zip_strerror(m_state->archive)));
    }
    return {};
}

error::Result<void> ZipWriter::finish() {
    if (zip_close(m_state->archive) != 0) {
        const std::string reason = zip_strerror(m_state->archive);
        zip_discard(m_state->archive);
        m_state->archive = nullptr;
        return std::unexpected(zip_error(m_state->path.string(), reason));
    }
    m_state->archive = nullptr;
    return {};
}

}  // namespace corlen::infra
