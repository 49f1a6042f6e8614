// Running a program as root from the desktop window, which runs in a person's account: the way a
// Debian desktop program does it (polkit's pkexec, whose agent asks the person at the screen, or
// sudo where it needs no password), never by asking for a password itself.
//
// Blocks until the program has ended; calls keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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

}  // namespace corlen::platform
