// The release bucket `tavo-releases`: its client, whole-object downloads into memory (manifests,
// metadata) and verified downloads into files (JARs, bundles, runtime archives, installers),
// which stream to disk and never hold a large object in memory; and the local downloads folder.
// The program only reads from this bucket.
//
// Thread safety: no shared state. A client may serve several threads; two downloads to the same
// destination are not coordinated, and the later rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "infra/digest.hpp"
#include "infra/files.hpp"
#include "infra/gcs.hpp"

namespace corlen::releases {

// A client authorised by the key file at `key_file_path`. Fails with `GcsConnection` "Failed to
// load credentials: {}" or "Failed to configure GCS client: {}".
[[nodiscard]] error::Result<std::unique_ptr<infra::GcsClient>> release_storage_client(
    std::string_view key_file_path);

// `require_gcs_credentials`, then `release_storage_client` with that key file; their errors.
[[nodiscard]] error::Result<std::unique_ptr<infra::GcsClient>> configured_release_client();

// The whole object `key` of the release bucket. Any failure, a missing object or a refused
// permission included: `GcsConnection` "GCS download failed: {}".
[[nodiscard]] error::Result<std::string> download_release_object(infra::GcsClient& client,
                                                                 std::string_view key);

// `bytes` in megabytes (bytes / 1,048,576).
[[nodiscard]] double megabytes(std::uint64_t bytes);

// A size in megabytes as the log lines give it: one decimal and the unit ("12.3 MB", "0.0 MB").
[[nodiscard]] std::string megabytes_text(double size_mb);

// A release object downloaded into a private folder beside its destination and verified, not yet
// in place; the caller decides when it replaces the destination. Dropping it removes the folder
// with whatever is left in it. Move-only; one thread at a time.
class StagedDownload {
  public:
    // Creates the destination's folder with its ancestors (`Io`), asks Cloud Storage for the
    // object's metadata, streams the object into the private folder and checks it as
    // `check_download` does. Nothing at `destination` is touched. Fails with `GcsConnection`
    // "GCS download failed: {}" for a failed, incomplete or damaged transfer, `Validation` naming
    // the file for a digest that does not match the manifest, `Io` for local file errors.
    [[nodiscard]] static error::Result<StagedDownload> fetch(
        infra::GcsClient& client, std::string_view key, const std::filesystem::path& destination,
        std::optional<std::string_view> sha256 = std::nullopt);

    StagedDownload(StagedDownload&&) noexcept = default;

    [[nodiscard]] const std::filesystem::path& staged_path() const { return m_file; }
    [[nodiscard]] const std::filesystem::path& destination() const { return m_destination; }
    [[nodiscard]] std::uint64_t size_bytes() const { return m_size; }

    // Renames the verified file over the destination in one step. Fails with `Io`; the
    // destination is then unchanged.
    [[nodiscard]] error::Result<void> commit();

  private:
    StagedDownload(infra::TempDirectory dir, std::filesystem::path file,
                   std::filesystem::path destination, std::uint64_t size)
        : m_dir(std::move(dir)),
          m_file(std::move(file)),
          m_destination(std::move(destination)),
          m_size(size) {}

    infra::TempDirectory m_dir;
    std::filesystem::path m_file;
    std::filesystem::path m_destination;
    std::uint64_t m_size = 0;
};

// Checks a download of `key` (its `size` in bytes and `digests`) against the object's metadata
// from Cloud Storage, then against `sha256` when given: the size must be the announced one, the
// CRC32C must be there and equal, the MD5 equal when there is one (composite objects have none);
// these fail with `GcsConnection` "GCS download failed: {}" naming the key. The SHA-256 digest
// must equal that hexadecimal text apart from letter case, else `Validation` "{file}: its
// SHA-256 digest does not match the release manifest" with `file` the file's name.
[[nodiscard]] error::Result<void> check_download(std::string_view key, std::string_view file,
                                                 std::uint64_t size,
                                                 const infra::FileDigests& digests,
                                                 const infra::GcsObjectInfo& info,
                                                 std::optional<std::string_view> sha256);

// Downloads the object `key` to `destination` (creating its folder with its ancestors) as
// `StagedDownload::fetch` and `commit` do: a failure leaves an existing destination untouched.
// On success: the size written in megabytes. Fails as those two do.
[[nodiscard]] error::Result<double> download_release_to_file(
    infra::GcsClient& client, std::string_view key, const std::filesystem::path& destination,
    std::optional<std::string_view> sha256 = std::nullopt);

// `config_dir` joined with "downloads", created with its ancestors when missing; a failure to
// create it is ignored (the later write reports it).
[[nodiscard]] std::filesystem::path downloads_dir();

// Refuses `value`, which comes from a manifest and becomes part of an object or file name, unless
// it is a plain file name (`infra::is_plain_file_name`): `Validation` "{what} '{value}' is not a
// plain file name".
[[nodiscard]] error::Result<void> require_plain_name(std::string_view what, std::string_view value);

}  // namespace corlen::releases
