// What the restore takes from a backup's `manifest.json` beyond its files: each database's
// definition (backups from before they held one have none) and the order its triggers are created
// in. The manifest is outside input: names and texts are checked before they become SQL.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corlen::backup {

struct DatabaseDefinition {
    std::string name;
    // Each absent in a manifest of an older backup.
    std::optional<std::string> character_set;
    std::optional<std::string> collation;
    std::optional<std::string> comment;
    std::vector<std::string> triggers;  // in the order they are created
};

// The databases of the manifest `text`, in its order. Fails with `Json` "Invalid manifest.json in
// backup: {fault}" for text that is not a JSON object, a member of another type, a database name
// that is empty or holds a NUL, or a character set or collation that is not a plain name
// (letters, digits, '_').
[[nodiscard]] error::Result<std::vector<DatabaseDefinition>> read_manifest_definitions(
    std::string_view text);

// "CREATE DATABASE IF NOT EXISTS `{name}`" with the definition's character set, collation and
// comment where it has them.
[[nodiscard]] std::string create_database_statement(const DatabaseDefinition& definition);

}  // namespace corlen::backup
