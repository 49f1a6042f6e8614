// Loads a table's dump from a backup archive over a connection of the restore's own, as the mysql
// client would run the file (sql_script.hpp), without a client process per table: the entry is
// read, inflated and cut into statements on a thread of its own while the statements before it
// run, so the server never waits for the next one; a few MiB at most are held ahead.
//
// Thread safety: distinct loads may run at once, each with its own session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/error.hpp"
#include "infra/mysql_pool.hpp"

namespace corlen::backup {

// Runs the statements of entry `entry` of `archive` on `session` (a connection for scripts), in
// order with `database` as the current database, stopping at the first one the server refuses.
// Errors: the archive's `Io` when the entry cannot be read or its data is damaged (also when its
// statements ran: a checksum is known only at the end), or when no thread can be started;
// `MySqlConnection` "mysql restore failed: {}" with the line the client would print, "ERROR
// {number} ({SQLSTATE}) at line {line}: {the server's text}" (`mysql_client_error_text`: a few
// lines, each cut short), for a statement the server refused ("ERROR 1049 (42000): ..." for the
// database), or with the client's text for a command the client would not run, or the
// connection's error when it failed.
[[nodiscard]] error::Result<void> load_table_entry(infra::MySqlSession& session,
                                                   const std::filesystem::path& archive,
                                                   std::uint64_t entry,
                                                   const std::string& database);

}  // namespace corlen::backup
