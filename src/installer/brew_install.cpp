/*
 * Drives a package manager through one install and reads back the version it left.
 * `install_package` holds the shared steps: probe the program, check the name, run the install,
 * verify, with a progress event at each outcome. `brew_install` merely fills in a `PackageManager`
 * for Homebrew. Verification goes through `installed_prerequisite_version`, which gets the version
 * command's output from the platform layer and picks the number out with `version_from_output`.
 * Nothing is kept between calls; everything a run needs comes in its arguments.
 */
#include "installer/brew_install.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "infra/json.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/installed_software.hpp"
#include "platform/privileged.hpp"

namespace corlen::installer {
namespace {

constexpr std::string_view k_white_space = " \t\n\r\f\v";

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// A version-like piece of the output: "8.0.33" out of "8.0.33,", "3.12.4" out of "3.12.4-beta".
std::optional<std::string> version_in_piece(std::string_view piece) {
    const auto keep = [](char c) { return is_ascii_digit(c) || c == '.'; };
    // Both ends are stripped first, so brackets, commas and quotes around a number do no harm:
    // "(8.0.33)," becomes "8.0.33".
    while (!piece.empty() && !keep(piece.front())) {
        piece.remove_prefix(1);
    }
    while (!piece.empty() && !keep(piece.back())) {
        piece.remove_suffix(1);
    }
    // Stripping may leave a leading '.' or a plain number. Requiring a digit in front and a '.'
    // somewhere turns down ".5" and "2024".
    if (piece.empty() || !is_ascii_digit(piece.front()) ||
        piece.find('.') == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(piece.substr(0, piece.find('-')));
}

// What the prerequisite check asks for the program shown as `software`.
std::optional<platform::HostSoftware> host_software(std::string_view software) {
    if (software == "MySQL") {
        return platform::HostSoftware::mysql_client;
    }
    if (software == "Erlang") {
        return platform::HostSoftware::erlang;
    }
    if (software == "RabbitMQ") {
        return platform::HostSoftware::rabbitmq;
    }
    return std::nullopt;
}

// An account that may not have root's rights cannot mend that itself: someone who may runs the
// same install in a terminal.
std::string no_rights_text(std::string_view software, std::string_view package,
                           const PackageManager& manager) {
    // The default text takes the first install argument, so `install_arguments` must not be empty.
    const std::string advice =
        manager.admin_advice
            ? manager.admin_advice(package)
            : fmt::format("installs it in a terminal with 'sudo {} {} {}'", manager.program,
                          manager.install_arguments.front(), package);
    return fmt::format(
        "Installing {} needs administrator rights, and this account ({}) could not get them: an "
        "administrator {}.",
        software, platform::this_account(), advice);
}

InstallResult failed(std::string_view software, std::string error) {
    return InstallResult{.software = std::string(software),
                         .success = false,
                         .version = std::nullopt,
                         .error = std::move(error)};
}

}  // namespace

std::optional<std::string> installed_prerequisite_version(std::string_view software,
                                                          std::chrono::milliseconds timeout) {
    // For a name other than the three known ones no program is run, and an install of it ends as
    // "could not verify version".
    const auto which = host_software(software);
    if (!which) {
        return std::nullopt;
    }
    const auto found = platform::installed_version_text(*which, timeout);
    if (!found) {
        return std::nullopt;
    }
    const std::string& output = *found;
    // This must come before the general search, which takes the first version-like piece: from
    // "Ver 15.1 Distrib 10.11.6-MariaDB" it would return the client's "15.1".
    if (software == "MySQL") {
        // A MariaDB client names the server's version after its own number.
        if (auto named = infra::mysql_distribution_version(output)) {
            return named;
        }
    }
    return version_from_output(output);
}

nlohmann::ordered_json install_result_to_json(const InstallResult& result) {
    // Each inner pair begins with a string, which makes the list a JSON object rather than an
    // array; `ordered_json` keeps the keys in the order written here.
    return {{"software", result.software},
            {"success", result.success},
            {"version", infra::json_or_null(result.version)},
            {"error", infra::json_or_null(result.error)}};
}

std::string version_from_output(std::string_view output) {
    // Walks the output piece by piece, each time skipping the white space at `at`. Once `at`
    // reaches the end of the output, the search gives `npos` and the loop stops.
    for (std::size_t at = output.find_first_not_of(k_white_space); at != std::string_view::npos;
         at = output.find_first_not_of(k_white_space, at)) {
        // The last piece may have no white space after it; the search then gives `npos`, and the
        // minimum turns that into the output's length.
        const std::size_t end = std::min(output.find_first_of(k_white_space, at), output.size());
        if (auto version = version_in_piece(output.substr(at, end - at))) {
            return std::move(*version);
        }
        at = end;
    }
    // Reached when no piece has a '.', as with the output "27" in double quotes, which gives 27.
    // Trimming comes first, since a trailing newline would otherwise hide the closing quote.
    std::string_view whole = infra::trim(output);
    while (!whole.empty() && whole.front() == '"') {
        whole.remove_prefix(1);
    }
    while (!whole.empty() && whole.back() == '"') {
        whole.remove_suffix(1);
    }
    return std::string(whole);
}

bool is_formula_name(std::string_view formula) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '@' || c == '+' || c == '.' || c == '_' || c == '-' || c == '/';
    };
    // A slash is allowed for tap names, so ".." is ruled out separately to keep the name from
    // climbing like a path.
    return !formula.empty() && formula.front() != '-' &&
           formula.find("..") == std::string_view::npos &&
           std::all_of(formula.begin(), formula.end(), allowed);
}

