#include "infra/gzip_writer.hpp"

#include <functional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>

#include "infra/deflater.hpp"

namespace corlen::infra {
namespace {

constexpr std::size_t k_block_size = 256 * 1024;

// Deflates everything `in` holds into `out`, block by block. On success: the bytes written.
error::Result<std::uint64_t> deflate_stream(Deflater& deflater, int in, int out,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& destination) {
    std::vector<char> input(k_block_size);
    std::uint64_t written = 0;
    const std::string name = destination.string();
    const std::function<error::Result<void>(std::string_view)> sink =
        [&](std::string_view block) -> error::Result<void> {
        written += block.size();
        return write_all(out, block, name);
    };
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        auto got = read_some(in, input, source.string());
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        flush = *got == 0 ? Z_FINISH : Z_NO_FLUSH;
        if (auto done = deflater.deflate(std::string_view(input.data(), *got), flush, name, sink);
            !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return written;
}

}  // namespace

error::Result<std::uint64_t> gzip_file(const std::filesystem::path& source, const Directory& folder,
                                       std::string_view name, FileAccess access, int level) {
    Deflater deflater;
    if (!deflater.start(level, k_gzip_window_bits)) {
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::invalid_argument),
                      fmt::format("gzip compression level {} is not between 0 and 9", level)});
    }
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    auto out = NewFile::create(folder, name, access);
    if (!out) {
        return std::unexpected(std::move(out.error()));
    }
    auto written = deflate_stream(deflater, in.get(), out->fd(), source, out->path());
    if (!written) {
        return written;
    }
    if (auto committed = out->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return written;
}

}  // namespace corlen::infra
