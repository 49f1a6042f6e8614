/*
 * Makes one backup from start to finish and defines the ids and storage keys that name it. A run
 * checks the configuration, takes the run lock, records itself as in progress, writes the dump
 * into a local zip archive, then offers copies to Cloud Storage and the LAN share before the
 * record is marked completed. The history record, found again by its id, carries the state of the
 * run, so after it is saved each handled outcome updates it. A failed dump or archive ends the run
 * with an error, while a failed copy only leaves its flag false.
 */
#include "backup/run.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/recovery.hpp"
#include "backup/run_lock.hpp"
#include "config/config.hpp"
#include "config/rules.hpp"
#include "infra/files.hpp"
#include "infra/google_auth.hpp"
#include "infra/logging.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono;

constexpr std::string_view k_target = "tavo_corlen::backup";
// Indexed by month number minus one, so January is entry 0; the names become folder names in the
// object key.
constexpr const char* k_months[] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};
// What follows the hospital code in an id: '0' stands for a digit, then AM or PM.
constexpr std::string_view k_id_tail_pattern = "-TAVO-00-00-0000-00-00-";
// The pattern has 23 characters and the meridiem adds 2, so a tail is 25 characters long.
constexpr std::size_t k_id_tail_size = k_id_tail_pattern.size() + 2;
// How many failed objects the error of an incomplete backup names; the manifest lists them all.
constexpr std::size_t k_failures_named = 5;

// Expects digits at `at` and `at + 1` and checks neither; `is_id_tail` calls it only after its
// loop has matched the pattern.
int two_digits(std::string_view text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// `tail` must have the full `k_id_tail_size` characters, as the loop indexes it without a bounds
// check; `check_backup_id` cuts exactly that many.
bool is_id_tail(std::string_view tail) {
    for (std::size_t i = 0; i < k_id_tail_pattern.size(); ++i) {
        const bool digit = tail[i] >= '0' && tail[i] <= '9';
        // A '0' in the pattern accepts any digit, while every other character must match exactly,
        // so lower-case "-tavo-" is refused.
        if (k_id_tail_pattern[i] == '0' ? !digit : tail[i] != k_id_tail_pattern[i]) {
            return false;
        }
    }
    const std::string_view meridiem = tail.substr(k_id_tail_pattern.size());
    // Offsets count from the leading dash: day at 6, month at 9, year at 12, hour at 17, minutes
    // at 20. For "-TAVO-07-03-2024-12-05-AM" that reads day 7, month 3, hour 12, minute 5.
    const int day = two_digits(tail, 6);
    const int month = two_digits(tail, 9);
    const int hour = two_digits(tail, 17);
    // Hours run from 1 to 12, so "00" is refused. The day is checked only against 31, not against
    // the length of its month.
    return (meridiem == "AM" || meridiem == "PM") && day >= 1 && day <= 31 && month >= 1 &&
           month <= 12 && hour >= 1 && hour <= 12 && two_digits(tail, 20) <= 59;
}

// Returns whether the archive reached the bucket; failures are logged here and not passed on,
// because the local archive already exists. The caller must have checked that
// `gcs_credentials_path` is set, since it is dereferenced without a test.
bool upload(const config::CorlenConfig& config, const std::string& id,
            const infra::Directory& backups, config::UtcTime created_at) {
    const auto key = backup_object_key(config.hospital_code, id, created_at);
    if (!key) {
        infra::log::warn(k_target, "GCS upload skipped (backup saved locally): {}", key.error());
        return false;
    }
    auto client = backup_gcs_client(*config.gcs_credentials_path);
    if (!client) {
        infra::log::warn(k_target, "GCS client init failed (backup saved locally): {}",
                         client.error());
        return false;
    }
    auto uploaded = (*client)->upload_file(k_backup_bucket, *key, backups, backup_zip_name(id),
                                           "application/octet-stream");
    if (!uploaded) {
        // A `GcsConnection` error gives its bare message, as it is wrapped in the same kind again
        // below; other kinds give their display text.
        const auto* gcs = uploaded.error().get_if<error::GcsConnection>();
        const error::AppError failure = error::GcsConnection{
            "GCS upload failed: " +
            (gcs != nullptr ? gcs->message : error::app_error_display(uploaded.error()))};
        infra::log::warn(k_target, "GCS upload failed (backup saved locally): {}", failure);
        return false;
    }
    infra::log::info(k_target, "Backup uploaded to GCS: {}", *key);
    return true;
}

// Others can write to the share: the copy goes to a fresh temporary name and is renamed, so a
// link planted there is never written through and a broken copy never has the archive's name.
error::Result<std::filesystem::path> copy_to_lan(const config::CorlenConfig& config,
                                                 const std::string& id,
                                                 const infra::Directory& backups) {
    // Opened before any folder is made, so an archive that cannot be read leaves no new
    // directories on the share.
    auto archive = infra::open_regular_file(backups, backup_zip_name(id));
    if (!archive) {
        return std::unexpected(std::move(archive.error()));
    }
    // The hospital code becomes a folder name here, which relies on `run_backup` having checked it
    // before the run began.
    const auto dir = infra::make_real_directories(
        config.lan.path, std::filesystem::path(config.hospital_code) / "backups");
    if (!dir) {
        return std::unexpected(dir.error());
    }
    const auto final_path = *dir / backup_zip_name(id);
    if (auto copied =
            infra::copy_file_atomic(archive->get(), (backups / backup_zip_name(id)).string(), *dir,
                                    backup_zip_name(id), infra::FileAccess::private_);
        !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    return final_path;
}

}  // namespace

// Builds the error for a dump that finished with some objects missing. With 7 errors it names the
// first 5, joined by "; ", then adds "; and 2 more"; with exactly 5 nothing is added.
error::AppError incomplete_backup(const BackupManifest& manifest, std::string_view archive) {
    std::string named;
    for (std::size_t i = 0; i < manifest.errors.size() && i < k_failures_named; ++i) {
        named += (i == 0 ? "" : "; ") + manifest.errors[i];
    }
    if (manifest.errors.size() > k_failures_named) {
        named += fmt::format("; and {} more (see manifest.json in the archive)",
                             manifest.errors.size() - k_failures_named);
    }
    const std::size_t count = manifest.errors.size();
    return error::Incomplete{fmt::format(
        "Backup incomplete: {} {} could not be backed up: {}. The archive {} keeps the rest, "
        "but it is not a backup to restore.",
        count, count == 1 ? "object" : "objects", named, archive)};
}

// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json to_json(const BackupResult& result) {
    nlohmann::ordered_json json;
    json["success"] = result.success;
    json["backup_id"] = result.backup_id;
    json["size_mb"] = result.size_mb;
    json["duration_seconds"] = result.duration_seconds;
    return json;
}

