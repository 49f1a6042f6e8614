// Child processes: run a program to its end with its output captured, or start one detached.
// Programs are started directly (posix_spawn, fork + execve), never through a shell.
//
// Thread safety: every function may be called from many threads at once. Descriptors are opened
// close-on-exec, so a child started by one thread never holds another child's pipes. The inherited
// environment is read at call time, so it must not be changed (setenv) while a call runs.
// Children are reaped by pid; the caller must not ignore SIGCHLD nor reap with waitpid(-1).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "error/error.hpp"

namespace corlen::infra {

// What `run_process` does when its time-out passes.
enum class OnTimeout {
    fail,         // an `Io` std::errc::timed_out error; the output read so far is lost
    keep_output,  // a `ProcessOutput` with `timed_out` set and the output read so far
};

// Which bytes of an output stream `max_output_bytes` keeps.
enum class OutputKept {
    start,  // the first ones
    end,    // the last ones: where a program that fails puts its error
};

// What becomes of a `run_process` child when the calling process dies before it (killed, crashed).
enum class OnCallerDeath {
    orphan,  // the child runs on, adopted by init, with nobody reading its output
    // The kernel sends the child SIGKILL (a parent-death signal). Only the child itself: what it
    // starts runs on, so a program that must not outlive us should exec rather than fork.
    kill,
};

struct Command {
    std::vector<std::string> argv{};  // argv[0] is looked up on PATH when it holds no '/'
    // Added to, or replacing, the inherited environment; a later entry wins over an earlier one.
    // The PATH used to find argv[0] is the one the child gets.
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::string> stdin_data{};  // written to the child's stdin; else /dev/null
    // The child's stdin is this file, read by the child itself, so large input never sits in
    // our memory. Not together with `stdin_data`.
    std::optional<std::filesystem::path> stdin_file{};
    // The child's stdin is a pipe fed with the pieces this returns, one call after another as the
    // child takes them, until it returns an empty piece (the end of the input). A piece stays
    // valid until the next call. Input of any size so streams through (decompressed, say)
    // without sitting in memory or on disk. An error it returns ends the run: the child's process
    // group is killed and the error returned. Not together with `stdin_data` or `stdin_file`.
    std::function<error::Result<std::string_view>()> stdin_source{};
    // Without `stdin_data`, `stdin_file` and `stdin_source`: the child's stdin is a pipe that stays
    // open, with nothing written to it, until the child has exited or this process dies. A program
    // that watches its stdin so learns that we are gone.
    bool hold_stdin_open = false;
    // The child's stdout goes straight into this file (created or truncated, mode 0600, a link
    // there refused), so large output never sits in our memory; `out` then stays empty.
    std::optional<std::filesystem::path> stdout_file{};
    // Each piece of the child's stdout as it arrives, instead of keeping it in `out`, so output
    // of any size streams through (compressed, say) without sitting in memory. An error it
    // returns ends the run: the child's process group is killed and the error returned. Not
    // together with `stdout_file`.
    std::function<error::Result<void>(std::string_view)> on_stdout{};
    std::optional<std::filesystem::path> working_dir{};  // else the caller's
    // An open folder the child starts in instead, whatever is at its path meanwhile; kept open by
    // the caller until the run ends. Not together with `working_dir`.
    int working_folder = -1;
    // Bytes `run_process` keeps of each of stdout and stderr; the rest is read and dropped, so
    // a child that writes more never blocks. Unset: everything is kept.
    std::optional<std::size_t> max_output_bytes{};
    OutputKept output_kept = OutputKept::start;
    OnTimeout on_timeout = OnTimeout::fail;
    OnCallerDeath on_caller_death = OnCallerDeath::orphan;
};

struct ProcessOutput {
    int exit_code = 0;          // the exit status; -1 when a signal ended the child
    int signal = 0;             // the signal that ended the child, 0 when it exited
    std::string out;            // raw bytes of stdout (callers decode), at most `max_output_bytes`
    std::string err;            // raw bytes of stderr, the same
    std::size_t out_total = 0;  // bytes the child wrote to stdout, kept or not
    std::size_t err_total = 0;  // bytes the child wrote to stderr, kept or not
    bool timed_out = false;     // only with `OnTimeout::keep_output`; see `run_process`

