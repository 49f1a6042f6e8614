#include "backup/restore.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/manifest.hpp"
#include "backup/run.hpp"
#include "backup/run_lock.hpp"
#include "backup/script_load.hpp"
#include "backup/staging.hpp"
#include "config/rules.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/parallel.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "infra/zip_reader.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view k_target = "tavo_corlen::backup";
constexpr std::string_view k_restore_dir_prefix = "tavo-restore-";
// Generous, never for ever: one table's import can take hours on a large database.
constexpr auto k_import_timeout = std::chrono::milliseconds(24h);
// Views after routines: a view may call a stored function.
constexpr std::array<std::string_view, 5> k_object_kinds = {"tables", "routines", "views",
                                                            "triggers", "events"};
// The end of the client's output, where its error line is; the statement it echoes before that
// line can be far longer.
constexpr std::size_t k_client_output_bytes = 64 * 1024;
// What is read of an archive entry at a time, on its way to the client.
constexpr std::size_t k_read_bytes = 256 * 1024;
// Far more than the manifest of any server's databases takes.
constexpr std::size_t k_manifest_bytes = 64 * 1024 * 1024;
// How many failed files the summary of a restore names.
constexpr std::size_t k_failures_named = 5;

error::AppError no_client() {
    return error::MySqlConnection{
        "mysql client not found locally and no running MySQL Docker container found."};
}

// The mysql client's command line: the local client, else the one in the MySQL container (which
// reaches its own server, so no host or port). The password only ever travels in MYSQL_PWD.
error::Result<infra::Command> mysql_command(const config::CorlenConfig& config,
                                            const std::vector<std::string>& arguments,
                                            std::string& start_failure) {
    infra::Command command;
    if (mysql_client_available()) {
        command.argv = {"mysql", fmt::format("-h{}", config.mysql_host),
                        fmt::format("-P{}", config.mysql_port),
                        fmt::format("-u{}", config.mysql_user)};
        start_failure = "Failed to run mysql";
    } else {
        const auto container = find_mysql_container();
        if (!container) {
            return std::unexpected(no_client());
        }
        command.argv = {"docker", "exec", "-i"};
        command.argv.insert(command.argv.end(), {"-e", "MYSQL_PWD", *container, "mysql",
                                                 fmt::format("-u{}", config.mysql_user)});
        start_failure = "Failed to run docker exec mysql";
    }
    // Object files hold definitions as a utf8mb4 connection read them; a client left to its
    // default (often utf8mb3) would mangle characters outside the BMP.
    command.argv.emplace_back("--default-character-set=utf8mb4");
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    set_mysql_pwd_env(command, config.mysql_password);
    // An archive's SQL may print plenty; only the error output is used, and the client stops at
    // its first error, which follows the statement it echoes.
    command.max_output_bytes = k_client_output_bytes;
    command.output_kept = infra::OutputKept::end;
    return command;
}

// The client reading SQL from its stdin, in binary mode (no client commands but DELIMITER, so a
// file cannot start a shell), with `database` as its default database when given.
error::Result<infra::Command> import_command(const config::CorlenConfig& config,
                                             const std::optional<std::string>& database,
                                             std::string& start_failure) {
    std::vector<std::string> arguments = {"--binary-mode"};
    if (database) {
        arguments.push_back("--database=" + *database);
    }
    return mysql_command(config, arguments, start_failure);
}

error::Result<void> run_client(const infra::Command& command, std::string_view start_failure,
                               std::string_view failure, std::chrono::milliseconds timeout) {
    auto ran =
        run_mysql_tool(command, start_failure, failure, timeout, ToolErrorOutput::client_error);
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return {};
}

// The archive `name` of `backups` from Cloud Storage; false (after a warning) when it could not
// be fetched.
bool fetch_from_cloud(const config::CorlenConfig& config, const config::BackupRecord& record,
                      const infra::Directory& backups, const std::string& name) {
    const auto key = backup_object_key(config.hospital_code, record.id, record.created_at);
    if (!key) {
        infra::log::warn(k_target, "Backup not fetched from GCS: {}", key.error());
        return false;
    }
    infra::log::info(k_target, "Downloading backup from GCS: {}", *key);
    auto client = backup_gcs_client(*config.gcs_credentials_path);
    if (!client) {
        infra::log::warn(k_target, "GCS client init failed: {}", client.error());
        return false;
    }
    auto fetched = (*client)->download_to_file(k_backup_bucket, *key, backups, name);
    if (!fetched) {
        error::AppError error = std::move(fetched.error());
        if (const auto* gcs = error.get_if<error::GcsConnection>()) {
            error = error::GcsConnection{"GCS download failed: " + gcs->message};
        }
        infra::log::warn(k_target, "GCS download failed: {}", error);
        return false;
    }
    return true;
}

