// Installation of one prerequisite with Homebrew: `brew install`, a check of the installed
// version with the program's own version command, and progress events along the way.
//
// `brew_install` blocks until its programs have ended (an install may take many minutes), so
// asynchronous callers run it on the blocking pool. It keeps no state; calls on several threads
// run their `brew` commands side by side.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/progress.hpp"

namespace corlen::installer {

inline constexpr std::string_view k_homebrew_install_page = "https://brew.sh";

struct InstallResult {
    std::string software;                // the display name given
    bool success = false;                // Homebrew installed the formula
    std::optional<std::string> version;  // found by the verification, when it named one (never "")
    std::optional<std::string> error;    // why the install failed; absent on success
    // Found installed before anything ran (`install_prerequisite`); not part of the JSON form.
    bool found_installed = false;

    bool operator==(const InstallResult&) const = default;
};

// "software", "success", "version", "error" in this order, absent values as null.
[[nodiscard]] nlohmann::ordered_json install_result_to_json(const InstallResult& result);

// How long each program may run before it is killed: "brew --version" and the version checks,
// and "brew install" (which may build from source).
struct BrewTimeouts {
    std::chrono::milliseconds probe = std::chrono::minutes(1);
    std::chrono::milliseconds install = std::chrono::hours(2);
};

// The version in the output of a version command: the first white-space separated piece that,
// stripped at both ends of everything but ASCII digits and '.', holds a '.' and begins with a
// digit, cut at its first '-'; when no piece does, the whole output trimmed and without leading
// and trailing double quotes (possibly empty).
[[nodiscard]] std::string version_from_output(std::string_view output);

// A Homebrew formula name ("mysql", "mysql@8.0", "user/tap/name"): letters, digits and
// "@+._-/", not starting with '-', no "..". What else reaches `brew install` could be read as an
// option or leave the formula namespace.
[[nodiscard]] bool is_formula_name(std::string_view formula);

// Installs `formula` with `brew` (found on PATH) for the prerequisite shown as `software`, then
// verifies it as the prerequisite check finds it (`platform::installed_version_text` for "MySQL",
// "Erlang" and "RabbitMQ"; none for other names). Never fails as an operation: the result says
// what happened. Events, in order: "installing" ("Running: brew install <formula>..."),
// "verifying" ("Verifying..."), "completed" (100, "Installed (<version>)", "Installed (ok)" when
// the verification named no version, or "Installed but could not verify version"). For MySQL the
// version is the server's that a MariaDB client names (`infra::mysql_distribution_version`).
// Failures:
// - `brew --version` cannot be run: one "failed" event "Homebrew not found. Install from
//   <page>", error "Homebrew is not installed. Install from <page>";
// - `formula` is not a formula name: one "failed" event and error "Invalid formula name
//   '<formula>'";
// - `brew install` cannot be run (or outlives its time-out): a "failed" event and error "Failed to
//   run brew: <reason>";
// - `brew install` exits non-zero: a "failed" event with the reason its standard error gives
//   (`infra::ProcessOutput::error_text`), error "brew install failed: <that reason>".
// A verification that cannot run or exits non-zero leaves the version absent; the install still
// counts as successful.
[[nodiscard]] InstallResult brew_install(InstallEventSink& sink, std::string_view software,
                                         std::string_view formula,
                                         const BrewTimeouts& timeouts = {});

// The version of the prerequisite shown as `software` ("MySQL", "Erlang", "RabbitMQ") as the
// prerequisite check finds it (`platform::installed_version_text`), so a result and the list
// agree: "" when its check ran and named none; absent when it is not installed, its check could
// not run within `timeout` or failed, or there is none for `software`.
[[nodiscard]] std::optional<std::string> installed_prerequisite_version(
    std::string_view software, std::chrono::milliseconds timeout);

// A package manager as `install_package` drives it.
struct PackageManager {
    std::string program;                         // "brew", "apt-get"; found on PATH
    std::vector<std::string> install_arguments;  // before "--" and the package: "install" first
    std::vector<std::pair<std::string, std::string>> environment;  // added for the install
    std::string missing_event;  // the "failed" event when `<program> --version` cannot run
    std::string missing_error;  // the result's error then
    std::function<bool(std::string_view)> accepts;  // which package names may reach the program
    std::string refusal;  // the event and error for another name; "{}" is the name
    std::chrono::milliseconds probe_timeout{};
    std::chrono::milliseconds install_timeout{};
    // The install runs as root (`platform::run_as_root`): the window runs in a person's account.
    // Where root's rights cannot be had, the event and error say "Installing <software> needs
    // administrator rights, and this account (<account>) could not get them: an administrator
    // <what the administrator does>." with `admin_advice` for the package, by default "installs it
    // in a terminal with 'sudo <program> <first install argument> <package>'".
    bool as_root = false;
    std::function<std::string(std::string_view package)> admin_advice;
};

// The steps of `brew_install` with `manager`: its presence, the name check, "<program>
// <install arguments> -- <package>" announced as "Running: <program> <install arguments>
// <package>...", whose failure is "<program> <first install argument> failed: <reason>" or "Failed
// to run <program>: <reason>" (each with its "failed" event), then the verification.
[[nodiscard]] InstallResult install_package(InstallEventSink& sink, std::string_view software,
                                            std::string_view package,
                                            const PackageManager& manager);

}  // namespace corlen::installer