    // True when the child exited with status 0.
    [[nodiscard]] bool success() const;
    // A tool's reason for failing, fit for a message: `reason_from_output` of `err` (the line
    // that says what failed, cut short, without terminal codes); when a failed child wrote
    // nothing there, "exited with status 3" or "ended by signal 9 (SIGKILL)".
    [[nodiscard]] std::string error_text() const;
    // All of `err` as lossy UTF-8, for looking up what a tool said ("already exists"); never put
    // into a message whole.
    [[nodiscard]] std::string error_output() const;
};

// Runs `command` to its end, feeding it `stdin_data` and capturing stdout and stderr separately.
// The child starts with an empty signal mask, default signal dispositions and in a process group
// of its own (so a terminal's Ctrl-C reaches the caller, which decides what to end).
// A child that stops reading its stdin early is fine: the rest of the data is dropped.
// The call returns once both output pipes are closed and the child has exited; a background
// process that keeps the pipes open holds it up to `timeout`.
//
// On success: the exit status or ending signal and the two outputs, whatever the exit status.
// With `on_timeout` = `OnTimeout::keep_output`, a run that outlives `timeout` is killed as below
// and also succeeds: `timed_out` set, exit code -1, signal SIGKILL and the output read until then.
// Children tied to the caller (`OnCallerDeath::kill`) are started vfork-style: the child shares
// our memory on a stack of its own until it execs, so nothing of our address space is copied
// however much we map (as posix_spawn does for the others).
// Fails with `Io`:
// - std::errc::invalid_argument for an empty argv, an empty argv[0], a NUL byte in a word or an
//   environment entry, an environment name that is empty or holds '=', two of `stdin_data`,
//   `stdin_file`, `stdin_source` and `hold_stdin_open`, or both `stdout_file` and `on_stdout`;
// - the error `on_stdout` or `stdin_source` returned;
// - "<stdin_file>: <system message>" / "<stdout_file>: <system message>" when that file cannot be
//   opened;
// - the errno when the program cannot be started, described "<argv0>: <system message>"
//   (ENOENT when it is not on PATH); a missing working directory names the directory instead;
// - std::errc::timed_out, described "`<argv0>` timed out after 1.5 s", when the child's output
//   or the child outlives `timeout`: its whole process group is then killed with SIGKILL and the
//   child reaped before returning (with the default `OnTimeout::fail`).
[[nodiscard]] error::Result<ProcessOutput> run_process(const Command& command,
                                                       std::chrono::milliseconds timeout);

// Starts `command` detached: in a session of its own (its session id is its pid), stdin from
// /dev/null, stdout and stderr appended to `output_file` (created 0644, less the umask, when
// missing), default signal dispositions and an empty signal mask. The program is a grandchild
// (double fork): it is not the caller's child, leaves no zombie, survives the caller's exit, and
// the caller never waits for it. Returns once the program has been executed. `max_output_bytes`,
// `output_kept`, `on_timeout` and `on_caller_death` do not apply.
//
// On success: the pid of the started program.
// Fails with `Io`:
// - std::errc::invalid_argument as for `run_process`, and when `stdin_data`, `stdin_file`,
//   `stdin_source`, `hold_stdin_open`, `stdout_file` or `on_stdout` is set (a detached program
//   reads nothing from us and writes to `output_file`);
// - "<output_file>: <system message>" when the output file cannot be opened;
// - the errno, described "<argv0>: <system message>", when the program cannot be found or
//   executed (say ENOENT or EACCES) or the processes to start it cannot be created.
[[nodiscard]] error::Result<pid_t> spawn_detached(const Command& command,
                                                  const std::filesystem::path& output_file);
// As above with stdout and stderr going to the file open for writing at `output_fd`, which the
// caller opened (and keeps: the program gets a copy).
[[nodiscard]] error::Result<pid_t> spawn_detached(const Command& command, int output_fd);

// `name` looked up on this process's PATH the way `run_process` looks up argv[0] (a name holding
// '/' is taken as it is). Fails with `Io`: ENOENT when it is not found, EACCES when what is found
// cannot be executed.
[[nodiscard]] error::Result<std::string> find_program(const std::string& name);

// The command line for logs: the argv words joined by blanks; a word that is empty or holds
// white space or a quote is single-quoted the way a POSIX shell reads it back ('it'\''s').
// Never includes environment values: they can hold passwords.
[[nodiscard]] std::string describe_command(const Command& command);

// The absolute path of the running program's own file, links resolved: the system's error when
// it cannot be told.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> running_executable();

}  // namespace corlen::infra
