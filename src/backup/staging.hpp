// Where a restore loads a backup's tables before they replace the live ones: databases of the
// restore's own beside the live databases, one for each database of the backup. Only once every
// table has loaded do they take the live tables' places, all in one RENAME TABLE, which the server
// carries out whole or not at all; the live tables they replace leave for databases of the
// restore's own and are dropped at the end. A journal in the server (a database of its own) says
// what the restore did, so what a killed restore left is undone at the next start.
//
// The live tables' triggers cannot leave their database with them: they are kept in the journal
// and dropped just before the rename, and created again should the rename fail. The backup's own
// triggers, views, routines and events are created once its tables are in place.
//
// Thread safety: a staging belongs to one thread; the pool it uses may be shared.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "backup/manifest.hpp"
#include "error/error.hpp"
#include "infra/mysql_pool.hpp"

namespace corlen::backup {

// The databases a restore keeps for itself (named "tavo_corlen_restore_" and more): never a
// hospital's, never backed up or restored.
[[nodiscard]] bool is_restore_database(std::string_view name);

// What a restore put in place and what it left as it was, names as "database.table".
struct RestoreSummary {
    std::vector<std::string> replaced_tables;     // live tables the backup's replaced
    std::vector<std::string> added_tables;        // the backup's tables that were not live
    std::vector<std::string> kept_tables;         // live tables, of the backup's databases, it lacks
    std::vector<std::string> restored_databases;  // the backup's databases (created when missing)
    std::vector<std::string> created_databases;   // of those, the ones that did not exist
    std::vector<std::string> kept_databases;      // live databases the backup does not hold
    // A legacy backup's one file ran as it is: what it replaced is not known.
    bool legacy = false;
};

class RestoreStaging {
  public:
    // Undoes what an interrupted restore left (`recover_interrupted_restore`), then makes the
    // journal and an empty staging database for each of `databases`, the backup's (a database
    // the server lacks is made with its definition when the tables go in place). Errors: the
    // server's, as `MySqlConnection`.
    [[nodiscard]] static error::Result<RestoreStaging> begin(
        infra::MySqlPool& pool, std::string_view backup_id,
        std::vector<DatabaseDefinition> databases);

    RestoreStaging(RestoreStaging&& other) noexcept;
    RestoreStaging& operator=(RestoreStaging&&) = delete;
    RestoreStaging(const RestoreStaging&) = delete;
    // Without `put_in_place` having succeeded: drops what was loaded, as `abandon`.
    ~RestoreStaging();

    // Where the tables of `databases[index]` load.
    [[nodiscard]] const std::string& staged(std::size_t index) const { return m_staged[index]; }

    // Makes, where the live database lacks it, an empty sequence of each name in `sequences`
    // ((index into the databases, name) pairs), noted in the journal: the server writes a
    // sequence into a table's default with its database, so a table of the backup that takes its
    // values from one can be made beside the live ones only once the live database has it. The
    // rename puts the backup's sequence in its place; a restore that fails drops it again. Errors:
    // the server's.
    [[nodiscard]] error::Result<void> hold_sequence_names(
        const std::vector<std::pair<std::size_t, std::string>>& sequences);

    // Puts every loaded table in place at once: the backup's databases made where missing, the
    // triggers of the live tables it replaces kept in the journal and dropped, then one RENAME
    // TABLE. Fails with nothing changed (the triggers made again, the databases it made dropped)
    // when the server refuses it; then the staging is abandoned.
    [[nodiscard]] error::Result<RestoreSummary> put_in_place();

    // Drops the replaced tables and the journal, once the backup's objects are made.
    void finish();

    // Drops the loaded tables, what `hold_sequence_names` made and the journal (before
    // `put_in_place`): the live databases are as they were.
    void abandon();

  private:
    RestoreStaging(infra::MySqlPool& pool, std::vector<DatabaseDefinition> definitions);
    void drop_own(infra::MySqlSession& session);

    infra::MySqlPool* m_pool;
    std::vector<DatabaseDefinition> m_definitions;
    std::string m_journal;                     // its database, and the name of the lock
    std::optional<infra::MySqlLease> m_lock;   // holds the lock while the restore runs
    std::vector<std::string> m_databases;
    std::vector<std::string> m_staged;
    std::vector<std::string> m_old;
    std::set<std::string> m_created;  // databases made by the restore
    std::set<std::pair<std::string, std::string>> m_placeholders;  // (database, sequence)
    bool m_open = false;     // the journal exists
    bool m_placed = false;   // the tables are in place
};

// Undoes what a restore that was killed or lost its server left on the server: before its tables
// were put in place, the loaded tables are dropped and the live tables' triggers made again; after,
// the replaced tables are dropped (the backup's tables stay, and a warning says its objects may be
// missing). Returns whether anything was left. `pool` needs two connections: a trigger is made
// again on a session of its own. Errors: the server's, as `MySqlConnection`.
[[nodiscard]] error::Result<bool> recover_interrupted_restore(infra::MySqlPool& pool);

}  // namespace corlen::backup