// A name that climbs out of the backup's folders: absolute, or with a ".." part.
bool leaves_directory(std::string_view name) {
    if (name.starts_with('/') || name.starts_with('\\')) {
        return true;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// An SQL file of the archive.
struct SqlEntry {
    std::uint64_t index = 0;
    std::string file;  // its name, without the folders
    std::uint64_t size = 0;
};

struct DatabaseEntries {
    std::string folder;  // as in the archive
    std::string name;
    std::array<std::vector<SqlEntry>, k_object_kinds.size()> kinds;  // by name
    std::vector<SqlEntry> sequences;                                 // loaded before the tables
};

struct Layout {
    bool structured = false;
    std::optional<SqlEntry> manifest;
    std::vector<DatabaseEntries> databases;  // in byte order of their folders
    std::optional<SqlEntry> legacy;          // the first top-level SQL file by name
};

// "a/b/" gives "a", "b" and "".
std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        parts.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

bool is_sql_file(std::string_view name) {
    return fs::path(name).extension() == ".sql";
}

// The folder holding `manifest.json` (ending in '/'), the archive's top, or none.
std::optional<std::string> content_root(const std::vector<infra::ZipEntry>& entries) {
    bool at_top = false;
    for (const infra::ZipEntry& entry : entries) {
        const std::size_t slash = entry.name.find('/');
        if (slash != std::string::npos && slash > 0 &&
            std::string_view(entry.name).substr(slash + 1) == "manifest.json") {
            return entry.name.substr(0, slash + 1);
        }
        at_top = at_top || entry.name == "manifest.json";
    }
    return at_top ? std::optional<std::string>("") : std::nullopt;
}

// What the archive holds, from its entry names alone.
error::Result<Layout> read_layout(const std::vector<infra::ZipEntry>& listed) {
    std::vector<infra::ZipEntry> entries;
    for (const infra::ZipEntry& entry : listed) {
        if (entry.name.empty() || leaves_directory(entry.name)) {
            infra::log::warn(k_target, "Skipping archive entry outside the backup: {}",
                             infra::decode_utf8_lossy(entry.name));
        } else {
            entries.push_back(entry);
        }
    }
    Layout layout;
    const auto root = content_root(entries);
    if (!root) {
        for (const infra::ZipEntry& entry : entries) {
            if (entry.name.find('/') == std::string::npos && is_sql_file(entry.name) &&
                (!layout.legacy || entry.name < layout.legacy->file)) {
                layout.legacy = SqlEntry{entry.index, entry.name, entry.size};
            }
        }
        return layout;
    }
    layout.structured = true;
    std::map<std::string, DatabaseEntries> databases;
    for (const infra::ZipEntry& entry : entries) {
        if (!entry.name.starts_with(*root)) {
            continue;
        }
        if (entry.name == *root + "manifest.json") {
            layout.manifest = SqlEntry{entry.index, "manifest.json", entry.size};
            continue;
        }
        const std::vector<std::string> parts = path_parts(entry.name.substr(root->size()));
        if (parts.size() < 2) {
            continue;  // a file beside the databases, such as manifest.json
        }
        DatabaseEntries& database = databases[parts[0]];
        database.folder = parts[0];
        if (parts.size() != 3 || !is_sql_file(parts[2])) {
            continue;
        }
        const auto kind = std::find(k_object_kinds.begin(), k_object_kinds.end(), parts[1]);
        if (parts[1] == "sequences") {
            database.sequences.push_back({entry.index, parts[2], entry.size});
        } else if (kind != k_object_kinds.end()) {
            database.kinds[kind - k_object_kinds.begin()].push_back(
                {entry.index, parts[2], entry.size});
        }
    }
    for (auto& [folder, database] : databases) {
        // Names that are unsafe as folder names were written as %XX by the backup.
        database.name = decode_object_file_name(folder);
        if (database.name.empty() || !infra::is_valid_utf8(database.name) ||
            database.name.find('\0') != std::string::npos) {
            return std::unexpected(error::Internal{"Invalid directory name in backup"});
        }
        for (auto& files : database.kinds) {
            std::sort(files.begin(), files.end(),
                      [](const SqlEntry& a, const SqlEntry& b) { return a.file < b.file; });
        }
        std::sort(database.sequences.begin(), database.sequences.end(),
                  [](const SqlEntry& a, const SqlEntry& b) { return a.file < b.file; });
        layout.databases.push_back(std::move(database));
    }
    return layout;
}

// Runs entry `entry` of `archive` through the mysql client with `database` as its default
// database when given.
error::Result<void> load_entry(const config::CorlenConfig& config, const infra::ZipReader& archive,
                               const SqlEntry& entry, const std::optional<std::string>& database) {
    auto stream = archive.open_entry(entry.index);
    if (!stream) {
        return std::unexpected(std::move(stream.error()));
    }
    std::string start_failure;
    auto command = import_command(config, database, start_failure);
    if (!command) {
        return std::unexpected(std::move(command.error()));
    }
    std::string buffer(k_read_bytes, '\0');
    std::optional<error::AppError> unreadable;
    command->stdin_source = [&]() -> error::Result<std::string_view> {
        auto got = stream->read(buffer);
        if (!got) {
            unreadable = got.error();
            return std::unexpected(std::move(got.error()));
        }
        return std::string_view(buffer.data(), *got);
    };
    auto ran = run_client(*command, start_failure, "mysql restore failed", k_import_timeout);
    if (unreadable) {
        return std::unexpected(std::move(*unreadable));
    }
    return ran;
}

struct ImportTally {
    std::size_t files = 0;
    std::vector<std::string> failed;  // "db/kind/file"
    std::optional<error::AppError> first_error;

    void add_failure(const std::string& database, std::string_view kind, const std::string& file,
                     error::AppError error) {
        const std::string file_name = infra::decode_utf8_lossy(file);
        infra::log::warn(k_target, "Failed to restore {}/{}/{}: {}", database, kind, file_name,
                         error);
        failed.push_back(fmt::format("{}/{}/{}", database, kind, file_name));
        if (!first_error) {
            first_error = std::move(error);
        }
    }
};

const DatabaseDefinition* find_definition(const std::vector<DatabaseDefinition>& definitions,
                                          const std::string& name) {
    const auto found = std::find_if(definitions.begin(), definitions.end(),
                                    [&](const DatabaseDefinition& d) { return d.name == name; });
    return found == definitions.end() ? nullptr : &*found;
}

// Connections for the archive's files: as patient as the client was, for a table's load can take
// hours (a statement may wait long for its answer, say an index built on a large table).
std::unique_ptr<infra::MySqlPool> script_pool(const config::CorlenConfig& config,
                                              std::size_t connections) {
    const auto patient = std::chrono::duration_cast<std::chrono::seconds>(k_import_timeout);
    return infra::create_mysql_pool(infra::MySqlSettings{config.mysql_host, config.mysql_port,
                                                         config.mysql_user, config.mysql_password},
                                    connections,
                                    infra::MySqlTimeouts{infra::k_mysql_connect_timeout, patient,
                                                         patient, infra::k_mysql_lease_timeout},
                                    infra::MySqlUse::scripts);
}

// "{database}/{kind}/{file}", as a person reads it.
std::string entry_path(const DatabaseEntries& database, std::string_view kind,
                       std::string_view file) {
    return fmt::format("{}/{}/{}", infra::decode_utf8_lossy(database.name), kind,
                       infra::decode_utf8_lossy(file));
}

// The tables of every database over a few connections into the staging databases, the largest
// first, so the longest loads start at once and the rest fill in around them. Table files stand
// alone (each turns foreign key checks off). Once a table fails, the tables not started yet are
// left out: nothing loaded will be put in place.
void load_tables(infra::MySqlPool& pool, std::size_t at_once, infra::ZipReaders& archive,
                 const Layout& layout, const RestoreStaging& staging, ImportTally& tally,
                 std::uint64_t max_allowed_packet) {
    struct Table {
        std::size_t database;
        const SqlEntry* entry;
    };
    std::vector<Table> tables;
    for (std::size_t d = 0; d < layout.databases.size(); ++d) {
        for (const SqlEntry& entry : layout.databases[d].kinds[0]) {
            tables.push_back({d, &entry});
        }
    }
    // Sequences first: a table's default may take its values from one. They go in place with the
    // tables.
    for (std::size_t d = 0; d < layout.databases.size(); ++d) {
        const DatabaseEntries& database = layout.databases[d];
        for (const SqlEntry& entry : database.sequences) {
            ++tally.files;
            if (auto loaded = load_table_entry(pool, archive, entry.index, entry.size,
                                               staging.staged(d),
                                               {database.folder, "sequences", entry.file},
                                               max_allowed_packet);
                !loaded) {
                tally.add_failure(database.name, "sequences", entry.file,
                                  std::move(loaded.error()));
            }
        }
    }
    std::vector<std::size_t> order(tables.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tables[a].entry->size > tables[b].entry->size;
    });
    const auto load = [&](const Table& table) {
        return load_table_entry(pool, archive, table.entry->index, table.entry->size,
                                staging.staged(table.database),
                                {layout.databases[table.database].folder, "tables",
                                 table.entry->file},
                                max_allowed_packet);
    };
    // Damage and a statement no backup writes are the archive's: the rest need not load.
    const auto final_failure = [](const error::Result<void>& outcome) {
        return !outcome && (outcome.error().is<error::Io>() || outcome.error().is<error::Validation>());
    };
    std::vector<std::optional<error::Result<void>>> outcomes(tables.size());
    std::atomic<bool> damaged = false;
    infra::ParallelJobs loads(tables.size(), at_once, [&](std::size_t i, std::stop_token) {
        if (damaged) {
            return;
        }
        const Table& table = tables[order[i]];
        outcomes[order[i]] = load(table);
        if (final_failure(*outcomes[order[i]])) {
            damaged = true;
        }
    });
    loads.wait();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (!outcomes[i]) {
            continue;  // left out after a damaged entry
        }
        ++tally.files;
        // Loads at once can get in each other's way (a table created meanwhile with a foreign key
        // to one fails its inserts), and a lost connection fails a load that can run again; alone,
        // a table file loads as before. Each file drops and creates its table first, so running
        // it again is safe. A damaged entry stays damaged.
        if (!*outcomes[i] && !final_failure(*outcomes[i])) {
            // Should it fail again, the first failure says what went wrong: the second may only
            // be a consequence of it (a table that now exists, say).
            if (auto again = load(tables[i]); again) {
                outcomes[i] = std::move(again);
            }
        }
        if (!*outcomes[i]) {
            const DatabaseEntries& database = layout.databases[tables[i].database];
            error::AppError failure = std::move(outcomes[i]->error());
            // The reader's own words name the archive and libzip's reason; the entry is what
            // a person can look for.
            if (failure.is<error::Io>()) {
                failure = error::Io{
                    failure.get_if<error::Io>()->code,
                    fmt::format("the archive is damaged: {} fails its check",
                                entry_path(database, "tables", tables[i].entry->file))};
            }
            tally.add_failure(database.name, "tables", tables[i].entry->file, std::move(failure));
        }
    }
}

