// SHA-256 digests (OpenSSL) of files and bytes, for checking downloads against a published
// digest and for fingerprints; the CRC32C and MD5 that Cloud Storage keeps of each object; keyed
// digests (HMAC-SHA-256) of texts; base64.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corlen::infra {

// The SHA-256 digest of the content of `path` as 64 lower-case hexadecimal digits, read in
// blocks. Fails with `Io` naming the path when it cannot be read.
[[nodiscard]] error::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The HMAC-SHA-256 of `data` under `key` as 64 lower-case hexadecimal digits. Never fails.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// The CRC32C (the Castagnoli CRC of RFC 4960, Appendix B) of `bytes`, continuing from `crc`, the
// CRC32C of what came before them.
[[nodiscard]] std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

// Digests of one file, read once.
struct FileDigests {
    std::uint32_t crc32c = 0;
    std::string md5;         // the 16 bytes
    std::string sha256_hex;  // 64 lower-case hexadecimal digits
};

// The digests of the content of `path`, read in blocks. Fails with `Io` naming the path when it
// cannot be read.
[[nodiscard]] error::Result<FileDigests> file_digests(const std::filesystem::path& path);
// As above from where the open descriptor `fd` stands to its end, `name` naming it in errors.
[[nodiscard]] error::Result<FileDigests> file_digests(int fd, std::string_view name);

// `bytes` in standard base64 with padding ("AAAAAA==" for four zero bytes).
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The form in which Cloud Storage gives an object's CRC32C: its four bytes, most significant
// first, in base64.
[[nodiscard]] std::string crc32c_base64(std::uint32_t crc);

// True when `actual` and `expected` are the same hexadecimal text apart from letter case.
[[nodiscard]] bool same_hex_digest(std::string_view actual, std::string_view expected);

}  // namespace corlen::infra
