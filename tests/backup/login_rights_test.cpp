// The rights a backup's login needs to see every object, read from its SHOW GRANTS lines: pure
// functions, no server. The server's side (a login without rights, one with them through a role)
// is in run_test.cpp.
#include "backup/login_rights.hpp"

#include <gtest/gtest.h>

namespace corlen::backup {
namespace {

constexpr std::string_view k_login = "backup@%";

std::string lacks(std::string_view right, std::string_view db, std::string_view what) {
    return std::string("the login backup@% has no ") + std::string(right) + " right on " +
           std::string(db) + ": its " + std::string(what) + " cannot be backed up";
}

std::string lacks_routines(std::string_view db) {
    return "the login backup@% has no SELECT right on mysql.proc: the routines of " +
           std::string(db) + " cannot be backed up";
}

TEST(LoginRightsTest, WhatEachSetOfGrantsLeavesUnseen) {
    const ListedObjects clinic{.tables = {"patients", "visits"}, .views = {"v_patients"}};
    const struct {
        std::string label;
        std::vector<std::string> grants;
        std::vector<std::string> missing;  // for clinic
    } cases[] = {
        {"everything", {"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"}, {}},
        {"a read-only backup account",
         {"GRANT SELECT, RELOAD, SHOW VIEW, LOCK TABLES ON *.* TO `backup`@`%` IDENTIFIED BY "
          "PASSWORD '*D821'"},
         {lacks("TRIGGER", "clinic", "triggers"), lacks("EVENT", "clinic", "events")}},
        {"what a full backup needs",
         {"GRANT SELECT, SHOW VIEW, TRIGGER, EVENT ON *.* TO `backup`@`%`"},
         {}},
        {"on the database; routines need mysql.proc",
         {"GRANT USAGE ON *.* TO `backup`@`%`",
          "GRANT ALL PRIVILEGES ON `clinic`.* TO `backup`@`%`"},
         {lacks_routines("clinic")}},
        {"mysql.proc granted alone",
         {"GRANT SELECT, SHOW VIEW, TRIGGER, EVENT ON `clinic`.* TO `backup`@`%`",
          "GRANT SELECT ON `mysql`.`proc` TO `backup`@`%`"},
         {}},
        // Roles: SHOW GRANTS adds the active role's grants (and its nested roles') after a line
        // granting the role, which itself grants nothing.
        {"through roles",
         {"GRANT `reader` TO `backup`@`%`", "GRANT SELECT, SHOW VIEW ON *.* TO `backup`@`%`",
          "GRANT `events` TO `reader`", "GRANT TRIGGER ON `clin%`.* TO `reader`",
          "GRANT EVENT ON *.* TO `events`", "SET DEFAULT ROLE `reader` FOR `backup`@`%`"},
         {}},
        {"a pattern of another database",
         {"GRANT SELECT, SHOW VIEW, EVENT ON *.* TO `backup`@`%`",
          "GRANT TRIGGER ON `clinic\\_old`.* TO `backup`@`%`"},
         {lacks("TRIGGER", "clinic", "triggers")}},
        {"TRIGGER on every table",
         {"GRANT SELECT, SHOW VIEW, EVENT ON *.* TO `backup`@`%`",
          "GRANT TRIGGER ON `clinic`.`patients` TO `backup`@`%`",
          "GRANT TRIGGER, SELECT ON `clinic`.`visits` TO `backup`@`%`"},
         {}},
        {"TRIGGER on one table of two",
         {"GRANT SELECT, SHOW VIEW, EVENT ON *.* TO `backup`@`%`",
          "GRANT TRIGGER ON `clinic`.`patients` TO `backup`@`%`"},
         {lacks("TRIGGER", "clinic", "triggers")}},
        {"SELECT on single tables cannot show that none is hidden",
         {"GRANT SHOW VIEW, TRIGGER, EVENT ON *.* TO `backup`@`%`",
          "GRANT SELECT ON `mysql`.* TO `backup`@`%`",
          "GRANT SELECT ON `clinic`.`patients` TO `backup`@`%`"},
         {lacks("SELECT", "clinic", "tables")}},
        {"SHOW VIEW on the view itself",
         {"GRANT SELECT, TRIGGER, EVENT ON *.* TO `backup`@`%`",
          "GRANT SHOW VIEW ON `clinic`.`v_patients` TO `backup`@`%`"},
         {}},
        {"column grants grant no table",
         {"GRANT SELECT, SHOW VIEW, EVENT ON *.* TO `backup`@`%`",
          "GRANT TRIGGER (`id`), INSERT ON `clinic`.* TO `backup`@`%`"},
         {lacks("TRIGGER", "clinic", "triggers")}},
        {"routine grants grant no table",
         {"GRANT SELECT, SHOW VIEW, EVENT ON *.* TO `backup`@`%`",
          "GRANT EXECUTE, TRIGGER ON PROCEDURE `clinic`.`p` TO `backup`@`%`"},
         {lacks("TRIGGER", "clinic", "triggers")}},
        {"nothing",
         {"GRANT USAGE ON *.* TO `backup`@`%`"},
         {lacks("SELECT", "clinic", "tables"), lacks("SHOW VIEW", "clinic", "views"),
          lacks("TRIGGER", "clinic", "triggers"), lacks("EVENT", "clinic", "events"),
          lacks_routines("clinic")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(missing_rights(parse_grants(c.grants), k_login, "clinic", clinic), c.missing);
    }
    // Without views, SHOW VIEW hides nothing.
    EXPECT_EQ(missing_rights(parse_grants({"GRANT SELECT, TRIGGER, EVENT ON *.* TO `b`@`%`"}),
                             k_login, "clinic", {.tables = {"patients"}}),
              std::vector<std::string>{});
}

TEST(LoginRightsTest, NamesInGrantsAreReadAsQuoted) {
    // A backquote doubled inside a name, " ON " inside a name, lower-case keywords.
    const Grants grants = parse_grants({
        "GRANT SELECT ON `we``ird db`.* TO `backup`@`%`",
        "grant trigger on `a ON b`.`t ON x` to `backup`@`%`",
        "GRANT PROXY ON ''@'%' TO `backup`@`%`",
    });
    ASSERT_EQ(grants.databases.size(), 1U);
    EXPECT_EQ(grants.databases[0].first, "we`ird db");
    EXPECT_EQ(grants.databases[0].second, Privileges{"SELECT"});
    EXPECT_EQ(grants.tables.at({"a ON b", "t ON x"}), Privileges{"TRIGGER"});
    EXPECT_TRUE(grants.global.empty());
}

TEST(LoginRightsTest, DatabasePatternsMatchAsTheServerMatchesThem) {
    const struct {
        std::string pattern;
        std::string name;
        bool matches;
    } cases[] = {
        {"clinic", "clinic", true},
        {"clinic", "clinic2", false},
        {"clin%", "clinic", true},
        {"clin%", "clin", true},
        {"%", "anything", true},
        {"c_inic", "clinic", true},
        {"my\\_db", "my_db", true},
        {"my\\_db", "myXdb", false},
        {"my_db", "myXdb", true},
        {"%\\%", "100%", true},
        {"%\\%", "100", false},
        {"a%b%c", "aXbYbZc", true},
        {"a%b%c", "aXbYbZ", false},
        {"Z_rich", "Zürich", true},
        {"Z__rich", "Zürich", false},
        {"Clinic", "clinic", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.name);
        EXPECT_EQ(database_pattern_matches(c.pattern, c.name), c.matches);
    }
}

TEST(LoginRightsTest, DatabasesAreAllListedWithAnyGlobalDatabaseRight) {
    const std::string hidden =
        "the login backup@% has no SHOW DATABASES right: the databases it holds no right on are "
        "not listed and cannot be backed up";
    const struct {
        std::string grant;
        bool all_listed;
    } cases[] = {
        {"GRANT SHOW DATABASES ON *.* TO `b`@`%`", true},
        {"GRANT SELECT ON *.* TO `b`@`%`", true},
        {"GRANT TRIGGER ON *.* TO `b`@`%`", true},
        {"GRANT ALL PRIVILEGES ON *.* TO `b`@`%`", true},
        {"GRANT RELOAD, BINLOG ADMIN ON *.* TO `b`@`%`", false},
        {"GRANT ALL PRIVILEGES ON `clinic`.* TO `b`@`%`", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grant);
        EXPECT_EQ(hidden_databases(parse_grants({c.grant}), k_login),
                  c.all_listed ? std::vector<std::string>{} : std::vector<std::string>{hidden});
    }
}

}  // namespace
}  // namespace corlen::backup