// The trigger files of `entries` in the creation order `order` (trigger names); files of triggers
// it does not name come after, by name.
void sort_triggers(std::vector<SqlEntry>& entries, const std::vector<std::string>& order) {
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < order.size(); ++i) {
        rank.try_emplace(object_file_name(order[i]) + ".sql", i);
    }
    const auto rank_of = [&](const SqlEntry& entry) {
        const auto found = rank.find(entry.file);
        return found == rank.end() ? order.size() : found->second;
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const SqlEntry& a, const SqlEntry& b) { return rank_of(a) < rank_of(b); });
}

// The routines, views, triggers and events of `database`, in that order and each kind by name;
// the triggers in the order `definition` creates them, which decides the order they fire in.
std::vector<ObjectEntry> object_entries(const DatabaseEntries& database,
                                        const DatabaseDefinition* definition) {
    std::vector<ObjectEntry> objects;
    for (std::size_t kind = 1; kind < k_object_kinds.size(); ++kind) {
        std::vector<SqlEntry> entries = database.kinds[kind];
        if (k_object_kinds[kind] == "triggers" && definition != nullptr) {
            sort_triggers(entries, definition->triggers);
        }
        for (const SqlEntry& entry : entries) {
            objects.push_back({k_object_kinds[kind], entry.index, entry.file});
        }
    }
    return objects;
}

