#include "backup/restore.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/run.hpp"
#include "backup/run_lock.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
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
constexpr auto k_statement_timeout = std::chrono::milliseconds(30min);
// Views after routines: a view may call a stored function.
constexpr std::array<std::string_view, 5> k_object_kinds = {"tables", "routines", "views",
                                                            "triggers", "events"};
// The end of the client's output, where its error line is; the statement it echoes before that
// line can be far longer.
constexpr std::size_t k_client_output_bytes = 64 * 1024;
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
                                            bool with_input, std::string& start_failure) {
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
        command.argv = {"docker", "exec"};
        if (with_input) {
            command.argv.emplace_back("-i");
        }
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

error::Result<void> run_client(const infra::Command& command, std::string_view start_failure,
                               std::string_view failure, std::chrono::milliseconds timeout) {
    auto ran =
        run_mysql_tool(command, start_failure, failure, timeout, ToolErrorOutput::client_error);
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return {};
}

// One statement through the client; its output is not needed.
error::Result<void> run_statement(const config::CorlenConfig& config,
                                  const std::string& statement) {
    std::string start_failure;
    auto command = mysql_command(config, {"-e", statement}, false, start_failure);
    if (!command) {
        return std::unexpected(std::move(command.error()));
    }
    return run_client(*command, start_failure, "mysql command failed", k_statement_timeout);
}

bool exists_at(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// The archive from Cloud Storage; false (after a warning) when it could not be fetched.
bool fetch_from_cloud(const config::CorlenConfig& config, const config::BackupRecord& record,
                      const fs::path& archive) {
    const std::string key = backup_object_key(config.hospital_code, record.id, record.created_at);
    infra::log::info(k_target, "Downloading backup from GCS: {}", key);
    auto client = backup_gcs_client(*config.gcs_credentials_path);
    if (!client) {
        infra::log::warn(k_target, "GCS client init failed: {}", client.error());
        return false;
    }
    std::error_code failed;
    fs::create_directories(archive.parent_path(), failed);
    error::Result<void> fetched;
    if (failed) {
        fetched = std::unexpected(error::io_error(failed, archive.parent_path().string()));
    } else {
        fetched = (*client)->download_to_file(k_backup_bucket, key, archive);
    }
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

// A name that would land outside the extraction directory.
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

error::Result<void> extract_archive(const fs::path& archive, const fs::path& directory) {
    auto reader = infra::ZipReader::open(archive);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    auto entries = reader->entries();
    if (!entries) {
        return std::unexpected(std::move(entries.error()));
    }
    for (const infra::ZipEntry& entry : *entries) {
        if (entry.name.empty() || leaves_directory(entry.name)) {
            infra::log::warn(k_target, "Skipping archive entry outside the backup: {}",
                             infra::decode_utf8_lossy(entry.name));
            continue;
        }
        const fs::path output = directory / entry.name;
        std::error_code failed;
        if (entry.name.ends_with('/') || entry.name.ends_with('\\')) {
            fs::create_directories(output, failed);
            if (failed) {
                return std::unexpected(error::io_error(failed, output.string()));
            }
            continue;
        }
        fs::create_directories(output.parent_path(), failed);
        if (failed) {
            return std::unexpected(error::io_error(failed, output.parent_path().string()));
        }
        if (auto written = reader->extract(entry.index, output); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    return {};
}

bool is_directory(const fs::directory_entry& entry) {
    std::error_code failed;
    return entry.is_directory(failed) && !failed;
}

bool holds_manifest(const fs::path& directory) {
    std::error_code failed;
    return fs::exists(directory / "manifest.json", failed) && !failed;
}

std::optional<fs::path> content_root(const fs::path& directory) {
    std::error_code failed;
    for (fs::directory_iterator it(directory, failed), end; !failed && it != end;
         it.increment(failed)) {
        if (is_directory(*it) && holds_manifest(it->path())) {
            return it->path();
        }
    }
    if (holds_manifest(directory)) {
        return directory;
    }
    return std::nullopt;
}

// The SQL files of a directory, in byte order of their names.
error::Result<std::vector<fs::path>> sql_files(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code failed;
    fs::directory_iterator it(directory, failed);
    for (const fs::directory_iterator end; !failed && it != end; it.increment(failed)) {
        std::error_code unreadable;
        if (it->path().extension() == ".sql" && it->is_regular_file(unreadable) && !unreadable) {
            files.push_back(it->path());
        }
    }
    if (failed) {
        return std::unexpected(error::io_error(failed, directory.string()));
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return files;
}

// "-- Procedure: x" or "-- Function: x": the file's first line says which routine it holds.
std::optional<std::string_view> routine_kind(const fs::path& file) {
    std::string first_line(64, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const ssize_t read = ::read(fd, first_line.data(), first_line.size());
    ::close(fd);
    first_line.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    if (first_line.starts_with("-- Procedure: ")) {
        return "PROCEDURE";
    }
    if (first_line.starts_with("-- Function: ")) {
        return "FUNCTION";
    }
    return std::nullopt;
}

// An object file holds a bare CREATE; the object it replaces goes first, so a restore over a
// live database brings back the backed-up definition instead of failing on the existing one.
// (Table files carry their own DROP TABLE.)
std::optional<std::string> drop_statement(std::string_view kind, const std::string& database,
                                          const fs::path& file) {
    std::string object_kind;
    if (kind == "views") {
        object_kind = "VIEW";
    } else if (kind == "triggers") {
        object_kind = "TRIGGER";
    } else if (kind == "events") {
        object_kind = "EVENT";
    } else if (kind == "routines") {
        const auto routine = routine_kind(file);
        if (!routine) {
            return std::nullopt;
        }
        object_kind = *routine;
    } else {
        return std::nullopt;
    }
    const std::string name = kind == "routines" ? routine_name_of_file(file.stem().native())
                                                : decode_object_file_name(file.stem().native());
    return fmt::format("DROP {} IF EXISTS `{}`.`{}`", object_kind, escape_identifier(database),
                       escape_identifier(name));
}

struct ImportTally {
    std::size_t files = 0;
    std::vector<std::string> failed;  // "db/kind/file"
    std::optional<error::AppError> first_error;

    void add_failure(const std::string& database, std::string_view kind, const fs::path& file,
                     error::AppError error) {
        const std::string file_name = infra::decode_utf8_lossy(file.filename().native());
        infra::log::warn(k_target, "Failed to restore {}/{}/{}: {}", database, kind, file_name,
                         error);
        failed.push_back(fmt::format("{}/{}/{}", database, kind, file_name));
        if (!first_error) {
            first_error = std::move(error);
        }
    }
};

// A view whose import failed: it may select from a view that comes later.
struct PendingView {
    std::string database;
    fs::path file;
    error::AppError error;
};

error::Result<void> restore_object_file(const config::CorlenConfig& config, std::string_view kind,
                                        const std::string& database, const fs::path& file) {
    if (const auto drop = drop_statement(kind, database, file)) {
        if (auto dropped = run_statement(config, *drop); !dropped) {
            return dropped;
        }
    }
    return import_sql_file(config, file, database);
}

// A view can select from a view that sorts after it or lies in a later database: the views that
// failed are tried again, pass after pass, while a pass brings one more back.
void retry_views(const config::CorlenConfig& config, std::vector<PendingView>& views,
                 ImportTally& tally) {
    std::size_t before = views.size() + 1;
    while (!views.empty() && views.size() < before) {
        before = views.size();
        std::vector<PendingView> failed;
        for (PendingView& view : views) {
            auto restored = restore_object_file(config, "views", view.database, view.file);
            if (!restored) {
                view.error = std::move(restored.error());
                failed.push_back(std::move(view));
            }
        }
        views = std::move(failed);
    }
    for (PendingView& view : views) {
        tally.add_failure(view.database, "views", view.file, std::move(view.error));
    }
}

error::Result<ImportTally> restore_structured(const config::CorlenConfig& config,
                                              const fs::path& root) {
    std::vector<fs::directory_entry> databases;
    {
        std::error_code failed;
        fs::directory_iterator it(root, failed);
        for (const fs::directory_iterator end; !failed && it != end; it.increment(failed)) {
            std::error_code unreadable;
            const bool directory = it->is_directory(unreadable);
            if (unreadable) {
                return std::unexpected(error::io_error(unreadable, it->path().string()));
            }
            if (directory) {
                databases.push_back(*it);
            }
        }
        if (failed) {
            return std::unexpected(error::io_error(failed, root.string()));
        }
    }
    ImportTally tally;
    std::vector<PendingView> views;
    for (const fs::directory_entry& entry : databases) {
        // Names that are unsafe as directory names were written as %XX by the backup.
        const std::string database = decode_object_file_name(entry.path().filename().native());
        if (database.empty() || !infra::is_valid_utf8(database) ||
            database.find('\0') != std::string::npos) {
            return std::unexpected(error::Internal{"Invalid directory name in backup"});
        }
        if (auto created = run_statement(config, fmt::format("CREATE DATABASE IF NOT EXISTS `{}`",
                                                             escape_identifier(database)));
            !created) {
            return std::unexpected(std::move(created.error()));
        }
        for (const std::string_view kind : k_object_kinds) {
            const fs::path kind_dir = entry.path() / kind;
            std::error_code failed;
            const bool present = fs::exists(kind_dir, failed);
            if (failed) {
                return std::unexpected(error::io_error(failed, kind_dir.string()));
            }
            if (!present) {
                continue;
            }
            auto files = sql_files(kind_dir);
            if (!files) {
                return std::unexpected(std::move(files.error()));
            }
            // Table files stand alone (each turns foreign key checks off), so several clients
            // load them at once; the other kinds may depend on one another.
            const std::size_t at_once = kind == "tables" ? parallel_tool_runs(files->size()) : 1;
            std::vector<error::Result<void>> outcomes(files->size());
            infra::ParallelJobs imports(
                files->size(), at_once, [&](std::size_t i, std::stop_token) {
                    outcomes[i] = restore_object_file(config, kind, database, (*files)[i]);
                });
            imports.wait();
            for (std::size_t i = 0; i < files->size(); ++i) {
                ++tally.files;
                // Loads at once can get in each other's way (tables of earlier backups lock
                // themselves for their rows, and a table created meanwhile with a foreign key to
                // one fails its inserts); alone, a table file loads as before. Each file drops and
                // creates its table first, so running it again is safe.
                if (!outcomes[i] && at_once > 1) {
                    outcomes[i] = restore_object_file(config, kind, database, (*files)[i]);
                }
                if (outcomes[i]) {
                    continue;
                }
                if (kind == "views") {
                    views.push_back({database, (*files)[i], std::move(outcomes[i].error())});
                } else {
                    tally.add_failure(database, kind, (*files)[i], std::move(outcomes[i].error()));
                }
            }
        }
    }
    retry_views(config, views, tally);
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
    return error::MySqlConnection{
        fmt::format("{} of {} SQL files could not be restored ({}); first error: {}",
                    tally.failed.size(), tally.files, named, *tally.first_error)};
}

error::Result<void> restore_extracted(const config::CorlenConfig& config,
                                      std::string_view backup_id, const fs::path& directory) {
    if (const auto root = content_root(directory)) {
        infra::log::info(k_target, "Restoring structured backup: {}", backup_id);
        auto tally = restore_structured(config, *root);
        if (!tally) {
            return std::unexpected(std::move(tally.error()));
        }
        if (!tally->failed.empty()) {
            return std::unexpected(incomplete_restore(*tally));
        }
        return {};
    }
    // The first top-level SQL file by name, so the choice never depends on the file system.
    if (const auto files = sql_files(directory); files && !files->empty()) {
        infra::log::info(k_target, "Restoring legacy backup: {}", backup_id);
        return import_sql_file(config, files->front(), std::nullopt);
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
    std::vector<std::string> arguments = {"--binary-mode"};
    if (database) {
        arguments.push_back("--database=" + *database);
    }
    std::string start_failure;
    auto command = mysql_command(config, arguments, true, start_failure);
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
    // The rows of a restore that was killed must not stay behind.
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
    const fs::path archive = *dir / backup_zip_name(backup_id);
    bool available = exists_at(archive);
    // The code names the hospital's folder on the share and in the bucket.
    const bool code_usable = check_hospital_code(config.hospital_code).has_value();
    if (!available && code_usable && config.gcs_credentials_path &&
        !config.gcs_credentials_path->empty()) {
        available = fetch_from_cloud(config, record, archive);
    }
    if (!available && code_usable && config.lan.enabled && !config.lan.path.empty()) {
        const fs::path lan_copy = fs::path(config.lan.path) / config.hospital_code / "backups" /
                                  backup_zip_name(backup_id);
        if (exists_at(lan_copy)) {
            infra::log::info(k_target, "Restoring backup from LAN: {}", lan_copy.string());
            // A broken copy must never become the archive later restores trust.
            if (auto copied =
                    infra::copy_file_atomic(lan_copy, archive, infra::FileAccess::private_);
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

    const auto directory = infra::TempDirectory::create(
        fmt::format("{}{}-", k_restore_dir_prefix, object_file_name(backup_id)));
    if (!directory) {
        return std::unexpected(directory.error());
    }
    auto restored = extract_archive(archive, directory->path());
    if (restored) {
        restored = restore_extracted(config, backup_id, directory->path());
    }
    if (!restored) {
        return restored;
    }
    infra::log::info(k_target, "Backup {} restored successfully", backup_id);
    return {};
}

}  // namespace corlen::backup
