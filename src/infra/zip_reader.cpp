#include "infra/zip_reader.hpp"

#include <array>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include "infra/files.hpp"
#include "infra/zip_error.hpp"

namespace corlen::infra {
namespace {

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

}  // namespace

struct ZipEntryStream::State {
    ZipFile file;
    std::filesystem::path archive;
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

error::Result<std::size_t> ZipEntryStream::read(std::span<char> buffer) {
    // libzip checks the entry's CRC when the last byte has been read.
    const zip_int64_t got = zip_fread(m_state->file.get(), buffer.data(), buffer.size());
    if (got < 0) {
        return std::unexpected(
            zip_error(m_state->archive.string(), zip_file_strerror(m_state->file.get())));
    }
    return static_cast<std::size_t>(got);
}

struct ZipReader::State {
    zip_t* archive = nullptr;
    std::filesystem::path path;
};

ZipReader::ZipReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

ZipReader::~ZipReader() {
    if (m_state && m_state->archive != nullptr) {
        zip_discard(m_state->archive);
    }
}

error::Result<ZipReader> ZipReader::open(const std::filesystem::path& path, Checks checks) {
    int code = 0;
    zip_t* archive =
        zip_open(path.c_str(), ZIP_RDONLY | (checks == Checks::full ? ZIP_CHECKCONS : 0), &code);
    if (archive == nullptr) {
        return std::unexpected(zip_open_error(path, code));
    }
    return ZipReader(std::make_unique<State>(State{archive, path}));
}

error::Result<std::vector<ZipEntry>> ZipReader::entries() const {
    const zip_int64_t count = zip_get_num_entries(m_state->archive, 0);
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_state->archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0) {
            return std::unexpected(
                zip_error(m_state->path.string(), zip_strerror(m_state->archive)));
        }
        entries.push_back({static_cast<std::uint64_t>(i), stat.name,
                           (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0});
    }
    return entries;
}

error::Result<ZipEntryStream> ZipReader::open_entry(std::uint64_t index) const {
    ZipFile file(zip_fopen_index(m_state->archive, index, 0));
    if (!file) {
        return std::unexpected(zip_error(m_state->path.string(), zip_strerror(m_state->archive)));
    }
    return ZipEntryStream(std::make_unique<ZipEntryStream::State>(std::move(file), m_state->path));
}

error::Result<void> ZipReader::extract(std::uint64_t index,
                                       const std::filesystem::path& destination) const {
    auto entry = open_entry(index);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) {
        return std::unexpected(error::io_error_from_errno(destination.string()));
    }
    error::Result<void> copied;
    std::array<char, 65536> buffer;
    for (;;) {
        auto got = entry->read(buffer);
        if (!got) {
            copied = std::unexpected(std::move(got.error()));
            break;
        }
        if (*got == 0) {
            break;
        }
        copied = write_all(out.get(), std::string_view(buffer.data(), *got), destination.string());
        if (!copied) {
            break;
        }
    }
    if (::close(out.release()) != 0 && copied) {
        copied = std::unexpected(error::io_error_from_errno(destination.string()));
    }
    if (!copied) {
        ::unlink(destination.c_str());
    }
    return copied;
}

ZipReaders::Lease::Lease(ZipReaders& owner, ZipReader reader)
    : m_owner(&owner), m_reader(std::move(reader)) {}

ZipReaders::Lease::Lease(Lease&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_reader(std::move(other.m_reader)) {}

ZipReaders::Lease::~Lease() {
    if (m_owner != nullptr) {
        std::lock_guard lock(m_owner->m_mutex);
        m_owner->m_free.push_back(std::move(*m_reader));
    }
}

error::Result<ZipReaders::Lease> ZipReaders::lease() {
    std::unique_lock lock(m_mutex);
    if (!m_free.empty()) {
        ZipReader reader = std::move(m_free.back());
        m_free.pop_back();
        return Lease(*this, std::move(reader));
    }
    const bool checked = m_checked;
    lock.unlock();
    auto opened =
        ZipReader::open(m_path, checked ? ZipReader::Checks::directory : ZipReader::Checks::full);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    lock.lock();
    m_checked = true;
    // Room for every reader given back at once: a lease's end must not fail.
    m_free.reserve(++m_opened);
    return Lease(*this, std::move(*opened));
}

}  // namespace corlen::infra