// A view whose load failed: it may select from a view that comes later.
struct PendingView {
    const DatabaseEntries* database;
    ObjectEntry view;
    error::AppError error;
};

// The definitions of every database, a few databases at once; views that fail go to `views` to
// be tried again. Failures are tallied in the order of the databases.
void load_definitions(infra::MySqlPool& pool, std::size_t at_once, infra::ZipReaders& archive,
                      const Layout& layout, const std::vector<DatabaseDefinition>& definitions,
                      ImportTally& tally, std::vector<PendingView>& views,
                      std::uint64_t max_allowed_packet) {
    std::vector<std::vector<ObjectEntry>> objects;
    for (const DatabaseEntries& database : layout.databases) {
        objects.push_back(object_entries(database, find_definition(definitions, database.name)));
    }
    std::vector<std::vector<std::optional<error::AppError>>> errors(objects.size());
    infra::ParallelJobs loads(objects.size(), at_once, [&](std::size_t i, std::stop_token) {
        errors[i] = load_object_entries(pool, archive, layout.databases[i].name,
                                        layout.databases[i].folder, objects[i], max_allowed_packet);
    });
    loads.wait();
    for (std::size_t d = 0; d < objects.size(); ++d) {
        const DatabaseEntries& database = layout.databases[d];
        tally.files += objects[d].size();
        for (std::size_t i = 0; i < objects[d].size(); ++i) {
            if (!errors[d][i]) {
                continue;
            }
            if (objects[d][i].kind == "views") {
                views.push_back({&database, objects[d][i], std::move(*errors[d][i])});
            } else {
                tally.add_failure(database.name, objects[d][i].kind, objects[d][i].file,
                                  std::move(*errors[d][i]));
            }
        }
    }
}

// A view can select from a view that sorts after it or lies in another database: the views that
// failed are tried again, pass after pass, while a pass brings one more back.
void retry_views(infra::MySqlPool& pool, infra::ZipReaders& archive,
                 std::vector<PendingView>& views, ImportTally& tally,
                 std::uint64_t max_allowed_packet) {
    std::size_t before = views.size() + 1;
    while (!views.empty() && views.size() < before) {
        before = views.size();
        std::vector<PendingView> failed;
        for (std::size_t start = 0; start < views.size();) {
            std::size_t end = start;
            std::vector<ObjectEntry> batch;
            while (end < views.size() && views[end].database == views[start].database) {
                batch.push_back(views[end++].view);
            }
            auto errors =
                load_object_entries(pool, archive, views[start].database->name,
                                    views[start].database->folder, batch, max_allowed_packet);
            for (std::size_t i = start; i < end; ++i) {
                if (errors[i - start]) {
                    views[i].error = std::move(*errors[i - start]);
                    failed.push_back(std::move(views[i]));
                }
            }
            start = end;
        }
        views = std::move(failed);
    }
    for (PendingView& view : views) {
        tally.add_failure(view.database->name, "views", view.view.file, std::move(view.error));
    }
}


