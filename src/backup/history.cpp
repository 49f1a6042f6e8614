/*
 * Keeps the backup history as one TOML file that is read whole and written whole. Changing a
 * record loads every record, edits one in memory and saves them all again; a load that fails ends
 * the update before anything is written. Listing runs in a fixed order, recovery first, then the
 * load, then a sort of the loaded copy.
 */
#include "backup/history.hpp"

#include <algorithm>

#include "backup/recovery.hpp"
#include "config/history_file.hpp"
#include "config/paths.hpp"
#include "config/state_files.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"

namespace corlen::backup {
namespace {

constexpr std::string_view k_target = "tavo_corlen::backup";

}  // namespace

std::filesystem::path backup_history_path() {
    return config::config_dir() / config::k_backup_history_file;
}

error::Result<infra::Directory> backups_dir() {
    return infra::make_real_directories(config::config_dir(), config::k_backups_folder);
}

std::string backup_zip_name(std::string_view backup_id) {
    return std::string(backup_id) + ".zip";
}

error::Result<config::BackupHistory> load_backup_history() {
    return config::load_history_file<config::BackupHistory>(
        backup_history_path(), config::parse_backup_history, "Failed to parse backup history: ");
}

error::Result<void> save_backup_history(const std::vector<config::BackupRecord>& records) {
    return config::save_history_file(
        backup_history_path(), config::backup_history_to_toml({records}),
        "Failed to serialize backup history: ", infra::FileAccess::shared);
}

error::Result<void> update_backup_record(std::string_view backup_id, config::BackupStatus status,
                                         std::uint64_t size_mb, bool uploaded, bool lan_copied,
                                         std::optional<std::string> error) {
    // On a failed load the function returns here, so a history that could not be read or parsed is
    // not overwritten.
    auto history = load_backup_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    for (config::BackupRecord& record : history->records) {
        // The first match ends the loop: with ids a, b, b only the first b changes. `error` is
        // moved from, so it could not serve a second record.
        if (record.id == backup_id) {
            record.status = status;
            record.size_mb = size_mb;
            record.uploaded = uploaded;
            record.lan_copied = lan_copied;
            // An empty optional replaces the old value too, which clears the error text of an
            // earlier update.
            record.error = std::move(error);
            break;
        }
    }
    return save_backup_history(history->records);
}

error::Result<std::vector<config::BackupRecord>> list_backups() {
    // A run killed hours ago should not show "In Progress", nor keep its patient data on disk
    // until the next backup.
    if (auto recovered = recover_interrupted_runs(); !recovered) {
        infra::log::warn(k_target, "Interrupted backup runs could not be recovered: {}",
                         recovered.error());
    }
    // Loaded only after the recovery, so that the list shows the records as the recovery left
    // them.
    auto history = load_backup_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    std::vector<config::BackupRecord> records = std::move(history->records);
    // Sorts the loaded copy only. The file keeps its own order, and that order decides which
    // record `update_backup_record` finds first.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    return records;
}

}  // namespace corlen::backup
