// The deployment's env files (`ENV_TEMPLATE_FILES` in `env_dir`): their templates fetched from the
// release bucket, read for the editor, saved one by one and copied to the hospital's folder of the
// backup bucket. No other name is ever read, written or uploaded.
//
// Thread safety: no shared state; files are read and written whole, atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compose_template/cloud.hpp"
#include "error/error.hpp"

namespace corlen::compose_template {

struct EnvFileEntry {
    std::string name;     // one of `ENV_TEMPLATE_FILES`
    std::string content;  // the whole file
};

// The env templates not yet in `env_dir`, fetched from "templates/env/" as
// `fetch_missing_templates` does; written 0600, since filled ones hold passwords.
[[nodiscard]] error::Result<FetchOutcome> download_env_templates();

// The env files that exist, in list order, read in the env folder opened without following a link
// (as the upload reads them). Fails with `Io` when one cannot be read (a link in a file's or the
// folder's place among the causes) or is not UTF-8: no partial list.
[[nodiscard]] error::Result<std::vector<EnvFileEntry>> read_env_files();

// Replaces the env file `name` with `content` (mode 0600, atomically), creating `env_dir` when
// missing, and answers its path. Fails with `Validation` "Unknown env file: '<name>'. Valid files:
// <the list>" for any other name and "The env file is larger than 16 MiB" (nothing written), or
// `Io`.
[[nodiscard]] error::Result<std::filesystem::path> save_env_file(std::string_view name,
                                                                 const std::string& content);

struct EnvUploadReport {
    std::vector<std::string> uploaded;                            // in list order
    std::vector<std::pair<std::string, error::AppError>> failed;  // name and why, in list order
};

// Uploads each existing env file to the backup bucket as "<hospital_code>/config/env/<name>", one
// after the other, read in the env folder opened without following a link, so no file of the
// machine that a link points to leaves it; a file that cannot be read (a link included) or
// uploaded is recorded in `failed` and the others still go. Fails, with nothing uploaded, as
// `config::require_hospital_code` (so no key leaves the hospital's folder), with `NotFound` "Env
// directory not found. Download templates first." when `env_dir` is missing, `Io` when a link is
// in its place, and as `require_gcs_credentials` and `gcs_client` do.
[[nodiscard]] error::Result<EnvUploadReport> upload_env_files(std::string_view hospital_code);

}  // namespace corlen::compose_template
