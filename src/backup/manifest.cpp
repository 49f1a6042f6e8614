/*
 * Reads the database definitions out of a backup's JSON manifest and builds the statement that
 * creates such a database. The text is parsed, then each entry is read and checked on its own; the
 * first bad entry fails the whole read, so callers get no partial list. The statement builder
 * checks nothing itself: it relies on definitions having passed through the reader.
 */
#include "backup/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "infra/json.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/text.hpp"

namespace corlen::backup {
namespace {

namespace record = infra::json_record;

constexpr std::size_t k_max_name_bytes = 64;

// `create_database_statement` puts these names into the SQL without quotes, so only ASCII letters,
// digits and '_' pass: "utf8mb4" does, "utf8 mb4" fails at the space. An empty name fails too.
bool plain_name(std::string_view name) {
    return !name.empty() && name.size() <= k_max_name_bytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
           });
}

error::AppError invalid(std::string_view fault) {
    return error::Json{fmt::format("Invalid manifest.json in backup: {}", fault)};
}

error::Result<DatabaseDefinition> read_database(const record::Json& value) {
    DatabaseDefinition definition;
    // Read into an optional of its own, so that a manifest without the list ends up with an empty
    // vector in the definition.
    std::optional<std::vector<std::string>> triggers;
    const record::Field fields[] = {
        {"name", true, record::text(definition.name)},
        {"character_set", false, record::optional_text(definition.character_set)},
        {"collation", false, record::optional_text(definition.collation)},
        {"comment", false, record::optional_text(definition.comment)},
        {"triggers", false, record::optional_text_list(triggers)},
    };
    if (auto read = record::read_object(value, "DatabaseBackupInfo", fields); !read) {
        return std::unexpected(invalid(error::app_error_display(read.error())));
    }
    // Checked before the other members, as their error messages include the database name.
    if (definition.name.empty() || definition.name.find('\0') != std::string::npos ||
        !infra::is_valid_utf8(definition.name)) {
        return std::unexpected(invalid("a database name is empty or not valid UTF-8"));
    }
    for (const auto* name : {&definition.character_set, &definition.collation}) {
        // An absent value passes. One that fails may hold arbitrary bytes, so it is decoded
        // leniently before it goes into the message.
        if (*name && !plain_name(**name)) {
            return std::unexpected(
                invalid(fmt::format("database {}: \"{}\" is not a character set or collation name",
                                    definition.name, infra::decode_utf8_lossy(**name))));
        }
    }
    // The comment is free text, so only its encoding is checked; `create_database_statement`
    // writes it as a quoted string.
    if (definition.comment && !infra::is_valid_utf8(*definition.comment)) {
        return std::unexpected(
            invalid(fmt::format("database {}: its comment is not valid UTF-8", definition.name)));
    }
    definition.triggers = triggers.value_or(std::vector<std::string>{});
    return definition;
}

}  // namespace

error::Result<std::vector<DatabaseDefinition>> read_manifest_definitions(std::string_view text) {
    auto parsed = infra::parse_json_strict(text);
    if (!parsed) {
        return std::unexpected(invalid(error::app_error_display(parsed.error())));
    }
    if (!parsed->is_object()) {
        return std::unexpected(invalid("it is not a JSON object"));
    }
    std::vector<DatabaseDefinition> definitions;
    const auto databases = parsed->find("databases");
    // A missing or null `databases` gives an empty list and no error, the same result as an empty
    // array.
    if (databases == parsed->end() || databases->is_null()) {
        return definitions;
    }
    if (!databases->is_array()) {
        return std::unexpected(invalid("`databases` is not a list"));
    }
    for (const record::Json& value : *databases) {
        auto definition = read_database(value);
        if (!definition) {
            return std::unexpected(std::move(definition.error()));
        }
        definitions.push_back(std::move(*definition));
    }
    return definitions;
}

// IF NOT EXISTS leaves a database that is already there unchanged, with its own character set and
// collation. For the name shop with only utf8mb4 set, the result is "CREATE DATABASE IF NOT EXISTS
// `shop` CHARACTER SET utf8mb4"; clauses left out fall to the server's defaults.
std::string create_database_statement(const DatabaseDefinition& definition) {
    std::string statement =
        "CREATE DATABASE IF NOT EXISTS " + infra::quote_identifier(definition.name);
    if (definition.character_set) {
        statement += " CHARACTER SET " + *definition.character_set;
    }
    if (definition.collation) {
        statement += " COLLATE " + *definition.collation;
    }
    if (definition.comment) {
        statement += " COMMENT " + infra::quote_string(*definition.comment);
    }
    return statement;
}

}  // namespace corlen::backup
