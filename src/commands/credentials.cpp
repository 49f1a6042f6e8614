/*
 * Reports whether the cloud key file is there, and stores a new one taken from a path or from
 * pasted text. Both storing commands decode their argument, prepare the configuration folder,
 * install, and hand the outcome to one helper that logs and answers. A failure at any of these
 * steps ends the call with that step's text.
 */
#include "commands/credentials.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/config_commands.hpp"
#include "config/key_file.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Null once the key is in use, after logging `done`; else the install's text.
Answer answer_install(const std::expected<fs::path, std::string>& installed,
                      std::string_view done) {
    if (!installed) {
        return std::unexpected(installed.error());
    }
    infra::log::info("tavo_corlen::commands", "{}", done);
    return encode_unit();
}

}  // namespace

Answer check_credentials_file(const Arguments& /*args*/) {
    const fs::path path = config::credentials_file_path();
    // With an error code the check does not throw: a lookup that fails, as in a folder this
    // account may not enter, gives `exists` false.
    std::error_code ignored;
    Json status;
    status["exists"] = fs::exists(path, ignored);
    status["path"] = path.string();
    return encode(status);
}

Answer import_credentials_file(const Arguments& args) {
    CORLEN_DECODE(source, args.text("sourcePath"));
    if (auto prepared = prepare_config_folder(); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    // The log text is built even when the install fails, but written only on success. The path
    // came from the page, so its control characters are escaped before logging.
    return answer_install(config::install_credentials_file(*source),
                          fmt::format("Credentials file imported from {}",
                                      infra::escape_control_characters(*source)));
}

Answer save_credentials_content(const Arguments& args) {
    CORLEN_DECODE(content, args.text("content"));
    if (auto prepared = prepare_config_folder(); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    return answer_install(config::install_credentials_content(*content),
                          "Credentials file saved from pasted content");
}

}  // namespace corlen::commands
