/*
 * Swaps a backup's tables into a live MySQL server through staging databases, keeping a journal on
 * the server itself so that an unfinished swap can be undone. begin() clears what dead restores
 * left, takes a lock and makes the journal and the staging databases; hold_sequence_names() may
 * then reserve names, put_in_place() moves the tables with one RENAME TABLE, and finish() drops
 * the working databases. A failure before the rename leads to abandon(), which reads the journal
 * to put triggers back and remove what was made. recover_interrupted_restore() works from the
 * journal alone, once the restore that wrote it is gone.
 */
#include "backup/staging.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "backup/dump.hpp"
#include "infra/logging.hpp"

namespace corlen::backup {
namespace {

constexpr std::string_view k_target = "tavo_corlen::backup";
// Each restore's databases: "tavo_corlen_restore_{token}" (the journal, and the name of the lock
// its restore holds while it runs), "..._{token}_new_{n}" and "..._{token}_old_{n}".
constexpr std::string_view k_prefix = "tavo_corlen_restore_";
constexpr std::string_view k_staged_infix = "_new_";
constexpr std::string_view k_old_infix = "_old_";

// The index is the database's position in the restore: the one at position 0 stages in "..._new_0"
// and its replaced tables go to "..._old_0". A journal name has 20 + 8 = 28 characters, so with a
// five-character infix and even a 20-digit index it is 53, under the server's limit of 64.
std::string numbered(std::string_view journal, std::string_view infix, std::size_t index) {
    return fmt::format("{}{}{}", journal, infix, index);
}

// The journal a restore database belongs to.
std::string journal_of(std::string_view database) {
    // Cuts at the first underscore after the prefix: of "tavo_corlen_restore_0a1b2c3d_new_2" the
    // rest is "0a1b2c3d_new_2", which gives the token 0a1b2c3d. A journal's own name has no
    // further underscore, so find() returns npos and the whole rest is kept. The name must start
    // with the prefix; substr() throws on one shorter than that.
    const std::string_view rest = database.substr(k_prefix.size());
    return std::string(k_prefix) + std::string(rest.substr(0, rest.find('_')));
}

// Zero-padded hex, so 255 gives "000000ff". It holds no underscore, which journal_of() relies on
// to see where the token ends.
std::string new_token() {
    std::random_device random;
    return fmt::format("{:08x}", random());
}

std::string quote(std::string_view name) {
    return infra::quote_identifier(name);
}

// Qualified with the journal's database, so a statement works whatever database the session has
// selected.
std::string journal_table(std::string_view journal, std::string_view table) {
    return quote(journal) + "." + quote(table);
}

// Bytes as a literal that reads the same under any SQL mode (NO_BACKSLASH_ESCAPES included).
std::string bytes_literal(std::string_view bytes) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    // The two bytes "a_" come out as X'615F': two digits a byte, and three characters for the X
    // and the quotes, which is the size reserved below.
    std::string out = "X'";
    out.reserve(bytes.size() * 2 + 3);
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative, and shifting it would index
        // before the digits; as unsigned it gives C and 3.
        const auto byte = static_cast<unsigned char>(c);
        out += k_digits[byte >> 4];
        out += k_digits[byte & 0x0f];
    }
    out += '\'';
    return out;
}

// A name as a text to compare with the server's catalogue.
std::string name_literal(std::string_view name) {
    // The introducer makes the hex a character string instead of a binary one, so the comparison
    // follows a text collation: "shop" becomes _utf8mb4 X'73686F70'.
    return "_utf8mb4 " + bytes_literal(name);
}

error::AppError server_error(const error::AppError& error) {
    return mysql_error(error);
}

// Passes a failure through server_error(), so callers can hand the error on as it is.
error::Result<infra::QueryResult> query(infra::MySqlSession& session, const std::string& sql) {
    auto result = session.query(sql);
    if (!result) {
        return std::unexpected(server_error(result.error()));
    }
    return result;
}

error::Result<void> execute(infra::MySqlSession& session, const std::string& sql) {
    if (auto done = session.execute(sql); !done) {
        return std::unexpected(server_error(done.error()));
    }
    return {};
}

// A NULL and a column that is not there both read as an empty string. The lock checks count on
// this: GET_LOCK's NULL on an error is then simply not "1".
std::string text(const std::vector<std::optional<std::string>>& row, std::size_t column) {
    return column < row.size() && row[column] ? *row[column] : std::string();
}

// The first column of every row.
error::Result<std::vector<std::string>> names(infra::MySqlSession& session, const std::string& sql) {
    auto result = query(session, sql);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    std::vector<std::string> found;
    for (const auto& row : result->rows) {
        found.push_back(text(row, 0));
    }
    return found;
}

