#include "backup/dump.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "backup/archive.hpp"
#include "backup/login_rights.hpp"
#include "backup/sequence_dump.hpp"
#include "backup/snapshot.hpp"
#include "backup/staging.hpp"
#include "backup/table_dump.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_target = "tavo_corlen::backup";
constexpr auto k_probe_timeout = 30s;
constexpr std::size_t k_min_tool_runs = 2;
constexpr std::size_t k_max_tool_runs = 4;
// The line the mysql client prints above and below a failing statement it echoes.
constexpr std::string_view k_statement_rule = "--------------";
constexpr std::size_t k_client_error_lines = 3;
// Room for the client's error line with the server's short excerpt ("near '...'").
constexpr std::size_t k_client_error_line_bytes = 256;

// One kind of object whose definition comes from a SHOW CREATE statement.
struct DefinitionKind {
    std::string_view directory;  // "views"
    std::string_view label;      // "view": in texts
    std::string_view show;       // "VIEW": SHOW CREATE {show} `name`
    std::string_view column;     // "Create View"
    std::string_view header;     // "View": first line of the file
    bool delimited = true;       // wrapped in DELIMITER ;;
};

// Whether `program --version` runs.
bool tool_runs(const char* program) {
    auto ran = infra::run_process(infra::Command{.argv = {program, "--version"},
                                                 .on_caller_death = infra::OnCallerDeath::kill},
                                  k_probe_timeout);
    return ran && ran->success();
}

// `line` cut to k_client_error_line_bytes at a character boundary, "…" marking the cut.
std::string cut_line(std::string_view line) {
    if (line.size() <= k_client_error_line_bytes) {
        return std::string(line);
    }
    std::size_t end = k_client_error_line_bytes;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(line.substr(0, end)) + "\u2026";
}

// One object's definition and the session it was created in, as the server keeps them.
struct Definition {
    std::string text;  // in the character set of the client that created the object
    // Each absent when the server does not report it (views have no SQL mode or time zone).
    std::optional<std::string> sql_mode;
    std::optional<std::string> character_set_client;
    std::optional<std::string> collation_connection;
    std::optional<std::string> database_collation;
    std::optional<std::string> time_zone;
};

std::optional<std::string> optional_column(const infra::QueryResult& result,
                                           std::string_view column) {
    const std::string* value = column_value(result, result.rows[0], column);
    return value != nullptr ? std::optional(*value) : std::nullopt;
}

// The definition of one object, read after its own USE statement. The text comes as the server
// stores it (binary results), in the character set its creator's client used: converted to ours,
// it could not be created again under that client's settings.
error::Result<Definition> read_definition(infra::MySqlPool& pool, const std::string& db,
                                          std::string_view show, std::string_view column,
                                          const std::string& name, const std::string& missing) {
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(mysql_error(lease.error()));
    }
    if (auto used = (*lease)->execute("USE " + infra::quote_identifier(db)); !used) {
        return std::unexpected(mysql_error(used.error()));
    }
    if (auto binary = (*lease)->execute("SET character_set_results = binary"); !binary) {
        return std::unexpected(mysql_error(binary.error()));
    }
    auto result =
        (*lease)->query(fmt::format("SHOW CREATE {} {}", show, infra::quote_identifier(name)));
    // The connection goes back to the pool, whose other users read names as utf8mb4.
    if (auto reset = (*lease)->execute("SET character_set_results = utf8mb4"); !reset) {
        return std::unexpected(mysql_error(reset.error()));
    }
    if (!result) {
        return std::unexpected(mysql_error(result.error()));
    }
    if (result->rows.empty()) {
        return std::unexpected(error::MySqlConnection{missing});
    }
    const std::string* text = column_value(*result, result->rows[0], column);
    if (text == nullptr) {
        return std::unexpected(error::MySqlConnection{missing});
    }
    return Definition{*text,
                      optional_column(*result, "sql_mode"),
                      optional_column(*result, "character_set_client"),
                      optional_column(*result, "collation_connection"),
                      optional_column(*result, "Database Collation"),
                      optional_column(*result, "time_zone")};
}

// The statements that put a session under `definition`'s settings ("SET {name} = {value}"),
// saving each earlier value first, and those that bring the earlier values back.
struct SessionSwitch {
    std::string enter;
    std::string leave;

