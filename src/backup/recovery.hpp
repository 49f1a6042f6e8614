// What a backup run cut short (kill -9, a crash, a power cut) leaves behind: its record still "In
// Progress", its partial archive ("{id}.zip.XXXXXX") and its staging folder of compressed tables,
// which hold patient data. They are recovered whenever no run is under way: at the daemon's start,
// whenever the history is listed, and before each run.
//
// Thread safety: safe from any thread and process; the run lock keeps a recovery away from a run
// that is really under way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "error/error.hpp"

namespace corlen::backup {

// The error a recovered run's record gets.
inline constexpr std::string_view k_interrupted_message =
    "Interrupted: the backup run ended before it finished (the program was stopped or crashed)";

// When a record shows a run in progress, takes the run lock without waiting and recovers every run
// found interrupted: its record is marked failed with `k_interrupted_message` and its files are
// removed. While a backup or a restore is under way (here or in another process) it does nothing
// and answers 0. Returns how many runs
// it recovered. Fails with `Io` or `InvalidConfig` when the history cannot be read or written.
[[nodiscard]] error::Result<std::size_t> recover_interrupted_runs();

// As above for a caller that holds the run lock and has loaded `records`: every record still in
// progress is recovered in `records`, which are saved when one was.
[[nodiscard]] error::Result<std::size_t> recover_interrupted_records(
    std::vector<config::BackupRecord>& records);

// Removes what a run of `backup_id` may leave: its staging folders under the system's temporary
// folder, its archive and its partial archives in the backups folder. Links are removed, never
// followed; what cannot be removed stays.
void remove_run_files(const std::string& backup_id);

}  // namespace corlen::backup
