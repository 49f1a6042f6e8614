#include "messaging/attachments.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "firestore/auth.hpp"
#include "infra/files.hpp"
#include "infra/google_auth.hpp"
#include "infra/http_client.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::messaging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "tavo_corlen::messaging";
constexpr std::string_view k_scheme = "gs://";

error::AppError invalid_url(std::string_view why, std::string_view url) {
    return error::Validation{fmt::format("Invalid GCS URL ({}): {}", why, url)};
}

bool is_bucket_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Cloud Storage's naming rules: what passes cannot hold an authority, a port or a path.
bool is_bucket_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 222 || !std::ranges::all_of(name, is_bucket_char) ||
        !is_alnum(name.front()) || !is_alnum(name.back())) {
        return false;
    }
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        if (dot - start > 63) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

void strip_trailing_dots(std::string& name) {
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
}

// `name` cut to `k_max_attachment_name_bytes` before its extension (a short one is kept), never
// inside a UTF-8 sequence: the file system takes 255 bytes, and the temporary file of the write
// adds to the name.
std::string within_name_limit(std::string name) {
    constexpr std::size_t k_max_extension_bytes = 16;
    if (name.size() <= k_max_attachment_name_bytes) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= k_max_extension_bytes
            ? name.substr(dot)
            : std::string();
    std::size_t keep = k_max_attachment_name_bytes - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    name.resize(keep);
    strip_trailing_dots(name);
    return name + extension;
}

// The message's folder, made when missing and opened; a link on the way would take the file
// elsewhere.
error::Result<infra::Directory> make_message_dir(std::string_view message_id) {
    const fs::path dir = message_downloads_dir(message_id);
    return infra::make_real_directories(config::config_dir(),
                                        dir.lexically_relative(config::config_dir()));
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// `name` with "_{index}" before its extension.
std::string with_index(const std::string& name, std::uint32_t index) {
    const std::size_t dot = name.rfind('.');
    const std::size_t at = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return fmt::format("{}_{}{}", name.substr(0, at), index, name.substr(at));
}

// A client whose token is of the storage scope, asked for now so that a key or token failure
// shows as the authentication failure it is.
error::Result<std::unique_ptr<infra::GcsClient>> storage_client(const fs::path& key_file) {
    auto key = infra::load_service_account_key(key_file);
    if (!key) {
        return std::unexpected(error::FirestoreAuth{"Failed to load credentials: " + key.error()});
    }
    auto tokens =
        infra::shared_token_source(*key, {std::string(infra::k_scope_storage_read_write)});
    if (!tokens) {
        return std::unexpected(
            error::FirestoreAuth{"Failed to create token source: " + tokens.error()});
    }
    if (auto token = firestore::fetch_access_token(**tokens); !token) {
        return std::unexpected(std::move(token.error()));
    }
    return infra::make_gcs_client(std::move(*tokens));
}

AttachmentDownloadResult refusal(const infra::GcsFetch& fetch, const fs::path& destination,
                                 const infra::GcsFetchLimits& limits) {
    if (fetch.end == infra::GcsFetch::End::too_large) {
        const std::uint64_t limit = limits.max_bytes;
        return {.error = fmt::format("Attachment {} is larger than the download limit of {}",
                                     destination.filename().string(),
                                     limit >= (1U << 20) ? fmt::format("{} MB", limit >> 20)
                                                         : fmt::format("{} bytes", limit))};
    }
    const std::string_view reason = infra::http_reason_phrase(fetch.status);
    const std::string status =
        reason.empty() ? std::to_string(fetch.status) : fmt::format("{} {}", fetch.status, reason);
    return {.error = fmt::format("GCS download failed ({}): {}", status,
                                 infra::decode_utf8_lossy(fetch.error_body))};
}

}  // namespace

