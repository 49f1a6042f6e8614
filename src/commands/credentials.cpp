#include "commands/credentials.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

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
std::expected<fs::path, std::string> store(std::string_view content,
                                           std::string_view write_failure) {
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

// Points the configuration at the stored key file and logs `done`.
Answer use_key_file(const std::expected<fs::path, std::string>& stored, std::string_view done) {
    if (!stored) {
        return std::unexpected(stored.error());
    }
    const auto updated = config::update_config([&](config::CorlenConfig& config) {
        config.gcs_credentials_path = stored->string();
        return error::Result<void>();
    });
    if (!updated) {
        return fail(updated.error(), ErrorText::user);
    }
    infra::log::info("tavo_corlen::commands", "{}", done);
    return encode_unit();
}

}  // namespace

fs::path credentials_file_path() {
    return config::config_dir() / "gcs-credentials.json";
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

std::expected<fs::path, std::string> store_credentials_content(std::string_view content) {
    return store(content, "Failed to write credentials file");
}

std::expected<fs::path, std::string> store_credentials_file(const fs::path& source) {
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

Answer check_credentials_file(const Arguments& /*args*/) {
    const fs::path path = credentials_file_path();
    std::error_code ignored;
    Json status;
    status["exists"] = fs::exists(path, ignored);
    status["path"] = path.string();
    return encode(status);
}

Answer import_credentials_file(const Arguments& args) {
    CORLEN_DECODE(source, args.text("sourcePath"));
    return use_key_file(store_credentials_file(*source),
                        fmt::format("Credentials file imported from {}",
                                    infra::escape_control_characters(*source)));
}

Answer save_credentials_content(const Arguments& args) {
    CORLEN_DECODE(content, args.text("content"));
    return use_key_file(store_credentials_content(*content),
                        "Credentials file saved from pasted content");
}

}  // namespace corlen::commands
