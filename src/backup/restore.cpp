#include "backup/restore.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/run.hpp"
#include "backup/run_lock.hpp"
#include "backup/script_load.hpp"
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
};

struct Layout {
    bool structured = false;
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
        if (kind != k_object_kinds.end()) {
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

// Every database first, in one round trip, so no table waits for its database.
error::Result<void> create_databases(infra::MySqlPool& pool, const Layout& layout) {
    std::vector<std::string> statements;
    for (const DatabaseEntries& database : layout.databases) {
        statements.push_back(
            fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", escape_identifier(database.name)));
    }
    return statements.empty() ? error::Result<void>() : run_statements(pool, statements);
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

// The tables of every database over a few connections, the largest first, so the longest loads
// start at once and the rest fill in around them. Table files stand alone (each turns foreign key
// checks off).
void load_tables(infra::MySqlPool& pool, std::size_t at_once, infra::ZipReaders& archive,
                 const Layout& layout, ImportTally& tally, std::uint64_t max_allowed_packet) {
    struct Table {
        const DatabaseEntries* database;
        const SqlEntry* entry;
    };
    std::vector<Table> tables;
    for (const DatabaseEntries& database : layout.databases) {
        for (const SqlEntry& entry : database.kinds[0]) {
            tables.push_back({&database, &entry});
        }
    }
    std::vector<std::size_t> order(tables.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tables[a].entry->size > tables[b].entry->size;
    });
    std::vector<error::Result<void>> outcomes(tables.size());
    infra::ParallelJobs loads(tables.size(), at_once, [&](std::size_t i, std::stop_token) {
        const Table& table = tables[order[i]];
        outcomes[order[i]] = load_table_entry(
            pool, archive, table.entry->index, table.entry->size, table.database->name,
            {table.database->folder, "tables", table.entry->file}, max_allowed_packet);
    });
    loads.wait();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        ++tally.files;
        // Loads at once can get in each other's way (tables of earlier backups lock themselves
        // for their rows, and a table created meanwhile with a foreign key to one fails its
        // inserts); alone, a table file loads as before. Each file drops and creates its table
        // first, so running it again is safe. A damaged entry stays damaged.
        if (!outcomes[i] && at_once > 1 && !outcomes[i].error().is<error::Io>()) {
            outcomes[i] = load_table_entry(
                pool, archive, tables[i].entry->index, tables[i].entry->size,
                tables[i].database->name,
                {tables[i].database->folder, "tables", tables[i].entry->file}, max_allowed_packet);
        }
        if (!outcomes[i]) {
            tally.add_failure(tables[i].database->name, "tables", tables[i].entry->file,
                              std::move(outcomes[i].error()));
        }
    }
}

// The routines, views, triggers and events of `database`, in that order and each kind by name.
std::vector<ObjectEntry> object_entries(const DatabaseEntries& database) {
    std::vector<ObjectEntry> objects;
    for (std::size_t kind = 1; kind < k_object_kinds.size(); ++kind) {
        for (const SqlEntry& entry : database.kinds[kind]) {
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
                      const Layout& layout, ImportTally& tally, std::vector<PendingView>& views,
                      std::uint64_t max_allowed_packet) {
    std::vector<std::vector<ObjectEntry>> objects;
    for (const DatabaseEntries& database : layout.databases) {
        objects.push_back(object_entries(database));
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

error::Result<ImportTally> restore_structured(const config::CorlenConfig& config,
                                              infra::ZipReaders& archive, const Layout& layout) {
    std::size_t tables = 0;
    for (const DatabaseEntries& database : layout.databases) {
        tables += database.kinds[0].size();
    }
    const std::size_t at_once =
        std::max<std::size_t>(parallel_tool_runs(std::max(tables, layout.databases.size())), 1);
    const auto pool = script_pool(config, at_once);
    if (auto created = create_databases(*pool, layout); !created) {
        return std::unexpected(std::move(created.error()));
    }
    const auto max_allowed_packet = server_max_allowed_packet(*pool);
    if (!max_allowed_packet) {
        return std::unexpected(std::move(max_allowed_packet.error()));
    }
    ImportTally tally;
    load_tables(*pool, at_once, archive, layout, tally, *max_allowed_packet);
    std::vector<PendingView> views;
    load_definitions(*pool, at_once, archive, layout, tally, views, *max_allowed_packet);
    retry_views(*pool, archive, views, tally, *max_allowed_packet);
    return tally;
}

// Imports that failed make the restore fail: the server holds an incomplete copy.
error::AppError incomplete_restore(const ImportTally& tally) {
    std::string named;
    for (std::size_t i = 0; i < tally.failed.size() && i < k_failures_named; ++i) {
        named += (i == 0 ? "" : ", ") + tally.failed[i];
    }
    if (tally.failed.size() > k_failures_named) {
        named += fmt::format(" and {} more", tally.failed.size() - k_failures_named);
    }
    return error::Incomplete{
        fmt::format("Restore incomplete: {} of {} SQL files could not be restored ({}); first "
                    "error: {}",
                    tally.failed.size(), tally.files, named, *tally.first_error)};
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
error::Result<void> restore_archive(const config::CorlenConfig& config, std::string_view backup_id,
                                    const fs::path& path) {
    infra::ZipReaders archive(path);
    auto layout = archive_layout(archive);
    if (!layout) {
        return std::unexpected(std::move(layout.error()));
    }
    if (layout->structured) {
        infra::log::info(k_target, "Restoring structured backup: {}", backup_id);
        auto tally = restore_structured(config, archive, *layout);
        if (!tally) {
            return std::unexpected(std::move(tally.error()));
        }
        if (!tally->failed.empty()) {
            return std::unexpected(incomplete_restore(*tally));
        }
        return {};
    }
    if (layout->legacy) {
        infra::log::info(k_target, "Restoring legacy backup: {}", backup_id);
        auto reader = archive.lease();
        if (!reader) {
            return std::unexpected(std::move(reader.error()));
        }
        return load_entry(config, **reader, *layout->legacy, std::nullopt);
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

error::Result<void> restore_from_backup(std::string_view backup_id) {
    // The id becomes part of local and LAN paths.
    if (auto checked = check_backup_id(backup_id); !checked) {
        return checked;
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
        return std::unexpected(error::InvalidConfig{
            fmt::format("Backup '{}' is not in completed state (status: {})", backup_id,
                        config::backup_status_display(record.status))});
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
    // The code names the hospital's folder on the share and in the bucket.
    const bool code_usable = config::require_hospital_code(config.hospital_code).has_value();
    if (!available && code_usable && config.gcs_credentials_path &&
        !config.gcs_credentials_path->empty()) {
        available = fetch_from_cloud(config, record, *dir, name);
    }
    if (!available && code_usable && config.lan.enabled && !config.lan.path.empty()) {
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
                return copied;
            }
            available = true;
        }
    }
    if (!available) {
        return std::unexpected(
            error::InvalidConfig{"Backup file not found locally, on GCS, or on LAN path."});
    }

    if (auto restored = restore_archive(config, backup_id, archive); !restored) {
        return restored;
    }
    infra::log::info(k_target, "Backup {} restored successfully", backup_id);
    return {};
}

}  // namespace corlen::backup
