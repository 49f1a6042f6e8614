// Gzip compression (zlib) of whole files, streamed in fixed-size blocks so memory stays bounded
// whatever the size. The output is one gzip member (RFC 1952) with no file name, modification
// time 0 and operating system 255 (unknown): the same input always gives the same bytes.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::infra {

inline constexpr int k_gzip_default_level = 6;

// Compresses `source` at zlib's `level` (0 to 9) into the file `name` (one plain name) of
// `folder`, written as a `NewFile` with the mode of `access`: a fresh file renamed over `name`
// once it is whole and flushed to disk, so `name` gets the whole compressed file at once, and a
// link at `name` is replaced, never written through. On success: the compressed size in bytes.
// Fails with `Io` naming the file that could not be read or written, std::errc::invalid_argument
// for a bad `level` (checked first); `name` then stays as it was and no temporary file is left.
[[nodiscard]] error::Result<std::uint64_t> gzip_file(const std::filesystem::path& source,
                                                     const Directory& folder, std::string_view name,
                                                     FileAccess access = FileAccess::shared,
                                                     int level = k_gzip_default_level);

}  // namespace corlen::infra