    void add(std::string_view variable, std::string_view saved,
             const std::optional<std::string>& value) {
        if (!value) {
            return;
        }
        enter += fmt::format("SET @saved_{} = @@{};\nSET {} = {};\n", saved, variable, variable,
                             infra::quote_string(*value));
        leave += fmt::format("SET {} = @saved_{};\n", variable, saved);
    }
};

// An object file: the header the restore reads (its first line names the object), then the
// definition under the SQL mode, client character set, connection collation, time zone and
// database collation it was created with, as mysqldump writes objects. `db_collation` is the
// database's own collation, which it gets back after the object.
std::string object_file(std::string_view header, const std::string& name, const std::string& db,
                        const Definition& definition, bool delimited,
                        const std::optional<std::string>& db_collation) {
    std::string text =
        fmt::format("-- {}: {}\n-- Database: {}\n-- Generated by tavo-corlen backup\n\n", header,
                    comment_text(name), comment_text(db));
    // Collations name their character set: ALTER DATABASE needs nothing more.
    const bool switch_database = definition.database_collation && db_collation &&
                                 *definition.database_collation != *db_collation;
    if (switch_database) {
        text += fmt::format("ALTER DATABASE {} COLLATE {};\n", infra::quote_identifier(db),
                            infra::quote_string(*definition.database_collation));
    }
    SessionSwitch session;
    session.add("character_set_client", "cs_client", definition.character_set_client);
    session.add("character_set_results", "cs_results", definition.character_set_client);
    session.add("collation_connection", "col_connection", definition.collation_connection);
    session.add("sql_mode", "sql_mode", definition.sql_mode);
    session.add("time_zone", "time_zone", definition.time_zone);
    text += session.enter;
    if (delimited) {
        text += "DELIMITER ;;\n" + definition.text + ";;\nDELIMITER ;\n";
    } else {
        text += definition.text + ";\n";
    }
    text += session.leave;
    if (switch_database) {
        text += fmt::format("ALTER DATABASE {} COLLATE {};\n", infra::quote_identifier(db),
                            infra::quote_string(*db_collation));
    }
    return text;
}

// The names of one listing query's first column (and second, when asked).
error::Result<std::vector<std::pair<std::string, std::string>>> list_names(infra::MySqlPool& pool,
                                                                           const std::string& sql) {
    auto result = pool.query(sql);
    if (!result) {
        return std::unexpected(mysql_error(result.error()));
    }
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& row : result->rows) {
        names.emplace_back(row.size() > 0 && row[0] ? *row[0] : "",
                           row.size() > 1 && row[1] ? *row[1] : "");
    }
    return names;
}

// The login the backup runs as ("backup@%") and its grants with those of its active roles.
struct LoginGrants {
    std::string name;
    Grants grants;
};

error::Result<LoginGrants> read_login_grants(infra::MySqlPool& pool) {
    auto user = pool.query("SELECT CURRENT_USER()");
    if (!user) {
        return std::unexpected(mysql_error(user.error()));
    }
    auto shown = pool.query("SHOW GRANTS");
    if (!shown) {
        return std::unexpected(mysql_error(shown.error()));
    }
    std::vector<std::string> lines;
    for (const auto& row : shown->rows) {
        if (!row.empty() && row[0]) {
            lines.push_back(*row[0]);
        }
    }
    const bool named = !user->rows.empty() && !user->rows[0].empty() && user->rows[0][0];
    return LoginGrants{named ? *user->rows[0][0] : "", parse_grants(lines)};
}

// One database of the dump: what it holds and what failed, kept apart until the tables, dumped
// meanwhile on other threads, are in, so the manifest lists everything in dump order.
struct DatabaseDump {
    DatabaseBackupInfo info;
    std::string folder;               // in the archive
    std::vector<std::size_t> tables;  // indices into the run's table dumps
    std::vector<std::string> sequences;
    std::optional<std::string> collation;
    bool listed = false;              // its tables and views could be listed
    std::vector<std::string> errors;  // after those of its tables
};

struct DumpRun {
    const config::CorlenConfig& config;
    config::BackupType type;
    infra::MySqlPool& pool;
    BackupArchive& archive;
    std::filesystem::path staging;  // the dumps of tables under way
    BackupManifest manifest;
    std::uint64_t tables_dumped = 0;
    std::vector<TableDump> table_dumps;
    std::vector<std::string> table_files;            // in the archive, one per table dump
    std::vector<std::string> transactional_engines;  // in lower case
    const LoginGrants& login;
    std::vector<std::string> rights_missing;  // what the login cannot see, in every database

