// Packs a dump directory into the backup archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/zip_writer.hpp"

namespace corlen::backup {

// Writes `archive` (created or truncated, mode 0600: patient data) with the directory entry
// "{backup_id}/" and then the content of `dump_dir` under it, each directory's entries in byte
// order of their names and subdirectories after their siblings. The files of `deflated` hold their
// content compressed already and are copied in as they are; the others are compressed here.
// Returns the archive's size in bytes. Fails with `Io`.
[[nodiscard]] error::Result<std::uint64_t> write_backup_archive(
    const std::filesystem::path& dump_dir, std::string_view backup_id,
    const std::filesystem::path& archive, const std::vector<infra::DeflatedData>& deflated = {});

}  // namespace corlen::backup
