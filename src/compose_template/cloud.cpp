/*
 * Wraps the storage client for the deployment code: it finds the key file, builds a client and
 * gives download and upload failures a uniform text. On top of that sits a loop that fills a
 * folder with missing templates, sorting each name into fetched, skipped or refused. That sorting
 * relies on the exact error text produced by the download wrapper.
 */
#include "compose_template/cloud.hpp"

#include <filesystem>

#include "compose_template/paths.hpp"
#include "config/config.hpp"
#include "infra/logging.hpp"

namespace corlen::compose_template {

error::Result<std::string> require_gcs_credentials() {
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    // An empty path counts as unset. The key file is not opened here, so a wrong path shows up
    // only when the client is made.
    if (!config->gcs_credentials_path || config->gcs_credentials_path->empty()) {
        return std::unexpected(
            error::GcsConnection{"No GCS credentials configured. Set credentials in Settings."});
    }
    return *config->gcs_credentials_path;
}

error::Result<std::unique_ptr<infra::GcsClient>> gcs_client(std::string_view key_file_path) {
    return infra::make_gcs_client_from_key_file(std::filesystem::path(key_file_path));
}

error::Result<std::unique_ptr<infra::GcsClient>> configured_gcs_client() {
    auto key = require_gcs_credentials();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    return gcs_client(*key);
}

// Using the bare `GcsConnection` message keeps wrapped errors to one prefix, and `is_too_large`
// depends on getting that message unaltered.
std::string storage_error_text(const error::AppError& error) {
    const auto* gcs = error.get_if<error::GcsConnection>();
    return gcs != nullptr ? gcs->message : error::app_error_display(error);
}

error::Result<std::string> gcs_download(infra::GcsClient& client, std::string_view bucket,
                                        std::string_view object, std::uint64_t max_bytes) {
    auto bytes = client.download_object(bucket, object, max_bytes);
    if (!bytes) {
        return std::unexpected(
            error::GcsConnection{"GCS download failed: " + storage_error_text(bytes.error())});
    }
    // `*bytes` is an lvalue, so without the move the whole object would be copied into the result.
    return std::move(*bytes);
}

error::Result<void> gcs_upload(infra::GcsClient& client, std::string_view bucket,
                               std::string_view object, std::string_view bytes) {
    auto stored = client.upload_object(bucket, object, bytes, "application/octet-stream");
    if (!stored) {
        return std::unexpected(
            error::GcsConnection{"GCS upload failed: " + storage_error_text(stored.error())});
    }
    return {};
}

namespace {

// Must agree with `k_template_max_bytes`: 1 << 20 is 1048576 bytes, or 1 MiB. Change both
// together.
constexpr std::string_view k_too_large_reason = "larger than the 1 MiB a template may hold";

// `gcs_download`'s failure for an object past `k_template_max_bytes`, not a missing one.
bool is_too_large(const error::AppError& error) {
    // `gcs_download` turns every failure into a `GcsConnection`, so the text is all that tells the
    // cases apart. The prefix must match the one used there letter for letter; otherwise oversized
    // templates would be reported as skipped instead of refused.
    return storage_error_text(error) ==
           "GCS download failed: " + infra::object_too_large_text(k_template_max_bytes);
}

}  // namespace

error::Result<FetchOutcome> fetch_missing_templates(const std::filesystem::path& dir,
                                                    std::span<const std::string_view> names,
                                                    std::string_view prefix, std::string_view kind,
                                                    infra::FileAccess access) {
    if (auto made = make_beside_compose_file(dir); !made) {
        return std::unexpected(std::move(made.error()));
    }
    // Made before any name is looked at, so the call needs working credentials even when every
    // template is already on disk.
    auto client = configured_gcs_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    FetchOutcome outcome;
    for (const std::string_view name : names) {
        const std::filesystem::path file = dir / name;
        // Makes a repeated call cheap: after a partial run only the names still missing are
        // downloaded.
        if (path_exists(file)) {
            outcome.skipped.emplace_back(name);
            continue;
        }
        // Prefix and name are joined without a separator, so the prefix must bring its own slash:
        // "templates/fragments/" and "core.yml" give "templates/fragments/core.yml".
        const auto bytes =
            gcs_download(**client, k_release_bucket, std::string(prefix) + std::string(name),
                         k_template_max_bytes);
        // Has to precede the general failure branch below, which would otherwise take this case
        // too.
        if (!bytes && is_too_large(bytes.error())) {
            infra::log::warn(k_log_target, "Refusing {} {}: {}", kind, name, k_too_large_reason);
            outcome.refused.push_back({std::string(name), std::string(k_too_large_reason)});
            continue;
        }
        // Takes any other download failure, not just a missing object; the logged error text tells
        // which it was.
        if (!bytes) {
            infra::log::warn(k_log_target, "Skipping {} {} (not found on GCS): {}", kind, name,
                             error::app_error_display(bytes.error()));
            outcome.skipped.emplace_back(name);
            continue;
        }
        // Unlike a failed download, a failed write ends the call and the outcome gathered so far
        // is not returned. Files already written are found on disk and skipped next time.
        if (auto written = infra::write_file_atomic(file, *bytes, access); !written) {
            return std::unexpected(std::move(written.error()));
        }
        infra::log::info(k_log_target, "Downloaded {}: {}", kind, name);
        outcome.fetched.emplace_back(name);
    }
    return outcome;
}

}  // namespace corlen::compose_template
