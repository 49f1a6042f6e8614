// Decides whether a statement of a backup archive is one that a backup writes for the object its
// file is named after, in the database its folder names, so a restore runs nothing else of an
// archive (archives come from the backups folder, the LAN share and the cloud: outside input).
//
// What passes, per file: the session settings a dump sets around its statements (the character
// sets, collation, SQL mode, time zone and checks of the session, saved into and brought back
// from user variables); in a table's file the DROP and CREATE of that table, INSERTs of plain
// values into it, and what mysqldump wrote around them (ALTER TABLE ... DISABLE/ENABLE KEYS, LOCK
// and UNLOCK TABLES); in a sequence's file its DROP, CREATE SEQUENCE and SETVAL; in a view's,
// routine's, trigger's or event's file the DROP of that object, its CREATE and the ALTER DATABASE
// of its own collation. A stored program's or a view's body is data: only the statement's head is
// read, and such a statement must go to the server alone (`Sending::alone`), so the server itself
// refuses anything after the body. Comments are passed over; the text of an executable comment
// (/*!50003 ... */) is read as code, as a server runs it.
//
// Thread safety: pure functions and immutable values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "infra/mysql_pool.hpp"

namespace corlen::backup {

// One SQL file of an archive, as the archive names it.
struct ArchiveFile {
    std::string folder;  // the database's folder ("clinic"; unsafe bytes as %XX)
    std::string kind;    // "tables", "sequences", "views", "routines", "triggers" or "events"
    std::string file;    // "{object}.sql"
};

// "clinic/tables/visits.sql": how messages name `file`.
[[nodiscard]] std::string archive_path(const ArchiveFile& file);

// Whether `database` is one of the server's own (mysql, sys, performance_schema,
// information_schema), in any case: a backup never holds them, and a restore must never write
// into them.
[[nodiscard]] bool is_system_database(std::string_view database);

// The error of an archive file whose data fails its checksum or cannot be inflated: `Io` "the
// archive is damaged: {path} fails its check" (no data of it quoted).
[[nodiscard]] error::AppError damaged_entry(const ArchiveFile& file);

class StatementCheck {
  public:
    // How a statement that passed must go to the server.
    enum class Sending {
        with_others,  // in a batch with others is safe: it holds exactly one statement
        alone,        // by itself, as one statement (`MySqlSession::execute_alone`): a body
    };

    // The check for the statements of `file`. Fails with `Validation` "{path} is not a file a
    // backup writes" for a kind or a name no backup gives, and "{path} lies in the system database
    // {name}, which a backup never holds" for a system database's folder.
    [[nodiscard]] static error::Result<StatementCheck> for_file(const ArchiveFile& file);

    // Checks `statement` (one statement's text as the script reader hands it out, without its
    // delimiter) read as a session with `quoting` reads it. Fails with `Validation` "{path} holds a
    // statement a backup never writes: {kind}" ({kind} its first words, "DROP DATABASE", "SET
    // GLOBAL", "GRANT": never data of it).
    [[nodiscard]] error::Result<Sending> check(std::string_view statement,
                                               const infra::MySqlQuoting& quoting) const;

    // The file's path as `archive_path` gives it.
    [[nodiscard]] const std::string& path() const { return m_path; }

    enum class Kind { table, sequence, view, routine, trigger, event };

  private:
    StatementCheck() = default;

    // Constant after construction.
    Kind m_kind = Kind::table;
    std::string m_database;
    std::string m_object;
    bool m_function_only = false;  // a routine file marked as a function's
    std::string m_path;
};

// How a session that reads quotes as `before` says reads them after `statement`, when the
// statement itself tells: a SET of the SQL mode to a literal (a dump's "SET sql_mode = '...'"),
// or of other variables alone. None when only the server knows (the mode from a variable, or its
// DEFAULT), or for any other statement.
[[nodiscard]] std::optional<infra::MySqlQuoting> quoting_after(std::string_view statement,
                                                               const infra::MySqlQuoting& before);

// The statement's kind as refusals name it: its first words in capitals ("DROP DATABASE", "SET
// GLOBAL", "SELECT"), never more than a few short words.
[[nodiscard]] std::string statement_kind(std::string_view statement,
                                         const infra::MySqlQuoting& quoting);

}  // namespace corlen::backup
