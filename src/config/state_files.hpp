// The names of the files the program keeps as its own state in the configuration directory, in
// one list, so whatever writes files there from outside (an inbox attachment) can tell them from
// the rest. The modules that own these files take their names from here. Pure; safe from any
// thread.
#pragma once

#include <string_view>

namespace corlen::config {

inline constexpr std::string_view k_backup_history_file = "backups.toml";
inline constexpr std::string_view k_update_history_file = "update_history.toml";
inline constexpr std::string_view k_shell_audit_file = "shell_audit.toml";
inline constexpr std::string_view k_binlog_state_file = "binlog-lan-state.json";
inline constexpr std::string_view k_certs_folder = "certs";
inline constexpr std::string_view k_backups_folder = "backups";
// Lock files end in this, so a new lock is covered without being listed.
inline constexpr std::string_view k_lock_file_suffix = ".lock";

// Whether `name` (one file name, no folder) names one of the program's own files in the
// configuration directory: `corlen.toml`, the key file, the broker password, the daemon's log,
// the histories, the audit, the binary-log shipping state, any lock file, and the folders
// `downloads`, `certs` and `backups`. Compared without regard to ASCII case, as a file system
// that ignores case would find the file.
[[nodiscard]] bool is_own_state_file(std::string_view name);

}  // namespace corlen::config
