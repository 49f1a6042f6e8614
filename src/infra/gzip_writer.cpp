#include "infra/gzip_writer.hpp"

#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace corlen::infra {
namespace {

constexpr std::size_t k_block_size = 256 * 1024;
constexpr int k_gzip_window_bits = 15 + 16;  // the largest window, with a gzip wrapper
constexpr int k_memory_level = 8;            // zlib's default
constexpr int k_os_unknown = 255;

class Deflater {
  public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() {
        if (m_ready) {
            deflateEnd(&m_stream);
        }
    }

    // False for a level zlib does not know.
    [[nodiscard]] bool start(int level) {
        m_ready = deflateInit2(&m_stream, level, Z_DEFLATED, k_gzip_window_bits, k_memory_level,
                               Z_DEFAULT_STRATEGY) == Z_OK;
        // zlib keeps a pointer to the header until it is written: it lives as long as the stream.
        m_header.os = k_os_unknown;
        m_header.time = 0;
        m_header.name = Z_NULL;
        return m_ready && deflateSetHeader(&m_stream, &m_header) == Z_OK;
    }

    [[nodiscard]] z_stream& stream() { return m_stream; }

  private:
    z_stream m_stream{};
    gz_header m_header{};
    bool m_ready = false;
};

// Deflates everything `in` holds into `out`, block by block. On success: the bytes written.
error::Result<std::uint64_t> deflate_stream(Deflater& deflater, int in, int out,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& destination) {
    std::vector<char> input(k_block_size);
    std::vector<unsigned char> output(k_block_size);
    z_stream& stream = deflater.stream();
    std::uint64_t written = 0;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        auto got = read_some(in, input, source.string());
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        flush = *got == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(*got);
        // A full output buffer may hide more output: go on until zlib leaves room.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            if (deflate(&stream, flush) == Z_STREAM_ERROR) {
                return std::unexpected(
                    error::Io{std::make_error_code(std::errc::io_error),
                              fmt::format("{}: zlib deflate failed", destination.string())});
            }
            const std::size_t produced = output.size() - stream.avail_out;
            const std::string_view chunk(reinterpret_cast<const char*>(output.data()), produced);
            if (auto done = write_all(out, chunk, destination.string()); !done) {
                return std::unexpected(std::move(done.error()));
            }
            written += produced;
        } while (stream.avail_out == 0);
    }
    return written;
}

}  // namespace

error::Result<std::uint64_t> gzip_file(const std::filesystem::path& source,
                                       const std::filesystem::path& destination, FileAccess access,
                                       int level) {
    Deflater deflater;
    if (!deflater.start(level)) {
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::invalid_argument),
                      fmt::format("gzip compression level {} is not between 0 and 9", level)});
    }
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    const bool shared =
        is_group_shared(destination.has_parent_path() ? destination.parent_path() : ".");
    const mode_t mode = new_file_mode(access, shared);
    UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        return std::unexpected(error::io_error_from_errno(destination.string()));
    }
    error::Result<std::uint64_t> written = 0;
    // An existing file keeps its mode through O_TRUNC; a private one must not stay readable, and
    // the mask narrows one for a shared directory.
    if ((access == FileAccess::private_ || shared) && ::fchmod(out.get(), mode) != 0) {
        written = std::unexpected(error::io_error_from_errno(destination.string()));
    } else {
        written = deflate_stream(deflater, in.get(), out.get(), source, destination);
    }
    if (written && ::fsync(out.get()) != 0) {
        written = std::unexpected(error::io_error_from_errno(destination.string()));
    }
    if (::close(out.release()) != 0 && written) {
        written = std::unexpected(error::io_error_from_errno(destination.string()));
    }
    if (!written) {
        ::unlink(destination.c_str());
    }
    return written;
}

}  // namespace corlen::infra
