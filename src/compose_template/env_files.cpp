/*
 * Moves env files between the release bucket's templates, the local env folder and a hospital's
 * part of the backup bucket. The functions work from `ENV_TEMPLATE_FILES` and do not list the
 * folder, so a stray file there is ignored. Each call resolves `env_dir` anew and hands a failure
 * up as its result. Reading is all or nothing, while uploading carries on past a file that fails.
 */
#include "compose_template/env_files.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compose_template/paths.hpp"
#include "compose_template/templates.hpp"
#include "config/rules.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"

namespace corlen::compose_template {
namespace fs = std::filesystem;

error::Result<FetchOutcome> download_env_templates() {
    const auto dir = env_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return fetch_missing_templates(*dir, ENV_TEMPLATE_FILES, "templates/env/", "env template",
                                   infra::FileAccess::private_);
}

error::Result<std::vector<EnvFileEntry>> read_env_files() {
    const auto found = env_dir();
    if (!found) {
        return std::unexpected(found.error());
    }
    const fs::path& dir = *found;
    std::vector<EnvFileEntry> entries;
    for (const std::string_view name : ENV_TEMPLATE_FILES) {
        // An absent file is no error, so an empty list means that none of the env files has been
        // fetched or saved yet.
        if (!path_exists(dir / name)) {
            continue;
        }
        auto content = infra::read_state_file(dir / name);
        if (!content) {
            return std::unexpected(std::move(content.error()));
        }
        entries.push_back({std::string(name), std::move(*content)});
    }
    return entries;
}

error::Result<fs::path> save_env_file(std::string_view name, const std::string& content) {
    // Only an exact match with a list entry passes, and this comes before a path is built from
    // `name`, so a name such as "../x" cannot lead out of the env folder.
    if (std::ranges::find(ENV_TEMPLATE_FILES, name) == ENV_TEMPLATE_FILES.end()) {
        return std::unexpected(error::Validation{fmt::format(
            "Unknown env file: '{}'. Valid files: {}", name, fmt::join(ENV_TEMPLATE_FILES, ", "))});
    }
    // A content of exactly the limit still passes. The shift by 20 turns bytes into MiB for the
    // message: 16777216 becomes 16.
    if (content.size() > infra::k_state_file_max_bytes) {
        return std::unexpected(error::Validation{fmt::format("The env file is larger than {} MiB",
                                                             infra::k_state_file_max_bytes >> 20)});
    }
    const auto folder = env_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto dir = make_beside_compose_file(*folder);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // Built on the path that `make_beside_compose_file` answered, not on `folder`, so the write
    // goes to the directory that call vouched for.
    const fs::path path = *dir / name;
    if (auto written = infra::write_file_atomic(path, content, infra::FileAccess::private_);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    infra::log::info(k_log_target, "Saved env file: {}", path.string());
    return path;
}

error::Result<EnvUploadReport> upload_env_files(std::string_view hospital_code) {
    if (auto checked = config::require_hospital_code(hospital_code); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const auto found = env_dir();
    if (!found) {
        return std::unexpected(found.error());
    }
    const fs::path& dir = *found;
    // Without this test a missing folder would make each file look absent, and the call would
    // answer an empty report as if it had succeeded.
    if (!path_exists(dir)) {
        return std::unexpected(
            error::NotFound{"Env directory not found. Download templates first."});
    }
    auto client = configured_gcs_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    EnvUploadReport report;
    for (const std::string_view name : ENV_TEMPLATE_FILES) {
        if (!path_exists(dir / name)) {
            continue;
        }
        auto bytes = infra::read_state_file(dir / name);
        // A failed read is turned into the same kind of result as a failed upload, so the one
        // branch below records both.
        auto stored = bytes
                          ? gcs_upload(**client, k_backup_bucket,
                                       fmt::format("{}/config/env/{}", hospital_code, name), *bytes)
                          : error::Result<void>(std::unexpected(bytes.error()));
        if (stored) {
            report.uploaded.emplace_back(name);
        } else {
            infra::log::warn(k_log_target, "Env file {} not uploaded: {}", name,
                             error::app_error_display(stored.error()));
            // The error is moved out here, so the log line that displays it has to come first.
            report.failed.emplace_back(std::string(name), std::move(stored.error()));
        }
    }
    infra::log::info(k_log_target, "Uploaded {} env files for {}", report.uploaded.size(),
                     hospital_code);
    // Success here does not mean that each file went up: the caller has to look at `failed`. Both
    // lists are empty when the folder holds none of the files.
    return report;
}

}  // namespace corlen::compose_template