    void fail_object(DatabaseDump& database, std::string text) {
        ++manifest.failed_objects;
        infra::log::warn(k_target, "Skipping {}", text);
        database.errors.push_back(std::move(text));
    }

    void fail_listing(DatabaseDump& database, std::string text) {
        infra::log::warn(k_target, "{}", text);
        database.errors.push_back(std::move(text));
    }

    // Definitions of one kind; `objects` holds (name, type) pairs.
    error::Result<void> dump_definitions(
        DatabaseDump& database, const DefinitionKind& kind,
        const std::vector<std::pair<std::string, std::string>>& objects,
        std::vector<std::string>& written) {
        const std::string& db = database.info.name;
        for (const auto& [name, routine_type] : objects) {
            ++manifest.total_objects;
            const bool routine = kind.directory == "routines";
            const std::string show = routine ? routine_type : std::string(kind.show);
            const std::string column =
                routine ? "Create " + capitalize(routine_type) : std::string(kind.column);
            const std::string label =
                routine ? infra::to_lower(routine_type) : std::string(kind.label);
            const std::string missing =
                fmt::format("No DDL returned for {} {}.{}", label, db, name);
            auto definition = read_definition(pool, db, show, column, name, missing);
            if (!definition) {
                fail_object(database, fmt::format("{}.{} ({}): {}", db, name, label,
                                                  error::app_error_display(definition.error())));
                continue;
            }
            const std::string header =
                routine ? capitalize(routine_type) : std::string(kind.header);
            const std::string stem =
                routine ? routine_file_stem(name, routine_type, objects) : object_file_name(name);
            if (auto saved = archive.add_text(
                    fmt::format("{}/{}/{}.sql", database.folder, kind.directory, stem),
                    object_file(header, name, db, *definition, kind.delimited, database.collation));
                !saved) {
                return std::unexpected(std::move(saved.error()));
            }
            written.push_back(name);
        }
        return {};
    }

