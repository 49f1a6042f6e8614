// The desktop's backup commands: run a backup now, list the history, restore one backup, ship the
// binary logs to the LAN share now, the shipping's state, and the LAN folder check.
//
// Each decodes its arguments before any work and answers once; the work is the backup module's,
// which takes its run lock itself (a second backup or restore is refused with its text). None
// keeps state; each may run on any thread, and calls may overlap.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// `type` (text): exactly "full" or "partial", else "Invalid backup type" with nothing recorded.
// The `BackupResult` of `backup::run_backup`, or the display text of its error.
[[nodiscard]] Answer start_backup(const Arguments& args);

// No arguments. Every `BackupRecord` of the history, newest first (`error` left out when absent),
// or the display text of the history's error.
[[nodiscard]] Answer get_backup_history(const Arguments& args);

// `backupId` (text). Null once `backup::restore_from_backup` has restored it, or the display
// text of its error.
[[nodiscard]] Answer restore_backup(const Arguments& args);

// `path` (text). Null when `backup::validate_lan_path` takes the folder, else its own text.
[[nodiscard]] Answer validate_lan_path(const Arguments& args);

// No arguments. The `BinlogShipResult` of `backup::ship_binlogs_to_lan`, or the user-facing
// text of its error.
[[nodiscard]] Answer ship_binlogs_lan(const Arguments& args);

// No arguments. The `BinlogStatus` of `backup::binlog_status`, or the user-facing text of the
// configuration's error.
[[nodiscard]] Answer get_binlog_status(const Arguments& args);

}  // namespace corlen::commands