// The whole data of entry `entry`, checked against its checksum; at most `limit` bytes.
error::Result<std::string> read_entry(infra::ZipReaders& archive, const SqlEntry& entry,
                                      std::uint64_t limit, std::string_view path) {
    auto reader = archive.lease();
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    auto stream = (*reader)->open_entry(entry.index);
    if (!stream) {
        return std::unexpected(std::move(stream.error()));
    }
    std::string data;
    std::string buffer(k_read_bytes, '\0');
    for (;;) {
        auto got = stream->read(buffer);
        if (!got) {
            return std::unexpected(error::Io{
                std::make_error_code(std::errc::illegal_byte_sequence),
                fmt::format("the archive is damaged: {} fails its check", path)});
        }
        if (*got == 0) {
            return data;
        }
        if (data.size() + *got > limit) {
            return std::unexpected(error::Io{std::make_error_code(std::errc::file_too_large),
                                             fmt::format("{} is larger than {} bytes", path,
                                                         limit)});
        }
        data.append(buffer.data(), *got);
    }
}

// The first few of `names`, and how many more there are.
std::string first_named(const std::vector<std::string>& names) {
    std::string named;
    for (std::size_t i = 0; i < names.size() && i < k_failures_named; ++i) {
        named += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > k_failures_named) {
        named += fmt::format(" and {} more", names.size() - k_failures_named);
    }
    return named;
}

// Every object the manifest lists must have its file in the archive: a backup missing one would
// restore without it and say nothing.
error::Result<void> check_manifest(const std::string& text, const Layout& layout) {
    if (!layout.manifest) {
        return {};
    }
    const auto manifest = nlohmann::json::parse(text, nullptr, false);
    const auto damaged = [] {
        return error::Io{std::make_error_code(std::errc::illegal_byte_sequence),
                         "the archive is damaged: manifest.json is not a backup's manifest"};
    };
    if (manifest.is_discarded() || !manifest.is_object()) {
        return std::unexpected(damaged());
    }
    const auto listed = manifest.find("databases");
    if (listed == manifest.end()) {
        return {};
    }
    if (!listed->is_array()) {
        return std::unexpected(damaged());
    }
    std::vector<std::string> missing;
    for (const auto& database : *listed) {
        if (!database.is_object() || !database.contains("name") ||
            !database["name"].is_string()) {
            return std::unexpected(damaged());
        }
        const std::string name = database["name"].get<std::string>();
        const auto held = std::find_if(
            layout.databases.begin(), layout.databases.end(),
            [&](const DatabaseEntries& entries) { return entries.name == name; });
        for (std::size_t kind = 0; kind <= k_object_kinds.size(); ++kind) {
            // Sequences have a folder of their own, beside the kinds the layout orders.
            const std::string_view folder =
                kind < k_object_kinds.size() ? k_object_kinds[kind] : "sequences";
            const auto objects = database.find(std::string(folder));
            if (objects == database.end()) {
                continue;
            }
            if (!objects->is_array()) {
                return std::unexpected(damaged());
            }
            const std::vector<SqlEntry>* files = nullptr;
            if (held != layout.databases.end()) {
                files = kind < k_object_kinds.size() ? &held->kinds[kind] : &held->sequences;
            }
            for (const auto& object : *objects) {
                if (!object.is_string()) {
                    return std::unexpected(damaged());
                }
                const std::string object_name = object.get<std::string>();
                const bool found =
                    files != nullptr &&
                    std::any_of(files->begin(), files->end(), [&](const SqlEntry& entry) {
                        const std::string stem = entry.file.substr(0, entry.file.size() - 4);
                        return (folder == "routines" ? routine_name_of_file(stem)
                                                     : decode_object_file_name(stem)) ==
                               object_name;
                    });
                if (!found) {
                    missing.push_back(
                        fmt::format("{}/{}/{}.sql", infra::decode_utf8_lossy(name), folder,
                                    infra::decode_utf8_lossy(object_file_name(object_name))));
                }
            }
        }
    }
    if (missing.empty()) {
        return {};
    }
    return std::unexpected(error::Io{
        std::make_error_code(std::errc::no_such_file_or_directory),
        fmt::format("the archive is damaged: its manifest lists {} object(s) it does not hold: {}",
                    missing.size(), first_named(missing))});
}