error::Result<StorageObject> parse_storage_url(std::string_view url) {
    if (!url.starts_with(k_scheme)) {
        return std::unexpected(invalid_url("must start with gs://", url));
    }
    const std::string_view rest = url.substr(k_scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::unexpected(invalid_url("no object path", url));
    }
    StorageObject object{.bucket = std::string(rest.substr(0, slash)),
                         .object = std::string(rest.substr(slash + 1))};
    if (object.bucket.empty() || object.object.empty()) {
        return std::unexpected(invalid_url("empty bucket or path", url));
    }
    if (!is_bucket_name(object.bucket)) {
        return std::unexpected(invalid_url("bucket name", url));
    }
    return object;
}

std::string attachment_file_name(std::string_view file_name, std::uint32_t index) {
    const std::size_t separator = file_name.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? file_name : file_name.substr(separator + 1);
    std::string name;
    for (char c : last) {
        if (is_control(c)) {
            c = '_';
        }
        if (c != '.' || name.empty() || name.back() != '.') {
            name.push_back(c);
        }
    }
    strip_trailing_dots(name);
    name = within_name_limit(std::move(name));
    const std::string fallback = fmt::format("attachment_{}", index);
    if (name.empty()) {
        return fallback;
    }
    if (name.front() == '.') {
        name.insert(0, fallback);
    }
    return name;
}

std::vector<std::string> attachment_file_names(std::span<const std::string> file_names) {
    std::vector<std::string> names;
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < file_names.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        std::string name = attachment_file_name(file_names[i], index);
        while (std::ranges::find(taken, lower_ascii(name)) != taken.end()) {
            name = with_index(name, index);
        }
        taken.push_back(lower_ascii(name));
        names.push_back(std::move(name));
    }
    return names;
}

fs::path message_downloads_dir(std::string_view message_id) {
    return config::downloads_path() / message_id;
}

nlohmann::ordered_json to_json(const AttachmentDownloadResult& result) {
    return {{"success", result.success},
            {"file_path", infra::json_or_null(result.file_path)},
            {"error", infra::json_or_null(result.error)}};
}

error::Result<AttachmentDownloadResult> download_attachment(
    std::string_view message_id, std::uint32_t index, std::string_view file_name,
    std::string_view file_url, std::span<const std::string> message_file_names,
    const infra::GcsFetchLimits& limits) {
    if (!infra::is_plain_file_name(message_id)) {
        return std::unexpected(error::Validation{
            fmt::format("Invalid message id {:?}: it must be one plain folder name", message_id)});
    }
    if (!message_file_names.empty() &&
        (index >= message_file_names.size() || message_file_names[index] != file_name)) {
        return std::unexpected(error::Validation{
            fmt::format("Attachment {} of the message is not named {:?}", index, file_name)});
    }
    auto source = parse_storage_url(file_url);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    auto dir = make_message_dir(message_id);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    if (!config->gcs_credentials_path || config->gcs_credentials_path->empty()) {
        return std::unexpected(error::FirestoreAuth{"GCS credentials path not configured."});
    }
    auto client = storage_client(*config->gcs_credentials_path);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const std::string name = message_file_names.empty()
                                 ? attachment_file_name(file_name, index)
                                 : attachment_file_names(message_file_names)[index];
    const fs::path destination = *dir / name;
    auto fetch = (*client)->fetch_to_file(source->bucket, source->object, *dir, name, limits);
    if (!fetch) {
        if (const auto* gcs = fetch.error().get_if<error::GcsConnection>()) {
            return std::unexpected(error::GcsConnection{"GCS download failed: " + gcs->message});
        }
        return std::unexpected(std::move(fetch.error()));
    }
    if (fetch->end != infra::GcsFetch::End::written) {
        infra::log::warn(k_target, "Attachment download of {} refused (status {}{})",
                         destination.string(), fetch->status,
                         fetch->end == infra::GcsFetch::End::too_large ? ", too large" : "");
        return refusal(*fetch, destination, limits);
    }
    infra::log::info(k_target, "Downloaded attachment {} ({} bytes)", destination.string(),
                     fetch->bytes);
    return AttachmentDownloadResult{.success = true, .file_path = destination.string()};
}

}  // namespace corlen::messaging
