#include "backup/recovery.hpp"

#include <algorithm>
#include <filesystem>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/run.hpp"
#include "backup/run_lock.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"

namespace corlen::backup {
namespace {

constexpr std::string_view k_target = "tavo_corlen::backup";
// The random part mkdtemp and mkstemp put in place of "XXXXXX".
constexpr std::size_t k_temporary_suffix_size = 6;

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + k_temporary_suffix_size && name.starts_with(prefix);
}

template <typename Predicate>
void remove_entries(const infra::Directory& dir, Predicate matches) {
    std::vector<std::string> doomed;
    std::error_code failed;
    for (std::filesystem::directory_iterator it(dir.path(), failed), end; !failed && it != end;
         it.increment(failed)) {
        if (matches(it->path().filename().native())) {
            doomed.push_back(it->path().filename().string());
        }
    }
    for (const auto& name : doomed) {
        (void)dir.remove(name);  // a link is removed, never followed
    }
}

}  // namespace

void remove_run_files(const std::string& backup_id) {
    std::error_code failed;
    const auto temporary = std::filesystem::temp_directory_path(failed);
    if (const auto folder = infra::Directory::open(temporary); !failed && folder) {
        const std::string prefix = dump_dir_prefix(backup_id);
        remove_entries(*folder,
                       [&](std::string_view name) { return is_temporary_name(name, prefix); });
    }
    const std::string archive = backup_zip_name(backup_id);
    if (const auto dir = backups_dir()) {
        remove_entries(*dir, [&](std::string_view name) {
            return name == archive || is_temporary_name(name, archive + ".");
        });
    }
}

error::Result<std::size_t> recover_interrupted_records(
    std::vector<config::BackupRecord>& records) {
    std::size_t recovered = 0;
    for (config::BackupRecord& record : records) {
        if (record.status != config::BackupStatus::in_progress) {
            continue;
        }
        infra::log::warn(k_target, "Backup {} was interrupted; marking it failed", record.id);
        // An id of another form never becomes part of a path.
        if (check_backup_id(record.id)) {
            remove_run_files(record.id);
        }
        record.status = config::BackupStatus::failed;
        record.size_mb = 0;
        record.error = std::string(k_interrupted_message);
        ++recovered;
    }
    if (recovered == 0) {
        return 0;
    }
    if (auto saved = save_backup_history(records); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return recovered;
}

error::Result<std::size_t> recover_interrupted_runs() {
    // The lock only when a run shows in progress: a backup started while a listing held it would
    // be refused as busy, and the history is listed often.
    auto seen = load_backup_history();
    if (!seen) {
        return std::unexpected(std::move(seen.error()));
    }
    if (std::none_of(seen->records.begin(), seen->records.end(), [](const auto& record) {
            return record.status == config::BackupStatus::in_progress;
        })) {
        return 0;
    }
    auto lock = RunLock::acquire(k_backup_lock_file, k_backup_busy_message);
    if (!lock) {
        // A run under way owns the records in progress.
        return is_backup_busy(lock.error()) ? error::Result<std::size_t>(0)
                                            : std::unexpected(std::move(lock.error()));
    }
    auto history = load_backup_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    return recover_interrupted_records(history->records);
}

}  // namespace corlen::backup
