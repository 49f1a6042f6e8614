/*
 * Takes an attachment that already lies in a message's download folder and puts it to use below
 * the configuration directory. Both public functions go through `on_downloaded`, which has
 * `check_downloaded` judge the path and open its folder, then hands the action a `Downloaded`. The
 * actions read by name through that open folder and use the full path for the extension and for
 * texts. What the person can cause comes back as an unsuccessful `FileActionResult`; refused files
 * and failed reads or writes mostly come back as errors.
 */
#include "messaging/file_actions.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "config/key_file.hpp"
#include "config/paths.hpp"
#include "config/state_files.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"

namespace corlen::messaging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "tavo_corlen::messaging";

// One refusal for a path of the wrong shape, a link on the way and an entry that cannot be taken.
// `{:?}` prints the path quoted and escaped, so a control character in it cannot break up the
// text.
error::AppError not_downloaded(const fs::path& file) {
    return error::Validation{fmt::format(
        "{:?} is not a file downloaded from the inbox: only those can be applied or installed",
        file.string())};
}

// Whether `file` names an entry of a message's folder, judged on its text alone.
bool in_a_message_folder(const fs::path& file) {
    // With downloads at /c/downloads, "/c/downloads/m1/a.json" passes. "/c/downloads/a.json" fails
    // because the parent of its parent is /c, "/c/downloads/m1/x/a.json" because it is
    // /c/downloads/m1, and "/c/downloads/m1/../m2/a.json" because its normal form differs from
    // what was given.
    const fs::path normal = file.lexically_normal();
    return file.is_absolute() && normal == file && normal.has_filename() &&
           normal.parent_path().has_filename() &&
           normal.parent_path().parent_path() == config::downloads_path();
}

// A downloaded attachment, its folder held open: read relative to it, so a link swapped in for
// the folder after the check cannot hand over another file of the machine.
struct Downloaded {
    fs::path file;
    infra::Directory folder;
    std::string name;
};

// False as well for an error of another kind, since `get_if` then gives null; callers can test any
// error without asking first whether it is an `Io`.
bool io_code_is(const error::AppError& error, std::errc code) {
    const auto* io = error.get_if<error::Io>();
    return io != nullptr && io->code == code;
}

// The downloaded attachment `file` when it exists and may be taken; not success with "File not
// found: {}" when nothing is there; `Validation` when it is not a downloaded attachment.
error::Result<std::variant<Downloaded, FileActionResult>> check_downloaded(const fs::path& file) {
    // Judged before anything is opened, so a path outside the downloads gets the same refusal
    // whether or not something exists there.
    if (!in_a_message_folder(file)) {
        return std::unexpected(not_downloaded(file));
    }
    // A plain file standing where a folder is expected also counts as missing: nothing can exist
    // below it.
    const auto missing = [&](const error::AppError& error) {
        return io_code_is(error, std::errc::no_such_file_or_directory) ||
               io_code_is(error, std::errc::not_a_directory);
    };
    // The folder is opened from the configuration directory downwards, so the path is given
    // relative to it: "/c/downloads/m1/a.json" with the configuration in /c becomes
    // "downloads/m1".
    auto folder = infra::open_real_directories(
        config::config_dir(), file.parent_path().lexically_relative(config::config_dir()));
    if (!folder) {
        if (missing(folder.error())) {
            return FileActionResult{.message = fmt::format("File not found: {}", file.string())};
        }
        // Taken as a link on the way, hence the refusal of `not_downloaded` and not an I/O
        // failure. Other codes pass through unchanged.
        if (io_code_is(folder.error(), std::errc::too_many_symbolic_link_levels)) {
            return std::unexpected(not_downloaded(file));
        }
        return std::unexpected(std::move(folder.error()));
    }
    const std::string name = file.filename().string();
    auto opened = infra::open_regular_file(*folder, name);
    if (!opened) {
        if (missing(opened.error())) {
            return FileActionResult{.message = fmt::format("File not found: {}", file.string())};
        }
        // Something has this name but is not a file to take, so it is refused like a wrong path
        // and not reported as missing.
        if (io_code_is(opened.error(), std::errc::too_many_symbolic_link_levels) ||
            io_code_is(opened.error(), std::errc::invalid_argument)) {
            return std::unexpected(not_downloaded(file));
        }
        return std::unexpected(std::move(opened.error()));
    }
    // The open file above served the check alone. The folder moves into the result, and the action
    // opens the name again relative to it.
    return Downloaded{file, std::move(*folder), name};
}