InstallResult brew_install(InstallEventSink& sink, std::string_view software,
                           std::string_view formula, const BrewTimeouts& timeouts) {
    // `as_root` stays false, so brew runs in the current account; Homebrew refuses to run as root.
    return install_package(
        sink, software, formula,
        PackageManager{
            .program = "brew",
            .install_arguments = {"install"},
            .environment = {},
            .missing_event =
                fmt::format("Homebrew not found. Install from {}", k_homebrew_install_page),
            .missing_error =
                fmt::format("Homebrew is not installed. Install from {}", k_homebrew_install_page),
            .accepts = is_formula_name,
            .refusal = "Invalid formula name '{}'",
            .probe_timeout = timeouts.probe,
            .install_timeout = timeouts.install,
        });
}

InstallResult install_package(InstallEventSink& sink, std::string_view software,
                              std::string_view package, const PackageManager& manager) {
    // Only whether the program could be run counts here; a non-zero exit still passes as present.
    if (!infra::run_process({.argv = {manager.program, "--version"}}, manager.probe_timeout)) {
        emit_install_progress(sink, software, InstallStage::failed, 0, manager.missing_event);
        return failed(software, manager.missing_error);
    }
    // The name is checked before it enters a command line. Since the probe comes first, a missing
    // manager is reported even for a name that would be refused.
    if (!manager.accepts(package)) {
        // `refusal` is known only at run time, so fmt cannot check it while compiling; a malformed
        // one would throw here. The name is decoded because a refused one may hold bytes that are
        // not UTF-8.
        const std::string message =
            fmt::format(fmt::runtime(manager.refusal), infra::decode_utf8_lossy(package));
        emit_install_progress(sink, software, InstallStage::failed, 0, message);
        return failed(software, message);
    }
    std::string shown = manager.program;
    for (const std::string& argument : manager.install_arguments) {
        shown += " " + argument;
    }
    emit_install_progress(sink, software, InstallStage::installing, 0,
                          fmt::format("Running: {} {}...", shown, package));
    infra::Command command{.argv = {manager.program}, .env = manager.environment};
    command.argv.insert(command.argv.end(), manager.install_arguments.begin(),
                        manager.install_arguments.end());
    // Ends the options, so the package is read as a name even if it began with '-'. For Erlang on
    // Debian the whole command is "apt-get install -y -- erlang-base"; the announced text leaves
    // the "--" out.
    command.argv.emplace_back("--");
    command.argv.emplace_back(package);
    // The root path takes the environment as an argument of its own, so `command.env` has to be
    // passed along explicitly.
    const auto ran = manager.as_root ? platform::run_as_root_output(
                                           command.argv, manager.install_timeout, command.env)
                                     : infra::run_process(command, manager.install_timeout);
    if (!ran) {
        // Root's rights refused come here too: the page's progress card must not stay at
        // "installing".
        const std::string error = ran.error().get_if<error::PermissionDenied>() != nullptr
                                      ? no_rights_text(software, package, manager)
                                      : fmt::format("Failed to run {}: {}", manager.program,
                                                    error::reason_text(ran.error()));
        emit_install_progress(sink, software, InstallStage::failed, 0, error);
        return failed(software, error);
    }
    if (!ran->success()) {
        // The event carries the bare reason, while the result's error puts the program and its
        // first argument before it, as in "apt-get install failed: ...".
        const std::string reason = ran->error_text();
        emit_install_progress(sink, software, InstallStage::failed, 0, reason);
        return failed(software, fmt::format("{} {} failed: {}", manager.program,
                                            manager.install_arguments.front(), reason));
    }
    emit_install_progress(sink, software, InstallStage::verifying, 0, "Verifying...");
    // Three outcomes are told apart: absent when the check gave nothing, empty when it ran but
    // named no version, and otherwise the version.
    auto version = installed_prerequisite_version(software, manager.probe_timeout);
    emit_install_progress(sink, software, InstallStage::completed, 100,
                          version
                              ? fmt::format("Installed ({})", version->empty() ? "ok" : *version)
                              : std::string("Installed but could not verify version"));
    // This has to follow the event above: reset earlier, an empty version would be announced as
    // "Installed but could not verify version" instead of "Installed (ok)".
    if (version && version->empty()) {
        version.reset();  // a version text that says nothing is no version
    }
    return InstallResult{.software = std::string(software),
                         .success = true,
                         .version = std::move(version),
                         .error = std::nullopt};
}

}  // namespace corlen::installer