// The date and time are taken from the UTC instant, and the seconds are dropped. For code "ABC" at
// 00:05 on 7 March 2024 the id is "ABC-TAVO-07-03-2024-12-05-AM".
std::string backup_id_for(std::string_view hospital_code, config::UtcTime at) {
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{floor<seconds>(at - day)};
    const long hour = clock.hours().count();
    // Turns a 24-hour value into a 12-hour one: 0 and 12 both give 12, and 13 gives 1. AM or PM
    // then tells the halves of the day apart.
    const long twelve = hour % 12 == 0 ? 12 : hour % 12;
    return fmt::format("{}-TAVO-{:02}-{:02}-{:04}-{:02}-{:02}-{}", hospital_code,
                       unsigned(date.day()), unsigned(date.month()), int(date.year()), twelve,
                       clock.minutes().count(), hour < 12 ? "AM" : "PM");
}

// Splits the id from its end, because the tail has a fixed length while the hospital code does
// not.
error::Result<void> check_backup_id(std::string_view backup_id) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and
    // count as control characters.
    const bool control = std::any_of(backup_id.begin(), backup_id.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // The size test must come before the `substr` calls: a shorter id would make the unsigned
    // subtraction wrap around. Using `<=` also demands at least one character of hospital code.
    if (control || backup_id.size() <= k_id_tail_size ||
        !config::check_hospital_code(backup_id.substr(0, backup_id.size() - k_id_tail_size)) ||
        !is_id_tail(backup_id.substr(backup_id.size() - k_id_tail_size))) {
        return std::unexpected(
            error::Validation{fmt::format("Invalid backup ID '{}': a backup ID reads "
                                          "{{hospital code}}-TAVO-DD-MM-YYYY-HH-MM-AM (or PM)",
                                          backup_id)});
    }
    return {};
}

