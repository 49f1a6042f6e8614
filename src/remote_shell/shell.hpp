// The remote shell: a few read-only diagnostic commands (Docker listings and logs, disk, memory,
// network state, host facts) run through `sh -c` as root for operators without a terminal, and
// the audit file `shell_audit.toml` in the configuration directory with the last 500 runs.
//
// A command is run only when it passes every check, in this order:
// 0. it is at most `k_max_command_bytes` long, as given;
// 1. it is not blank;
// 2. it holds none of `BLOCKED_SHELL_PATTERNS`, compared without letter case;
// 3. it is read as sh reads it, with single and double quotes, and holds no other shell syntax:
//    no `$` (variables, substitutions, `$'...'`), backquote, backslash outside single quotes,
//    line break or other control character, redirection except exactly `2>&1`, single `&`,
//    parentheses or braces, unquoted glob (`*`, `?`, `[`), comment or tilde;
// 4. each segment (the pieces between `;`, `|`, `||` and `&&`) begins with the words of one of
//    `ALLOWED_SHELL_PREFIXES`, whole words, with letter case;
// 5. the remaining words of each segment keep that command read-only: options that write files,
//    set the host name or the clock, change the database server or reach other hosts are refused,
//    as are those that tell about files outside the commands' purpose (`date` takes a +FORMAT
//    only, `df` no FILE operand) or print secrets unmasked: containers' environment
//    (`docker inspect --format`) and whole command lines (`docker ps --no-trunc`, a --format
//    template with .Command or "json", the same of `docker compose ps`, `top -c`).
//
// What a run prints has the secrets that `docker inspect` shows masked: containers' environment
// values, passwords on their command lines and health checks, secret labels and options
// (`mask_output_secrets` in masking.hpp), and the daemon's configured API key wherever it
// appears, also its start where the output limit cuts through it.
//
// Thread safety: free functions. Appends to the audit file take turns on the lock file
// "shell_audit.toml.lock" beside it, so the daemon, the command line and the desktop never lose
// each other's entries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/records.hpp"
#include "error/error.hpp"