// A restore never writes into the server's own databases, nor into its own staging ones.
error::Result<void> check_databases(const Layout& layout) {
    for (const DatabaseEntries& database : layout.databases) {
        if (is_system_database(database.name) || is_restore_database(database.name)) {
            // Named by a file of it, as the check of each file would.
            std::string path = infra::decode_utf8_lossy(database.folder);
            for (std::size_t kind = 0; kind < k_object_kinds.size(); ++kind) {
                if (!database.kinds[kind].empty()) {
                    path = entry_path(database, k_object_kinds[kind],
                                      database.kinds[kind].front().file);
                    break;
                }
            }
            return std::unexpected(error::Validation{
                fmt::format("{} lies in the {} database {}, which a backup never holds", path,
                            is_system_database(database.name) ? "system" : "restore's own",
                            infra::decode_utf8_lossy(database.name))});
        }
    }
    return {};
}

// The object files, read whole and their statements checked before any live table is touched: a
// damaged one, or one holding what no backup writes, fails the restore while nothing has changed.
error::Result<void> check_object_entries(infra::ZipReaders& archive, const Layout& layout,
                                         std::uint64_t max_allowed_packet) {
    auto reader = archive.lease();
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    for (const DatabaseEntries& database : layout.databases) {
        for (std::size_t kind = 1; kind < k_object_kinds.size(); ++kind) {
            for (const SqlEntry& entry : database.kinds[kind]) {
                if (auto checked = check_object_entry(
                        **reader, entry.index,
                        {database.folder, std::string(k_object_kinds[kind]), entry.file},
                        max_allowed_packet);
                    !checked) {
                    return checked;
                }
            }
        }
    }
    return {};
}


// Whether a server's error says it had no room left.
bool out_of_room(const error::AppError& error) {
    const std::string text = error::app_error_display(error);
    return text.find("ERROR 1114 ") != std::string::npos ||
           text.find("ERROR 1021 ") != std::string::npos ||
           text.find("No space left") != std::string::npos ||
           text.find("Disk full") != std::string::npos;
}

// Tables that did not load: nothing was put in place.
error::AppError failed_before_placing(ImportTally& tally) {
    const bool room = out_of_room(*tally.first_error);
    return error::Incomplete{fmt::format(
        "Restore failed, nothing was changed: {} of {} table files could not be loaded ({}){}; "
        "first error: {}",
        tally.failed.size(), tally.files, first_named(tally.failed),
        room ? ". The server ran out of disk space: a restore loads the backup's tables beside "
               "the live ones first, so it needs room for a second copy of them"
             : "",
        *tally.first_error)};
}