// Excludes views instead of asking for base tables, because MariaDB lists sequences here under a
// type of their own, and they have to be moved along with the tables.
error::Result<std::vector<std::string>> tables_of(infra::MySqlSession& session,
                                                  std::string_view database) {
    return names(session, fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                      "TABLE_SCHEMA = {} AND TABLE_TYPE <> 'VIEW' ORDER BY 1",
                                      name_literal(database)));
}

// The escaped underscores match only themselves; bare ones are wildcards in LIKE and would let
// other names through.
error::Result<std::vector<std::string>> restore_databases(infra::MySqlSession& session) {
    return names(session, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME "
                          "LIKE 'tavo\\_corlen\\_restore\\_%' ORDER BY 1");
}

// Drops `databases`, foreign keys unchecked: a kept table may still refer to a dropped one.
error::Result<void> drop_databases(infra::MySqlSession& session,
                                   const std::vector<std::string>& databases) {
    // The setting belongs to the session, so it has to be made on the same connection that runs
    // the drops.
    if (auto off = execute(session, "SET foreign_key_checks = 0"); !off) {
        return off;
    }
    for (const std::string& database : databases) {
        // IF EXISTS lets a repeated attempt pass over databases that an earlier one dropped, or
        // that were never made. The first failure ends the loop, so whatever stands last in the
        // list outlives all that comes before it.
        if (auto dropped = execute(session, "DROP DATABASE IF EXISTS " + quote(database));
            !dropped) {
            return dropped;
        }
    }
    return {};
}

// A live trigger as the journal keeps it: its text in the character set of the client that made
// it, with the session it was made in.
struct KeptTrigger {
    std::string database;
    std::string name;
    std::string sql_mode;
    std::string character_set_client;
    std::string collation_connection;
    std::string statement;
};

