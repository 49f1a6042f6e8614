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

#include "backup/object_names.hpp"
#include "config/config.hpp"
#include "config/records.hpp"
#include "error/error.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"

namespace corlen::backup {

// One database of a backup: its definition, which the restore creates it with, and what of it the
// archive holds, each kind in the order the dump wrote it. A database without objects is listed
// too, with no folder in the archive.
struct DatabaseBackupInfo {
    std::string name;
    std::string character_set;
    std::string collation;
    std::optional<std::string> comment;  // absent where the server keeps none
    std::vector<std::string> tables;
    std::vector<std::string> sequences;  // in "{db}/sequences/", loaded before the tables
    std::vector<std::string> views;
    // In the order the restore creates them: by table, timing and event, each in firing order.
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
// every table, from one snapshot still; a table with system versioning with every version of its
// rows. Sequences come with their state (sequence_dump.hpp); views, triggers, routines and events
// from their SHOW CREATE statements, each file setting the SQL mode, client character set,
// connection collation, time zone and database collation the object was created with, as
// mysqldump does; then `manifest.json`, which also holds each database's definition. Tables under
// way stage their compressed dump in a private directory under the system's temporary directory
// ("{backup_id}-XXXXXX"), removed at the end. A failing object, or one of a type the dump does not
// know, is recorded in the manifest and skipped (the caller decides what the backup is then).
// Fails, before any table is read, with `PermissionDenied` naming each right the login lacks to
// see every object (login_rights.hpp), "; " between them. A dump without a single table fails
// with `MySqlConnection` "Backup failed: no tables were successfully dumped"; a failure of the
// archive or of a staged table's file fails the dump with its `Io`, once (a full disk: "the disk
// of {folder} is full: ..." naming the folder that needs room). Returns the manifest written.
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

}  // namespace corlen::backup
