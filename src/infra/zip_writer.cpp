#include "infra/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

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

}  // namespace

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
    const zip_int64_t index =
        zip_file_add(m_state->archive, entry.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(data);
        return std::unexpected(zip_error(entry, zip_strerror(m_state->archive)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(m_state->archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(m_state->archive, at, k_dos_time, k_dos_date, 0) != 0) {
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