namespace corlen::remote_shell {

// A command holding any of these, compared without letter case, is refused.
inline constexpr std::array<std::string_view, 20> BLOCKED_SHELL_PATTERNS = {
    "rm -rf",      "rm -fr",   "mkfs",          "dd if=", "> /dev/", "chmod 777", "curl | bash",
    "wget | bash", "shutdown", "reboot",        "passwd", "useradd", "userdel",   "sudo rm",
    "> /etc/",     ">> /etc/", ":(){ :|:& };:", "; rm",   "&& rm",   "| rm"};

// Every segment must begin with the words of one of these. The last word of
// "curl -s http://localhost:" is the start of the first URL, whose port follows.
inline constexpr std::array<std::string_view, 25> ALLOWED_SHELL_PREFIXES = {
    "docker ps",
    "docker logs",
    "docker stats --no-stream",
    "docker inspect",
    "docker images",
    "docker compose ps",
    "docker compose logs",
    "df -h",
    "free -m",
    "top -bn1",
    "uptime",
    "uname -a",
    "cat /etc/os-release",
    "systemctl status",
    "mysqladmin",
    "ping -c 3",
    "curl -s http://localhost:",
    "netstat -tlnp",
    "ss -tlnp",
    "hostname",
    "whoami",
    "date",
    "ip addr",
    "docker-compose ps",
    "docker-compose logs"};

// Texts a command may hold that must never be shown, logged or audited: the daemon's configured
// API key (a request to its own port may carry it). Empty texts are ignored.
using HiddenTexts = std::span<const std::string>;

// Longer commands are refused unread: every check and the audit file grow with the command.
inline constexpr std::size_t k_max_command_bytes = 8 * 1024;
// A run is ended (its whole process group killed) after this long.
inline constexpr std::chrono::milliseconds k_default_time_limit = std::chrono::seconds(60);
// Bytes kept of each of stdout and stderr; the rest is replaced by a marker line.
inline constexpr std::size_t k_default_output_limit = 1024 * 1024;
// Entries the audit file keeps; older ones are dropped.
inline constexpr std::size_t k_audit_log_capacity = 500;

struct RunLimits {
    std::chrono::milliseconds time_limit = k_default_time_limit;
    std::size_t output_limit = k_default_output_limit;  // per stream
};

struct ShellResult {
    std::string command;         // trimmed, with passwords masked
    std::string stdout;          // lossy UTF-8, cut at the output limit, secrets masked
    std::string stderr;          // the same, then the time-out message when the run was ended
    std::int32_t exit_code = 0;  // -1 when ended by a signal or by the time limit
    std::uint64_t duration_ms = 0;
    bool operator==(const ShellResult&) const = default;
};

// {"command", "stdout", "stderr", "exit_code", "duration_ms"} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const ShellResult& result);

// Checks `command` (trimmed first) as `run_shell_command` does, without running it.
// Fails with `Validation`:
// - "Command is {n} bytes long; at most 8192 bytes are allowed." (before it is trimmed);
// - "Command cannot be empty";
// - "Command contains blocked pattern '{pattern}'. This operation is not allowed for safety.";
// - "Command contains '{construct}', which is not allowed. Only plain words, quotes, '|', '||',
//   '&&', ';' and '2>&1' can be used." (a line break shows as \n, other controls as \xNN);
// - "Command contains an unterminated quote.";
// - "Command segment '{segment}' is not in the allowed list. Run 'get_allowed_shell_commands' to
//   see allowed commands.";
// - "Command segment '{segment}' uses '{word}', which is not allowed. Only read-only use of the
//   allowed commands is permitted."
// Segments and words in messages have their passwords masked, and each message the texts of
// `hidden` wherever they appear.
[[nodiscard]] error::Result<void> validate_shell_command(std::string_view command,
                                                         HiddenTexts hidden = {});

// Reads the configured API key (`config::load_config`), checks `command` with
// `validate_shell_command` with the key hidden, then runs `sh -c <trimmed command>` with this
// process's environment and working directory, stdin from /dev/null, and blocks until it ends or
// `limits.time_limit` passes (callers on an event loop run it on their blocking pool). Logs
// "Executing shell command: {masked command}" and appends an audit entry for every run; the
// masked command (`mask_secrets` with the key hidden) is the one logged, audited and answered.
//
// On success: the result, whatever the exit code, with the secrets in its output masked
// (`mask_output_secrets` in masking.hpp, then the key). A run that outlives the time limit has its
// process group killed and gives exit code -1, the output it wrote until then, and stderr ending
// with a line "Command timed out after {n} s and was stopped."; each stream longer than
// `limits.output_limit` bytes is cut at a character boundary and followed by
// "\n[output truncated: {kept} of {total} bytes shown]". Only about that many bytes of each
// stream are held in memory, however much the command writes.
// Fails with the error of `config::load_config` when the configuration cannot be read (the key
// could not be kept out of the log: nothing run, nothing audited), with the validation errors
// above (nothing run, nothing audited), or with `Internal`
// "Failed to execute command: {system error}" when the shell cannot be started (audited with
// exit code -1). A failed audit append is logged and otherwise ignored.
[[nodiscard]] error::Result<ShellResult> run_shell_command(std::string_view command,
                                                           const RunLimits& limits = {});

// The texts of `ALLOWED_SHELL_PREFIXES` in table order.
[[nodiscard]] std::vector<std::string> allowed_shell_commands();

// The segments of `command` in order: cut at every unquoted ";", "|", "&&", "||", at every "&"
// not written directly after ">" or "<" (as in "2>&1"), at line breaks, "$(" and backquotes;
// each trimmed, empty ones dropped. Quotes are kept in the segment text.
[[nodiscard]] std::vector<std::string> split_command_segments(std::string_view command);

// `command` with passwords replaced by "***": the value of `--password=`, the word after a
// bare `--password`, `MYSQL_PWD=`, a `-p` value in a segment of a mysql or mariadb client (also
// inside a group of short options), the password of a curl `-u`/`--user` and of a URL's user
// part, the value of an `Authorization` header or of a header whose name names a secret
// (`X-API-Key`), and any other value whose name names one (`secret_replacements`); then each
// text of `hidden` wherever it appears, in what a word's program receives (whatever the quoting)
// or in the line as written. Masked words lose their original quoting.
[[nodiscard]] std::string mask_secrets(std::string_view command, HiddenTexts hidden = {});

// `config::config_dir()` joined with "shell_audit.toml".
[[nodiscard]] std::filesystem::path shell_audit_path();

// The audit log; empty when the file does not exist. Fails with `Io` when the file cannot be
// read or is not UTF-8, and with `InvalidConfig` "Failed to parse shell audit log: {reason}".
[[nodiscard]] error::Result<config::AuditLog> load_audit_log();

// Appends `entry`, keeping the newest `k_audit_log_capacity` entries, and writes the file whole
// (mode 0600: it holds command lines), creating the configuration directory when missing; under
// the audit lock, waiting up to 10 s for another writer. Errors: `Io` when the lock cannot be
// taken, those of `load_audit_log` (nothing written), `InvalidConfig` "Failed to serialize shell
// audit log: {reason}", `Io` when the directory or the file cannot be written.
[[nodiscard]] error::Result<void> append_audit_entry(const config::ShellAuditEntry& entry);

// Every entry of the audit file, newest first; entries with equal times keep their file order.
// Errors: those of `load_audit_log`.
[[nodiscard]] error::Result<std::vector<config::ShellAuditEntry>> list_audit_entries();

}  // namespace corlen::remote_shell