// Works on a connection of its own, because USE and the result character set change the session,
// and the caller's must go on reading its results as text.
error::Result<KeptTrigger> read_trigger(infra::MySqlPool& pool, const std::string& database,
                                        const std::string& name) {
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(server_error(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    if (auto used = execute(session, "USE " + quote(database)); !used) {
        return std::unexpected(std::move(used.error()));
    }
    // The text as stored: converted to ours it could not be made again under its own client.
    if (auto binary = execute(session, "SET character_set_results = binary"); !binary) {
        return std::unexpected(std::move(binary.error()));
    }
    auto shown = query(session, "SHOW CREATE TRIGGER " + quote(name));
    if (!shown) {
        return std::unexpected(std::move(shown.error()));
    }
    // An empty answer is an error and not a trigger without text: the caller drops the live
    // trigger once it is kept, so a blank copy would lose it.
    if (shown->rows.empty()) {
        return std::unexpected(error::MySqlConnection{
            fmt::format("The trigger {}.{} could not be read", database, name)});
    }
    // Looks columns up by name, so the order in which the server returns them does not matter; a
    // missing one reads as empty.
    const auto value = [&](std::string_view column) {
        const std::string* found = column_value(*shown, shown->rows[0], column);
        return found != nullptr ? *found : std::string();
    };
    return KeptTrigger{database,
                       name,
                       value("sql_mode"),
                       value("character_set_client"),
                       value("collation_connection"),
                       value("SQL Original Statement")};
}

// Makes a kept trigger again, in its own session, under the settings it was made with.
error::Result<void> make_trigger(infra::MySqlPool& pool, const KeptTrigger& trigger) {
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(server_error(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    // USE comes first because the stored text may name its table without a database. The settings
    // must be in force before the text is sent: the server stores them with the trigger and reads
    // the text by them.
    const std::string statements[] = {
        "USE " + quote(trigger.database),
        "SET sql_mode = " + bytes_literal(trigger.sql_mode),
        "SET character_set_client = " + bytes_literal(trigger.character_set_client),
        "SET collation_connection = " + bytes_literal(trigger.collation_connection),
    };
    for (const std::string& statement : statements) {
        if (auto done = execute(session, statement); !done) {
            return done;
        }
    }
    // The statement goes out as the bytes read_trigger() got, which are in the client character
    // set selected just above.
    if (auto made = session.execute(trigger.statement); !made) {
        return std::unexpected(server_error(made.error()));
    }
    return {};
}

error::Result<std::vector<KeptTrigger>> journal_triggers(infra::MySqlSession& session,
                                                        std::string_view journal) {
    // The column order here is the order of KeptTrigger's fields, which the loop below fills by
    // position. Ordering by seq gives the triggers back as put_in_place() noted them.
    auto result = query(session, fmt::format("SELECT db, name, sql_mode, character_set_client, "
                                             "collation_connection, statement FROM {} ORDER BY seq",
                                             journal_table(journal, "triggers")));
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    std::vector<KeptTrigger> triggers;
    for (const auto& row : result->rows) {
        triggers.push_back(
            {text(row, 0), text(row, 1), text(row, 2), text(row, 3), text(row, 4), text(row, 5)});
    }
    return triggers;
}

// Makes the journal's triggers that do not exist now: the ones dropped before a rename that did
// not happen.
error::Result<void> restore_triggers(infra::MySqlPool& pool, infra::MySqlSession& session,
                                     std::string_view journal) {
    auto triggers = journal_triggers(session, journal);
    if (!triggers) {
        return std::unexpected(std::move(triggers.error()));
    }
    for (const KeptTrigger& trigger : *triggers) {
        auto there = names(session, fmt::format("SELECT TRIGGER_NAME FROM "
                                                "information_schema.TRIGGERS WHERE "
                                                "TRIGGER_SCHEMA = {} AND TRIGGER_NAME = {}",
                                                name_literal(trigger.database),
                                                name_literal(trigger.name)));
        if (!there) {
            return std::unexpected(std::move(there.error()));
        }
        // Triggers are noted first and dropped afterwards, so some may still stand. With a, b and
        // c noted and only a dropped, a is made and the others are passed over, which also lets
        // this be run again after a failure.
        if (!there->empty()) {
            continue;
        }
        if (auto made = make_trigger(pool, trigger); !made) {
            return made;
        }
        infra::log::info(k_target, "Trigger {}.{} made again", trigger.database, trigger.name);
    }
    return {};
}

// Drops the empty sequences the journal says the restore made, when the rename did not take them.
error::Result<void> drop_placeholders(infra::MySqlSession& session, std::string_view journal) {
    auto made = query(session, fmt::format("SELECT db, name FROM {}", journal_table(journal, "placeholders")));
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    for (const auto& row : made->rows) {
        // A sequence is noted before it is made, so a row may name one that never came to be; IF
        // EXISTS passes over it.
        if (auto dropped = execute(session, fmt::format("DROP SEQUENCE IF EXISTS {}.{}",
                                                        quote(text(row, 0)), quote(text(row, 1))));
            !dropped) {
            return dropped;
        }
    }
    return {};
}

// The databases the journal says the restore made, when they are still empty.
error::Result<std::vector<std::string>> made_and_empty(infra::MySqlSession& session,
                                                      std::string_view journal) {
    // created is set just before CREATE DATABASE, so databases that were on the server before the
    // restore are left out here and cannot be dropped as its own.
    auto made = names(session, fmt::format("SELECT name FROM {} WHERE created = 1",
                                           journal_table(journal, "targets")));
    if (!made) {
        return made;
    }
    std::vector<std::string> empty;
    for (const std::string& database : *made) {
        // Noted before it was made: the server may have refused it.
        auto there = names(session, fmt::format("SELECT SCHEMA_NAME FROM "
                                                "information_schema.SCHEMATA WHERE SCHEMA_NAME = {}",
                                                name_literal(database)));
        // One table or view is enough to keep the database: something was put there that dropping
        // it would destroy.
        auto held = names(session, fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES "
                                               "WHERE TABLE_SCHEMA = {} LIMIT 1",
                                               name_literal(database)));
        if (!there || !held) {
            return std::unexpected(std::move(!there ? there.error() : held.error()));
        }
        // A database that is not there has no tables either, so the second query alone would call
        // it empty; both answers are needed.
        if (!there->empty() && held->empty()) {
            empty.push_back(database);
        }
    }
    return empty;
}

// Whether the journal's tables were put in place: the rename moved all of them or none.
error::Result<bool> tables_placed(infra::MySqlSession& session, std::string_view journal) {
    // One row is enough to ask about, since a single RENAME TABLE moves all the tables together.
    auto moves = query(session, fmt::format("SELECT n, name FROM {} LIMIT 1",
                                            journal_table(journal, "moves")));
    if (!moves) {
        return std::unexpected(std::move(moves.error()));
    }
    // put_in_place() notes the moves before it renames, so without a row no rename was made.
    if (moves->rows.empty()) {
        return false;
    }
    // With n = 0 and the name "orders", this asks whether "orders" is still in "..._new_0". If it
    // is, the rename did not happen; if it is gone, it did.
    const std::string staged = fmt::format("{}{}{}", journal, k_staged_infix,
                                           text(moves->rows[0], 0));
    auto still = names(session, fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES "
                                            "WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
                                            name_literal(staged),
                                            name_literal(text(moves->rows[0], 1))));
    if (!still) {
        return std::unexpected(std::move(still.error()));
    }
    return still->empty();
}

}  // namespace

// Goes by the prefix alone, so journals, staging databases and those with the replaced tables all
// count. put_in_place() uses it to keep them out of the list of databases left alone.
bool is_restore_database(std::string_view name) {
    return name.starts_with(k_prefix);
}

namespace {

// Undoes what the restore of `journal` left: `databases` are that restore's.
error::Result<void> recover_one(infra::MySqlPool& pool, infra::MySqlSession& session,
                                const std::string& journal,
                                const std::vector<std::string>& databases) {
    std::vector<std::string> drop;
    // Without the journal there is no record of triggers, sequences or made databases to undo, so
    // the remaining databases are only dropped.
    if (std::find(databases.begin(), databases.end(), journal) != databases.end()) {
        auto state = names(session, "SELECT backup_id FROM " + journal_table(journal, "state"));
        // The id serves the log messages alone, so failing to read it does not stop the recovery.
        const std::string backup_id = state && !state->empty() ? state->front() : "(unknown)";
        // Whether the tables moved decides if the live side must be undone, so without an answer
        // nothing is dropped and the databases stay for another attempt.
        auto placed = tables_placed(session, journal);
        if (!placed) {
            return std::unexpected(std::move(placed.error()));
        }
        // Once the tables have moved, the restore is not reversed: the restored tables stay, and
        // dropping the "_old_" databases below removes the ones they replaced.
        if (*placed) {
            infra::log::error(k_target,
                              "The restore of backup {} was interrupted after its tables were put "
                              "in place: its views, routines, triggers and events may be missing. "
                              "Restore it again.",
                              backup_id);
        } else {
            if (auto made = restore_triggers(pool, session, journal); !made) {
                return made;
            }
            // Must come before made_and_empty(): a sequence left in a database the restore made
            // would count as content, and that database would be kept.
            if (auto dropped = drop_placeholders(session, journal); !dropped) {
                return dropped;
            }
            auto empty = made_and_empty(session, journal);
            if (!empty) {
                return std::unexpected(std::move(empty.error()));
            }
            drop = std::move(*empty);
            infra::log::warn(k_target,
                             "The restore of backup {} was interrupted before its tables were put "
                             "in place: what it loaded was removed, and the databases are as they "
                             "were.",
                             backup_id);
        }
    }
    // The journal goes last: should this stop halfway, the next start finds it again.
    for (const std::string& database : databases) {
        if (database != journal) {
            drop.push_back(database);
        }
    }
    if (std::find(databases.begin(), databases.end(), journal) != databases.end()) {
        drop.push_back(journal);
    }
    return drop_databases(session, drop);
}

}  // namespace

// Gives true when at least one restore was cleared away, and false when none was left or those
// found are still running. The first failure ends the loop, and the restores after it wait for the
// next call.
error::Result<bool> recover_interrupted_restore(infra::MySqlPool& pool) {
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(server_error(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    auto left = restore_databases(session);
    if (!left) {
        return std::unexpected(std::move(left.error()));
    }
    // Gathers each restore's databases under its journal's name, so "..._0a1b2c3d",
    // "..._0a1b2c3d_new_0" and "..._0a1b2c3d_old_0" are handled together, under one lock.
    std::map<std::string, std::vector<std::string>> restores;
    for (const std::string& database : *left) {
        restores[journal_of(database)].push_back(database);
    }
    bool recovered = false;
    for (const auto& [journal, databases] : restores) {
        // A restore holds its journal's lock while it runs, and the server lets it go when the
        // restore's connection ends: a lock that cannot be had is a restore still at work.
        auto locked = names(session, fmt::format("SELECT GET_LOCK({}, 0)", name_literal(journal)));
        if (!locked) {
            return std::unexpected(std::move(locked.error()));
        }
        // GET_LOCK with a timeout of 0 answers at once: 1 when taken, 0 when another connection
        // holds it, NULL on an error. Only 1 allows the databases to be touched.
        if (locked->empty() || locked->front() != "1") {
            continue;
        }
        // The outcome is looked at only after the lock is released, so a failed recovery does not
        // keep the lock on this connection and block later attempts.
        auto done = recover_one(pool, session, journal, databases);
        (void)names(session, fmt::format("SELECT RELEASE_LOCK({})", name_literal(journal)));
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        recovered = true;
    }
    return recovered;
}

// Only works out names; nothing is made on the server until begin() runs its statements.
RestoreStaging::RestoreStaging(infra::MySqlPool& pool,
                               std::vector<DatabaseDefinition> definitions)
    : m_pool(&pool),
      m_definitions(std::move(definitions)),
      m_journal(std::string(k_prefix) + new_token()) {
    for (const DatabaseDefinition& definition : m_definitions) {
        m_databases.push_back(definition.name);
    }
    // One index ties everything together: definition i, m_databases[i], m_staged[i], m_old[i] and
    // the journal's n. With shop and crm, crm is 1, loads into "..._new_1" and has its replaced
    // tables moved to "..._old_1". None of these lists may be reordered alone.
    for (std::size_t i = 0; i < m_databases.size(); ++i) {
        m_staged.push_back(numbered(m_journal, k_staged_infix, i));
        m_old.push_back(numbered(m_journal, k_old_infix, i));
    }
}

// Takes m_open away from the source, so that its destructor does nothing. begin() returns its
// local object by moving it, and without this the local's end would undo the restore just begun.
RestoreStaging::RestoreStaging(RestoreStaging&& other) noexcept
    : m_pool(other.m_pool),
      m_definitions(std::move(other.m_definitions)),
      m_journal(std::move(other.m_journal)),
      m_lock(std::move(other.m_lock)),
      m_databases(std::move(other.m_databases)),
      m_staged(std::move(other.m_staged)),
      m_old(std::move(other.m_old)),
      m_created(std::move(other.m_created)),
      m_placeholders(std::move(other.m_placeholders)),
      m_open(std::exchange(other.m_open, false)),
      m_placed(other.m_placed) {}

// Covers callers that return early: a restore opened but not put in place is undone here. Once the
// tables are in place nothing is undone, and the working databases stay until finish() or a later
// recovery drops them.
RestoreStaging::~RestoreStaging() {
    if (m_open && !m_placed) {
        abandon();
    }
}

error::Result<RestoreStaging> RestoreStaging::begin(infra::MySqlPool& pool,
                                                    std::string_view backup_id,
                                                    std::vector<DatabaseDefinition> databases) {
    // Runs before this restore has a journal, so it meets only those of others. If it fails no new
    // restore is started, and what is left stays as it was found.
    if (auto recovered = recover_interrupted_restore(pool); !recovered) {
        return std::unexpected(std::move(recovered.error()));
    }
    RestoreStaging staging(pool, std::move(databases));
    const std::string& journal = staging.m_journal;
    // Held on a connection of its own until the restore ends: the server lets it go should the
    // restore be killed, so only then is the journal another restore's to undo.
    auto lock = pool.lease();
    if (!lock) {
        return std::unexpected(server_error(lock.error()));
    }
    auto locked = query(**lock, fmt::format("SELECT GET_LOCK({}, 0)", name_literal(journal)));
    if (!locked) {
        return std::unexpected(std::move(locked.error()));
    }
    if (locked->rows.empty() || text(locked->rows[0], 0) != "1") {
        return std::unexpected(
            error::MySqlConnection{"The restore's lock " + journal + " could not be taken"});
    }
    // The lock is in hand before the journal is created, so a recovery elsewhere that sees the new
    // journal finds its lock taken and leaves it alone.
    staging.m_lock.emplace(std::move(*lock));
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(server_error(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    // The journal's database and tables come before the staging databases, so there is a place to
    // note things before there is anything to undo. Names and trigger texts are kept in binary
    // columns, to be read back byte for byte whatever character set the session uses.
    std::vector<std::string> statements = {
        "CREATE DATABASE " + quote(journal),
        fmt::format("CREATE TABLE {} (backup_id VARBINARY(255) NOT NULL) ENGINE=InnoDB",
                    journal_table(journal, "state")),
        fmt::format("INSERT INTO {} VALUES ({})", journal_table(journal, "state"),
                    bytes_literal(backup_id)),
        fmt::format("CREATE TABLE {} (n INT NOT NULL PRIMARY KEY, name VARBINARY(255) NOT NULL, "
                    "created TINYINT NOT NULL DEFAULT 0) ENGINE=InnoDB",
                    journal_table(journal, "targets")),
        fmt::format("CREATE TABLE {} (n INT NOT NULL, name VARBINARY(255) NOT NULL, "
                    "PRIMARY KEY (n, name)) ENGINE=InnoDB",
                    journal_table(journal, "moves")),
        fmt::format("CREATE TABLE {} (db VARBINARY(255) NOT NULL, name VARBINARY(255) NOT NULL, "
                    "PRIMARY KEY (db, name)) ENGINE=InnoDB",
                    journal_table(journal, "placeholders")),
        fmt::format("CREATE TABLE {} (seq INT NOT NULL PRIMARY KEY, db VARBINARY(255) NOT NULL, "
                    "name VARBINARY(255) NOT NULL, sql_mode BLOB NOT NULL, character_set_client "
                    "VARBINARY(64) NOT NULL, collation_connection VARBINARY(64) NOT NULL, "
                    "statement LONGBLOB NOT NULL) ENGINE=InnoDB",
                    journal_table(journal, "triggers")),
    };
    // created stays at its default of 0 here; it turns to 1 only when the restore is about to make
    // that database itself.
    for (std::size_t i = 0; i < staging.m_databases.size(); ++i) {
        statements.push_back(fmt::format("INSERT INTO {} (n, name) VALUES ({}, {})",
                                         journal_table(journal, "targets"), i,
                                         bytes_literal(staging.m_databases[i])));
    }
    for (std::size_t i = 0; i < staging.m_databases.size(); ++i) {
        statements.push_back("CREATE DATABASE " + quote(staging.m_staged[i]));
        statements.push_back("CREATE DATABASE " + quote(staging.m_old[i]));
    }
    staging.m_open = true;  // from the first statement on, whatever is made is undone
    for (const std::string& statement : statements) {
        if (auto done = execute(session, statement); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return staging;
}

// Expects the backup's tables to be loaded in the staging databases. It compares them with the
// live ones, notes the moves, makes the missing databases, notes and drops the triggers of tables
// to be replaced, and renames last. Errors before the first trigger is dropped simply return, and
// the destructor undoes the rest.
error::Result<RestoreSummary> RestoreStaging::put_in_place() {
    const std::string& journal = m_journal;
    auto lease = m_pool->lease();
    if (!lease) {
        return std::unexpected(server_error(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    RestoreSummary summary;
    auto live_databases = names(session, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
    if (!live_databases) {
        return std::unexpected(std::move(live_databases.error()));
    }
    // Read once and used for both the comparison and the later creation. Databases made by
    // hold_sequence_names() are already in it, so they are not created a second time.
    const std::set<std::string> live_set(live_databases->begin(), live_databases->end());
    const std::set<std::string> backup_set(m_databases.begin(), m_databases.end());
    for (const std::string& database : *live_databases) {
        const bool system = std::find(EXCLUDED_DATABASES.begin(), EXCLUDED_DATABASES.end(),
                                      database) != EXCLUDED_DATABASES.end();
        // Reports as kept only what the restore leaves alone: not the server's own databases, not
        // the working ones of a restore, and not those the backup also holds.
        if (!system && !is_restore_database(database) && !backup_set.contains(database)) {
            summary.kept_databases.push_back(database);
        }
    }

    std::string renames;
    std::vector<std::string> replaced_in;  // of `summary.replaced_tables`, the database
    std::vector<std::string> replaced_names;
    const auto add_rename = [&](const std::string& from_db, const std::string& table,
                                const std::string& to_db) {
        renames += fmt::format("{}{}.{} TO {}.{}", renames.empty() ? "" : ", ", quote(from_db),
                               quote(table), quote(to_db), quote(table));
    };
    std::string into_place;
    std::vector<std::string> moves;  // the journal's record of them
    for (std::size_t i = 0; i < m_databases.size(); ++i) {
        const std::string& database = m_databases[i];
        summary.restored_databases.push_back(database);
        auto staged = tables_of(session, m_staged[i]);
        if (!staged) {
            return std::unexpected(std::move(staged.error()));
        }
        std::vector<std::string> live;
        // hold_sequence_names() already made this one, so it is in live_set and the else branch
        // below will not report it as created.
        if (m_created.contains(database)) {
            summary.created_databases.push_back(database);
        }
        if (live_set.contains(database)) {
            auto listed = tables_of(session, database);
            if (!listed) {
                return std::unexpected(std::move(listed.error()));
            }
            live = std::move(*listed);
        } else {
            summary.created_databases.push_back(database);
        }
        const std::set<std::string> staged_set(staged->begin(), staged->end());
        for (const std::string& table : live) {
            if (m_placeholders.contains({database, table})) {
                add_rename(database, table, m_old[i]);  // an empty stand-in, not a live table
            } else if (staged_set.contains(table)) {
                summary.replaced_tables.push_back(database + "." + table);
                replaced_in.push_back(database);
                replaced_names.push_back(table);
                add_rename(database, table, m_old[i]);
            } else {
                summary.kept_tables.push_back(database + "." + table);
            }
        }
        const std::set<std::string> live_tables(live.begin(), live.end());
        for (const std::string& table : *staged) {
            // A name held by a placeholder counts as added, not replaced: what stood there was the
            // restore's own empty sequence.
            if (!live_tables.contains(table) || m_placeholders.contains({database, table})) {
                summary.added_tables.push_back(database + "." + table);
            }
            into_place += fmt::format("{}{}.{} TO {}.{}", into_place.empty() ? "" : ", ",
                                      quote(m_staged[i]), quote(table), quote(database),
                                      quote(table));
            moves.push_back(fmt::format("INSERT INTO {} VALUES ({}, {})",
                                          journal_table(journal, "moves"), i, bytes_literal(table)));
        }
    }

    // The moves have to be in the journal before the rename, because tables_placed() judges by
    // them whether it happened.
    for (const std::string& statement : moves) {
        if (auto done = execute(session, statement); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    // The databases the backup holds and the server lacks, each noted before it is made.
    for (std::size_t i = 0; i < m_databases.size(); ++i) {
        if (live_set.contains(m_databases[i])) {
            continue;
        }
        // If the restore dies between the two statements, the note names a database that does not
        // exist, which made_and_empty() passes over. The other way round, a new database would be
        // left with nothing to say whose it is.
        if (auto noted = execute(session, fmt::format("UPDATE {} SET created = 1 WHERE n = {}",
                                                      journal_table(journal, "targets"), i));
            !noted) {
            return std::unexpected(std::move(noted.error()));
        }
        // With the character set, collation and comment it had, where the backup knows them.
        if (auto made = execute(session, create_database_statement(m_definitions[i])); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }

    // The live tables' triggers: kept in the journal, then dropped, for a table with triggers
    // cannot move to another database.
    std::vector<KeptTrigger> triggers;
    // Looks only at tables that will be replaced; kept tables do not move and hold on to their
    // triggers. ACTION_ORDER lists triggers with the same timing and event in the order they fire,
    // and the journal's seq preserves it.
    for (std::size_t i = 0; i < replaced_names.size(); ++i) {
        auto found = names(session, fmt::format("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
                                                "WHERE EVENT_OBJECT_SCHEMA = {} AND "
                                                "EVENT_OBJECT_TABLE = {} ORDER BY ACTION_TIMING, "
                                                "EVENT_MANIPULATION, ACTION_ORDER",
                                                name_literal(replaced_in[i]),
                                                name_literal(replaced_names[i])));
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        for (const std::string& name : *found) {
            auto trigger = read_trigger(*m_pool, replaced_in[i], name);
            if (!trigger) {
                return std::unexpected(std::move(trigger.error()));
            }
            // triggers.size() is the next seq: 0 for the first trigger, 1 for the second, counting
            // on across tables, so the primary key stays unique.
            if (auto kept = execute(
                    session,
                    fmt::format("INSERT INTO {} VALUES ({}, {}, {}, {}, {}, {}, {})",
                                journal_table(journal, "triggers"), triggers.size(),
                                bytes_literal(trigger->database), bytes_literal(trigger->name),
                                bytes_literal(trigger->sql_mode),
                                bytes_literal(trigger->character_set_client),
                                bytes_literal(trigger->collation_connection),
                                bytes_literal(trigger->statement)));
                !kept) {
                return std::unexpected(std::move(kept.error()));
            }
            triggers.push_back(std::move(*trigger));
        }
    }
    // From the first dropped trigger on, live tables are without their triggers, so the undo runs
    // at once and not when the object is destroyed. Up to four leases are then held together: the
    // lock's, this method's, the one in abandon() and the one in make_trigger().
    const auto undo = [&](error::AppError failure) -> error::Result<RestoreSummary> {
        abandon();
        return std::unexpected(std::move(failure));
    };
    for (const KeptTrigger& trigger : triggers) {
        if (auto dropped = execute(session, fmt::format("DROP TRIGGER {}.{}",
                                                        quote(trigger.database),
                                                        quote(trigger.name)));
            !dropped) {
            return undo(std::move(dropped.error()));
        }
    }
    // The server renames from left to right, so live tables must leave before staged ones take
    // their names: shop.orders TO "..._old_0".orders, then "..._new_0".orders TO shop.orders. In
    // the other order the target name would still be taken.
    if (!into_place.empty()) {
        // One statement: the server renames every table or none.
        const std::string all = "RENAME TABLE " + renames + (renames.empty() ? "" : ", ") +
                                into_place;
        if (auto renamed = execute(session, all); !renamed) {
            return undo(std::move(renamed.error()));
        }
    }
    // From here on abandon() and the destructor do nothing: the staged tables are the live ones
    // now, and undoing by the journal would no longer fit.
    m_placed = true;
    infra::log::info(k_target,
                     "Restored tables put in place: {} replaced, {} added, {} live tables kept",
                     summary.replaced_tables.size(), summary.added_tables.size(),
                     summary.kept_tables.size());
    return summary;
}

// To be called after put_in_place() has succeeded. It drops the "_old_" databases with the
// replaced live tables in them, so there is no way back afterwards. A failure is only logged,
// because the restored tables are already in place.
void RestoreStaging::finish() {
    if (!m_open) {
        return;
    }
    auto lease = m_pool->lease();
    if (!lease) {
        infra::log::warn(k_target, "The restore's own databases were not dropped: {}",
                         lease.error());
        return;
    }
    drop_own(**lease);
}

void RestoreStaging::drop_own(infra::MySqlSession& session) {
    // The journal stands last for drop_databases(), which stops at the first failure: as long as
    // another working database remains, so does the journal that explains it.
    std::vector<std::string> drop = m_old;
    drop.insert(drop.end(), m_staged.begin(), m_staged.end());
    drop.push_back(m_journal);
    if (auto dropped = drop_databases(session, drop); !dropped) {
        // The next restore or start drops them.
        infra::log::warn(k_target, "The restore's own databases were not dropped: {}",
                         dropped.error());
        return;
    }
    // Reached only when everything is gone. After a failure m_open stays true, so a later call can
    // try again, and the lease with the lock is given up no sooner than the journal is dropped.
    m_open = false;
    m_lock.reset();
}

// Works from the journal and not from the members, so it takes the same steps as recover_one().
// Each step can be repeated. A failure to put back triggers or drop what was made returns with the
// journal still there and m_open still true, so the destructor or a later recovery can go on from
// it.
void RestoreStaging::abandon() {
    if (!m_open || m_placed) {
        return;
    }
    auto lease = m_pool->lease();
    if (!lease) {
        infra::log::warn(k_target, "A failed restore could not be undone now: {}", lease.error());
        return;  // the next restore or start finds the journal
    }
    infra::MySqlSession& session = **lease;
    // Comes first and must succeed before anything is dropped: the journal may hold the only copy
    // of the triggers' texts.
    if (auto made = restore_triggers(*m_pool, session, m_journal); !made) {
        infra::log::error(k_target, "Triggers not made again after a failed restore: {}",
                          made.error());
        return;
    }
    // The sequences go before the databases are examined, since one left behind would make its
    // database look used.
    if (auto dropped = drop_placeholders(session, m_journal); !dropped) {
        infra::log::warn(k_target, "Sequences made by the restore not dropped: {}",
                         dropped.error());
        return;
    }
    if (auto empty = made_and_empty(session, m_journal); empty && !empty->empty()) {
        if (auto dropped = drop_databases(session, *empty); !dropped) {
            infra::log::warn(k_target, "Databases made by the restore not dropped: {}",
                             dropped.error());
            return;
        }
    }
    drop_own(session);
}

error::Result<void> RestoreStaging::hold_sequence_names(
    const std::vector<std::pair<std::size_t, std::string>>& sequences) {
    const std::string& journal = m_journal;
    if (sequences.empty()) {
        return {};
    }
    auto lease = m_pool->lease();
    if (!lease) {
        return std::unexpected(server_error(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    auto live_databases = names(session, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
    if (!live_databases) {
        return std::unexpected(std::move(live_databases.error()));
    }
    // A copy that grows with each database made below, so two sequences of one missing database
    // lead to a single CREATE DATABASE.
    std::set<std::string> live(live_databases->begin(), live_databases->end());
    for (const auto& [index, name] : sequences) {
        // at() throws on an index beyond the restore's databases, which also covers the unchecked
        // m_definitions[index] below, as the two lists have the same length.
        const std::string& database = m_databases.at(index);
        if (!live.contains(database)) {
            if (auto noted = execute(session, fmt::format("UPDATE {} SET created = 1 WHERE n = {}",
                                                          journal_table(journal, "targets"), index));
                !noted) {
                return noted;
            }
            if (auto made = execute(session, create_database_statement(m_definitions[index]));
                !made) {
                return made;
            }
            live.insert(database);
            m_created.insert(database);
        }
        auto there = names(session, fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES "
                                                "WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {}",
                                                name_literal(database), name_literal(name)));
        if (!there) {
            return std::unexpected(std::move(there.error()));
        }
        if (!there->empty()) {
            continue;  // the table takes the live one's name, which the backup's then takes
        }
        // Noted before it is made, so that a restore killed in between leaves a row without a
        // sequence, which is harmless to drop, and not a sequence without a row, which would stay
        // in the live database.
        if (auto noted = execute(session, fmt::format("INSERT INTO {} VALUES ({}, {})",
                                                      journal_table(journal, "placeholders"),
                                                      bytes_literal(database),
                                                      bytes_literal(name)));
            !noted) {
            return noted;
        }
        if (auto made = execute(session, fmt::format("CREATE SEQUENCE {}.{}", quote(database),
                                                     quote(name)));
            !made) {
            return made;
        }
        // Recorded only once the sequence exists. put_in_place() checks this set before it calls a
        // live name replaced or kept, so a sequence missing from it would be reported as a live
        // table.
        m_placeholders.insert({database, name});
    }
    return {};
}

}  // namespace corlen::backup