    // What the dump needs to know of each base table of `db` beyond its name: the size of its rows
    // as the server guesses it (for the order of the dumps) and whether its engine keeps
    // snapshots; none when the server cannot tell.
    struct TableFacts {
        std::uint64_t size = 0;
        bool transactional = true;
        bool versioned = false;  // keeps the history of its rows
    };
    std::map<std::string, TableFacts> table_facts(const std::string& db) {
        std::map<std::string, TableFacts> facts;
        const auto listed = pool.query(
            "SELECT TABLE_NAME, DATA_LENGTH, ENGINE, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES "
            "WHERE TABLE_SCHEMA = " +
            infra::quote_string(db) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')");
        for (const auto& row : listed ? listed->rows : decltype(listed->rows){}) {
            if (row.size() == 4 && row[0]) {
                facts[*row[0]] = {
                    row[1] ? std::strtoull(row[1]->c_str(), nullptr, 10) : 0,
                    !row[2] || std::find(transactional_engines.begin(), transactional_engines.end(),
                                         infra::to_lower(*row[2])) != transactional_engines.end(),
                    row[3] && *row[3] == "SYSTEM VERSIONED"};
            }
        }
        return facts;
    }

    // The columns each table of `db` is written back with: stored ones, in their order. A table
    // with generated or hidden columns names its columns in its rows. The period columns of a
    // table with system versioning are generated, but their values go back with its history.
    struct TableColumns {
        std::vector<TableColumn> columns;
        bool named = false;
        bool period_columns = false;  // its own; else the implicit ROW_START and ROW_END
    };
    std::map<std::string, TableColumns> table_columns(const std::string& db) {
        std::map<std::string, TableColumns> tables;
        const auto listed = pool.query(
            "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, EXTRA, GENERATION_EXPRESSION FROM "
            "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = " +
            infra::quote_string(db) + " ORDER BY TABLE_NAME, ORDINAL_POSITION");
        if (!listed) {
            return tables;  // each table then gives what SELECT * gives
        }
        for (const auto& row : listed->rows) {
            if (row.size() != 5 || !row[0] || !row[1]) {
                continue;
            }
            TableColumns& table = (*tables.try_emplace(*row[0]).first).second;
            const std::string extra = row[3] ? infra::to_lower(*row[3]) : "";
            const bool period = row[4] && (*row[4] == "ROW START" || *row[4] == "ROW END");
            table.period_columns = table.period_columns || period;
            if (!period && extra.find("generated") != std::string::npos) {
                table.named = true;  // the server makes its values
                continue;
            }
            table.named = table.named || period || extra.find("invisible") != std::string::npos;
            const std::string data_type = row[2] ? infra::to_lower(*row[2]) : "";
            table.columns.push_back(
                {*row[1], data_type == "float",
                 data_type == "uuid" || data_type == "inet4" || data_type == "inet6"});
        }
        return tables;
    }

    // Lists the tables and views of `db`; the tables are only queued for dumping.
    DatabaseDump list_database(const std::string& db,
                               std::vector<std::pair<std::string, std::string>>& views) {
        DatabaseDump database{.info = {.name = db}, .folder = object_file_name(db)};
        auto listed = pool.query("SHOW FULL TABLES FROM " + infra::quote_identifier(db));
        if (!listed) {
            fail_listing(database,
                         fmt::format("Failed to discover tables for {}: {}", db,
                                     error::app_error_display(mysql_error(listed.error()))));
            return database;
        }
        database.listed = true;
        std::vector<std::string> tables;
        ListedObjects objects;
        for (const auto& row : listed->rows) {
            if (row.size() < 2 || !row[0]) {
                continue;
            }
            const std::string table_type = row[1].value_or("");
            if (table_type == "BASE TABLE") {
                tables.push_back(*row[0]);
                objects.tables.push_back(*row[0]);
            } else if (table_type == "SEQUENCE") {
                database.sequences.push_back(*row[0]);
                objects.tables.push_back(*row[0]);
            } else if (table_type == "VIEW") {
                views.emplace_back(*row[0], "");
                objects.views.push_back(*row[0]);
            } else {
                ++manifest.total_objects;
                fail_object(database, fmt::format("{}.{} (table): it is of a type the backup does "
                                                  "not know ({})",
                                                  db, *row[0], table_type));
            }
        }
        const auto lacking = missing_rights(login.grants, login.name, db, objects);
        rights_missing.insert(rights_missing.end(), lacking.begin(), lacking.end());
        const auto facts = table_facts(db);
        auto columns = table_columns(db);
        for (const std::string& table : tables) {
            ++manifest.total_objects;
            database.tables.push_back(table_dumps.size());
            const auto fact = facts.find(table);
            TableDump dump{.db = db,
                           .table = table,
                           .output = staging / fmt::format("{}.deflate", table_dumps.size())};
            if (fact != facts.end()) {
                dump.size = fact->second.size;
                dump.transactional = fact->second.transactional;
                dump.history = fact->second.versioned;
            }
            if (auto found = columns.find(table); found != columns.end()) {
                dump.columns = std::move(found->second.columns);
                dump.named_columns = found->second.named;
                if (dump.history && !found->second.period_columns) {
                    dump.columns.push_back({"ROW_START"});
                    dump.columns.push_back({"ROW_END"});
                }
                dump.named_columns = dump.named_columns || dump.history;
            }
            table_dumps.push_back(std::move(dump));
            table_files.push_back(
                fmt::format("{}/tables/{}.sql", database.folder, object_file_name(table)));
        }
        read_definition_of(database);
        return database;
    }

    // The database's character set, collation and comment, which the restore creates it with.
    // Every column, as servers without database comments have none of that name.
    void read_definition_of(DatabaseDump& database) {
        const std::string& db = database.info.name;
        const auto schema =
            pool.query("SELECT * FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = " +
                       infra::quote_string(db));
        const std::string* character_set =
            schema && !schema->rows.empty()
                ? column_value(*schema, schema->rows[0], "DEFAULT_CHARACTER_SET_NAME")
                : nullptr;
        const std::string* collation =
            schema && !schema->rows.empty()
                ? column_value(*schema, schema->rows[0], "DEFAULT_COLLATION_NAME")
                : nullptr;
        if (character_set == nullptr || collation == nullptr) {
            const std::string reason = schema
                                           ? "the server showed none"
                                           : error::app_error_display(mysql_error(schema.error()));
            fail_listing(database, fmt::format("Failed to read the definition of database {}: {}",
                                               db, reason));
            return;
        }
        database.info.character_set = *character_set;
        database.info.collation = *collation;
        database.collation = *collation;
        const std::string* comment = column_value(*schema, schema->rows[0], "SCHEMA_COMMENT");
        if (comment != nullptr && !comment->empty()) {
            database.info.comment = *comment;
        }
    }

    // Read after the tables' moment: each one's next value lies past the values their rows hold.
    error::Result<void> dump_sequences(DatabaseDump& database) {
        const std::string& db = database.info.name;
        for (const std::string& name : database.sequences) {
            ++manifest.total_objects;
            auto file = read_sequence_file(pool, db, name);
            if (!file) {
                fail_object(database, fmt::format("{}.{} (sequence): {}", db, name,
                                                  error::app_error_display(file.error())));
                continue;
            }
            if (auto saved = archive.add_text(
                    fmt::format("{}/sequences/{}.sql", database.folder, object_file_name(name)),
                    *file);
                !saved) {
                return std::unexpected(std::move(saved.error()));
            }
            database.info.sequences.push_back(name);
        }
        return {};
    }

    error::Result<void> dump_objects(
        DatabaseDump& database, const std::vector<std::pair<std::string, std::string>>& views) {
        static constexpr DefinitionKind k_views{"views",       "view", "VIEW",
                                                "Create View", "View", false};
        static constexpr DefinitionKind k_triggers{"triggers", "trigger", "TRIGGER",
                                                   "SQL Original Statement", "Trigger"};
        static constexpr DefinitionKind k_routines{"routines", "", "", "", ""};
        static constexpr DefinitionKind k_events{"events", "event", "EVENT", "Create Event",
                                                 "Event"};
        DatabaseBackupInfo& info = database.info;
        if (auto done = dump_sequences(database); !done) {
            return done;
        }
        if (auto done = dump_definitions(database, k_views, views, info.views); !done) {
            return done;
        }
        const std::string schema = infra::quote_string(info.name);
        const struct {
            const DefinitionKind* kind;
            std::string sql;
            std::string_view what;
            std::vector<std::string>* written;
        } listings[] = {
            {&k_triggers,
             // The order the restore creates them in: each table's triggers of one timing and
             // event fire in the order they were created.
             "SELECT TRIGGER_NAME FROM INFORMATION_SCHEMA.TRIGGERS WHERE TRIGGER_SCHEMA = " +
                 schema +
                 " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
             "triggers", &info.triggers},
            {&k_routines,
             "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES WHERE "
             "ROUTINE_SCHEMA = " +
                 schema,
             "routines", &info.routines},
            {&k_events,
             "SELECT EVENT_NAME FROM INFORMATION_SCHEMA.EVENTS WHERE EVENT_SCHEMA = " + schema,
             "events", &info.events},
        };
        for (const auto& listing : listings) {
            auto objects = list_names(pool, listing.sql);
            if (!objects) {
                fail_listing(database,
                             fmt::format("Failed to discover {} for {}: {}", listing.what,
                                         info.name, error::app_error_display(objects.error())));
                continue;
            }
            if (auto done = dump_definitions(database, *listing.kind, *objects, *listing.written);
                !done) {
                return done;
            }
        }
        return {};
    }

    // Takes in the tables' outcomes; the database goes into the manifest when it could be listed.
    void finish_database(DatabaseDump& database, std::vector<error::Result<void>>& outcomes) {
        std::vector<std::string> errors;
        for (const std::size_t index : database.tables) {
            const TableDump& dump = table_dumps[index];
            auto& outcome = outcomes[index];
            if (!outcome) {
                std::string text = fmt::format("{}.{} (table): {}", dump.db, dump.table,
                                               error::app_error_display(outcome.error()));
                ++manifest.failed_objects;
                infra::log::warn(k_target, "Skipping {}", text);
                errors.push_back(std::move(text));
                continue;
            }
            database.info.tables.push_back(dump.table);
            ++tables_dumped;
        }
        errors.insert(errors.end(), database.errors.begin(), database.errors.end());
        manifest.errors.insert(manifest.errors.end(), errors.begin(), errors.end());
        if (!database.listed) {
            archive.keep_directory(database.folder);  // its folder stays, empty
            return;
        }
        // Also a database without objects: the restore creates it from its definition.
        manifest.databases.push_back(std::move(database.info));
    }
};

// A full disk named as such, with the folder that needs room: the staging folder's parent (the
// system's temporary folder) or the folder of the file that could not be written.
error::AppError name_full_disk(const error::AppError& error, const std::filesystem::path& staging) {
    const auto* io = error.get_if<error::Io>();
    if (io == nullptr || io->code != std::errc::no_space_on_device) {
        return error;
    }
    const std::string staged = staging.string() + "/";
    if (io->description.starts_with(staged)) {
        return error::Io{io->code, fmt::format("the disk of {} is full: the backup stages its "
                                               "compressed tables in {} and needs room there ({})",
                                               staging.parent_path().string(), staging.string(),
                                               io->code.message())};
    }
    const std::string file = io->description.substr(0, io->description.rfind(": "));
    return error::Io{io->code,
                     fmt::format("the disk of {} is full: the backup writes its archive there and "
                                 "needs room for it ({})",
                                 std::filesystem::path(file).parent_path().string(),
                                 io->code.message())};
}

void remove_tree(const std::filesystem::path& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

nlohmann::ordered_json to_json(const BackupManifest& manifest) {
    nlohmann::ordered_json databases = nlohmann::ordered_json::array();
    for (const DatabaseBackupInfo& db : manifest.databases) {
        nlohmann::ordered_json entry = {
            {"name", db.name}, {"character_set", db.character_set}, {"collation", db.collation}};
        if (db.comment) {
            entry["comment"] = *db.comment;
        }
        entry["tables"] = db.tables;
        entry["sequences"] = db.sequences;
        entry["views"] = db.views;
        entry["triggers"] = db.triggers;
        entry["routines"] = db.routines;
        entry["events"] = db.events;
        databases.push_back(std::move(entry));
    }
    nlohmann::ordered_json json;
    json["databases"] = std::move(databases);
    json["total_objects"] = manifest.total_objects;
    json["failed_objects"] = manifest.failed_objects;
    json["errors"] = manifest.errors;
    return json;
}

std::size_t parallel_tool_runs(std::size_t jobs) {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::min(jobs, std::clamp<std::size_t>(cores / 2, k_min_tool_runs, k_max_tool_runs));
}

std::string dump_dir_prefix(std::string_view backup_id) {
    return std::string(backup_id) + "-";
}

std::unique_ptr<infra::MySqlPool> create_mysql_pool(const config::CorlenConfig& config,
                                                    std::size_t connections) {
    return infra::create_mysql_pool(infra::MySqlSettings{config.mysql_host, config.mysql_port,
                                                         config.mysql_user, config.mysql_password},
                                    connections);
}

bool mysql_client_available() {
    static const bool available = tool_runs("mysql");
    return available;
}

std::optional<std::string> find_mysql_container() {
    const auto docker = [](std::vector<std::string> args) -> std::optional<std::string> {
        args.insert(args.begin(), "docker");
        auto ran = infra::run_process(
            infra::Command{.argv = std::move(args), .on_caller_death = infra::OnCallerDeath::kill},
            k_probe_timeout);
        if (!ran || !ran->success()) {
            return std::nullopt;
        }
        return infra::decode_utf8_lossy(ran->out);
    };
    for (const std::string_view name : MYSQL_CONTAINER_NAMES) {
        const auto out = docker({"inspect", "--format", "{{.State.Running}}", std::string(name)});
        if (out && infra::trim(*out) == "true") {
            return std::string(name);
        }
    }
    if (const auto out = docker({"ps", "--filter", "ancestor=mysql", "--format", "{{.Names}}"})) {
        const auto lines = infra::split_lines(*out);
        if (!lines.empty() && !infra::trim(lines.front()).empty()) {
            return std::string(infra::trim(lines.front()));
        }
    }
    if (const auto out = docker({"ps", "--format", "{{.Names}} {{.Image}}"})) {
        for (const std::string_view line : infra::split_lines(*out)) {
            if (infra::to_lower(line).find("mysql") != std::string::npos) {
                const std::string text(infra::trim(line));
                return text.substr(0, text.find_first_of(" \t"));
            }
        }
    }
    return std::nullopt;
}

error::AppError mysql_error(const error::AppError& error) {
    if (error.is<error::MySqlConnection>()) {
        return error;
    }
    if (const auto* server = error.get_if<error::Internal>()) {
        return error::MySqlConnection{server->message};
    }
    return error::MySqlConnection{error::app_error_display(error)};
}

const std::string* column_value(const infra::QueryResult& result,
                                const std::vector<std::optional<std::string>>& row,
                                std::string_view column) {
    for (std::size_t i = 0; i < result.columns.size() && i < row.size(); ++i) {
        if (result.columns[i] == column) {
            return row[i] ? &*row[i] : nullptr;
        }
    }
    return nullptr;
}

error::Result<infra::ProcessOutput> run_mysql_tool(const infra::Command& command,
                                                   std::string_view start_failure,
                                                   std::string_view failure,
                                                   std::chrono::milliseconds timeout,
                                                   ToolErrorOutput error_output) {
    infra::Command tied = command;
    tied.on_caller_death = infra::OnCallerDeath::kill;
    auto ran = infra::run_process(tied, timeout);
    if (!ran) {
        return std::unexpected(error::MySqlConnection{
            fmt::format("{}: {}", start_failure, error::app_error_display(ran.error()))});
    }
    if (!ran->success()) {
        const std::string text =
            error_output == ToolErrorOutput::client_error
                ? mysql_client_error_text(ran->err, ran->err_total > ran->err.size())
                : ran->error_text();
        return std::unexpected(error::MySqlConnection{fmt::format("{}: {}", failure, text)});
    }
    return std::move(*ran);
}

std::string mysql_client_error_text(std::string_view output, bool head_cut) {
    const std::string text = infra::decode_utf8_lossy(output);
    const auto lines = infra::split_lines(text);
    std::size_t dashed = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (infra::trim(lines[i]) == k_statement_rule) {
            ++dashed;
            start = i + 1;
        }
    }
    // Without the closing line, what follows the last dashed line is the statement itself.
    const bool statement_open = head_cut ? dashed == 0 : dashed % 2 == 1;
    std::vector<std::string> kept;
    for (std::size_t i = start; !statement_open && i < lines.size(); ++i) {
        const std::string_view line = infra::trim(lines[i]);
        if (!line.empty() && kept.size() < k_client_error_lines) {
            kept.push_back(cut_line(line));
        }
    }
    if (kept.empty()) {
        return "(no error text: the client's output held only SQL text)";
    }
    return infra::join_lines(kept);
}

infra::Command& set_mysql_pwd_env(infra::Command& command, std::string_view password) {
    for (auto& [name, value] : infra::mysql_client_environment(password)) {
        command.env.emplace_back(std::move(name), std::move(value));
    }
    return command;
}

bool is_not_password_arg(std::string_view argument) {
    return !argument.starts_with("-p");
}

std::string escape_identifier(std::string_view name) {
    std::string escaped;
    for (const char c : name) {
        escaped += c;
        if (c == '`') {
            escaped += '`';
        }
    }
    return escaped;
}

std::string capitalize(std::string_view text) {
    if (text.empty()) {
        return "";
    }
    std::string lower = infra::to_lower(text);
    lower[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(lower[0])));
    return lower;
}

