#include "config/key_file.hpp"

#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/json.hpp"

namespace corlen::config {
namespace {

namespace fs = std::filesystem;

using Stored = std::expected<fs::path, std::string>;

// The reader's account of a syntax fault ends by quoting the text it stopped at, which may be the
// private key: that part is left out.
std::string without_excerpt(std::string description) {
    const auto at = description.find("; last read: ");
    if (at != std::string::npos) {
        description.erase(at);
    }
    return description;
}

// Validates, creates the configuration directory and writes; `write_failure` opens the text of a
// failed write.
Stored store(std::string_view content, std::string_view write_failure) {
    if (auto valid = validate_service_account_json(content); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const fs::path path = credentials_file_path();
    if (auto made = infra::make_directories(path.parent_path()); !made) {
        const auto* io = made.error().get_if<error::Io>();
        return std::unexpected(
            fmt::format("Cannot create config directory: {}: {}", path.parent_path().string(),
                        io != nullptr ? io->code.message() : error::reason_text(made.error())));
    }
    if (auto written = infra::write_file_atomic(path, content, infra::FileAccess::private_);
        !written) {
        return std::unexpected(
            fmt::format("{}: {}", write_failure, error::reason_text(written.error())));
    }
    return path;
}

// Points the configuration at the key file `stored`.
Stored put_in_use(Stored stored) {
    if (!stored) {
        return stored;
    }
    const auto updated = update_config([&](CorlenConfig& config) {
        config.gcs_credentials_path = stored->string();
        return error::Result<void>();
    });
    if (!updated) {
        return std::unexpected(error::user_message(updated.error()));
    }
    return stored;
}

}  // namespace

fs::path credentials_file_path() {
    return config_dir() / "gcs-credentials.json";
}

error::Result<bool> is_key_file_in_use(std::string_view name) {
    if (name == credentials_file_path().filename().string()) {
        return true;
    }
    const auto config = load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    if (!config->gcs_credentials_path || config->gcs_credentials_path->empty()) {
        return false;
    }
    struct stat directory {};
    if (::stat(config_dir().c_str(), &directory) != 0) {
        return false;
    }
    const auto same = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    };
    // The key as it is, or another name of it in the directory.
    struct stat key {};
    struct stat entry {};
    const fs::path in_use(*config->gcs_credentials_path);
    if (::stat(in_use.c_str(), &key) == 0 && ::lstat((config_dir() / name).c_str(), &entry) == 0 &&
        same(key, entry)) {
        return true;
    }
    // Where it leads when nothing is there yet: a link followed to its end, whose folder is then
    // compared as found.
    fs::path at = in_use;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code failed;
        if (!fs::is_symlink(fs::symlink_status(at, failed))) {
            break;
        }
        const fs::path target = fs::read_symlink(at, failed);
        if (failed) {
            return false;
        }
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    struct stat folder {};
    const fs::path parent = at.has_parent_path() ? at.parent_path() : fs::path(".");
    return at.filename() == name && ::stat(parent.c_str(), &folder) == 0 && same(folder, directory);
}

std::expected<void, std::string> validate_service_account_json(std::string_view text) {
    const auto json = infra::parse_json_strict(text);
    if (!json) {
        const auto* fault = json.error().get_if<error::Json>();
        return std::unexpected("Invalid JSON: " +
                               without_excerpt(fault != nullptr
                                                   ? fault->description
                                                   : error::reason_text(json.error())));
    }
    if (!json->is_object()) {
        return std::unexpected("Credentials must be a JSON object");
    }
    if (!json->contains("type") || !json->contains("project_id")) {
        return std::unexpected(
            "This doesn't look like a GCP service account key. Expected fields: type, project_id");
    }
    const auto& type = (*json)["type"];
    const std::string type_text = type.is_string() ? type.get<std::string>() : std::string();
    if (type_text != "service_account") {
        return std::unexpected(fmt::format(
            "Expected type \"service_account\", got \"{}\". Make sure this is a GCP service "
            "account key.",
            type_text));
    }
    return {};
}

Stored store_credentials_content(std::string_view content) {
    return store(content, "Failed to write credentials file");
}

Stored store_credentials_file(const fs::path& source) {
    std::error_code ignored;
    if (!fs::exists(source, ignored)) {
        return std::unexpected(fmt::format("File not found: {}", source.string()));
    }
    const auto content = infra::read_state_file(source);
    if (!content) {
        return std::unexpected(
            fmt::format("Cannot read file: {}", error::reason_text(content.error())));
    }
    return store(*content, "Failed to copy credentials file");
}

Stored install_credentials_file(const fs::path& source) {
    return put_in_use(store_credentials_file(source));
}

Stored install_credentials_content(std::string_view content) {
    return put_in_use(store_credentials_content(content));
}

}  // namespace corlen::config
