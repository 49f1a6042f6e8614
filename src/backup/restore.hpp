// Brings a completed backup back into the MySQL server: finds its archive (locally, in Cloud
// Storage, on the LAN share) and runs its SQL files, each straight from the archive as it is
// taken: nothing of the archive is written out. The files of a structured backup run over
// connections of the restore's own, read as the mysql client would read them (sql_script.hpp),
// the databases created first in one round trip; a legacy backup's one file goes through the mysql
// client.
//
// Thread safety: a restore holds the run lock of the backups (run_lock.hpp), so it never runs
// beside a backup or another restore, in this process or another.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/records.hpp"
#include "error/error.hpp"

namespace corlen::backup {

// Whether the restore takes this backup: a completed full one (a partial backup's table files
// would empty the tables).
[[nodiscard]] bool is_restorable(const config::BackupRecord& record);

// The id of the newest backup of the history that `is_restorable`; absent when there is none.
// Fails with the history's error.
[[nodiscard]] error::Result<std::optional<std::string>> latest_restorable_backup_id();

// Restores the backup `backup_id` of the history. A fetched archive stays in the backups directory;
// the history is not changed. Every database is created first; then the tables of all databases
// load several at once over the restore's own connections, the largest first; then the routines,
// views, triggers and events of a few databases at once, each database's kind after kind and each
// kind by name over one session (a file that fails is named with its own line number, and the
// next file gets a new session); views that fail are tried again after all databases, while a
// pass brings one more back. An entry whose data is
// damaged fails as that file. Errors: `Validation` for an id that does not have the form of
// `backup_id_for` (before anything is read); `Validation` `k_backup_busy_message` while a backup or
// another restore runs (before anything is read); the configuration's or the history's; `NotFound`
// "Backup '{}'"; `InvalidConfig` for a backup that did not complete or whose archive is nowhere;
// `Validation` for a partial backup (its table files would empty the tables); `Io` for the archive;
// `NotFound` "No restorable content found in backup zip"; the mysql client's `MySqlConnection`;
// `Incomplete` "Restore incomplete: {n} of {m} SQL files could not be restored ({the first few});
// first error: {its text}" when some files failed to import or could not be read from the archive,
// after every other file was imported. The client's texts never carry the statement it echoes
// (`mysql_client_error_text`).
[[nodiscard]] error::Result<void> restore_from_backup(std::string_view backup_id);

// Runs `file` through the mysql client (locally, else in the MySQL container), with `database`
// as its default database when given. The file is read by the client as it goes, in binary mode
// (no client commands but DELIMITER, so a file cannot start a shell). Fails with `Io` when the
// file cannot be read, with `MySqlConnection` "mysql restore failed: {}" and the client's error
// (`mysql_client_error_text`) when the client fails.
[[nodiscard]] error::Result<void> import_sql_file(const config::CorlenConfig& config,
                                                  const std::filesystem::path& file,
                                                  const std::optional<std::string>& database);

}  // namespace corlen::backup
