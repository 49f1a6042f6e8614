// Attachments of inbox messages: fetched from Cloud Storage into a folder of their message under
// `downloads` in the configuration directory.
//
// The address a message names ("gs://bucket/object") only picks the bucket and the object: the
// request always goes to the Cloud Storage endpoint of the program (or its emulator), so the
// service-account token never reaches a host that a message names.
//
// Thread safety: no shared state; two downloads of one attachment each write a file of their own
// and the later rename wins. Two attachments of one message never share a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "infra/gcs.hpp"

namespace corlen::messaging {

// An attachment longer than this is not downloaded: far above a key, a configuration file or a
// certificate, and a bound on what a message can make this machine store.
inline constexpr std::uint64_t k_max_attachment_bytes = std::uint64_t{100} << 20;
inline constexpr std::chrono::minutes k_attachment_timeout{30};

inline constexpr infra::GcsFetchLimits k_attachment_limits{.max_bytes = k_max_attachment_bytes,
                                                           .total_timeout = k_attachment_timeout};

// The bucket and the object of a "gs://{bucket}/{object}" address.
struct StorageObject {
    std::string bucket;
    std::string object;
    bool operator==(const StorageObject&) const = default;
};

// Splits `url` at the first "/" after "gs://". Fails with `Validation`: "Invalid GCS URL (must
// start with gs://): {url}", "Invalid GCS URL (no object path): {url}", "Invalid GCS URL (empty
// bucket or path): {url}", or "Invalid GCS URL (bucket name): {url}" for a bucket that is not a
// Cloud Storage bucket name (lower-case letters, digits, "-", "_" and ".", 3 to 222 long).
[[nodiscard]] error::Result<StorageObject> parse_storage_url(std::string_view url);

// The name the attachment `file_name` (as its message names it, and the screen shows it) is
// written under: a plain file name (`infra::is_plain_file_name`) that keeps its extension. Only
// the part after the last "/" or "\" counts, control characters become "_", a run of dots
// becomes one dot and trailing dots go; a name left empty becomes "attachment_{index}", one left
// starting with a dot gets "attachment_{index}" before it, and a name above
// `k_max_attachment_name_bytes` is cut before its extension (at a character boundary).
inline constexpr std::size_t k_max_attachment_name_bytes = 200;
[[nodiscard]] std::string attachment_file_name(std::string_view file_name, std::uint32_t index);

// The names the attachments of one message, named `file_names` in the message's order, are
// written under, so that each keeps a file of its own: `attachment_file_name` of each, and for
// one whose name meets that of an attachment before it (compared without regard to ASCII case,
// as a file system that ignores case would), "_{index}" before its extension until it meets none.
[[nodiscard]] std::vector<std::string> attachment_file_names(
    std::span<const std::string> file_names);

// The folder of the message `message_id` under `downloads`. No file-system access.
[[nodiscard]] std::filesystem::path message_downloads_dir(std::string_view message_id);

struct AttachmentDownloadResult {
    bool success = false;
    std::optional<std::string> file_path;
    std::optional<std::string> error;
    bool operator==(const AttachmentDownloadResult&) const = default;
};

// The three keys in order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const AttachmentDownloadResult& result);

// Downloads the attachment at `file_url` into `message_downloads_dir(message_id)` (created with
// its parents, none of them a link below the configuration directory, and written relative to
// the folder opened) under its name among `message_file_names`, the names of all the message's
// attachments in order (`attachment_file_names`; when empty, `attachment_file_name(file_name,
// index)`), with a token of the storage scope from the configured key file, streamed to a
// temporary file within `limits` and renamed in (mode 0600). Answers success with the file's
// path, or not success with the reason when Cloud Storage refuses ("GCS download failed (403
// Forbidden): <body>") or the object is too long. Fails, in this order of checking, with
// `Validation` for a message id that is not a plain file name, for `message_file_names` that do
// not hold `file_name` at `index`, and for `file_url` (`parse_storage_url`), all before anything
// is touched; `Io` for the folder; the configuration's error; `FirestoreAuth` "GCS credentials
// path not configured." or for a key file or token that cannot be had; `GcsConnection` for a
// transfer that fails; `Io` for the file.
[[nodiscard]] error::Result<AttachmentDownloadResult> download_attachment(
    std::string_view message_id, std::uint32_t index, std::string_view file_name,
    std::string_view file_url, std::span<const std::string> message_file_names = {},
    const infra::GcsFetchLimits& limits = k_attachment_limits);

}  // namespace corlen::messaging
