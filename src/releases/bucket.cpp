/*
 * Fetches objects of the release bucket so that a file appears under its final name only after it
 * has been checked. A download goes into a temporary folder first, where its size and digests are
 * compared with the storage metadata and, when given, the caller's SHA-256; a separate commit then
 * moves it into place. The download helpers chain both steps and report the size in megabytes,
 * while callers that need to act in between, or to keep the old file, hold the staged download
 * themselves.
 */
#include "releases/bucket.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compose_template/cloud.hpp"
#include "config/paths.hpp"
#include "infra/digest.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"

namespace corlen::releases {
namespace {

using compose_template::k_release_bucket;

// Gives storage failures and damaged transfers one error type and prefix; a SHA-256 mismatch is
// reported as `Validation` instead.
error::AppError download_failed(std::string detail) {
    return error::GcsConnection{"GCS download failed: " + std::move(detail)};
}

// Release artifacts are public builds, not secrets: readable by the services and nginx.
constexpr mode_t k_artifact_mode = 0644;

}  // namespace

error::Result<std::unique_ptr<infra::GcsClient>> release_storage_client(
    std::string_view key_file_path) {
    return compose_template::gcs_client(key_file_path);
}

// Missing credentials end here with their own error, before a client is created.
error::Result<std::unique_ptr<infra::GcsClient>> configured_release_client() {
    const auto key_file = compose_template::require_gcs_credentials();
    if (!key_file) {
        return std::unexpected(key_file.error());
    }
    return release_storage_client(*key_file);
}

error::Result<std::string> download_release_object(infra::GcsClient& client, std::string_view key) {
    return compose_template::gcs_download(client, k_release_bucket, key,
                                          k_release_object_max_bytes);
}

// Counts 1,048,576 bytes to the megabyte, so 1,572,864 bytes give 1.5, which `megabytes_text`
// prints as "1.5 MB".
double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

std::string megabytes_text(double size_mb) {
    return fmt::format("{:.1f} MB", size_mb);
}

error::Result<StagedDownload> StagedDownload::fetch(infra::GcsClient& client, std::string_view key,
                                                    const infra::Directory& folder,
                                                    std::string_view name,
                                                    std::optional<std::string_view> sha256,
                                                    Staging staging) {
    // The metadata is read before the bytes, so an object replaced by different content between
    // the two requests fails the check below instead of passing unnoticed.
    const auto info = client.object_info(k_release_bucket, key);
    if (!info) {
        return std::unexpected(download_failed(compose_template::storage_error_text(info.error())));
    }
    const std::string prefix = fmt::format(".{}.download-", name);
    // Staging beside the target normally keeps both on one filesystem, so `commit` can simply
    // rename; a download staged elsewhere may need the copy that `commit` falls back to.
    auto dir = staging == Staging::beside ? infra::TempDirectory::create_in(folder, prefix)
                                          : infra::TempDirectory::create(prefix);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    if (auto done = client.download_to_file(k_release_bucket, key, dir->folder(), name); !done) {
        return std::unexpected(download_failed(compose_template::storage_error_text(done.error())));
    }
    // Size, digests and mode all go through this one descriptor, so they concern the same file
    // even if its name were to change meanwhile.
    auto file = infra::open_regular_file(dir->folder(), name);
    struct stat status {};
    if (!file || ::fstat(file->get(), &status) != 0) {
        return std::unexpected(file ? error::io_error_from_errno((dir->folder() / name).string())
                                    : file.error());
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto digests = infra::file_digests(file->get(), (dir->folder() / name).string());
    if (!digests) {
        return std::unexpected(digests.error());
    }
    if (auto checked = check_download(key, name, size, *digests, *info, sha256); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Set before the commit, so the file already has its final mode when a rename makes it
    // visible; `fchmod` is not subject to the umask.
    if (::fchmod(file->get(), k_artifact_mode) != 0) {
        return std::unexpected(error::io_error_from_errno((dir->folder() / name).string()));
    }
    return StagedDownload(std::move(*dir), std::string(name), folder, size);
}

// Splits the destination into folder and file name: "/srv/app/web.tar.gz" is staged for the folder
// "/srv/app" under the name "web.tar.gz". Folders that already exist are no error.
error::Result<StagedDownload> StagedDownload::fetch(infra::GcsClient& client, std::string_view key,
                                                    const std::filesystem::path& destination,
                                                    std::optional<std::string_view> sha256) {
    const std::filesystem::path path =
        destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    std::error_code failed;
    std::filesystem::create_directories(path, failed);
    if (failed) {
        return std::unexpected(error::io_error(failed, path.string()));
    }
    const auto folder = infra::Directory::open(destination.parent_path());
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return fetch(client, key, *folder, destination.filename().string(), sha256);
}

// Runs from the cheapest test to the strictest. The first three compare the file with what the
// bucket holds, so their failures mean a bad transfer; the last compares it with the digest the
// caller expects.
error::Result<void> check_download(std::string_view key, std::string_view file, std::uint64_t size,
                                   const infra::FileDigests& digests,
                                   const infra::GcsObjectInfo& info,
                                   std::optional<std::string_view> sha256) {
    if (size != info.size) {
        return std::unexpected(download_failed(fmt::format(
            "{} arrived with {} bytes, Cloud Storage announced {}", key, size, info.size)));
    }
    // Every object has a CRC32C; without one nothing says the bytes are the object's.
    if (!info.crc32c) {
        return std::unexpected(download_failed(
            fmt::format("Cloud Storage's metadata of {} holds no CRC32C checksum", key)));
    }
    if (infra::crc32c_base64(digests.crc32c) != *info.crc32c) {
        return std::unexpected(download_failed(
            fmt::format("{} arrived damaged: its CRC32C does not match Cloud Storage's", key)));
    }
    // Cloud Storage gives no MD5 for composite objects, so a missing one is accepted; the CRC32C
    // has already been matched by then.
    if (info.md5_hash && infra::base64_encode(digests.md5) != *info.md5_hash) {
        return std::unexpected(download_failed(
            fmt::format("{} arrived damaged: its MD5 does not match Cloud Storage's", key)));
    }
    // The bytes equal the stored object at this point, so a mismatch means that the object and the
    // manifest disagree, which another download would not mend.
    if (sha256 && !infra::same_hex_digest(digests.sha256_hex, *sha256)) {
        return std::unexpected(error::Validation{
            fmt::format("{}: its SHA-256 digest does not match the release manifest", file)});
    }
    return {};
}

// The rename replaces an existing file in one step, so readers see either the old file or the new
// one.
error::Result<void> StagedDownload::commit() {
    if (::renameat(m_dir.folder().fd(), m_name.c_str(), m_folder.fd(), m_name.c_str()) == 0) {
        return {};
    }
    // Only a move between filesystems is worth a copy; any other error would not be cured by it.
    if (errno != EXDEV) {
        return std::unexpected(error::io_error_from_errno(m_destination.string()));
    }
    auto file = infra::open_regular_file(m_dir.folder(), m_name);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return infra::copy_file_atomic(file->get(), m_file.string(), m_folder, m_name,
                                   infra::FileAccess::world_readable);
}

// The old file gets a second hard link, so its name stays present until `commit` replaces it.
// `linkat` refuses an existing target, hence the detour: link inside the staging folder, then
// rename over any older backup. With no old file, as on a first download, the link fails and only
// the commit runs. A hard link cannot cross filesystems, so a backup needs the staging folder on
// the target's filesystem.
error::Result<void> StagedDownload::commit_keeping_previous(std::string_view backup_name) {
    constexpr const char* k_previous = ".previous";  // beside the download in the private folder
    const int staging = m_dir.folder().fd();
    if (::linkat(m_folder.fd(), m_name.c_str(), staging, k_previous, 0) == 0) {
        ::renameat(staging, k_previous, m_folder.fd(), std::string(backup_name).c_str());
    }
    return commit();
}

namespace {

// Takes the result of a fetch as it is, so that both download helpers pass on a fetch error
// unchanged and commit only a checked file.
error::Result<double> put_in_place(error::Result<StagedDownload> staged) {
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    if (auto committed = staged->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return megabytes(staged->size_bytes());
}

}  // namespace

error::Result<double> download_release_to_file(infra::GcsClient& client, std::string_view key,
                                               const std::filesystem::path& destination,
                                               std::optional<std::string_view> sha256) {
    return put_in_place(StagedDownload::fetch(client, key, destination, sha256));
}

error::Result<double> download_release_to_file(infra::GcsClient& client, std::string_view key,
                                               const infra::Directory& folder,
                                               std::string_view name,
                                               std::optional<std::string_view> sha256) {
    return put_in_place(StagedDownload::fetch(client, key, folder, name, sha256));
}

// Passes the part below the configuration folder separately from that folder: with "/c" and
// "/c/downloads", the folder "jre" gives "downloads/jre". `folder` must be relative, since joining
// an absolute path discards what stands before it.
error::Result<infra::Directory> downloads_dir(const std::filesystem::path& folder) {
    return infra::make_real_directories(
        config::config_dir(),
        config::downloads_path().lexically_relative(config::config_dir()) / folder);
}

// `what` names the value in the message, so the reader learns which input was refused.
error::Result<void> require_plain_name(std::string_view what, std::string_view value) {
    if (!infra::is_plain_file_name(value)) {
        return std::unexpected(
            error::Validation{fmt::format("{} '{}' is not a plain file name", what, value)});
    }
    return {};
}

}  // namespace corlen::releases
