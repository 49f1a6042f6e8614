// What the restore reads from a backup's manifest.json: pure functions, no server.
#include "backup/manifest.hpp"

#include <gtest/gtest.h>

#include "support/expected.hpp"

namespace corlen::backup {
namespace {

// Takes one manifest through both steps a restore needs, reading the definitions and building the
// CREATE DATABASE text. Its three databases carry ever fewer fields, so a field that is left out
// has to read as absent and not as an error.
TEST(ManifestTest, DefinitionsAndTriggerOrderAreRead) {
    const auto read = read_manifest_definitions(R"({
  "databases": [
    {"name": "clinic", "character_set": "latin1", "collation": "latin1_german1_ci",
     "comment": "Ward 'A' records", "tables": ["t"], "sequences": [], "views": [],
     "triggers": ["z_first", "a_second"], "routines": [], "events": []},
    {"name": "empty", "character_set": "utf8mb4", "collation": "utf8mb4_bin", "tables": []},
    {"name": "older", "tables": ["t"]}
  ],
  "total_objects": 2, "failed_objects": 0, "errors": []
})");
    ASSERT_OK(read);
    // Stops the test here on a wrong count, since the lines below index entries 0 to 2 directly.
    ASSERT_EQ(read->size(), 3U);
    // The names are in reverse alphabetical order on purpose: a reader that sorted them would give
    // a_second first and fail here.
    EXPECT_EQ((*read)[0].triggers, (std::vector<std::string>{"z_first", "a_second"}));
    // Each clause depends on its own field: "older" has only a name and a table list, so its
    // statement ends after the quoted name.
    const std::vector<std::string> statements = {create_database_statement((*read)[0]),
                                                 create_database_statement((*read)[1]),
                                                 create_database_statement((*read)[2])};
    EXPECT_EQ(statements,
              (std::vector<std::string>{
                  "CREATE DATABASE IF NOT EXISTS `clinic` CHARACTER SET latin1 COLLATE "
                  "latin1_german1_ci COMMENT 'Ward ''A'' records'",
                  "CREATE DATABASE IF NOT EXISTS `empty` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
                  // A backup from before databases had their definitions in the manifest.
                  "CREATE DATABASE IF NOT EXISTS `older`"}));
    // The manifests of hand-made and older archives.
    for (const char* text : {"{}", R"({"databases": []})", R"({"databases": null})"}) {
        SCOPED_TRACE(text);
        const auto none = read_manifest_definitions(text);
        ASSERT_OK(none);
        // A missing, empty or null list counts as success with no definitions, while a list of
        // another type is an error, as the next test shows.
        EXPECT_TRUE(none->empty());
    }
}

// Character set and collation stand unquoted in the CREATE DATABASE text, so a value such as
// "utf8mb4_bin; DROP DATABASE y" would end that statement and begin a second one. The reader
// therefore has to refuse it before any statement is built.
TEST(ManifestTest, WhatWouldBecomeOtherSqlIsRefused) {
    const struct {
        std::string label;
        std::string text;
        // Only a part of the message, searched for anywhere in it; the prefix shared by all cases
        // is checked separately.
        std::string fault;
    } cases[] = {
        {"a statement for a collation",
         R"({"databases": [{"name": "x", "collation": "utf8mb4_bin; DROP DATABASE y"}]})",
         "database x: \"utf8mb4_bin; DROP DATABASE y\" is not a character set or collation name"},
        {"a comment in a character set",
         R"({"databases": [{"name": "x", "character_set": "latin1 /*"}]})",
         "database x: \"latin1 /*\" is not a character set or collation name"},
        {"an empty name", R"({"databases": [{"name": ""}]})",
         "a database name is empty or not valid UTF-8"},
        {"a NUL in a name", R"({"databases": [{"name": "a\u0000b"}]})",
         "a database name is empty or not valid UTF-8"},
        {"no name", R"({"databases": [{"tables": []}]})", "missing field `name`"},
        {"triggers of another type", R"({"databases": [{"name": "x", "triggers": "t"}]})",
         "invalid type"},
        {"databases of another type", R"({"databases": {}})", "`databases` is not a list"},
        {"not an object", "[]", "it is not a JSON object"},
        {"not JSON", "{", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto read = read_manifest_definitions(c.text);
        // Must end the test when the read succeeds, because the next line takes the error out of
        // the result.
        ASSERT_FALSE(read.has_value());
        const std::string text = error::app_error_display(read.error());
        EXPECT_TRUE(text.starts_with("JSON error: Invalid manifest.json in backup: ")) << text;
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace corlen::backup
