// Which statements of an archive's file a restore sends: those a backup writes for the file's
// object in its folder's database, and no other.
#include "backup/statement_check.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected.hpp"

namespace corlen::backup {
namespace {

using Sending = StatementCheck::Sending;

// Gives the check for one file of an archive, in the folder clinic unless told otherwise;
// ArchiveFile takes the folder first, this helper last. The names must be ones for_file accepts,
// since the check is taken out of the result below in either case. Names it refuses are tested on
// for_file itself.
StatementCheck check_of(const std::string& kind, const std::string& file,
                        const std::string& folder = "clinic") {
    auto check = StatementCheck::for_file({folder, kind, file});
    // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which does not
    // compile in a function that returns one.
    EXPECT_TRUE(check.has_value()) << kind << "/" << file;
    return std::move(*check);
}

// A statement the check must accept in the file `kind`/`file` of the folder clinic, and how it
// must then be sent.
struct Passing {
    std::string kind;
    std::string file;
    std::string statement;
    // Most rows leave this at its default. Those that say `alone` create a view, a routine, a
    // trigger or an event, whose body is taken as data: a view "AS select 1; DROP DATABASE x" is
    // accepted, while an INSERT with such a tail is refused in the next test. CREATE TABLE and
    // CREATE SEQUENCE go with the others.
    Sending sending = Sending::with_others;
};

// What our dumps write, what mysqldump wrote for older backups, and what MariaDB's dump tools
// write around them.
TEST(StatementCheckTest, WhatABackupWritesPasses) {
    // The file's name tells which object its statements may touch. It is decoded first:
    // we%60ird.sql stands for we`ird, which SQL writes as `we``ird`. Routine names match in any
    // case, so `CALC` passes in calc.sql, whereas the table `Visits` is refused in visits.sql. In
    // calc%function.sql a function passes and a procedure of the same name is refused.
    const std::vector<Passing> cases = {
        {"tables", "visits.sql", "/*!40101 SET NAMES utf8mb4 */"},
        {"tables", "visits.sql", "/*!40014 SET FOREIGN_KEY_CHECKS = 0, UNIQUE_CHECKS = 0 */"},
        {"tables", "visits.sql", "/*!40101 SET SQL_MODE = 'NO_AUTO_VALUE_ON_ZERO' */"},
        {"tables", "visits.sql", "/*!40103 SET TIME_ZONE = '+00:00' */"},
        {"tables", "visits.sql", "DROP TABLE IF EXISTS `visits`"},
        {"tables", "visits.sql",
         "CREATE TABLE `visits` (\n  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `note` text "
         "DEFAULT 'a;b',\n  `total` int AS (`id` * 2) VIRTUAL,\n  PRIMARY KEY (`id`)\n) "
         "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci\n PARTITION BY RANGE "
         "(`id`)\n(PARTITION `p0` VALUES LESS THAN (10) ENGINE = InnoDB)"},
        {"tables", "visits.sql", "/*!40101 SET NAMES binary */"},
        {"tables", "visits.sql",
         "INSERT INTO `visits` VALUES (1,'a\\'b; DROP DATABASE x',NULL,0x00FF,b'',_utf8mb4'x',"
         "-1.5e-10),(2,'',\\N,1e5,X'41',TRUE,_binary 'y','2024-01-01 00:00:00')"},
        {"tables", "visits.sql", "INSERT INTO `visits` (`id`, `note`) VALUES (1, \"x\")"},
        {"tables", "visits.sql", "INSERT INTO visits VALUES ()"},
        {"tables", "visits.sql",
         "/*M!999999 enable the sandbox mode */ \n-- MariaDB dump 10.19\n/*!40101 SET "
         "@OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */"},
        {"tables", "visits.sql",
         "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */"},
        {"tables", "visits.sql", "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */"},
        {"tables", "visits.sql", "/*!40101 SET @saved_cs_client     = @@character_set_client */"},
        {"tables", "visits.sql", "/*!40101 SET character_set_client = utf8mb4 */"},
        {"tables", "visits.sql",
         "/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */"},
        {"tables", "visits.sql", "/*!40000 ALTER TABLE `visits` DISABLE KEYS */"},
        {"tables", "visits.sql", "LOCK TABLES `visits` WRITE"},
        {"tables", "visits.sql", "UNLOCK TABLES"},
        {"tables", "visits.sql", "SET @@session.system_versioning_insert_history=1"},
        {"tables", "visits.sql", "SET system_versioning_insert_history = 0"},
        {"tables", "visits.sql", "-- a comment alone\n/* and another */"},
        {"tables", "we%60ird.sql", "DROP TABLE IF EXISTS `we``ird`"},
        {"sequences", "ids.sql",
         "CREATE SEQUENCE `ids` start with 1 minvalue 1 maxvalue 9223372036854775806 increment "
         "by 1 cache 1000 nocycle ENGINE=InnoDB"},
        {"sequences", "ids.sql", "SELECT SETVAL(`ids`, 1001, 0)"},
        {"sequences", "ids.sql", "DO SETVAL(`ids`, 5, 1, 0)"},
        {"sequences", "ids.sql", "DROP SEQUENCE IF EXISTS `ids`"},
        {"views", "active.sql", "SET @saved_cs_client = @@character_set_client"},
        {"views", "active.sql", "SET character_set_client = 'utf8mb4'"},
        {"views", "active.sql", "SET sql_mode = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION'"},
        {"views", "active.sql", "SET time_zone = 'SYSTEM'"},
        {"views", "active.sql", "SET character_set_client = @saved_cs_client"},
        {"views", "active.sql", "ALTER DATABASE `clinic` COLLATE 'utf8mb4_bin'"},
        {"views", "active.sql", "ALTER DATABASE clinic CHARACTER SET latin1 COLLATE latin1_bin"},
        {"views", "active.sql", "/*!50001 DROP VIEW IF EXISTS `active`*/"},
        {"views", "active.sql",
         "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW "
         "`active` AS select 1; DROP DATABASE x",
         Sending::alone},
        {"views", "active.sql",
         "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL "
         "SECURITY DEFINER */\n/*!50001 VIEW `active` AS select 1 AS `1` */",
         Sending::alone},
        {"routines", "calc.sql",
         "CREATE DEFINER=`root`@`localhost` PROCEDURE `calc`()\nBEGIN\n  DROP DATABASE "
         "a_body_is_data;\nEND",
         Sending::alone},
        {"routines", "calc.sql",
         "CREATE DEFINER='root'@'%' FUNCTION `CALC`(x INT) RETURNS int(11)\n    "
         "DETERMINISTIC\nRETURN x + 1",
         Sending::alone},
        {"routines", "calc.sql", "DROP PROCEDURE IF EXISTS `clinic`.`calc`"},
        {"routines", "calc%function.sql", "CREATE AGGREGATE FUNCTION calc() RETURNS INT RETURN 1",
         Sending::alone},
        {"triggers", "audit.sql",
         "CREATE DEFINER=`root`@`localhost` TRIGGER `audit` BEFORE INSERT ON `visits` FOR EACH "
         "ROW SET NEW.note = 'x'",
         Sending::alone},
        {"triggers", "audit.sql",
         "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER audit AFTER "
         "UPDATE ON clinic.visits FOR EACH ROW BEGIN END */",
         Sending::alone},
        {"events", "nightly.sql",
         "CREATE DEFINER=CURRENT_USER EVENT `nightly` ON SCHEDULE EVERY 1 DAY DO DELETE FROM "
         "visits",
         Sending::alone},
    };
    for (const Passing& c : cases) {
        SCOPED_TRACE(c.kind + "/" + c.file + ": " + c.statement);
        // The empty braces are the default quoting, in which a backslash escapes and a
        // double-quoted text is a value. The rows with 'a\'b; DROP DATABASE x' and with "x" among
        // the inserted values depend on it.
        const auto sending = check_of(c.kind, c.file).check(c.statement, {});
        // Stands before the dereference below, which needs a value. A refused row ends the test
        // here, with the trace naming it.
        ASSERT_OK(sending);
        EXPECT_EQ(*sending, c.sending);
    }
    // A folder's name is decoded.
    EXPECT_OK(check_of("views", "v.sql", "a%2Fb").check("ALTER DATABASE `a/b` COLLATE x", {}));
}

// A statement that must be refused in the given file, though many of these would pass in another
// file or with one word changed.
struct Refused {
    std::string kind;
    std::string file;
    std::string statement;
    // The first word or two in capitals, as in DROP DATABASE or LOCK. A SET is named by its first
    // assignment: "SET sql_mode = 'x', GLOBAL read_only = 1" gives SET SQL_MODE, although setting
    // sql_mode alone passes. A user variable is shown as @var, whatever it is called.
    std::string named;  // the statement's kind, as the refusal names it
};

TEST(StatementCheckTest, AnythingElseIsRefusedNamingTheFileAndTheStatementsKind) {
    const std::vector<Refused> cases = {
        {"tables", "visits.sql", "DROP DATABASE sentinel", "DROP DATABASE"},
        {"tables", "visits.sql", "/*!50003 DROP DATABASE sentinel */", "DROP DATABASE"},
        {"tables", "visits.sql", "USE other", "USE"},
        {"tables", "visits.sql", "DELETE FROM keep", "DELETE"},
        {"tables", "visits.sql", "CREATE USER evil@'%' IDENTIFIED BY 'x'", "CREATE USER"},
        {"tables", "visits.sql", "GRANT ALL ON *.* TO evil@'%' WITH GRANT OPTION", "GRANT"},
        {"tables", "visits.sql", "REVOKE ALL ON *.* FROM nurse", "REVOKE"},
        {"tables", "visits.sql", "SET GLOBAL general_log = 1", "SET GLOBAL"},
        {"tables", "visits.sql", "SET @@global.max_connections = 1", "SET GLOBAL"},
        {"tables", "visits.sql", "SET @@SESSION.SQL_LOG_BIN= 0", "SET SQL_LOG_BIN"},
        {"tables", "visits.sql", "SET PASSWORD = PASSWORD('x')", "SET PASSWORD"},
        {"tables", "visits.sql", "SET sql_mode = 'x', GLOBAL read_only = 1", "SET SQL_MODE"},
        {"tables", "visits.sql", "SELECT * FROM visits INTO OUTFILE '/tmp/x'", "SELECT"},
        {"tables", "visits.sql", "SELECT 1 INTO DUMPFILE '/tmp/x'", "SELECT"},
        {"tables", "visits.sql", "LOAD DATA INFILE '/etc/passwd' INTO TABLE visits", "LOAD DATA"},
        {"tables", "visits.sql", "DROP TABLE IF EXISTS `keep`", "DROP TABLE"},
        {"tables", "visits.sql", "DROP TABLE IF EXISTS `visits`, `keep`", "DROP TABLE"},
        {"tables", "visits.sql", "DROP TABLE IF EXISTS `clinic`.`visits`", "DROP TABLE"},
        {"tables", "visits.sql", "DROP TABLE IF EXISTS `Visits`", "DROP TABLE"},
        {"tables", "visits.sql", "INSERT INTO `keep` VALUES (1)", "INSERT"},
        {"tables", "visits.sql", "INSERT INTO `visits` SELECT * FROM mysql.user", "INSERT"},
        {"tables", "visits.sql", "INSERT INTO `visits` VALUES (1); DROP DATABASE sentinel",
         "INSERT"},
        {"tables", "visits.sql", "INSERT INTO `visits` VALUES ((SELECT 1))", "INSERT"},
        {"tables", "visits.sql", "INSERT INTO `visits` VALUES (load_file('/etc/shadow'))",
         "INSERT"},
        {"tables", "visits.sql", "INSERT INTO visits VALUES (1) /*!, (sleep(10)) */", "INSERT"},
        {"tables", "visits.sql", "INSERT INTO visits VALUES (1) ON DUPLICATE KEY UPDATE id = 2",
         "INSERT"},
        {"tables", "visits.sql", "CREATE TABLE `visits` (a INT) SELECT * FROM mysql.user",
         "CREATE TABLE"},
        {"tables", "visits.sql", "CREATE TABLE `visits` (a INT) AS VALUES (1)", "CREATE TABLE"},
        {"tables", "visits.sql", "CREATE TABLE `visits` LIKE `keep`", "CREATE TABLE"},
        {"tables", "visits.sql", "CREATE TABLE `visits` (a INT); DROP DATABASE sentinel",
         "CREATE TABLE"},
        {"tables", "visits.sql", "CREATE OR REPLACE TABLE `visits` (a INT)", "CREATE TABLE"},
        {"tables", "visits.sql", "CREATE TABLE `other`.`visits` (a INT)", "CREATE TABLE"},
        {"tables", "visits.sql", "CREATE PROCEDURE visits() BEGIN END", "CREATE PROCEDURE"},
        {"tables", "visits.sql", "ALTER TABLE `visits` ADD COLUMN x INT", "ALTER TABLE"},
        {"tables", "visits.sql", "LOCK TABLES `keep` WRITE", "LOCK"},
        {"tables", "visits.sql", "RENAME TABLE visits TO other.visits", "RENAME TABLE"},
        {"tables", "visits.sql", "SHUTDOWN", "SHUTDOWN"},
        {"tables", "visits.sql", "SET NAMES gbk", "SET NAMES"},
        {"tables", "visits.sql", "SET character_set_client = 'sjis'", "SET CHARACTER_SET_CLIENT"},
        {"tables", "visits.sql", "SET @x = 'gbk'", "SET @var"},
        {"tables", "visits.sql", "SET sql_mode = 'x'; DROP DATABASE sentinel", "SET SQL_MODE"},
        {"tables", "visits.sql", "/*!40101 SET NAMES utf8 /* inside */ */", "SET NAMES"},
        {"tables", "visits.sql", "SET NAMES 'utf8", "SET NAMES"},
        {"tables", "visits.sql", "(SELECT 1)", "a statement beginning with '('"},
        {"sequences", "ids.sql", "SELECT SETVAL(`other`, 1, 0)", "SELECT"},
        {"sequences", "ids.sql", "SELECT SETVAL(`ids`, (SELECT 1), 0)", "SELECT"},
        {"views", "active.sql", "DROP DATABASE sentinel", "DROP DATABASE"},
        {"views", "active.sql", "CREATE VIEW `other` AS SELECT 1", "CREATE VIEW"},
        {"views", "active.sql", "CREATE VIEW `sentinel`.`active` AS SELECT 1", "CREATE VIEW"},
        {"views", "active.sql", "ALTER DATABASE `sentinel` COLLATE 'x'", "ALTER DATABASE"},
        {"views", "active.sql", "ALTER DATABASE `clinic` READ ONLY 1", "ALTER DATABASE"},
        {"views", "active.sql", "ALTER DATABASE `clinic` CHARACTER SET gbk", "ALTER DATABASE"},
        {"views", "active.sql", "CREATE TABLE `active` (a INT)", "CREATE TABLE"},
        {"views", "active.sql", "INSERT INTO visits VALUES (1)", "INSERT"},
        {"views", "active.sql", "DROP VIEW IF EXISTS `active`, `other`", "DROP VIEW"},
        {"routines", "calc.sql", "CREATE PROCEDURE other() BEGIN END", "CREATE PROCEDURE"},
        {"routines", "calc.sql", "DROP PROCEDURE IF EXISTS other", "DROP PROCEDURE"},
        {"routines", "calc.sql", "CREATE EVENT calc ON SCHEDULE EVERY 1 DAY DO SELECT 1",
         "CREATE EVENT"},
        {"routines", "calc%function.sql", "CREATE PROCEDURE calc() BEGIN END", "CREATE PROCEDURE"},
        {"triggers", "audit.sql",
         "CREATE TRIGGER audit BEFORE INSERT ON sentinel.keep FOR EACH ROW SET @a = 1",
         "CREATE TRIGGER"},
        {"triggers", "audit.sql", "CREATE USER evil", "CREATE USER"},
        {"events", "nightly.sql", "CREATE EVENT other ON SCHEDULE EVERY 1 DAY DO SELECT 1",
         "CREATE EVENT"},
        {"events", "nightly.sql", "SET GLOBAL event_scheduler = ON", "SET GLOBAL"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.kind + "/" + c.file + ": " + c.statement);
        const auto refused = check_of(c.kind, c.file).check(c.statement, {});
        // error() below may be read only when there is no value, so an accepted statement has to
        // end the test here.
        ASSERT_FALSE(refused.has_value());
        // Compares the whole message, so the refusal may hold the file's path and the statement's
        // kind but nothing else of the statement, such as a value or a password in it. The path
        // starts with clinic because check_of is called without a folder.
        EXPECT_EQ(error::app_error_display(refused.error()),
                  "Validation failed: clinic/" + c.kind + "/" + c.file +
                      " holds a statement a backup never writes: " + c.named);
    }
}

// A quote is read as the session reads it: under NO_BACKSLASH_ESCAPES a backslash ends nothing,
// and under ANSI_QUOTES a double-quoted text is a name, not a value.
TEST(StatementCheckTest, QuotesReadAsTheSessionReadsThem) {
    // One check serves all the calls below: the quoting is handed in with each statement and not
    // kept in the check, which is why it can be const.
    const StatementCheck check = check_of("tables", "visits.sql");
    const std::string hidden = "INSERT INTO visits VALUES ('a\\'); DROP DATABASE x; -- ')";
    EXPECT_OK(check.check(hidden, {}));
    EXPECT_FALSE(check.check(hidden, {.backslash_escapes = false}).has_value());
    // The same bytes are a value or a name depending on the mode, and a row of an INSERT may hold
    // values but no names.
    const std::string named = "INSERT INTO visits VALUES (\"abc\")";
    EXPECT_OK(check.check(named, {}));
    EXPECT_FALSE(check.check(named, {.ansi_quotes = true}).has_value());
}

// A file is checked whole before any of it runs: the SQL modes it sets tell how its later
// statements read, where it sets them to a literal.
TEST(StatementCheckTest, TheModeASettingGivesIsKnownWithoutTheServer) {
    using Quoting = infra::MySqlQuoting;
    // The default is backslash escapes on and ANSI quotes off; the two below each change one of
    // these.
    const Quoting plain{};
    const Quoting ansi{.ansi_quotes = true};
    const Quoting no_escapes{.backslash_escapes = false};
    // A new sql_mode replaces the old one and adds nothing to it: 'NO_BACKSLASH_ESCAPES' set over
    // ANSI quotes turns those off, and '' brings back the default. Mode names count in any case,
    // and ORACLE is a combined mode that includes ANSI_QUOTES, so the row with
    // 'traditional,no_backslash_escapes,ORACLE' changes both settings.
    const struct {
        std::string statement;
        Quoting before;
        // Empty when the statement does not tell the quoting: the mode comes from a variable or
        // from DEFAULT, whose values only the server knows, or the statement is no SET at all,
        // like the INSERT. A SET of something else, like time_zone, gives `before` back unchanged.
        std::optional<Quoting> after;
    } cases[] = {
        {"SET sql_mode = 'ANSI_QUOTES'", plain, ansi},
        {"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */", ansi, plain},
        {"SET @@session.sql_mode = 'traditional,no_backslash_escapes,ORACLE'", plain,
         Quoting{.backslash_escapes = false, .ansi_quotes = true}},
        {"SET sql_mode = 'NO_BACKSLASH_ESCAPES'", ansi, no_escapes},
        {"SET sql_mode = ''", no_escapes, plain},
        {"SET time_zone = '+00:00'", ansi, ansi},
        {"SET sql_mode = @saved_sql_mode", plain, std::nullopt},
        {"SET sql_mode = DEFAULT", plain, std::nullopt},
        {"INSERT INTO t VALUES (1)", plain, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both sides are optionals and are compared as such, so a mode that cannot be known is
        // checked in the same way as a known one.
        EXPECT_EQ(quoting_after(c.statement, c.before), c.after) << c.statement;
    }
}

TEST(StatementCheckTest, FilesNoBackupWritesAreRefusedBeforeAnyStatement) {
    // The refusal comes from the path alone, so no statement takes part. A folder named like a
    // system database is refused in any case of letters, and the message spells it as the archive
    // does: MySQL stays MySQL. An unknown kind and a wrong file ending share the other message.
    const struct {
        // In the order folder, kind, file.
        ArchiveFile file;
        std::string error;
    } cases[] = {
        {{"mysql", "tables", "user.sql"},
         "mysql/tables/user.sql lies in the system database mysql, which a backup never holds"},
        {{"MySQL", "tables", "user.sql"},
         "MySQL/tables/user.sql lies in the system database MySQL, which a backup never holds"},
        {{"performance_schema", "views", "v.sql"},
         "performance_schema/views/v.sql lies in the system database performance_schema, which "
         "a backup never holds"},
        {{"clinic", "secrets", "x.sql"}, "clinic/secrets/x.sql is not a file a backup writes"},
        {{"clinic", "tables", "visits.txt"},
         "clinic/tables/visits.txt is not a file a backup writes"},
    };
    for (const auto& c : cases) {
        const auto check = StatementCheck::for_file(c.file);
        // Needed before error() is read; the expected text is printed to tell which row failed, as
        // there is no trace here.
        ASSERT_FALSE(check.has_value()) << c.error;
        EXPECT_EQ(error::app_error_display(check.error()), "Validation failed: " + c.error);
    }
}

TEST(StatementCheckTest, SystemDatabasesInAnyCase) {
    for (const std::string_view name :
         {"mysql", "MYSQL", "sys", "Sys", "performance_schema", "INFORMATION_SCHEMA"}) {
        EXPECT_TRUE(is_system_database(name)) << name;
    }
    // Names close to the real ones: a system name with something after it, the first part of one,
    // and an empty name. The whole name has to match, or a user's database called mysql2 would be
    // taken for the server's own.
    for (const std::string_view name : {"mysql2", "clinic", "", "sys_", "information"}) {
        EXPECT_FALSE(is_system_database(name)) << name;
    }
}

TEST(StatementCheckTest, DamageIsNamedByThePathAlone) {
    // A damaged entry is reported as a failed file operation, not as a failed validation like the
    // refusals above, so the two can be told apart by their first words.
    EXPECT_EQ(error::app_error_display(damaged_entry({"clinic", "tables", "visits.sql"})),
              "File operation failed: the archive is damaged: clinic/tables/visits.sql fails its "
              "check");
}

}  // namespace
}  // namespace corlen::backup
