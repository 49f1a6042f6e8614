// The cloud object helpers of the deployment: the guard that requires a configured key file, and
// a client, a whole-object download and a single-request upload for any bucket (the release bucket
// `tavo-releases` for templates, the backup bucket `tavo-automated-backup` for a hospital's
// Compose and env files).
//
// Thread safety: no shared state; a client may be used from several threads (infra/gcs.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/files.hpp"
#include "infra/gcs.hpp"

namespace corlen::compose_template {

inline constexpr std::string_view k_release_bucket = "tavo-releases";
inline constexpr std::string_view k_backup_bucket = "tavo-automated-backup";
inline constexpr std::string_view k_log_target = "tavo_corlen::compose_template";

// The configured key-file path. Fails with the error of `load_config`, or with `GcsConnection`
// "No GCS credentials configured. Set credentials in Settings." when `gcs_credentials_path` is
// absent or empty.
[[nodiscard]] error::Result<std::string> require_gcs_credentials();

// A client authorised by the key file at `key_file_path`. Fails with `GcsConnection` "Failed to
// load credentials: {}" or "Failed to configure GCS client: {}".
[[nodiscard]] error::Result<std::unique_ptr<infra::GcsClient>> gcs_client(
    std::string_view key_file_path);

// `gcs_client` for the key file of `require_gcs_credentials`; fails as those two do.
[[nodiscard]] error::Result<std::unique_ptr<infra::GcsClient>> configured_gcs_client();

// The whole object, in memory, of at most `max_bytes` (zero: no limit). Any failure, a missing or
// longer object included: `GcsConnection` "GCS download failed: {}" with the storage service's
// error text ("the object is larger than {} bytes").
[[nodiscard]] error::Result<std::string> gcs_download(infra::GcsClient& client,
                                                      std::string_view bucket,
                                                      std::string_view object,
                                                      std::uint64_t max_bytes = 0);

// The most a fragment or env template may hold: templates are a few kilobytes, and the Compose
// text assembled from all of them stays within what a Compose file may hold.
inline constexpr std::uint64_t k_template_max_bytes = std::uint64_t{1} << 20;

// Creates or replaces the object with `bytes` as "application/octet-stream" in one request.
// Any failure: `GcsConnection` "GCS upload failed: {}".
[[nodiscard]] error::Result<void> gcs_upload(infra::GcsClient& client, std::string_view bucket,
                                             std::string_view object, std::string_view bytes);

// The storage service's own account of `error`: a `GcsConnection` message as it is, any other
// error's display text. For wrapping the client's errors in the texts above.
[[nodiscard]] std::string storage_error_text(const error::AppError& error);

// A template that was found but not taken, and why.
struct RefusedTemplate {
    std::string name;
    std::string reason;  // "larger than the 1 MiB a template may hold"
    bool operator==(const RefusedTemplate&) const = default;
};

struct FetchOutcome {
    std::vector<std::string> fetched;  // names fetched by this call, in the order given
    std::vector<std::string> skipped;  // names already on disk or not fetched, in the order given
    std::vector<RefusedTemplate> refused;  // objects past `k_template_max_bytes`, in that order
};

// Creates `dir` with its parents, then fetches each of `names` that is not yet a file in `dir`
// from the release bucket's "<prefix><name>" into "<dir>/<name>" (written atomically with
// `access`), one after the other. An existing file is never refreshed. An object larger than
// `k_template_max_bytes` is logged as the warning "Refusing <kind> <name>: larger than the 1 MiB
// a template may hold" and goes to `refused`; any other failed fetch (a missing object) is logged
// as a warning naming `kind` ("fragment") and the name goes to `skipped`.
// Fails with `Io` when `dir` cannot be made or a fetched object cannot be written (what was
// written before stays), and as `require_gcs_credentials` and `gcs_client` do (after `dir` was
// made).
[[nodiscard]] error::Result<FetchOutcome> fetch_missing_templates(
    const std::filesystem::path& dir, std::span<const std::string_view> names,
    std::string_view prefix, std::string_view kind, infra::FileAccess access);

}  // namespace corlen::compose_template