error::Result<RestoreSummary> restore_structured(const config::CorlenConfig& config,
                                                 infra::ZipReaders& archive, const Layout& layout,
                                                 std::string_view backup_id) {
    if (auto checked = check_databases(layout); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    std::string manifest;
    if (layout.manifest) {
        auto text = read_entry(archive, *layout.manifest, k_manifest_bytes, "manifest.json");
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        manifest = std::move(*text);
    }
    if (auto checked = check_manifest(manifest, layout); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto definitions = layout.manifest ? read_manifest_definitions(manifest)
                                       : error::Result<std::vector<DatabaseDefinition>>();
    if (!definitions) {
        return std::unexpected(std::move(definitions.error()));
    }
    std::size_t tables = 0;
    std::vector<DatabaseDefinition> databases;
    for (const DatabaseEntries& database : layout.databases) {
        tables += database.kinds[0].size();
        const DatabaseDefinition* definition = find_definition(*definitions, database.name);
        databases.push_back(definition != nullptr ? *definition
                                                  : DatabaseDefinition{.name = database.name});
    }
    // Databases without tables or objects have no folder: the manifest alone names them.
    for (const DatabaseDefinition& definition : *definitions) {
        if (std::none_of(layout.databases.begin(), layout.databases.end(),
                         [&](const DatabaseEntries& database) {
                             return database.name == definition.name;
                         })) {
            databases.push_back(definition);
        }
    }
    const std::size_t at_once =
        std::max<std::size_t>(parallel_tool_runs(std::max(tables, layout.databases.size())), 1);
    // Beside the loads: one that holds the staging's lock, and the one that reads or makes a
    // trigger while another puts the tables in place.
    const auto pool = script_pool(config, at_once + 2);
    const auto max_allowed_packet = server_max_allowed_packet(*pool);
    if (!max_allowed_packet) {
        return std::unexpected(std::move(max_allowed_packet.error()));
    }
    if (auto checked = check_object_entries(archive, layout, *max_allowed_packet); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto staging = RestoreStaging::begin(*pool, backup_id, std::move(databases));
    if (!staging) {
        return std::unexpected(std::move(staging.error()));
    }
    std::vector<std::pair<std::size_t, std::string>> sequences;
    for (std::size_t d = 0; d < layout.databases.size(); ++d) {
        for (const SqlEntry& entry : layout.databases[d].sequences) {
            sequences.emplace_back(d,
                                   decode_object_file_name(entry.file.substr(0, entry.file.size() - 4)));
        }
    }
    if (auto held = staging->hold_sequence_names(sequences); !held) {
        staging->abandon();
        return std::unexpected(error::Incomplete{fmt::format(
            "Restore failed, nothing was changed: the backup's sequences could not be prepared: {}",
            held.error())});
    }
    ImportTally tally;
    load_tables(*pool, at_once, archive, layout, *staging, tally, *max_allowed_packet);
    if (!tally.failed.empty()) {
        staging->abandon();
        return std::unexpected(failed_before_placing(tally));
    }
    auto summary = staging->put_in_place();
    if (!summary) {
        return std::unexpected(error::Incomplete{fmt::format(
            "Restore failed, nothing was changed: the loaded tables could not be put in place: {}",
            summary.error())});
    }
    ImportTally objects;
    std::vector<PendingView> views;
    load_definitions(*pool, at_once, archive, layout, *definitions, objects, views,
                     *max_allowed_packet);
    retry_views(*pool, archive, views, objects, *max_allowed_packet);
    staging->finish();
    if (!objects.failed.empty()) {
        return std::unexpected(error::Incomplete{fmt::format(
            "Restore incomplete: the backup's tables were put in place, but {} of {} object files "
            "could not be restored ({}); first error: {}",
            objects.failed.size(), objects.files, first_named(objects.failed),
            *objects.first_error)});
    }
    return summary;
}

// What `archive` holds, from its directory.
error::Result<Layout> archive_layout(infra::ZipReaders& archive) {
    auto reader = archive.lease();
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    auto entries = (*reader)->entries();
    if (!entries) {
        return std::unexpected(std::move(entries.error()));
    }
    return read_layout(*entries);
}

// Loads the archive's entries straight from it: nothing of it is written out first. The archive
// is opened once for the whole restore, not once per file: the loads lease its readers.
error::Result<RestoreSummary> restore_archive(const config::CorlenConfig& config,
                                             std::string_view backup_id, const fs::path& path) {
    infra::ZipReaders archive(path);
    auto layout = archive_layout(archive);
    if (!layout) {
        return std::unexpected(std::move(layout.error()));
    }
    if (layout->structured) {
        infra::log::info(k_target, "Restoring structured backup: {}", backup_id);
        return restore_structured(config, archive, *layout, backup_id);
    }
    if (layout->legacy) {
        infra::log::info(k_target, "Restoring legacy backup: {}", backup_id);
        auto reader = archive.lease();
        if (!reader) {
            return std::unexpected(std::move(reader.error()));
        }
        if (auto loaded = load_entry(config, **reader, *layout->legacy, std::nullopt); !loaded) {
            return std::unexpected(std::move(loaded.error()));
        }
        return RestoreSummary{.legacy = true};
    }
    return std::unexpected(error::NotFound{"No restorable content found in backup zip"});
}

}  // namespace

error::Result<void> import_sql_file(const config::CorlenConfig& config, const fs::path& file,
                                    const std::optional<std::string>& database) {
    // A file that cannot be read is the file's fault, not the client's.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(error::io_error_from_errno(file.string()));
    }
    ::close(fd);
    std::string start_failure;
    auto command = import_command(config, database, start_failure);
    if (!command) {
        return std::unexpected(std::move(command.error()));
    }
    command->stdin_file = file;
    return run_client(*command, start_failure, "mysql restore failed", k_import_timeout);
}

void recover_interrupted_restore_at_start() {
    auto lock = RunLock::acquire(k_backup_lock_file, k_backup_busy_message);
    if (!lock) {
        return;  // the running backup or restore recovers before it loads anything
    }
    const auto config = config::load_config();
    if (!config || config->mysql_password.empty()) {
        return;
    }
    // Two: a trigger set aside is made again on a session of its own.
    const auto pool = create_mysql_pool(*config, 2);
    if (const auto recovered = recover_interrupted_restore(*pool); !recovered) {
        infra::log::warn(k_target, "An interrupted restore could not be checked for: {}",
                         recovered.error());
    }
}

std::vector<std::string> summary_lines(const RestoreSummary& summary) {
    if (summary.legacy) {
        return {"The backup's one SQL file ran as it is: it replaced what it names."};
    }
    constexpr std::size_t k_names = 10;
    const auto listed = [](const std::vector<std::string>& names) {
        std::string text;
        for (std::size_t i = 0; i < names.size() && i < k_names; ++i) {
            text += (i == 0 ? "" : ", ") + infra::decode_utf8_lossy(names[i]);
        }
        if (names.size() > k_names) {
            text += fmt::format(" and {} more", names.size() - k_names);
        }
        return text;
    };
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Replaced {} table(s) with the backup's: {}",
                                summary.replaced_tables.size(),
                                summary.replaced_tables.empty() ? std::string("none")
                                                                : listed(summary.replaced_tables)));
    if (!summary.added_tables.empty()) {
        lines.push_back(fmt::format("Added {} table(s) the server did not have: {}",
                                    summary.added_tables.size(), listed(summary.added_tables)));
    }
    if (!summary.created_databases.empty()) {
        lines.push_back(fmt::format("Created database(s): {}", listed(summary.created_databases)));
    }
    if (!summary.kept_tables.empty()) {
        lines.push_back(fmt::format("Kept as they were, not in the backup: {} table(s): {}",
                                    summary.kept_tables.size(), listed(summary.kept_tables)));
    }
    if (!summary.kept_databases.empty()) {
        lines.push_back(fmt::format("Kept as they were, not in the backup: database(s) {}",
                                    listed(summary.kept_databases)));
    }
    return lines;
}

