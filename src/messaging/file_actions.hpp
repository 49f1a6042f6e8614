// Applying a received file: copying a configuration file into the configuration directory, or a
// certificate or key into its `certs` folder.
//
// Only a file that `download_attachment` placed is taken: a regular file directly in a message's
// folder under `downloads`, with no link on the way, opened and read relative to the folder held
// open, so a call cannot copy any other file of the machine into the configuration directory. What
// is written there is written whole and atomically (a link at the destination is replaced, never
// written through).
//
// Thread safety: no shared state; two copies of one name race and the later rename wins.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::messaging {

// An action's outcome that the person may cause (a missing file, a wrong extension): not an error.
struct FileActionResult {
    bool success = false;
    std::string message;
    bool operator==(const FileActionResult&) const = default;
};

// {"success", "message"}.
[[nodiscard]] nlohmann::ordered_json to_json(const FileActionResult& result);

// Copies the downloaded attachment `file` into the configuration directory under its name (mode
// 0600: the directory holds keys and passwords; a file of that name there replaced atomically,
// a link there replaced, never written through): a ".json" file once it parses as JSON (the very
// bytes checked are written), a ".sql" file as it is (extensions compared exactly). A file named
// as the key file in use (`config::is_key_file_in_use`, wherever the configured key path leads)
// is no copy: it is checked and put in use by `config::install_credentials_content`, and answers
// its text when that refuses it. Answers not success with "File not found: {}" or "Unsupported
// file extension: .{}. Expected .json or .sql", success with "File copied to {}". Fails with
// `Validation` for a file that is not a downloaded attachment (see above) and with `Validation`
// "<name> is one of the program's own files in <config_dir>: a received file does not replace
// it" for a name of `config::is_own_state_file`, with the configuration's error when it cannot be
// read (the key in use is then unknown, and nothing is written), `Io` when the file cannot be
// read or copied, `Json` (the parser's message) for a ".json" file that does not parse.
[[nodiscard]] error::Result<FileActionResult> apply_config_file(const std::filesystem::path& file);

// Copies the downloaded attachment `file` (".pem", ".crt", ".cer" or ".key", compared exactly)
// into the folder `certs` of the configuration directory (made when missing, never a link) under
// its own name: mode 0600 for a ".key" file and for any file holding a private key, else 0644.
// It goes into no trust store. Answers not success with "File not found: {}" or "Unsupported
// certificate extension: .{}. Expected .pem, .crt, .cer, or .key", success with "Certificate
// installed to {}". Fails with `Validation` as `apply_config_file`, `Io` when it cannot be read,
// the folder made or the file written.
[[nodiscard]] error::Result<FileActionResult> install_certificate(
    const std::filesystem::path& file);

}  // namespace corlen::messaging