namespace {

// The engines whose tables keep snapshots, in lower case; InnoDB's when the server cannot tell.
std::vector<std::string> transactional_engines(infra::MySqlPool& pool) {
    std::vector<std::string> engines;
    if (const auto listed = pool.query(
            "SELECT ENGINE FROM INFORMATION_SCHEMA.ENGINES WHERE TRANSACTIONS = 'YES'")) {
        for (const auto& row : listed->rows) {
            if (!row.empty() && row[0]) {
                engines.push_back(infra::to_lower(*row[0]));
            }
        }
    }
    if (engines.empty()) {
        engines.emplace_back("innodb");
    }
    return engines;
}

// Opens `count` connections of `pool` side by side and leaves them idle in it. Opened one after
// another while the server holds its commits, each would add its log-in to the hold; a failure
// shows again when the connection is leased.
void open_connections(infra::MySqlPool& pool, std::size_t count) {
    std::vector<std::optional<infra::MySqlLease>> leases(count);
    std::vector<std::jthread> threads;
    for (auto& lease : leases) {
        threads.emplace_back([&pool, &lease] {
            if (auto made = pool.lease()) {
                lease.emplace(std::move(*made));
            }
        });
    }
    threads.clear();  // joins; the leases then go back to the pool
}

// Sessions to read the tables with, each in a transaction begun while `hold` holds the commits:
// a few when it does, else one, whose own transaction still shows one moment.
error::Result<std::vector<infra::MySqlLease>> snapshot_readers(infra::MySqlPool& pool,
                                                               std::size_t tables, bool held) {
    const std::size_t wanted = held ? parallel_dump_runs(tables) : std::min<std::size_t>(tables, 1);
    std::vector<infra::MySqlLease> readers;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto reader = start_snapshot_reader(pool);
        if (!reader) {
            if (readers.empty()) {
                return std::unexpected(mysql_error(reader.error()));
            }
            infra::log::warn(k_target, "Dumping tables over {} connections only: {}",
                             readers.size(), reader.error());
            break;
        }
        readers.push_back(std::move(*reader));
    }
    return readers;
}

