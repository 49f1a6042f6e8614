// The cloud service-account key file: its one place, the check a key must pass, storing it, and
// putting it in use (the configuration's `gcs_credentials_path` pointed at it). The desktop's key
// commands and a key file arriving in the inbox both go through here.
//
// The key holds a private key: nothing here logs it or puts any of it into an error text (the
// check names the `type` value only). The functions keep no state and may run on any thread; two
// stores at once each replace the file whole, and the later one wins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corlen::config {

// "gcs-credentials.json" in the configuration directory. Creates nothing.
[[nodiscard]] std::filesystem::path credentials_file_path();

// Whether the file `name` of the configuration directory is the key file in use, or would be it
// once written: the name of `credentials_file_path`, or the configured `gcs_credentials_path`
// when it resolves there, compared by where it leads and not by how it is written (its folder
// reached through links is the configuration directory and its name, after links, is `name`; or
// it is the very file there, by device and inode, as another name of the same file is). The
// configuration's error when it cannot be read: the key in use is then unknown.
[[nodiscard]] error::Result<bool> is_key_file_in_use(std::string_view name);

// Nothing when `text` is a JSON object with a member "project_id" (any value) and a member "type"
// that is the text "service_account"; other members are not examined. Otherwise the text for the
// user, from the first check that fails:
// - "Invalid JSON: <the reader's message>" (a key given twice is refused too; the message never
//   quotes the text);
// - "Credentials must be a JSON object";
// - "This doesn't look like a GCP service account key. Expected fields: type, project_id";
// - "Expected type "service_account", got "<type>". Make sure this is a GCP service account
//   key." (<type> empty when "type" is not a JSON text).
[[nodiscard]] std::expected<void, std::string> validate_service_account_json(std::string_view text);

// Checks `content` with `validate_service_account_json` and stores it unchanged at
// `credentials_file_path` (mode 0600, written whole to a new file that is renamed over the old
// one, so a link there is replaced, never written through), creating the configuration directory
// first. On success: the key file's path. On failure the old key file is unchanged and the text
// is the check's, "Cannot create config directory: <reason>" or "Failed to write credentials
// file: <reason>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> store_credentials_content(
    std::string_view content);

// As `store_credentials_content` with the content of the file `source` (byte for byte; storing
// the key file onto itself leaves it as it is). Fails first with "File not found: <source>" when
// nothing is at `source`, "Cannot read file: <reason>" when it cannot be read as a small state
// file (`infra::read_state_file`: a regular UTF-8 file of at most 16 MiB); a failed write reads
// "Failed to copy credentials file: <reason>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> store_credentials_file(
    const std::filesystem::path& source);

// `store_credentials_file`, then points the configuration's `gcs_credentials_path` at the key
// file under the configuration lock (`update_config`), so no change of another writer is lost.
// On success: the key file's path. Fails with the store's text, or the user text of the
// configuration's error (the new key file then stays).
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_credentials_file(
    const std::filesystem::path& source);

// As `install_credentials_file` with `store_credentials_content`.
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_credentials_content(
    std::string_view content);

}  // namespace corlen::config
