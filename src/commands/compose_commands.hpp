// The desktop's Compose commands: fragments fetched from the release bucket, the hospital's
// service modules, the assembled Compose text, its placeholders filled, and the deployment's
// Compose file saved, read and uploaded to the hospital's folder of the backup bucket.
//
// Each decodes its arguments before any work and answers once; failures answer the user-facing
// text of their error unless said otherwise. None keeps state; calls may overlap.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "commands/conventions.hpp"
#include "compose_template/cloud.hpp"

namespace corlen::commands {

// The configured hospital code for a command that works on the hospital's cloud data; the
// user-facing text of a configuration that cannot be read, or "Hospital code not configured. Set
// it in Settings first." when it is empty.
[[nodiscard]] std::expected<std::string, std::string> configured_hospital_code();

// [{name, reason}] of the templates a download refused (`compose_template::FetchOutcome`).
[[nodiscard]] Json refused_templates_json(
    const std::vector<compose_template::RefusedTemplate>& refused);

// No arguments. {downloaded, skipped, refused, fragments_dir}: the fragments fetched now, those
// left (already on disk, or not found, with a warning) and those refused with the reason (larger
// than a template may be).
[[nodiscard]] Answer download_compose_template(const Arguments& args);

// No arguments. The 11 module flags of the hospital's cloud document.
[[nodiscard]] Answer get_service_modules(const Arguments& args);

// `modules` (record of 11 flags). The Compose text assembled from the fragments; writes nothing.
[[nodiscard]] Answer assemble_compose_file(const Arguments& args);

// `content` (text), `variables` (record of 26 texts). `content` with the placeholders filled; a
// value that cannot be placed safely answers the refusal's own text.
[[nodiscard]] Answer substitute_compose_variables(const Arguments& args);

// `content` (text). The checked save of the Compose file; answers its path.
[[nodiscard]] Answer save_compose_content(const Arguments& args);

// No arguments. The Compose file's text.
[[nodiscard]] Answer get_compose_content(const Arguments& args);

// No arguments. {success: true, gcs_path} after uploading the Compose file.
[[nodiscard]] Answer upload_compose_to_cloud(const Arguments& args);

}  // namespace corlen::commands