// Dumps every user database into the archive; the manifest goes in last. The databases and
// tables are listed and the readers' transactions begun while the server holds its commits, so
// every table shows that one moment; the tables are then dumped on other threads while the
// definitions of views, triggers, routines and events are read.
error::Result<BackupManifest> dump_into(const config::CorlenConfig& config, config::BackupType type,
                                        BackupArchive& archive,
                                        const std::filesystem::path& staging) {
    // The readers, the hold and one for the listings and definitions.
    const std::size_t connections = parallel_dump_runs(SIZE_MAX) + 2;
    auto pool = create_mysql_pool(config, connections);
    // Before the hold: refused rights end the backup before it holds anything up.
    const auto login = read_login_grants(*pool);
    if (!login) {
        return std::unexpected(login.error());
    }
    open_connections(*pool, connections);
    std::optional<CommitHold> hold;
    if (auto held = CommitHold::take(*pool)) {
        hold.emplace(std::move(*held));
    } else if (held.error().is<error::MySqlConnection>()) {
        return std::unexpected(mysql_error(held.error()));
    } else {
        infra::log::warn(k_target,
                         "The server's commits could not be held for a moment ({}): the tables are "
                         "read over one connection, from one snapshot",
                         error::app_error_display(mysql_error(held.error())));
    }
    DumpRun run{config,  type,
                *pool,   archive,
                staging, {},
                0,       {},
                {},      transactional_engines(*pool),
                *login,  hidden_databases(login->grants, login->name)};
    auto databases = pool->query("SHOW DATABASES");
    if (!databases) {
        return std::unexpected(mysql_error(databases.error()));
    }
    std::vector<DatabaseDump> dumps;
    std::vector<std::vector<std::pair<std::string, std::string>>> views;
    for (const auto& row : databases->rows) {
        if (row.empty() || !row[0]) {
            continue;
        }
        const std::string& db = *row[0];
        // A killed restore's own databases are no hospital's: the next restore removes them.
        if (std::find(EXCLUDED_DATABASES.begin(), EXCLUDED_DATABASES.end(), db) !=
                EXCLUDED_DATABASES.end() ||
            is_restore_database(db)) {
            continue;
        }
        views.emplace_back();
        dumps.push_back(run.list_database(db, views.back()));
    }
    if (!run.rights_missing.empty()) {
        return std::unexpected(
            error::PermissionDenied{fmt::format("{}", fmt::join(run.rights_missing, "; "))});
    }
    auto readers = snapshot_readers(*pool, run.table_dumps.size(), hold.has_value());
    if (!readers) {
        return std::unexpected(std::move(readers.error()));
    }
    TableDumps tables(
        std::move(*readers), type, run.table_dumps,
        [&](std::size_t index, const infra::DeflatedData& data) {
            return archive.add_deflated(run.table_files[index], data);
        },
        [&] {
            if (hold) {
                hold->release();
            }
        });
    for (std::size_t i = 0; i < dumps.size(); ++i) {
        if (!dumps[i].listed) {
            continue;
        }
        if (auto done = run.dump_objects(dumps[i], views[i]); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    auto outcomes = tables.wait();
    // A file that could not be written fails every table after it alike: the backup fails once,
    // with it, rather than with each table.
    for (const auto& outcome : outcomes) {
        if (!outcome && outcome.error().is<error::Io>()) {
            return std::unexpected(outcome.error());
        }
    }
    for (DatabaseDump& database : dumps) {
        run.finish_database(database, outcomes);
    }
    pool.reset();
    // Also what failed the archive, should that be why no table is in it.
    if (auto saved = archive.add_text("manifest.json", to_json(run.manifest).dump(2)); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    if (run.tables_dumped == 0) {
        return std::unexpected(
            error::MySqlConnection{"Backup failed: no tables were successfully dumped"});
    }
    return std::move(run.manifest);
}

}  // namespace

error::Result<BackupManifest> dump_databases(const config::CorlenConfig& config,
                                             std::string_view backup_id, config::BackupType type,
                                             BackupArchive& archive) {
    auto made = infra::make_private_temp_dir(dump_dir_prefix(backup_id));
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    auto dumped = dump_into(config, type, archive, *made);
    // The dumps under way hold patient data: none stays behind.
    remove_tree(*made);
    if (!dumped) {
        return std::unexpected(name_full_disk(dumped.error(), *made));
    }
    return dumped;
}

}  // namespace corlen::backup
