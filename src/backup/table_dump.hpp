// Table dumps over the backup's own connections. Every reader is a session whose transaction began
// while the server held its commits (snapshot.hpp), so all tables, whichever reader takes them,
// show the one moment the backup stands for. Each table becomes an SQL file as the mysql client
// would load it (its definition, then its rows in statements of about 1 MiB), compressed as it is
// written, on compression threads the readers share, and handed on as soon as it is complete.
//
// Thread safety: a `TableDumps` belongs to the thread that made it; its readers are its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "error/error.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/zip_writer.hpp"

namespace corlen::backup {

// How many sessions of a backup read tables at once for `jobs` tables. A reader keeps about a core
// busy with its server thread and the writing of its rows; compressing them takes less: a core in
// two, from one to four readers.
[[nodiscard]] std::size_t parallel_dump_runs(std::size_t jobs);

// How many threads compress the dumps of `dump_runs` readers at once: the cores those readers
// leave, at least one.
[[nodiscard]] std::size_t compression_threads(std::size_t dump_runs);

struct TableColumn {
    std::string name;
    // A FLOAT is read as a DOUBLE: MariaDB prints a FLOAT with six digits only, which loses the
    // value, while a DOUBLE is printed exactly.
    bool single_precision = false;
    // Its values go back as text (UUID, INET6): as a binary string, which rows otherwise are, the
    // server would take them for the type's raw bytes.
    bool text_literal = false;
};

// How a value goes back into SQL.
enum class ValueForm {
    number,  // as the server printed it
    bits,    // a hexadecimal literal
    bytes,   // a quoted string of its bytes, under the rows' "SET NAMES binary"
    text,    // a quoted utf8mb4 string (_utf8mb4'...')
};

struct TableDump {
    std::string db;
    std::string table;
    // The columns a row is written back with (generated columns are left out, hidden ones
    // named); empty when they could not be listed, then every visible column is.
    std::vector<TableColumn> columns;
    bool named_columns = false;  // rows name their columns: some are generated or hidden
    // Its engine keeps snapshots (InnoDB): otherwise it is read while the commits are still held.
    bool transactional = true;
    // It keeps its rows' history (system versioning): every version is dumped, with its period
    // columns among `columns`, and goes back as history.
    bool history = false;
    std::filesystem::path output;  // gets the dump, deflated, until it is handed on
    std::uint64_t size = 0;        // of its rows as the server guesses it; 0 when unknown
};

// Set by each reader when its transaction begins; rolled back to after each table.
inline constexpr std::string_view k_table_savepoint = "tavo_corlen_table";

// Takes the complete dump of table `index`, deflated in `data.path`, on the thread that dumped it;
// the file is removed once it returns. What it returns is the table's outcome.
using TableDone =
    std::function<error::Result<void>(std::size_t index, const infra::DeflatedData& data)>;

class TableDumps {
  public:
    // Starts dumping `tables` (definition and rows; definition only for a partial backup) over
    // `readers`, one thread each, with `compression_threads` of them compressing: first the
    // tables that are not transactional, then the others, the largest first. Once the former are
    // all dumped `thawed` is called (at once when there are none), from one of the threads. Each
    // complete dump goes to `done`.
    TableDumps(std::vector<infra::MySqlLease> readers, config::BackupType type,
               std::vector<TableDump> tables, TableDone done, std::function<void()> thawed);
    TableDumps(const TableDumps&) = delete;
    TableDumps& operator=(const TableDumps&) = delete;
    // Stops the dumps still under way and waits for the threads.
    ~TableDumps();

    // Waits for every dump; their outcomes in the order of the tables: what `done` returned, or
    // `MySqlConnection` "Failed to dump {db}.{table}: {the server's text}" (a table whose reader
    // lost its connection is taken by another reader, which shares its moment), or `Io` for the
    // output file, which the tables still queued then fail with too. No dump leaves a file.
    [[nodiscard]] std::vector<error::Result<void>> wait();

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

// The SQL file's start for table `table` of `db` whose definition is `create` (as SHOW CREATE
// TABLE gives it in utf8mb4): the header, the session the rows load in, the table dropped and
// created again; rows follow under "SET NAMES binary". With `history`, the session takes rows
// with their periods as history ("SET @@session.system_versioning_insert_history = 1"): a server
// that cannot refuses that statement, by the variable's name.
[[nodiscard]] std::string table_file_start(std::string_view db, std::string_view table,
                                           std::string_view create, bool history = false);

// The form of each column of a result whose columns the server described as `columns` and the
// dump selected as `selected` (empty: all, as they come).
[[nodiscard]] std::vector<ValueForm> value_forms(std::span<const infra::MySqlColumn> columns,
                                                 std::span<const TableColumn> selected);

// Appends one row to `out` in parentheses, each value as the form of its column says.
void append_row(std::string& out, std::span<const ValueForm> forms, infra::MySqlRow row);

}  // namespace corlen::backup
