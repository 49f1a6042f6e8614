/*
 * Runs one zlib stream: start() sets it up, each deflate() call feeds it more input and hands the
 * compressed blocks to a sink, and the destructor frees zlib's state. That state carries over
 * between calls, so start() must succeed first. Blocks are views of one reused buffer, valid only
 * until the sink returns.
 */
#include "infra/deflater.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace corlen::infra {
namespace {

constexpr int k_memory_level = 8;  // zlib's default
constexpr int k_os_unknown = 255;
constexpr std::size_t k_output_block = 256 * 1024;
constexpr std::size_t k_max_input_piece = std::size_t{1} << 30;

}  // namespace

Deflater::~Deflater() {
    if (m_ready) {
        deflateEnd(&m_stream);
    }
}

bool Deflater::start(int level, int window_bits) {
    m_ready = deflateInit2(&m_stream, level, Z_DEFLATED, window_bits, k_memory_level,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    // Only the gzip framing has a header to fill in.
    if (!m_ready || window_bits != k_gzip_window_bits) {
        return m_ready;
    }
    m_header.os = k_os_unknown;
    m_header.time = 0;
    m_header.name = Z_NULL;
    return deflateSetHeader(&m_stream, &m_header) == Z_OK;
}

error::Result<void> Deflater::deflate(
    std::string_view input, int flush, std::string_view what,
    const std::function<error::Result<void>(std::string_view)>& sink) {
    if (m_output.empty()) {
        m_output.resize(k_output_block);
    }
    // The body runs at least once, so empty input with Z_FINISH still ends the stream.
    do {
        // zlib counts input in 32 bits.
        const std::size_t piece = std::min(input.size(), k_max_input_piece);
        // Only the last piece carries the caller's flush: 2.5 GiB goes in as 1, 1 and 0.5 GiB, the
        // first two with Z_NO_FLUSH.
        const int piece_flush = piece == input.size() ? flush : Z_NO_FLUSH;
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(piece);
        // A full output block may hide more output: go on until zlib leaves room.
        do {
            m_stream.next_out = m_output.data();
            m_stream.avail_out = static_cast<uInt>(m_output.size());
            // Z_BUF_ERROR passes: it only means no progress was possible, as after output that
            // exactly filled the block.
            if (::deflate(&m_stream, piece_flush) == Z_STREAM_ERROR) {
                return std::unexpected(error::Io{std::make_error_code(std::errc::io_error),
                                                 fmt::format("{}: zlib deflate failed", what)});
            }
            const std::size_t produced = m_output.size() - m_stream.avail_out;
            if (produced > 0) {
                const std::string_view block(reinterpret_cast<const char*>(m_output.data()),
                                             produced);
                if (auto taken = sink(block); !taken) {
                    return taken;
                }
            }
        } while (m_stream.avail_out == 0);
        input.remove_prefix(piece);
    } while (!input.empty());
    return {};
}

}  // namespace corlen::infra
