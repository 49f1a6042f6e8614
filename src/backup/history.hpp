// The backup history file `backups.toml`, the backups directory and the archive names.
//
// Thread safety: no lock; two overlapping read-modify-write cycles on the file race and the
// later write wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::backup {

// `config_dir`/backups.toml. No file-system access.
[[nodiscard]] std::filesystem::path backup_history_path();

// `config_dir`/backups, made when missing, reached without following a link and answered opened
// (`infra::make_real_directories`). Fails with its `Io`.
[[nodiscard]] error::Result<infra::Directory> backups_dir();

// "{id}.zip".
[[nodiscard]] std::string backup_zip_name(std::string_view backup_id);

// A missing file is an empty history; `Io` when unreadable, `InvalidConfig` "Failed to parse
// backup history: {}" when it does not parse.
[[nodiscard]] error::Result<config::BackupHistory> load_backup_history();

// Replaces the whole file (written to a temporary file and renamed, so a crash or a reader never
// sees half of it).
[[nodiscard]] error::Result<void> save_backup_history(
    const std::vector<config::BackupRecord>& records);

// Sets status, size, flags and error of the first record with `backup_id`, and saves the history
// (also when no record matched).
[[nodiscard]] error::Result<void> update_backup_record(std::string_view backup_id,
                                                       config::BackupStatus status,
                                                       std::uint64_t size_mb, bool uploaded,
                                                       bool lan_copied,
                                                       std::optional<std::string> error);

// Every record, newest `created_at` first; equal times keep their file order. Runs found
// interrupted are recovered first (`recover_interrupted_runs`), unless a run is under way; a
// recovery that fails is logged, and the records are listed as they are.
[[nodiscard]] error::Result<std::vector<config::BackupRecord>> list_backups();

}  // namespace corlen::backup
