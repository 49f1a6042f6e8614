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

// Manifests, metadata and configuration templates are small; a larger object is refused
// before it fills the memory.
inline constexpr std::uint64_t k_release_object_max_bytes = std::uint64_t{1} << 20;

// The whole object `key` of the release bucket, of at most `k_release_object_max_bytes`. Any
// failure, a missing or larger object or a refused permission included: `GcsConnection` "GCS
// download failed: {}".
[[nodiscard]] error::Result<std::string> download_release_object(infra::GcsClient& client,
                                                                 std::string_view key);

// `bytes` in megabytes (bytes / 1,048,576).
[[nodiscard]] double megabytes(std::uint64_t bytes);

// A size in megabytes as the log lines give it: one decimal and the unit ("12.3 MB", "0.0 MB").
[[nodiscard]] std::string megabytes_text(double size_mb);

// Where a download waits until it is put in place.
enum class Staging {
    beside,       // a private folder (0700) in the destination's folder: put in place by a rename
    private_temp  // a private folder (0700) of the system's temporary directory, which no other
                  // account can change or swap on the way: for a file handed by its path to a
                  // program that runs as root
};

// A release object downloaded into a private folder (`Staging`) and verified, not yet in place;
// the caller decides when it replaces the destination. Dropping it removes the folder with
// whatever is left in it. Move-only; one thread at a time.
class StagedDownload {
  public:
    // Asks Cloud Storage for the object's metadata, streams the object into the private folder
    // and checks it as `check_download` does, everything relative to the folders held open.
    // Nothing of `name` in `folder` is touched. Fails with `GcsConnection` "GCS download failed:
    // {}" for a failed, incomplete or damaged transfer, `Validation` naming the file for a digest
    // that does not match the manifest, `Io` for local file errors.
    [[nodiscard]] static error::Result<StagedDownload> fetch(
        infra::GcsClient& client, std::string_view key, const infra::Directory& folder,
        std::string_view name, std::optional<std::string_view> sha256 = std::nullopt,
        Staging staging = Staging::beside);
    // As above for `destination`, whose folder is made with its ancestors first (`Io`) and then
    // taken as it is.
    [[nodiscard]] static error::Result<StagedDownload> fetch(
        infra::GcsClient& client, std::string_view key, const std::filesystem::path& destination,
        std::optional<std::string_view> sha256 = std::nullopt);

    StagedDownload(StagedDownload&&) noexcept = default;

    [[nodiscard]] const std::filesystem::path& staged_path() const { return m_file; }
    [[nodiscard]] const std::filesystem::path& destination() const { return m_destination; }
    [[nodiscard]] std::uint64_t size_bytes() const { return m_size; }

    // Renames the verified file over the destination in one step (from a private folder on
    // another file system, copies it there as a `NewFile`). Fails with `Io`; the destination is
    // then unchanged.
    [[nodiscard]] error::Result<void> commit();
    // As `commit`, and the file it replaces stays in the destination's folder as `backup_name`:
    // linked into the private folder first and renamed from there, so the destination is never
    // missing. Every step is relative to the folders held open. A backup that cannot be made
    // (nothing to replace, the private folder on another file system) does not stop the commit.
    [[nodiscard]] error::Result<void> commit_keeping_previous(std::string_view backup_name);

  private:
    StagedDownload(infra::TempDirectory dir, std::string name, infra::Directory folder,
                   std::uint64_t size)
        : m_dir(std::move(dir)),
          m_name(std::move(name)),
          m_file(m_dir.path() / m_name),
          m_folder(std::move(folder)),
          m_destination(m_folder / m_name),
          m_size(size) {}

    infra::TempDirectory m_dir;
    std::string m_name;  // in the private folder and in the destination's
    std::filesystem::path m_file;
    infra::Directory m_folder;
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
// As above into the file `name` of `folder`, held open.
[[nodiscard]] error::Result<double> download_release_to_file(
    infra::GcsClient& client, std::string_view key, const infra::Directory& folder,
    std::string_view name, std::optional<std::string_view> sha256 = std::nullopt);

// `config_dir` joined with "downloads" and `folder` (none when empty), made when missing, reached
// without following a link and answered opened (`infra::make_real_directories`). Fails with its
// `Io`.
[[nodiscard]] error::Result<infra::Directory> downloads_dir(
    const std::filesystem::path& folder = {});

// Refuses `value`, which comes from a manifest and becomes part of an object or file name, unless
// it is a plain file name (`infra::is_plain_file_name`): `Validation` "{what} '{value}' is not a
// plain file name".
[[nodiscard]] error::Result<void> require_plain_name(std::string_view what, std::string_view value);

}  // namespace corlen::releases
