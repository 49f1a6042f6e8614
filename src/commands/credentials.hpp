// The desktop's three commands over the cloud service-account key file; its place, its check and
// storing it live in config/key_file.hpp. Nothing here logs the key. Safe from any thread.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// No arguments. {exists, path}: whether anything is at `config::credentials_file_path` (links
// followed; the file is neither opened nor checked) and that path. Never fails.
[[nodiscard]] Answer check_credentials_file(const Arguments& args);

// `sourcePath` (text). On a new machine the configuration directory is first prepared as
// `save_config` prepares it (`prepare_config_folder`; the line saying so is logged). Then
// `config::install_credentials_file`: the key stored and the configuration pointed at it.
// Answers null, or the sentence of a failed preparation, or the install's text.
[[nodiscard]] Answer import_credentials_file(const Arguments& args);

// `content` (text). As `import_credentials_file` (the directory prepared first) with
// `config::install_credentials_content`.
[[nodiscard]] Answer save_credentials_content(const Arguments& args);

}  // namespace corlen::commands
