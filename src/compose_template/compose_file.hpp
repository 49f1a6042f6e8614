// The deployment's Compose file: its fragments fetched from the release bucket, the text assembled
// from the fragments of a hospital's modules, the checked save, reading it back and its copy in
// the hospital's folder of the backup bucket.
//
// Thread safety: no shared state; files are read and written whole, the Compose file atomically.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "compose_template/cloud.hpp"
#include "compose_template/modules.hpp"
#include "error/error.hpp"

namespace corlen::compose_template {

// The fragments of `COMPOSE_FRAGMENTS` not yet in `fragments_dir`, fetched from
// "templates/fragments/" as `fetch_missing_templates` does.
[[nodiscard]] error::Result<FetchOutcome> download_fragments();

// `core.yml` as it is, then "\nservices:\n", then each fragment of an enabled module in table
// order, each ending with a line break (one is added when missing). A missing fragment of an
// enabled module is left out with a warning. Writes nothing.
// Fails with `NotFound` "core.yml fragment not found. Download fragments first.", with `Io`
// when a fragment cannot be read or is not UTF-8, and with `Validation` "The assembled Compose
// text would be larger than 16 MiB".
[[nodiscard]] error::Result<std::string> assemble_compose(const ServiceModules& modules);

// How long a check of a Compose text by `docker compose config` may take.
inline constexpr std::chrono::seconds k_compose_check_timeout{60};

// Checks `text` as the Compose file of the folder `project_dir` (relative paths, env files and
// ".env" are read there) with `docker compose config` (`docker-compose` when the plugin is
// missing). An env file of `ENV_TEMPLATE_FILES` that is not in the env folder yet counts as an
// empty one: the structure is checked, not whether those files were saved before it. Works in a
// private temporary folder of this account (mode 0700, in the system's temporary directory, not
// in `project_dir`) that stands for `project_dir` and the folders around it that "../" paths
// reach, removed after; writes nothing else, and removes the check folders earlier versions left
// in `project_dir` (".compose-check-*"). When neither program can be run, logs a warning and lets
// the text pass.
// Fails with `Validation` "Docker Compose rejects the file: <its complaint>", or with `Io` when
// the text cannot be written for the check.
[[nodiscard]] error::Result<void> check_compose_text(
    const std::string& text, const std::filesystem::path& project_dir,
    std::chrono::milliseconds timeout = k_compose_check_timeout);

// Replaces the Compose file (`compose_file_path`) with `content`: refuses a text larger than a
// Compose file may be to be read back (16 MiB), that still holds a placeholder or that
// `check_compose_text` rejects, creates the parent folders, copies the
// previous file to "<file>.bak" beside it, then writes the new one atomically with mode 0600
// (it holds passwords). Answers the path written.
// Fails with `Validation` "The Compose text still holds the placeholder {{X}}. Apply the variables
// first.", with the check's failure, or with `Io`; the file is then unchanged.
[[nodiscard]] error::Result<std::filesystem::path> save_compose_file(const std::string& content);

// The Compose file's whole text. Fails with `NotFound` "Docker compose file not found. Download
// the template first." when there is none, `Io` when it cannot be read or is not UTF-8.
[[nodiscard]] error::Result<std::string> read_compose_file();

// Uploads the Compose file to the backup bucket as "<hospital_code>/config/docker-compose.yml" and
// answers "gs://<bucket>/<key>". Fails, with nothing uploaded, as `config::require_hospital_code`
// (so no key leaves the hospital's folder), with `NotFound` "Docker compose file not found. Save
// locally first.", `Io`, or as the cloud helpers do.
[[nodiscard]] error::Result<std::string> upload_compose_file(std::string_view hospital_code);

}  // namespace corlen::compose_template
