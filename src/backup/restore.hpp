// Brings a completed backup back into the MySQL server: finds its archive (locally, in Cloud
// Storage, on the LAN share) and runs its SQL files, each straight from the archive as it is
// taken: nothing of the archive is written out. The files of a structured backup run over
// connections of the restore's own, read as the mysql client would read them (sql_script.hpp),
// into databases beside the live ones until every table has loaded; a legacy backup's one file
// goes through the mysql client.
//
// Thread safety: a restore holds the run lock of the backups (run_lock.hpp), so it never runs
// beside a backup or another restore, in this process or another.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "backup/staging.hpp"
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
// the history is not changed. Before anything is loaded, the archive's folders are checked (none
// of the server's own databases), every object its manifest lists must be in it, and every object
// file is read whole against its checksum. The tables of all databases then load, several at once
// over the restore's own connections and the largest first, into staging databases beside the
// live ones (staging.hpp); only once every table has loaded do they replace the live tables, all
// in one rename, and then the routines, views, triggers and events of a few databases at once are
// made, each database's kind after kind and each kind by name over one session (a file that fails
// is named with its own line number, and the next file gets a new session); views that fail are
// tried again after all databases, while a pass brings one more back. The live tables and
// databases the backup does not hold are left as they are. Returns what was replaced and kept.
// Errors: `Validation` for an id that does not have the form of `backup_id_for` (before anything
// is read), for a backup that did not complete, for a partial backup (its table files would empty
// the tables) and for an archive holding a system database's folder; the busy refusal while a
// backup or another restore runs (before anything is read); the configuration's or the history's;
// `NotFound` "Backup '{}'", and `NotFound` naming the archive and the places looked in when it is
// nowhere; `Io` for the archive, "the archive is damaged: ..." for an entry that fails its check
// or a manifest that lists an object the archive lacks; `NotFound` "No restorable content found
// in backup zip"; `Incomplete` "Restore failed, nothing was changed: ..." when a table did not
// load or the tables could not be put in place (the live databases are then as they were), and
// "Restore incomplete: the backup's tables were put in place, but ..." when object files failed
// after that. The client's texts never carry the statement it echoes (`mysql_client_error_text`).
[[nodiscard]] error::Result<RestoreSummary> restore_from_backup(std::string_view backup_id);

// Undoes on the configured server what a restore that was killed or lost its server left there
// (`recover_interrupted_restore`), for the program's start. Nothing happens while a backup or
// restore runs (it does this itself) or when no server is configured; a failure is logged.
void recover_interrupted_restore_at_start();

// What a restore replaced and kept, a sentence a line, for a person: the tables the backup's
// replaced, those it added and the databases it made; the live tables and databases it left as
// they were. Long lists name the first few.
[[nodiscard]] std::vector<std::string> summary_lines(const RestoreSummary& summary);

// Runs `file` through the mysql client (locally, else in the MySQL container), with `database`
// as its default database when given. The file is read by the client as it goes, in binary mode
// (no client commands but DELIMITER, so a file cannot start a shell). Fails with `Io` when the
// file cannot be read, with `MySqlConnection` "mysql restore failed: {}" and the client's error
// (`mysql_client_error_text`) when the client fails.
[[nodiscard]] error::Result<void> import_sql_file(const config::CorlenConfig& config,
                                                  const std::filesystem::path& file,
                                                  const std::optional<std::string>& database);

}  // namespace corlen::backup