bool is_restorable(const config::BackupRecord& record) {
    return record.status == config::BackupStatus::completed &&
           record.type == config::BackupType::full;
}

error::Result<std::optional<std::string>> latest_restorable_backup_id() {
    auto records = list_backups();
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    const auto found = std::ranges::find_if(*records, is_restorable);
    return found == records->end() ? std::nullopt : std::optional(found->id);
}

error::Result<RestoreSummary> restore_from_backup(std::string_view backup_id) {
    // The id becomes part of local and LAN paths.
    if (auto checked = check_backup_id(backup_id); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto lock = RunLock::acquire(k_backup_lock_file, k_backup_busy_message);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    // The rows an earlier version extracted for a restore that was killed must not stay behind.
    infra::TempDirectory::remove_abandoned(k_restore_dir_prefix);
    auto loaded = config::load_config();
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    const config::CorlenConfig& config = *loaded;
    auto history = load_backup_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    const auto found =
        std::find_if(history->records.begin(), history->records.end(),
                     [&](const config::BackupRecord& record) { return record.id == backup_id; });
    if (found == history->records.end()) {
        return std::unexpected(error::NotFound{fmt::format("Backup '{}'", backup_id)});
    }
    const config::BackupRecord& record = *found;
    if (record.status != config::BackupStatus::completed) {
        return std::unexpected(error::Validation{fmt::format(
            "Backup '{}' is not in completed state (status: {}): only a completed backup can be "
            "restored",
            backup_id, config::backup_status_display(record.status))});
    }
    if (record.type == config::BackupType::partial) {
        return std::unexpected(error::Validation{fmt::format(
            "Backup '{}' is a partial backup: it holds table definitions without their rows, "
            "and restoring it would empty those tables. Restore a full backup instead.",
            backup_id)});
    }

    const auto dir = backups_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    const std::string name = backup_zip_name(backup_id);
    const fs::path archive = *dir / name;
    bool available = dir->contains(name);
    std::vector<std::string> looked = {fmt::format("the backups folder {}", dir->path().string())};
    // The code names the hospital's folder on the share and in the bucket.
    const bool code_usable = config::require_hospital_code(config.hospital_code).has_value();
    if (!available && code_usable && config.gcs_credentials_path &&
        !config.gcs_credentials_path->empty()) {
        const auto key = backup_object_key(config.hospital_code, record.id, record.created_at);
        looked.push_back(key ? fmt::format("Cloud Storage (gs://{}/{})", k_backup_bucket, *key)
                             : std::string("Cloud Storage"));
        available = fetch_from_cloud(config, record, *dir, name);
    }
    if (!available && code_usable && config.lan.enabled && !config.lan.path.empty()) {
        looked.push_back(fmt::format(
            "the LAN share ({})",
            (fs::path(config.lan.path) / config.hospital_code / "backups").string()));
        // Others write to the share: its folders and the copy are taken only as they are, never
        // through a link that could hand over another file of the machine.
        const auto lan = infra::open_real_directories(config.lan.path,
                                                      fs::path(config.hospital_code) / "backups");
        if (lan && lan->contains(name)) {
            const fs::path lan_copy = *lan / name;
            infra::log::info(k_target, "Restoring backup from LAN: {}", lan_copy.string());
            auto source = infra::open_regular_file(*lan, name);
            if (!source) {
                return std::unexpected(std::move(source.error()));
            }
            // A broken copy must never become the archive later restores trust.
            if (auto copied = infra::copy_file_atomic(source->get(), lan_copy.string(), *dir, name,
                                                      infra::FileAccess::private_);
                !copied) {
                return std::unexpected(std::move(copied.error()));
            }
            available = true;
        }
    }
    if (!available) {
        std::string places;
        for (std::size_t i = 0; i < looked.size(); ++i) {
            places += (i == 0 ? "" : i + 1 == looked.size() ? " or " : ", ") + looked[i];
        }
        return std::unexpected(error::NotFound{
            fmt::format("The archive {} of backup '{}' (looked for in {})", name, backup_id,
                        places)});
    }

    auto restored = restore_archive(config, backup_id, archive);
    if (!restored) {
        return restored;
    }
    infra::log::info(k_target, "Backup {} restored successfully", backup_id);
    return restored;
}

}  // namespace corlen::backup
