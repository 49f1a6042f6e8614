// Runs the SQL files of a backup archive over connections of the restore's own, as the mysql
// client would run each file (sql_script.hpp), without a client process per file. Statements go
// in batches of one round trip each, a batch ending where the reader must learn how the session
// now reads quotes (after a statement that may change the SQL mode). A large table's dump is
// read, inflated and cut into statements on a thread of its own while the statements before run,
// so the server never waits for the next one; a few MiB at most are held ahead. A small one is
// read on the loading thread as it goes. An object file (view, trigger, routine, event) goes to
// the server in few round trips. Only statements a backup writes for the file's object are sent
// (statement_check.hpp).
//
// Thread safety: distinct loads may run at once, each with its own sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/statement_check.hpp"
#include "error/error.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/zip_reader.hpp"

namespace corlen::backup {

// The server's max_allowed_packet (the session's, as it is at login), which a restore reads once
// and hands to the loads. Errors: `MySqlConnection` "mysql restore failed: {}" in the client's
// words when it cannot be asked, or "...: the server gave no max_allowed_packet".
[[nodiscard]] error::Result<std::uint64_t> server_max_allowed_packet(infra::MySqlPool& pool);

// Runs the statements of entry `entry` of `archive`, the table file `file` (through a reader
// leased for the load; `size`, its size as the archive's directory says, tells whether it is read
// ahead) on a session of `pool` (a pool for scripts), in order with `database` as the current
// database (where the table loads: its folder's database, or one beside it), stopping at the
// first one the server refuses. Each statement is checked (`StatementCheck` of `file`) before it
// is sent, and none is read past `max_allowed_packet` (the server's, `server_max_allowed_packet`).
// Rows are committed some MiB of statements at a time; what ran before a refused statement stays.
// When a statement is refused, here or by the server, the rest of the entry is read (not sent) to
// learn whether it is damaged.
// Errors, the first that applies: `StatementCheck::for_file`'s, before anything is read;
// `Io` "the archive is damaged: {path} fails its check" (`damaged_entry`) when its data fails its
// checksum or cannot be inflated (also when statements ran: a checksum is known only at the end);
// the archive's `Io` when the entry cannot be opened, or when no thread can be started;
// `Validation` "{path} holds a statement a backup never writes: {kind}" (`StatementCheck::check`);
// `Validation` "{path} holds a statement larger than the server's max_allowed_packet (64 MiB):
// raise it with SET GLOBAL max_allowed_packet";
// `MySqlConnection` "mysql restore failed: {}" with the line the client would print, "ERROR
// {number} ({SQLSTATE}) at line {line}: {the server's text}" (`mysql_client_error_text`: a few
// lines, each cut short), for a statement the server refused ("ERROR 1049 (42000): ..." for the
// database), or with the client's text for a command the client would not run, or with the
// connection's own text when none can be had or it failed.
[[nodiscard]] error::Result<void> load_table_entry(infra::MySqlPool& pool,
                                                   infra::ZipReaders& archive, std::uint64_t entry,
                                                   std::uint64_t size, const std::string& database,
                                                   const ArchiveFile& file,
                                                   std::uint64_t max_allowed_packet);

// Runs `statements` (whole statements that leave how quotes read as it is) in one round trip on a
// session of `pool`, stopping at the first one the server refuses. Errors: `MySqlConnection`
// "mysql command failed: {}" in the client's words, as `load_table_entry` gives them.
[[nodiscard]] error::Result<void> run_statements(infra::MySqlPool& pool,
                                                 std::span<const std::string> statements);

// One object file of a database: a bare CREATE under the session its object was made in.
struct ObjectEntry {
    std::string_view kind;  // its folder: "routines", "views", "triggers" or "events"
    std::uint64_t index = 0;
    std::string file;  // its name in the folder, "{object}.sql"
};

// Runs the object files `objects` of `database`, which lie in the archive's folder `folder`, in
// order, on sessions of `pool` (a pool for scripts) with `database` as the current database: per
// file the statement that drops the object it replaces (so a restore over a live database brings
// back the backed-up definition), then the file's statements. Every statement of a file is
// checked (`StatementCheck`) before any of the file is sent, and again as it is sent. A file
// whose reading does not hang on how the session reads quotes (one without a backslash) goes in
// few round trips, its definition alone (`MySqlSession::execute_alone`); any other statement by
// statement. A file that fails is left with its session, so what it set stays out of the files
// after it. Returns each file's error, none when it loaded: as `load_table_entry` gives them (a
// file larger than `max_allowed_packet` and 1 MiB is refused as holding a statement larger than
// it), the line counted in the file (none for the statement that drops the object).
// Reads the object file `entry` whole (through `reader`) and checks each statement as
// `load_object_entries` does, without sending anything: the damage, the statement no backup
// writes, or the statement over `max_allowed_packet` that loading it would meet.
[[nodiscard]] error::Result<void> check_object_entry(const infra::ZipReader& reader,
                                                     std::uint64_t entry, const ArchiveFile& file,
                                                     std::uint64_t max_allowed_packet);

[[nodiscard]] std::vector<std::optional<error::AppError>> load_object_entries(
    infra::MySqlPool& pool, infra::ZipReaders& archive, const std::string& database,
    std::string_view folder, std::span<const ObjectEntry> objects,
    std::uint64_t max_allowed_packet);

}  // namespace corlen::backup
