/*
 * Computes CRC32C from a lookup table, and MD5, SHA-256, HMAC and base64 through OpenSSL. One read
 * loop feeds a file's three digests block by block; the path overload opens the file and calls it,
 * and the SHA-256 of a file is picked from the same result. The functions share only a constant
 * table, and each call makes its own OpenSSL contexts.
 */
#include "infra/digest.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "infra/files.hpp"

namespace corlen::infra {
namespace {

// Two digits per byte keep the leading zero, so byte 5 gives "05" and the text is always twice as
// long as the digest.
std::string hex_of(const unsigned char* digest, unsigned int length) {
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// The reflected Castagnoli polynomial 0x1EDC6F41.
constexpr std::uint32_t k_castagnoli = 0x82F63B78;

// Entry n is the CRC register after the eight bits of n have been shifted out, which lets crc32c()
// take a whole byte per lookup. For 128, seven shifts leave 1, and the eighth drops that bit and
// XORs in the polynomial, so entry 128 is 0x82F63B78.
constexpr std::array<std::uint32_t, 256> crc32c_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ k_castagnoli : crc >> 1;
        }
        table[byte] = crc;
    }
    return table;
}

constexpr auto k_crc32c_table = crc32c_table();

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The returned pointer owns the context and frees it on every path, including a failed
// initialisation.
error::Result<DigestContext> start_digest(const EVP_MD* kind) {
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) {
        return std::unexpected(error::Internal{"cannot start a digest"});
    }
    return context;
}

// Returns the raw bytes, not hexadecimal. The length is passed explicitly because a digest can
// contain zero bytes. A context can be finished only once.
error::Result<std::string> finish_digest(const DigestContext& context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return std::unexpected(error::Internal{"cannot finish a digest"});
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
    // Undoes the inversion made on return, so a CRC can be continued: crc32c(b, crc32c(a)) equals
    // the CRC of a followed by b. The default 0 becomes the all-ones start value, and empty input
    // returns `crc` unchanged.
    crc = ~crc;
    for (const char c : bytes) {
        crc = k_crc32c_table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

error::Result<FileDigests> file_digests(const std::filesystem::path& path) {
    // The descriptor stays open until the digests are done, and O_CLOEXEC keeps it out of programs
    // the process executes.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    return file_digests(fd.get(), path.string());
}

// Reads from the descriptor's current position and leaves it at the end, without closing it.
error::Result<FileDigests> file_digests(int fd, std::string_view name) {
    auto md5 = start_digest(EVP_md5());
    auto sha256 = start_digest(EVP_sha256());
    if (!md5 || !sha256) {
        return std::unexpected(!md5 ? md5.error() : sha256.error());
    }
    FileDigests digests;
    std::array<char, 64 * 1024> block{};
    for (;;) {
        auto got = read_some(fd, block, name);
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        // A read of zero bytes marks the end; an empty file gets the digests of empty input.
        if (*got == 0) {
            break;
        }
        // Each block continues from the CRC of the blocks before it, starting at the field's
        // initial 0.
        digests.crc32c = crc32c({block.data(), *got}, digests.crc32c);
        EVP_DigestUpdate(md5->get(), block.data(), *got);
        EVP_DigestUpdate(sha256->get(), block.data(), *got);
    }
    auto md5_bytes = finish_digest(*md5);
    auto sha256_bytes = finish_digest(*sha256);
    if (!md5_bytes || !sha256_bytes) {
        return std::unexpected(!md5_bytes ? md5_bytes.error() : sha256_bytes.error());
    }
    digests.md5 = std::move(*md5_bytes);
    digests.sha256_hex = hex_of(reinterpret_cast<const unsigned char*>(sha256_bytes->data()),
                                static_cast<unsigned int>(sha256_bytes->size()));
    return digests;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends. Four input bytes reserve 9 characters; the call returns 8, and the resize below
    // drops the NUL.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

std::string crc32c_base64(std::uint32_t crc) {
    // Shifting fixes the byte order whatever the host's own: 0x01020304 becomes the bytes 1, 2, 3,
    // 4 and encodes as "AQIDBA==".
    const std::array<char, 4> big_endian = {
        static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
        static_cast<char>(crc)};
    return base64_encode({big_endian.data(), big_endian.size()});
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Over memory it can only fail when memory runs out, which aborts anyway.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex_of(digest.data(), length);
}

error::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    auto digests = file_digests(path);
    if (!digests) {
        return std::unexpected(std::move(digests.error()));
    }
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(digests->sha256_hex);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
    return hex_of(digest.data(), length);
}

bool same_hex_digest(std::string_view actual, std::string_view expected) {
    // The sizes must be compared first, because std::equal reads as many characters of `expected`
    // as `actual` has.
    return actual.size() == expected.size() &&
           std::equal(actual.begin(), actual.end(), expected.begin(), [](char a, char b) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // may hold, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace corlen::infra
