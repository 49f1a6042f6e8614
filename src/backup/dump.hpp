// Dumps the MySQL server's user databases object by object into a directory of SQL files with
// `manifest.json`, and the small MySQL helpers the restore and the binary-log shipping share.
//
// Thread safety: the functions keep no state but the two cached tool probes, which are safe
// from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/records.hpp"
#include "error/error.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"

namespace corlen::backup {

struct DatabaseBackupInfo {
    std::string name;
    std::vector<std::string> tables;
    std::vector<std::string> views;
    std::vector<std::string> triggers;
    std::vector<std::string> routines;
    std::vector<std::string> events;
    bool operator==(const DatabaseBackupInfo&) const = default;
};

struct BackupManifest {
    std::vector<DatabaseBackupInfo> databases;
    std::uint64_t total_objects = 0;
    std::uint64_t failed_objects = 0;
    std::vector<std::string> errors;
    bool operator==(const BackupManifest&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const BackupManifest& manifest);

inline constexpr std::array<std::string_view, 4> EXCLUDED_DATABASES = {
    "information_schema", "performance_schema", "mysql", "sys"};

inline constexpr std::array<std::string_view, 7> MYSQL_CONTAINER_NAMES = {
    "mysql", "tavo-mysql", "db", "tavo-db", "database", "tavosql", "tavo-database"};

class BackupArchive;

// Dumps every user database into `archive`, below the backup's directory, as it stood at one
// moment: while the server holds its commits for a moment (snapshot.hpp) the databases and tables
// are listed and a few sessions begin their transactions; those sessions then dump the tables
// (table_dump.hpp; definitions only for a partial backup), each compressed as it comes and added
// once complete. When the commits cannot be held (no RELOAD privilege, say) one session dumps
// every table, from one snapshot still. Views, triggers, routines and events come from their
// SHOW CREATE statements, each file setting the SQL mode, client character set, connection
// collation, time zone and database collation the object was created with, as mysqldump does;
// then `manifest.json`. Tables under way stage their compressed dump in a private directory under
// the system's temporary directory ("{backup_id}-XXXXXX"), removed at the end. A failing object
// is recorded in the manifest and skipped (the caller decides what the backup is then); a dump
// without a single table fails with `MySqlConnection` "Backup failed: no tables were successfully
// dumped"; a failure of the archive or of a staged table's file fails the dump with its `Io`, once
// (a full disk: "the disk of {folder} is full: ..." naming the folder that needs room). Returns
// the manifest written.
[[nodiscard]] error::Result<BackupManifest> dump_databases(const config::CorlenConfig& config,
                                                           std::string_view backup_id,
                                                           config::BackupType type,
                                                           BackupArchive& archive);

// The start of the name of a dump directory of `backup_id` (the rest is random): "{id}-".
[[nodiscard]] std::string dump_dir_prefix(std::string_view backup_id);

// How many tables a restore loads at once for `jobs` tables. Each keeps a core of the server busy
// and a little of one of ours: a few at once use the machine without starving the services that
// share it with the database.
[[nodiscard]] std::size_t parallel_tool_runs(std::size_t jobs);

// How many sessions of a backup read tables at once for `jobs` tables. A reader keeps about a core
// busy with its server thread and the writing of its rows; compressing them takes less: a core in
// two, from one to four readers.
[[nodiscard]] std::size_t parallel_dump_runs(std::size_t jobs);

// How many threads compress the dumps of `dump_runs` readers at once: the cores those readers
// leave, at least one.
[[nodiscard]] std::size_t compression_threads(std::size_t dump_runs);

// The pool of the configured server, of up to `connections` connections; connects nothing yet.
[[nodiscard]] std::unique_ptr<infra::MySqlPool> create_mysql_pool(
    const config::CorlenConfig& config, std::size_t connections = 4);

// Whether `mysql --version` runs; the first answer is kept.
[[nodiscard]] bool mysql_client_available();

// A running MySQL container's name: one of the known names, else one of image mysql, else one
// whose name or image mentions mysql.
[[nodiscard]] std::optional<std::string> find_mysql_container();

// A failure of the pool or of a statement as `MySqlConnection` carrying the client library's or
// the server's own text.
[[nodiscard]] error::AppError mysql_error(const error::AppError& error);

// The text of `column` in `row`; null for a missing column and for SQL NULL.
[[nodiscard]] const std::string* column_value(const infra::QueryResult& result,
                                              const std::vector<std::optional<std::string>>& row,
                                              std::string_view column);

// What of a failed tool's error output goes into its error text.
enum class ToolErrorOutput {
    whole,        // trimmed
    client_error  // `mysql_client_error_text` of it
};

// Runs one MySQL tool to its end; it is killed should this process die first. Fails with
// `MySqlConnection`: "{start_failure}: {error}" when it cannot be run, "{failure}: {its error
// output}" when it exits without success.
[[nodiscard]] error::Result<infra::ProcessOutput> run_mysql_tool(
    const infra::Command& command, std::string_view start_failure, std::string_view failure,
    std::chrono::milliseconds timeout, ToolErrorOutput error_output = ToolErrorOutput::whole);

// The error of the mysql client's error output `output` (decoded lossily), without the failing
// statement it echoes between lines of dashes before its "ERROR nnnn" line: a statement can hold
// megabytes of patient rows. At most a few lines are kept, each cut short. `head_cut` says the
// start of the output was dropped, so text before the first dashed line may be a statement's.
// A fixed text says so when nothing is left.
[[nodiscard]] std::string mysql_client_error_text(std::string_view output, bool head_cut);

// Adds MYSQL_PWD to the child's environment: MySQL tools never get the password as an argument.
infra::Command& set_mysql_pwd_env(infra::Command& command, std::string_view password);

// False for an argument that starts with "-p" (a password given on the command line).
[[nodiscard]] bool is_not_password_arg(std::string_view argument);

// `name` with every backquote doubled, for use between backquotes.
[[nodiscard]] std::string escape_identifier(std::string_view name);

// "PROCEDURE" gives "Procedure".
[[nodiscard]] std::string capitalize(std::string_view text);

// A name as a file or directory name: bytes that are not safe in a path ('/', '\', '%', control
// characters, a leading '.') are written as %XX, so "../x" cannot leave the dump directory.
[[nodiscard]] std::string object_file_name(std::string_view name);

// A name as it may stand in an SQL comment line of a dump file: control characters (a line break
// would end the comment and make the rest of the name a statement) are written as %XX.
[[nodiscard]] std::string comment_text(std::string_view name);

// The name `object_file_name` was made from: each %XX becomes its byte; anything else is kept.
[[nodiscard]] std::string decode_object_file_name(std::string_view file_name);

// Procedures and functions share `routines/`, and a database may hold a procedure and a function
// of one name. Such a function's file takes this mark after the name: "{name}%function.sql".
// `object_file_name` writes every '%' as %25, so no routine name gives the same file.
inline constexpr std::string_view k_function_file_mark = "%function";

// The name of the file (without ".sql") of the routine `name` of `routine_type` (PROCEDURE,
// FUNCTION) in a database whose routines are `routines` ((name, type) pairs): `object_file_name`
// of the name, with `k_function_file_mark` for a function that shares its name with a procedure.
// Names are compared without regard to case, as the server and some file systems do.
[[nodiscard]] std::string routine_file_stem(
    std::string_view name, std::string_view routine_type,
    const std::vector<std::pair<std::string, std::string>>& routines);

// The routine name of a file name (without ".sql") that `routine_file_stem` gave, or that an
// older backup gave (the name alone).
[[nodiscard]] std::string routine_name_of_file(std::string_view stem);

}  // namespace corlen::backup
