// Running a program as root from the desktop window, which runs in a person's account: the way a
// Debian desktop program does it (polkit's pkexec, whose agent asks the person at the screen, or
// sudo where it needs no password), never by asking for a password itself.
//
// Blocks until the program has ended; calls keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "infra/process.hpp"

namespace corlen::platform {

// How `run_as_root` got root.
enum class Elevation {
    none,    // the process is root already
    pkexec,  // polkit's pkexec
    sudo,    // `sudo -n`
};

struct RootRun {
    Elevation elevation = Elevation::none;
    infra::ProcessOutput output;  // of the program itself
};

// Runs `argv` as root to its end, killed after `timeout`, with `environment` added to its
// environment and `input`, when given, on its standard input. argv[0] is looked up on PATH here,
// then in the system's own folders of administrator programs (/usr/local/sbin, /usr/sbin, /sbin),
// which a person's PATH need not hold, and handed on by its absolute path, since pkexec and sudo
// give it an environment of their own (so `environment` reaches it through `env`). As root
// the program runs directly; otherwise through `pkexec` when it is on PATH, and through `sudo -n
// --` when pkexec is missing or has no agent to ask (its exit status 127) and `sudo -n true`
// succeeds. On success: the way taken and the program's output, whatever its exit status.
// Fails with `Io` when argv[0] is not found or a program cannot be started, and with
// `PermissionDenied`:
// - "administrator rights for <program> were not granted: the authorisation was dismissed or
//   refused" when pkexec's agent did not grant them (exit status 126);
// - "<program> needs administrator rights, and this account cannot get them here: pkexec is not
//   installed or has no polkit agent to ask, and sudo needs a password or is not installed".
[[nodiscard]] error::Result<RootRun> run_as_root(
    std::vector<std::string> argv, std::chrono::milliseconds timeout,
    const std::vector<std::pair<std::string, std::string>>& environment = {},
    std::optional<std::string> input = std::nullopt);

// `run_as_root`'s output of the program, for callers that need not know how root was had.
[[nodiscard]] error::Result<infra::ProcessOutput> run_as_root_output(
    std::vector<std::string> argv, std::chrono::milliseconds timeout,
    const std::vector<std::pair<std::string, std::string>>& environment = {},
    std::optional<std::string> input = std::nullopt);

// ---- this program's own subcommands, run as root on the window's behalf

// How those subcommands report to a terminal (cli_runner/output.hpp prints them so): success as
// the operation's text after the done mark, on standard output; failure as the last line of
// standard error, after the error label.
inline constexpr std::string_view k_done_mark = "\u2713";
inline constexpr std::string_view k_error_label = "Error:";

// The name of the account this process runs as, or its number.
[[nodiscard]] std::string this_account();

// How a person types `executable` in a terminal: "tavo-corlen" when PATH finds that very file,
// else its path.
[[nodiscard]] std::string program_to_type(const std::filesystem::path& executable);

// Why a root run of a subcommand failed.
struct SubcommandFailure {
    enum class Kind {
        // Root's rights could not be had: refused, dismissed, or no pkexec and no sudo without
        // password here (`run_as_root`'s `PermissionDenied`). The subcommand did not run.
        no_rights,
        not_run,  // it could not be started (or was killed at its time-out): `reason` says why
        failed,   // it ran and failed: `reason` is its own failure text
    };
    Kind kind = Kind::failed;
    // For `failed`: the last line of its standard error that says something, the error label
    // taken off, through `infra::reason_from_output`, or how it ended when it said nothing.
    std::string reason;

    bool operator==(const SubcommandFailure&) const = default;
};

// Runs `executable` with `arguments` (a subcommand of this program) as root through `run_as_root`
// within `timeout`, without colour (NO_COLOR). On exit status 0: the text after the done mark on
// the last line of its standard output that has one, or empty when none has.
[[nodiscard]] std::expected<std::string, SubcommandFailure> run_subcommand_as_root(
    const std::filesystem::path& executable, std::vector<std::string> arguments,
    std::chrono::milliseconds timeout);

// The reason of a subcommand that failed, as `SubcommandFailure::reason` reads it from `output`.
[[nodiscard]] std::string subcommand_failure_reason(const infra::ProcessOutput& output);

}  // namespace corlen::platform
