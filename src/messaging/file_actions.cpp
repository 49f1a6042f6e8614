#include "messaging/file_actions.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/key_file.hpp"
#include "config/paths.hpp"
#include "config/state_files.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"

namespace corlen::messaging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "tavo_corlen::messaging";

error::AppError not_downloaded(const fs::path& file) {
    return error::Validation{fmt::format(
        "{:?} is not a file downloaded from the inbox: only those can be applied or installed",
        file.string())};
}

bool is_real_directory(const fs::path& dir) {
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether `file` names an entry of a message's folder, judged on its text alone.
bool in_a_message_folder(const fs::path& file) {
    const fs::path normal = file.lexically_normal();
    return file.is_absolute() && normal == file && normal.has_filename() &&
           normal.parent_path().has_filename() &&
           normal.parent_path().parent_path() == config::downloads_path();
}

// Absent when the downloaded attachment `file` exists and may be taken; not success with "File
// not found: {}" when nothing is there; `Validation` when it is not a downloaded attachment.
error::Result<std::optional<FileActionResult>> check_downloaded(const fs::path& file) {
    if (!in_a_message_folder(file)) {
        return std::unexpected(not_downloaded(file));
    }
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return FileActionResult{.message = fmt::format("File not found: {}", file.string())};
        }
        return std::unexpected(error::io_error_from_errno(file.string()));
    }
    if (!S_ISREG(info.st_mode) || !is_real_directory(file.parent_path()) ||
        !is_real_directory(config::downloads_path())) {
        return std::unexpected(not_downloaded(file));
    }
    return std::nullopt;
}

// The extension without its dot; empty when there is none.
std::string extension_of(const fs::path& file) {
    const std::string extension = file.extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

error::Result<void> check_json(const fs::path& file) {
    auto text = infra::read_file(file);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    try {
        [[maybe_unused]] const auto parsed = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(error::Json{failure.what()});
    }
    return {};
}

// `action` of `file` once `check_downloaded` takes it.
error::Result<FileActionResult> on_downloaded(
    const fs::path& file, error::Result<FileActionResult> (*action)(const fs::path&)) {
    auto checked = check_downloaded(file);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (*checked) {
        return std::move(**checked);
    }
    return action(file);
}

// Whether `name` would replace the key file in use: the one of the key commands, or the one the
// configuration names when it lies in the configuration directory.
bool is_key_file_name(const fs::path& name) {
    if (name == config::credentials_file_path().filename()) {
        return true;
    }
    const auto config = config::load_config();
    if (!config || !config->gcs_credentials_path) {
        return false;
    }
    const fs::path in_use = fs::path(*config->gcs_credentials_path).lexically_normal();
    return in_use.parent_path() == config::config_dir() && in_use.filename() == name;
}

// A key arriving in the inbox is checked and put in use as the key commands do it.
FileActionResult install_received_key(const fs::path& file) {
    const auto installed = config::install_credentials_file(file);
    if (!installed) {
        return FileActionResult{.message = installed.error()};
    }
    infra::log::info(k_target, "Service-account key from the inbox put in use: {}",
                     installed->string());
    return FileActionResult{.success = true,
                            .message = fmt::format("File copied to {}", installed->string())};
}

error::Result<FileActionResult> apply_downloaded_config(const fs::path& file) {
    const std::string extension = extension_of(file);
    if ((extension == "json" || extension == "sql") && is_key_file_name(file.filename())) {
        return install_received_key(file);
    }
    if (extension == "json") {
        if (auto parsed = check_json(file); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
    } else if (extension != "sql") {
        return FileActionResult{
            .message =
                fmt::format("Unsupported file extension: .{}. Expected .json or .sql", extension)};
    }
    auto copied = copy_file_to_config_dir(file);
    if (!copied) {
        return std::unexpected(std::move(copied.error()));
    }
    infra::log::info(k_target, "{}", *copied);
    return FileActionResult{.success = true, .message = std::move(*copied)};
}

error::Result<FileActionResult> install_downloaded_certificate(const fs::path& file) {
    const std::string extension = extension_of(file);
    constexpr std::array<std::string_view, 4> k_extensions = {"pem", "crt", "cer", "key"};
    if (std::ranges::find(k_extensions, extension) == k_extensions.end()) {
        return FileActionResult{
            .message = fmt::format(
                "Unsupported certificate extension: .{}. Expected .pem, .crt, .cer, or .key",
                extension)};
    }
    auto content = infra::read_file(file);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    // A link in place of the folder would take the certificate elsewhere.
    const auto made = infra::make_real_directories(config::config_dir(), config::k_certs_folder);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    const fs::path& dir = *made;
    const bool secret = extension == "key" || content->find("PRIVATE KEY") != std::string::npos;
    const fs::path destination = dir / file.filename();
    if (auto written = infra::write_file_atomic(
            destination, *content,
            secret ? infra::FileAccess::private_ : infra::FileAccess::world_readable);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    infra::log::info(k_target, "Certificate installed to {}", destination.string());
    return FileActionResult{
        .success = true,
        .message = fmt::format("Certificate installed to {}", destination.string())};
}

}  // namespace

nlohmann::ordered_json to_json(const FileActionResult& result) {
    return {{"success", result.success}, {"message", result.message}};
}

error::Result<std::string> copy_file_to_config_dir(const fs::path& source) {
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(error::Validation{"Invalid file path"});
    }
    if (config::is_own_state_file(name.string())) {
        return std::unexpected(error::Validation{fmt::format(
            "{} is one of the program's own files in {}: a received file does not replace it",
            name.string(), config::config_dir().string())});
    }
    // A FIFO would block the copy for ever, a directory cannot be copied as one file.
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(source.string()));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::invalid_argument),
                                         source.string() + ": not a regular file"});
    }
    const fs::path destination = config::config_dir() / name;
    if (auto copied = infra::copy_file_atomic(source, destination, infra::FileAccess::private_);
        !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    return fmt::format("File copied to {}", destination.string());
}

error::Result<FileActionResult> apply_config_file(const fs::path& file) {
    return on_downloaded(file, apply_downloaded_config);
}

error::Result<FileActionResult> install_certificate(const fs::path& file) {
    return on_downloaded(file, install_downloaded_certificate);
}

}  // namespace corlen::messaging