// The extension without its dot; empty when there is none.
std::string extension_of(const fs::path& file) {
    // "a.tar.json" gives "json"; "notes", "notes." and ".json" give an empty text, as a leading
    // dot starts a name and not an extension. Case is kept, so "A.JSON" gives "JSON" and matches
    // none of the lists below.
    const std::string extension = file.extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

// Parses for the verdict alone and drops the value. The exception of the parser ends here and
// becomes an error value, as the callers work with results.
error::Result<void> check_json(const std::string& text) {
    try {
        [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(error::Json{failure.what()});
    }
    return {};
}

// `action` of `file` once `check_downloaded` takes it.
error::Result<FileActionResult> on_downloaded(
    const fs::path& file, error::Result<FileActionResult> (*action)(const Downloaded&)) {
    auto checked = check_downloaded(file);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // "File not found" is already a finished answer and goes back as it is; the action runs only
    // when the variant holds a `Downloaded`.
    if (auto* answer = std::get_if<FileActionResult>(&*checked)) {
        return std::move(*answer);
    }
    return action(std::get<Downloaded>(*checked));
}

// Refuses a received file named as one of the program's own files (`config::is_own_state_file`).
error::Result<void> check_received_name(std::string_view name) {
    if (config::is_own_state_file(name)) {
        return std::unexpected(error::Validation{fmt::format(
            "{} is one of the program's own files in {}: a received file does not replace it", name,
            config::config_dir().string())});
    }
    return {};
}

// A key arriving in the inbox is checked and put in use as the key commands do it.
FileActionResult install_received_key(const Downloaded& file) {
    const auto content = infra::read_state_file(file.folder, file.name);
    // A failed read is put into the same shape as a refused key, so one test covers both, and each
    // ends as an unsuccessful answer with its text, not as an error.
    const auto installed = content
                               ? config::install_credentials_content(*content)
                               : std::expected<fs::path, std::string>(std::unexpected(fmt::format(
                                     "Cannot read file: {}", error::reason_text(content.error()))));
    if (!installed) {
        return FileActionResult{.message = installed.error()};
    }
    infra::log::info(k_target, "Service-account key from the inbox put in use: {}",
                     installed->string());
    return FileActionResult{.success = true,
                            .message = fmt::format("File copied to {}", installed->string())};
}

error::Result<FileActionResult> apply_downloaded_config(const Downloaded& file) {
    const std::string extension = extension_of(file.file);
    // Comes before the question of the key in use, so a received key too must carry one of these
    // two extensions.
    if (extension != "json" && extension != "sql") {
        return FileActionResult{
            .message =
                fmt::format("Unsupported file extension: .{}. Expected .json or .sql", extension)};
    }
    // Unknown while the configuration does not read: then nothing is written.
    const auto key_in_use = config::is_key_file_in_use(file.name);
    if (!key_in_use) {
        return std::unexpected(key_in_use.error());
    }
    // Asked before `check_received_name`, so a file named as the key in use takes the key's route
    // even if that name is also one of the program's own.
    if (*key_in_use) {
        return install_received_key(file);
    }
    if (auto checked = check_received_name(file.name); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const auto config_dir = infra::Directory::open(config::config_dir());
    if (!config_dir) {
        return std::unexpected(config_dir.error());
    }
    // Mode 0600: the directory holds keys and passwords.
    error::Result<void> written;
    // Both branches write through the directory opened above and leave their outcome in `written`,
    // which is tested once below.
    if (extension == "json") {
        // The very bytes checked are the ones written.
        auto text = infra::read_file(file.folder, file.name);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        if (auto parsed = check_json(*text); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        written =
            infra::write_file_atomic(*config_dir, file.name, *text, infra::FileAccess::private_);
    } else {
        // SQL is not checked, so its text need not be held here: the copy runs from the open file.
        auto source = infra::open_regular_file(file.folder, file.name);
        if (!source) {
            return std::unexpected(std::move(source.error()));
        }
        written = infra::copy_file_atomic(source->get(), file.file.string(), *config_dir, file.name,
                                          infra::FileAccess::private_);
    }
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    const fs::path destination = *config_dir / file.name;
    const std::string copied = fmt::format("File copied to {}", destination.string());
    infra::log::info(k_target, "{}", copied);
    return FileActionResult{.success = true, .message = copied};
}

error::Result<FileActionResult> install_downloaded_certificate(const Downloaded& file) {
    const std::string extension = extension_of(file.file);
    constexpr std::array<std::string_view, 4> k_extensions = {"pem", "crt", "cer", "key"};
    if (std::ranges::find(k_extensions, extension) == k_extensions.end()) {
        return FileActionResult{
            .message = fmt::format(
                "Unsupported certificate extension: .{}. Expected .pem, .crt, .cer, or .key",
                extension)};
    }
    // Read before the folder is made, so a file that cannot be read leaves no new `certs` folder
    // behind.
    auto content = infra::read_file(file.folder, file.name);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    // A link in place of the folder would take the certificate elsewhere.
    const auto dir = infra::make_real_directories(config::config_dir(), config::k_certs_folder);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    // A ".pem" with a "BEGIN RSA PRIVATE KEY" block next to its certificate contains the searched
    // text and is written private; a ".crt" with nothing but a "BEGIN CERTIFICATE" block is
    // written readable for others. A ".key" file is private whatever it contains.
    const bool secret = extension == "key" || content->find("PRIVATE KEY") != std::string::npos;
    const fs::path destination = *dir / file.name;
    if (auto written = infra::write_file_atomic(
            *dir, file.name, *content,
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
    // The list of pairs becomes an object, and `ordered_json` keeps "success" before "message".
    return {{"success", result.success}, {"message", result.message}};
}

error::Result<FileActionResult> apply_config_file(const fs::path& file) {
    return on_downloaded(file, apply_downloaded_config);
}

error::Result<FileActionResult> install_certificate(const fs::path& file) {
    return on_downloaded(file, install_downloaded_certificate);
}

}  // namespace corlen::messaging
