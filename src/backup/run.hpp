// One MySQL backup run: dump, archive, upload, LAN copy, history.
//
// Thread safety: one run at a time per host; a second run, or a restore, while one is under way
// (scheduler, API, command line, in this process or another) is refused (run_lock.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/records.hpp"
#include "config/time_stamp.hpp"
#include "error/error.hpp"
#include "infra/gcs.hpp"

namespace corlen::backup {

inline constexpr std::string_view k_backup_bucket = "tavo-automated-backup";

struct BackupResult {
    bool success = true;
    std::string backup_id;
    std::uint64_t size_mb = 0;
    std::uint64_t duration_seconds = 0;
    bool operator==(const BackupResult&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const BackupResult& result);

// "{code}-TAVO-{dd-mm-YYYY}-{hh-MM-AM|PM}" from the UTC time `at`.
[[nodiscard]] std::string backup_id_for(std::string_view hospital_code, config::UtcTime at);

// Whether `backup_id` has the form `backup_id_for` gives ids, with a code
// `config::check_hospital_code` takes, so it is one safe name in paths. Fails with `Validation`
// "Invalid backup ID '{}': ..." otherwise.
[[nodiscard]] error::Result<void> check_backup_id(std::string_view backup_id);

// "{code}/{YYYY}/{Month}/{id}.zip" for the UTC time `at`; the upload and the restore both pass
// the record's `created_at`, so they always agree on the key. Fails, so no key leaves the
// hospital's folder, as `config::require_hospital_code` for the code and as `check_backup_id`
// for the id.
[[nodiscard]] error::Result<std::string> backup_object_key(std::string_view hospital_code,
                                                           std::string_view backup_id,
                                                           config::UtcTime at);

// A Cloud Storage client from the service-account key file. Fails with `GcsConnection`
// "Failed to load credentials: {}" or "Failed to configure GCS client: {}".
[[nodiscard]] error::Result<std::unique_ptr<infra::GcsClient>> backup_gcs_client(
    std::string_view key_file_path);

// Makes one backup of `type`. The archive in the backups directory is what a run must produce;
// the cloud upload and the LAN copy are best effort (their failures show in the record's flags
// and as warnings). A failed run leaves no archive, but for one that dumped everything except some
// objects (a table the server cannot read, say): its archive stays, in the backups directory only,
// and its record is failed with `incomplete_backup`'s text, which is also the error returned.
// Before it starts, a run recovers the runs that were interrupted (recovery.hpp). Errors: the
// configuration's; `InvalidConfig` for a missing or unusable hospital code; `MySqlConnection` for
// a missing password or a failed dump; `Busy` `k_backup_busy_message` while another backup or a
// restore runs; `Io` for the archive or a full disk; `Incomplete` for objects left out.
[[nodiscard]] error::Result<BackupResult> run_backup(config::BackupType type);

struct BackupManifest;

// The failure of a backup whose dump left out the objects (or listings) of `manifest.errors`:
// `Incomplete` "Backup incomplete: {n} object(s) could not be backed up: {the first few errors}.
// The archive {archive} keeps the rest, but it is not a backup to restore.".
[[nodiscard]] error::AppError incomplete_backup(const BackupManifest& manifest,
                                                std::string_view archive);

// Whether `error` is the refusal of a run because another one was under way, which a scheduled
// caller treats as a skipped run rather than a failed backup.
[[nodiscard]] bool is_backup_busy(const error::AppError& error);

}  // namespace corlen::backup