// Gives keys such as "ABC/2024/March/" followed by the zip name. Year and month come from `at`,
// not from the id, so callers must pass the instant the id was made from.
error::Result<std::string> backup_object_key(std::string_view hospital_code,
                                             std::string_view backup_id, config::UtcTime at) {
    if (auto checked = config::require_hospital_code(hospital_code); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = check_backup_id(backup_id); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const year_month_day date{floor<days>(at)};
    return fmt::format("{}/{:04}/{}/{}", hospital_code, int(date.year()),
                       k_months[unsigned(date.month()) - 1], backup_zip_name(backup_id));
}

error::Result<std::unique_ptr<infra::GcsClient>> backup_gcs_client(std::string_view key_file_path) {
    return infra::make_gcs_client_from_key_file(std::filesystem::path(key_file_path));
}

// Errors returned before the new record is saved add no record for this run; from then on,
// failures of the archive or the dump are also written to the history.
error::Result<BackupResult> run_backup(config::BackupType type) {
    auto loaded = config::load_config();
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    const config::CorlenConfig& config = *loaded;
    if (auto checked = config::require_hospital_code(config.hospital_code); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (config.mysql_password.empty()) {
        return std::unexpected(
            error::MySqlConnection{"MySQL password is not configured. Set it in Settings."});
    }
    // Taken before the history is read and kept in this local until the function returns, so the
    // load, the duplicate check and the save are not interleaved with another run holding the same
    // lock.
    auto lock = RunLock::acquire(k_backup_lock_file, k_backup_busy_message);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    // One instant for the id and the record, so the object key's month always matches the id.
    const config::UtcTime created_at = config::now_utc();
    const std::string id = backup_id_for(config.hospital_code, created_at);
    const auto dir = backups_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    infra::log::info(k_target, "Starting {} backup: {}", config::backup_type_display(type), id);
    // A steady clock, so a change of the system time during the run does not distort the duration.
    const auto started = steady_clock::now();

    auto history = load_backup_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    // Comes after the lock is held, so an unfinished record found here cannot belong to a run that
    // still holds it.
    if (auto recovered = recover_interrupted_records(history->records); !recovered) {
        return std::unexpected(std::move(recovered.error()));
    }
    // Ids have minutes only: a second run in the same minute would overwrite the first archive.
    if (std::any_of(history->records.begin(), history->records.end(),
                    [&](const config::BackupRecord& record) { return record.id == id; })) {
        return std::unexpected(error::Validation{
            fmt::format("A backup with ID {} already exists. Try again in a minute.", id)});
    }
    // Saved before any dumping starts, so a run that is killed leaves an in-progress record for a
    // later run's recovery step to find.
    history->records.push_back(config::BackupRecord{id, type, config::BackupStatus::in_progress, 0,
                                                    created_at, false, false, std::nullopt});
    if (auto saved = save_backup_history(history->records); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    // For use only once the record is saved. The display text is taken before `error` is moved
    // into the result, and a failure to update the history is ignored so that the caller gets the
    // original error.
    const auto fail = [&](error::AppError error) -> error::Result<BackupResult> {
        remove_run_files(id);
        (void)update_backup_record(id, config::BackupStatus::failed, 0, false, false,
                                   error::app_error_display(error));
        return std::unexpected(std::move(error));
    };

    auto written = BackupArchive::create(*dir, backup_zip_name(id), id);
    if (!written) {
        return fail(std::move(written.error()));
    }
    // Fails outright only through its result; objects that could not be dumped are listed in the
    // manifest's `errors` and handled after the archive is finished.
    auto dump = dump_databases(config, id, type, *written);
    if (!dump) {
        return fail(std::move(dump.error()));
    }
    // Finished before the manifest's errors are looked at, because an incomplete archive is kept
    // too and its size is recorded.
    auto size = written->finish();
    if (!size) {
        return fail(std::move(size.error()));
    }
    // Whole mebibytes, rounded down: 1572864 bytes give 1, and anything under 1048576 gives 0.
    const std::uint64_t size_mb = *size / 1048576;
    if (!dump->errors.empty()) {
        // What it holds may still help by hand, but it is no backup to restore: it stays here
        // only, recorded failed.
        const error::AppError incomplete = incomplete_backup(*dump, backup_zip_name(id));
        infra::log::error(k_target, "Backup {} failed: {}", id, incomplete);
        (void)update_backup_record(id, config::BackupStatus::failed, size_mb, false, false,
                                   error::app_error_display(incomplete));
        // Does not go through `fail`, which would call `remove_run_files` for an archive that is
        // meant to stay.
        return std::unexpected(incomplete);
    }

    // Both copies are optional and independent: a failed upload does not stop the LAN copy, and
    // the two flags go into the record as they turned out.
    bool uploaded = false;
    if (config.gcs_credentials_path && !config.gcs_credentials_path->empty()) {
        uploaded = upload(config, id, *dir, created_at);
    }
    bool lan_copied = false;
    if (config.lan.enabled && !config.lan.path.empty()) {
        auto copied = copy_to_lan(config, id, *dir);
        if (copied) {
            lan_copied = true;
            infra::log::info(k_target, "Backup copied to LAN: {}", copied->string());
        } else {
            infra::log::warn(k_target, "LAN copy failed (backup saved locally): {}",
                             copied.error());
        }
    }
    // Success is reported only after the history holds the completed record; if that update fails,
    // the caller gets its error even though the archive exists.
    if (auto updated = update_backup_record(id, config::BackupStatus::completed, size_mb, uploaded,
                                            lan_copied, std::nullopt);
        !updated) {
        return std::unexpected(std::move(updated.error()));
    }
    // Covers the upload and the LAN copy as well as the dump, cut to whole seconds, so 59.9 s is
    // reported as 59.
    const auto seconds = static_cast<std::uint64_t>(
        duration_cast<std::chrono::seconds>(steady_clock::now() - started).count());
    infra::log::info(k_target, "Backup {} completed: {}MB, uploaded={}, {}s", id, size_mb, uploaded,
                     seconds);
    return BackupResult{true, id, size_mb, seconds};
}

// Compares the message as well as the kind, so a `Busy` error with another text does not count as
// a running backup.
bool is_backup_busy(const error::AppError& error) {
    const auto* refused = error.get_if<error::Busy>();
    return refused != nullptr && refused->message == k_backup_busy_message;
}

}  // namespace corlen::backup
