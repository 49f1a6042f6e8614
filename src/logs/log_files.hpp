// The host log-file viewer: the known log directories, listing the log files under a directory
// and reading one file whole, as its last lines or page by page. Every path from outside is
// resolved and checked against a few allowed root directories and a list of names never shown.
//
// The allowed roots, in order: `config::config_dir()`, "/var/log", "/usr/local/var/log", and the
// parent directory of the configured `docker_compose_path` when the configuration loads, that
// path has one, and it resolves to neither "/" nor a directory holding the configuration
// directory.
//
// Thread safety: free functions without shared state; they read the file system and the
// configuration file only, and write and log nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::logs {

struct LogSource {
    std::string name;         // display name
    std::string path;         // the directory, not checked for existence
    std::string source_type;  // "corlen", "system" or "docker"
    bool operator==(const LogSource&) const = default;
};

struct LogFileInfo {
    std::string name;              // the file name, ill-formed UTF-8 replaced by U+FFFD
    std::string path;              // the full path as found by the scan, ill-formed UTF-8 replaced
    std::uint64_t size_bytes = 0;  // of the directory entry itself: a link is not followed
    std::string modified_at;       // UTC "%Y-%m-%d %H:%M:%S"; empty when unknown or before 1970
    bool operator==(const LogFileInfo&) const = default;
};

struct LogFileContent {
    std::string path;     // the canonical path of the file
    std::string content;  // the chosen lines joined by line feeds, none after the last
    std::uint64_t total_lines = 0;
    std::uint64_t offset = 0;  // 0-based index of the first chosen line
    std::uint64_t lines_returned = 0;
    bool operator==(const LogFileContent&) const = default;
};

// File names never listed or read, compared with the lower-cased name.
inline constexpr std::array<std::string_view, 8> DENIED_LOG_FILE_NAMES = {
    "corlen.toml", "gcs-credentials.json", ".env",           "shadow", "passwd",
    "id_rsa",      "id_ed25519",           "authorized_keys"};

// Extensions of the files that are listed and read, compared lower-cased.
inline constexpr std::array<std::string_view, 4> k_log_file_extensions = {"log", "err", "out",
                                                                          "gz"};

// Files larger than this are read only as a tail or a page.
inline constexpr std::uint64_t k_max_unpaged_bytes = 52'428'800;  // 50 MiB
// One read returns at most this many bytes of lines, whatever tail or limit asks for: a page of
// a large file holds the whole lines that fit, and never more than a whole file may.
inline constexpr std::uint64_t k_max_page_bytes = k_max_unpaged_bytes;
inline constexpr std::uint64_t k_default_page_limit = 500;
// Levels below the listed directory that are still scanned.
inline constexpr unsigned k_max_scan_depth = 3;

// The name of "/usr/local/var/log" among the sources. On macOS Homebrew's programs log there; on
// Linux it is the local hierarchy's, outside the package manager: the system service's own
// standard output and error among them.
#if defined(__APPLE__)
inline constexpr std::string_view k_local_logs_name = "Homebrew Logs";
#else
inline constexpr std::string_view k_local_logs_name = "Local Logs";
#endif

// "Corlen" (the configuration directory), "System Logs" ("/var/log"), `k_local_logs_name`
// ("/usr/local/var/log"), then "Docker Compose" (the Compose file's directory) when the
// configuration loads and names one that may be a root. Never fails; a configuration that cannot
// be loaded only drops the last entry.
[[nodiscard]] std::vector<LogSource> known_log_sources();

// The canonical form of `path` (links, "." and ".." resolved) when it lies inside an allowed root
// and its last component is not a denied name. Fails with `Validation` "Cannot resolve path
// '{}': {}" (control characters of the path shown as "\xNN") when it cannot be resolved or holds
// a NUL byte, `PermissionDenied` "Access to '{}' is not allowed" (the last component) for a
// denied name, and `PermissionDenied` "Path '{}' is outside allowed log directories" (the
// canonical path) otherwise.
[[nodiscard]] error::Result<std::filesystem::path> validate_log_path(std::string_view path);

// The log files under the directory `path` and up to `k_max_scan_depth` levels below it, newest
// first (stable; entries without a time last). Fails as `validate_log_path`; a path naming a
// file, and directories or entries that cannot be read, give no entries rather than an error.
[[nodiscard]] error::Result<std::vector<LogFileInfo>> list_log_dir(std::string_view path);

// The log files of every `known_log_sources` entry merged: each source's `list_log_dir` in source
// order, then sorted newest first (stable, so equal times keep source order; entries without a
// time last). A source that cannot be listed is left out, so a missing directory never hides the
// others. Never fails.
[[nodiscard]] std::vector<LogFileInfo> list_known_log_files();

// Appends the log files of `directory` to `out`, recursing into subdirectories (links to
// directories included) while `depth` is at most `k_max_scan_depth`. Files are kept when their
// extension is one of `k_log_file_extensions` and their name is not denied. Unreadable
// directories and entries are passed over; an error from a deeper level ends the scan.
[[nodiscard]] error::Result<void> scan_log_dir(const std::filesystem::path& directory,
                                               unsigned depth, std::vector<LogFileInfo>& out);

// Reads the lines of the log file `path`:
// - `tail` given and not 0: the last `tail` lines (it wins over `offset`);
// - `tail` 0: every line;
// - else `offset` given: up to `limit` (default `k_default_page_limit`) lines from `offset`;
//   an offset past the end gives no lines and `offset` = the line count;
// - else every line (`limit` alone has no effect).
// Lines split at line feeds, a carriage return before one dropped, a final one giving no empty
// line. At most `k_max_page_bytes` of lines are returned: a tail keeps the last lines that fit
// (`offset` = the line count less the lines returned), a page the first ones; a single line
// longer than that fails with `Validation` "Line {n} is longer than 50 MB — too long to show".
// Fails as `validate_log_path`; with `PermissionDenied` "Access to '{}' is not allowed" (the file
// name) when the extension is not a log extension, and "Access to '{}' is not allowed: the file has
// more than one hard link" for a file with other names (listing still shows it); with `Validation`
// "File is {} MB — use tail or pagination to read large files" for a file over
// `k_max_unpaged_bytes` without a non-zero tail or an offset; with `Io` when the file cannot be
// opened or read, is not a regular file, was replaced after its path was checked, or is not valid
// UTF-8 (a ".gz" file).
// Memory stays bounded by the returned lines: the whole file is only streamed through.
[[nodiscard]] error::Result<LogFileContent> read_log_page(std::string_view path,
                                                          std::optional<std::uint64_t> tail,
                                                          std::optional<std::uint64_t> offset,
                                                          std::optional<std::uint64_t> limit);

// The JSON forms: the fields as keys, in declaration order.
[[nodiscard]] nlohmann::ordered_json to_json(const LogSource& source);
[[nodiscard]] nlohmann::ordered_json to_json(const LogFileInfo& info);
[[nodiscard]] nlohmann::ordered_json to_json(const LogFileContent& content);

}  // namespace corlen::logs
