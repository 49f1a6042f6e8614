// One zlib deflate stream driven block by block, shared by the gzip writer and the ZIP entry
// compressor. Internal to corlen_infra: it exposes zlib's header, which the other modules never
// see.
//
// Thread safety: one deflater belongs to one thread at a time.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "error/error.hpp"

namespace corlen::infra {

// Window bits of the two framings: raw deflate (RFC 1951, as ZIP entries hold it) and gzip.
inline constexpr int k_raw_deflate_window_bits = -15;
inline constexpr int k_gzip_window_bits = 15 + 16;

class Deflater {
  public:
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();

    // False for a level zlib does not know (0 to 9 are known). With the gzip framing the header
    // has no file name, modification time 0 and operating system 255, so the same input always
    // gives the same bytes.
    [[nodiscard]] bool start(int level, int window_bits);

    // Compresses `input` (with `flush` Z_FINISH: and ends the stream), handing each block of
    // output to `sink`. Fails with `Io` naming `what` when zlib does, or with `sink`'s error.
    [[nodiscard]] error::Result<void> deflate(
        std::string_view input, int flush, std::string_view what,
        const std::function<error::Result<void>(std::string_view)>& sink);

  private:
    z_stream m_stream{};
    gz_header m_header{};  // zlib points at it until the header is written
    std::vector<unsigned char> m_output;
    bool m_ready = false;
};

}  // namespace corlen::infra
