// Gzip compression (zlib) of whole files, streamed in fixed-size blocks so memory stays bounded
// whatever the size. The output is one gzip member (RFC 1952) with no file name, modification
// time 0 and operating system 255 (unknown): the same input always gives the same bytes.
//
// Thread safety: no shared state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::infra {

inline constexpr int k_gzip_default_level = 6;

// Compresses `source` into `destination` (created, or truncated, with the mode of `access`; an
// existing file is made private too when `access` asks for it; a symbolic link there is refused,
// never followed) at zlib's `level` (0 to 9) and flushes it to disk. On success: the compressed
// size in bytes. Fails with `Io` naming the file that could not be read or written,
// std::errc::invalid_argument for a bad `level`; `destination` is then removed, so no partial file
// is left.
[[nodiscard]] error::Result<std::uint64_t> gzip_file(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     FileAccess access = FileAccess::shared,
                                                     int level = k_gzip_default_level);

// As above into the file `name` of `folder`, written as a `NewFile`: `name` gets the whole
// compressed file at once, or stays as it was when anything fails.
[[nodiscard]] error::Result<std::uint64_t> gzip_file(const std::filesystem::path& source,
                                                     const Directory& folder, std::string_view name,
                                                     FileAccess access = FileAccess::shared,
                                                     int level = k_gzip_default_level);

}  // namespace corlen::infra
