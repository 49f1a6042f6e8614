// The desktop's env-file commands: the env templates fetched from the release bucket, the known
// env files read for the editor, one saved, and all uploaded to the hospital's folder of the
// backup bucket.
//
// Each decodes its arguments before any work and answers once; failures answer the user-facing
// text of their error. None keeps state; calls may overlap.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// No arguments. {files_downloaded, files_skipped, files_refused, env_dir}: as
// `download_compose_template`'s answer, for the env templates.
[[nodiscard]] Answer download_env_templates(const Arguments& args);

// No arguments. [{name, content}] of the env files that exist, in list order.
[[nodiscard]] Answer get_env_files(const Arguments& args);

// `name`, `content` (texts). Writes that env file (0600) and answers its path.
[[nodiscard]] Answer save_env_file(const Arguments& args);

// No arguments. {success: true, files_uploaded}. When some files could not be uploaded, the
// answer is an error naming each of them with its reason, and those that did go.
[[nodiscard]] Answer upload_env_files_to_cloud(const Arguments& args);

}  // namespace corlen::commands
