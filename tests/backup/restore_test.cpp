// Restores into the test MariaDB server (scripts/test-mariadb): whole backups made by the backup
// run, and small hand-made archives for the layouts, the order and the failures.
#include "backup/restore.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <thread>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/run.hpp"
#include "backup/staging.hpp"
#include "backup/statement_check.hpp"
#include "config/config.hpp"
#include "infra/logging.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"
#include "infra/zip_reader.hpp"
#include "infra/zip_writer.hpp"
#include "support/child.hpp"
#include "support/config_file.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"
#include "support/scoped_env.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view k_probe_db = "restore_probe";

// An id of the form the backup run gives, told apart by its hospital code `code`.
std::string backup_id(const std::string& code) {
    return code + "-TAVO-01-01-2025-01-00-AM";
}

enum class Compression { deflated, stored };

// A ZIP archive with exactly these entry names (unsafe ones too) and contents.
void write_zip(const fs::path& path, const Entries& entries,
               Compression compression = Compression::deflated) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, content] : entries) {
        list.push_back({name, content});
    }
    const auto made = infra::run_process(
        infra::Command{.argv = {"python3", "-c",
                                "import json,sys,zipfile\n"
                                "with zipfile.ZipFile(sys.argv[1], 'w', int(sys.argv[2])) as z:\n"
                                "    for name, data in json.load(sys.stdin):\n"
                                "        z.writestr(zipfile.ZipInfo(name), data)\n",
                                path.string(), compression == Compression::stored ? "0" : "8"},
                       .stdin_data = list.dump()},
        30s);
    ASSERT_TRUE(made && made->success()) << (made ? made->err : "python3 did not run");
}

std::size_t extraction_dirs() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        count += entry.path().filename().string().starts_with("tavo-restore-") ? 1 : 0;
    }
    return count;
}

// Appends the rows of `sql` to `lines`, one line each with its values (the column `skipped` left
// out), or one line "failed: {sql}".
void add_rows(infra::MySqlPool& pool, const std::string& sql, std::vector<std::string>& lines,
              std::string_view skipped = {}) {
    const auto result = pool.query(sql);
    if (!result) {
        lines.push_back("failed: " + sql);
        return;
    }
    for (const auto& row : result->rows) {
        std::string line = sql + ":";
        for (std::size_t i = 0; i < row.size() && i < result->columns.size(); ++i) {
            if (result->columns[i] != skipped) {
                line += " | " + row[i].value_or("NULL");
            }
        }
        lines.push_back(line);
    }
}

// Every user database of the server: the SHOW CREATE text of each object (without a trigger's
// creation time) and each table's checksum.
std::vector<std::string> server_snapshot(infra::MySqlPool& pool) {
    std::vector<std::string> lines;
    const auto add = [&](const std::string& sql) { add_rows(pool, sql, lines, "Created"); };
    const auto objects = pool.query(
        "SELECT 'DATABASE', SCHEMA_NAME, '' FROM information_schema.SCHEMATA UNION ALL "
        "SELECT IF(TABLE_TYPE = 'VIEW', 'VIEW', 'TABLE'), TABLE_SCHEMA, TABLE_NAME FROM "
        "information_schema.TABLES UNION ALL "
        "SELECT 'TRIGGER', TRIGGER_SCHEMA, TRIGGER_NAME FROM information_schema.TRIGGERS UNION ALL "
        "SELECT ROUTINE_TYPE, ROUTINE_SCHEMA, ROUTINE_NAME FROM information_schema.ROUTINES UNION "
        "ALL SELECT 'EVENT', EVENT_SCHEMA, EVENT_NAME FROM information_schema.EVENTS");
    if (!objects) {
        return {"failed: object listing"};
    }
    std::vector<std::array<std::string, 3>> listed;
    for (const auto& row : objects->rows) {
        listed.push_back({*row[0], *row[1], *row[2]});
    }
    std::sort(listed.begin(), listed.end());
    for (const auto& [kind, database, name] : listed) {
        if (is_system_database(database)) {
            continue;
        }
        if (kind == "DATABASE") {
            add("SHOW CREATE DATABASE " + infra::quote_identifier(database));
            continue;
        }
        const std::string object =
            infra::quote_identifier(database) + "." + infra::quote_identifier(name);
        add("SHOW CREATE " + kind + " " + object);
        if (kind == "TABLE") {
            add("CHECKSUM TABLE " + object + " EXTENDED");
        }
    }
    return lines;
}

class RestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_config = testutil::mariadb_config();
        save();
        drop_probe();
        m_extraction_dirs = extraction_dirs();
    }
    void TearDown() override {
        drop_probe();
        for (const char* database :
             {"routine_twins", "view_chain", "aa_reports", "zz_reports", "session_kept",
              "session_apart", "stored_texts", "obj_clinic", "obj_empty"}) {
            EXPECT_OK(m_pool->execute(std::string("DROP DATABASE IF EXISTS ") + database));
        }
    }

    // Unchecked: one case holds a code the configuration's writers refuse, as a hand-edited file
    // could.
    void save() { testutil::write_config_unchecked(m_config); }
    void drop_probe() {
        ASSERT_OK(m_pool->execute("DROP DATABASE IF EXISTS restore_probe"));
        ASSERT_OK(m_pool->execute("DROP DATABASE IF EXISTS `we``ird`"));
    }

    // A completed full backup `id` in the history, with its archive in the backups directory.
    void add_backup(const std::string& id, const Entries& entries,
                    config::BackupType type = config::BackupType::full,
                    config::BackupStatus status = config::BackupStatus::completed,
                    config::UtcTime created_at = config::now_utc(),
                    Compression compression = Compression::deflated) {
        auto history = load_backup_history();
        ASSERT_OK(history);
        history->records.push_back(
            config::BackupRecord{id, type, status, 0, created_at, false, false, std::nullopt});
        ASSERT_OK(save_backup_history(history->records));
        if (!entries.empty()) {
            write_zip(backups_dir().value() / backup_zip_name(id), entries, compression);
        }
    }

    // The first column of the rows of `sql`, one text per row.
    std::vector<std::string> column(const std::string& sql) {
        const auto result = m_pool->query(sql);
        EXPECT_TRUE(result.has_value()) << sql;
        std::vector<std::string> values;
        for (const auto& row : result ? result->rows : decltype(result->rows){}) {
            values.push_back(row.at(0).value_or("NULL"));
        }
        return values;
    }

    // A disaster recovery: a full backup of the server, every user database dropped, the backup
    // restored. Every object must come back as it was. Returns the backup's id.
    std::string round_trip_into_an_empty_server() {
        const auto before = server_snapshot(*m_pool);
        const auto backup = run_backup(config::BackupType::full);
        EXPECT_OK(backup);
        if (!backup) {
            return "";
        }
        for (const std::string& database : column("SHOW DATABASES")) {
            if (!is_system_database(database)) {
                EXPECT_OK(m_pool->execute("DROP DATABASE " + infra::quote_identifier(database)));
            }
        }
        EXPECT_OK(restore_from_backup(backup->backup_id));
        EXPECT_EQ(server_snapshot(*m_pool), before);
        return backup->backup_id;
    }

    config::CorlenConfig m_config;
    testutil::TempDir m_dir;
    std::size_t m_extraction_dirs = 0;  // left by earlier runs, not ours
    std::unique_ptr<infra::MySqlPool> m_pool =
        infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
};

// Everything of the seeded databases a restore must bring back: rows (by checksum) and the
// definitions of every other kind of object.
std::vector<std::string> seed_snapshot(infra::MySqlPool& pool) {
    std::vector<std::string> lines;
    const auto add = [&](const std::string& sql) { add_rows(pool, sql, lines); };
    const std::string seeded = "('tavo_im', 'tavo_path', 'clinic-2024 \"Zürich`s\"')";
    const auto tables = pool.query(
        "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE = "
        "'BASE TABLE' AND TABLE_SCHEMA IN " +
        seeded + " ORDER BY 1, 2");
    if (tables) {
        for (const auto& row : tables->rows) {
            add("CHECKSUM TABLE " + infra::quote_identifier(*row[0]) + "." +
                infra::quote_identifier(*row[1]) + " EXTENDED");
        }
    }
    add("SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE "
        "TABLE_SCHEMA IN " +
        seeded + " ORDER BY 1, 2");
    add("SELECT TRIGGER_SCHEMA, TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT FROM "
        "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA IN " +
        seeded + " ORDER BY 1, 2");
    add("SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION FROM "
        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA IN " +
        seeded + " ORDER BY 1, 2, 3");
    add("SELECT EVENT_SCHEMA, EVENT_NAME, EVENT_DEFINITION, STATUS FROM information_schema.EVENTS "
        "WHERE EVENT_SCHEMA IN " +
        seeded + " ORDER BY 1, 2");
    return lines;
}

TEST_F(RestoreTest, FullBackupBringsBackChangedData) {
    const auto backup = run_backup(config::BackupType::full);
    ASSERT_OK(backup);
    const auto before = seed_snapshot(*m_pool);
    const auto history_before = testutil::read_file(backup_history_path());
    for (const char* change : {
             "UPDATE tavo_im.patients SET full_name = 'changed' WHERE id = 1",
             "DELETE FROM tavo_im.`order items`",
             "DROP VIEW tavo_im.patient_studies",
             "CREATE OR REPLACE VIEW tavo_path.urgent_specimens AS SELECT 1 AS x",
             "DROP TRIGGER tavo_path.specimens_upper",
             "DROP PROCEDURE tavo_im.add_study",
             "DROP EVENT tavo_im.purge_audit",
             "DROP DATABASE `clinic-2024 \"Zürich``s\"`",
         }) {
        ASSERT_OK(m_pool->execute(change));
    }
    ASSERT_NE(seed_snapshot(*m_pool), before);

    ASSERT_OK(restore_from_backup(backup->backup_id));
    EXPECT_EQ(seed_snapshot(*m_pool), before);
    // Nothing but the server changed: archive kept, history as it was, no extraction left.
    EXPECT_TRUE(fs::exists(backups_dir().value() / backup_zip_name(backup->backup_id)));
    EXPECT_EQ(testutil::read_file(backup_history_path()), history_before);
    EXPECT_EQ(extraction_dirs(), m_extraction_dirs);

    // A second restore over the unchanged server succeeds too: existing objects are replaced.
    ASSERT_OK(restore_from_backup(backup->backup_id));
    EXPECT_EQ(seed_snapshot(*m_pool), before);
}

// A small structured archive for `id`: one table in the probe database holding `marker`.
Entries probe_archive(const std::string& id, const std::string& marker) {
    return {{id + "/", ""},
            {id + "/manifest.json", "{}"},
            {id + "/restore_probe/tables/t.sql",
             "DROP TABLE IF EXISTS t;\nCREATE TABLE t (v VARCHAR(40));\n"
             "INSERT INTO t VALUES ('" +
                 marker + "');\n"}};
}

TEST_F(RestoreTest, ArchiveComesFromLocalCloudOrLanInThatOrder) {
    testutil::FakeGoogle google;
    testutil::ScopedEnv emulator{"STORAGE_EMULATOR_HOST", google.emulator_host()};
    google.create_bucket(std::string(k_backup_bucket));
    google.write_key_file(m_dir.path() / "sa.json");
    const fs::path share = m_dir.path() / "share";
    const fs::path staging = m_dir.path() / "staging.zip";
    // Made in an earlier month: the object key carries that month.
    const config::UtcTime january = sys_days{year{2025} / January / 31} + 23h + 30min;

    const struct {
        std::string label;
        bool local, cloud, lan_enabled, lan_copy;
        std::string source;  // whose marker arrives; empty: the archive is found nowhere
        int downloads;
    } cases[] = {
        {"local first", true, true, true, true, "local", 0},
        {"cloud", false, true, true, true, "cloud", 1},
        {"cloud object missing, LAN copy", false, false, true, true, "lan", 1},
        {"cloud object missing, LAN off", false, false, false, true, "", 1},
        {"nowhere", false, false, true, false, "", 1},
    };
    int id_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "H01-TAVO-31-01-2025-11-3" + std::to_string(++id_number) + "-PM";
        add_backup(id, {}, config::BackupType::full, config::BackupStatus::completed, january);
        const auto archive = backups_dir().value() / backup_zip_name(id);
        if (c.local) {
            write_zip(archive, probe_archive(id, "local"));
        }
        if (c.cloud) {
            write_zip(staging, probe_archive(id, "cloud"));
            google.put_object(std::string(k_backup_bucket), "H01/2025/January/" + id + ".zip",
                              testutil::read_file(staging));
        }
        if (c.lan_copy) {
            fs::create_directories(share / "H01" / "backups");
            write_zip(share / "H01" / "backups" / backup_zip_name(id), probe_archive(id, "lan"));
        }
        m_config.gcs_credentials_path = (m_dir.path() / "sa.json").string();
        m_config.lan = {c.lan_enabled, share.string(), false};
        save();
        const int downloads_before = google.requests(testutil::FakeEndpoint::storage_download);

        const auto restored = restore_from_backup(id);
        EXPECT_EQ(google.requests(testutil::FakeEndpoint::storage_download) - downloads_before,
                  c.downloads);
        if (c.source.empty()) {
            ASSERT_FALSE(restored);
            // The archive and each place looked in are named: nothing is wrong with the
            // configuration.
            EXPECT_EQ(error::app_error_display(restored.error()),
                      "The archive " + id + ".zip of backup '" + id +
                          "' (looked for in the backups folder " +
                          backups_dir().value().path().string() + (c.lan_enabled ? ", " : " or ") +
                          "Cloud Storage (gs://tavo-automated-backup/H01/2025/January/" + id +
                          ".zip)" +
                          (c.lan_enabled ? " or the LAN share (" + (share / "H01" / "backups").string() + ")" : "") +
                          ") not found");
            EXPECT_FALSE(fs::exists(archive));
            continue;
        }
        ASSERT_OK(restored);
        EXPECT_EQ(column("SELECT v FROM restore_probe.t"), std::vector<std::string>{c.source});
        // A fetched archive stays, private, for the next restore; no temporary copy is left.
        struct stat info {};
        ASSERT_EQ(::stat(archive.c_str(), &info), 0);
        if (!c.local) {
            EXPECT_EQ(info.st_mode & 0777, 0600U);
        }
        for (const auto& entry : fs::directory_iterator(backups_dir().value().path())) {
            EXPECT_EQ(entry.path().extension(), ".zip") << entry.path();
        }
    }

    // A code that is not one folder name never leads the search out of the hospital's folder.
    const std::string id = "H01-TAVO-31-01-2025-11-59-PM";
    add_backup(id, {}, config::BackupType::full, config::BackupStatus::completed, january);
    fs::create_directories(m_dir.path() / "backups");
    write_zip(m_dir.path() / "backups" / backup_zip_name(id), probe_archive(id, "outside"));
    m_config.hospital_code = "..";
    m_config.lan = {true, share.string(), false};
    save();
    EXPECT_FALSE(restore_from_backup(id).has_value());
    EXPECT_FALSE(fs::exists(backups_dir().value() / backup_zip_name(id)));
}

TEST_F(RestoreTest, LayoutsAreRecognised) {
    const std::string create = "CREATE TABLE restore_probe.t (v VARCHAR(40));\n";
    const struct {
        std::string label;
        Entries entries;
        std::string error;  // empty: restores "ok" into restore_probe.t
    } cases[] = {
        {"below a directory named after the id",
         {{"B1/", ""},
          {"B1/manifest.json", "{}"},
          {"B1/restore_probe/tables/t.sql",
           "CREATE TABLE t (v VARCHAR(40));\n"
           "INSERT INTO t VALUES ('ok');\n"}},
         ""},
        {"manifest at the top",
         {{"manifest.json", "{}"},
          {"restore_probe/tables/t.sql",
           "CREATE TABLE t (v VARCHAR(40));\n"
           "INSERT INTO t VALUES ('ok');\n"}},
         ""},
        {"legacy single file, no default database",
         {{"dump.sql", "CREATE DATABASE restore_probe;\n" + create +
                           "INSERT INTO restore_probe.t VALUES ('ok');\n"}},
         ""},
        {"nothing restorable",
         {{"notes.txt", "hello"}, {"sub/x.sql", "SELECT 1;"}},
         "No restorable content found in backup zip not found"},
    };
    int id_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        drop_probe();
        const std::string id = backup_id("B" + std::to_string(++id_number));
        add_backup(id, c.entries);
        const auto restored = restore_from_backup(id);
        if (c.error.empty()) {
            ASSERT_OK(restored);
            EXPECT_EQ(column("SELECT v FROM restore_probe.t"), std::vector<std::string>{"ok"});
        } else {
            ASSERT_FALSE(restored);
            EXPECT_EQ(error::app_error_display(restored.error()), c.error);
        }
        EXPECT_EQ(extraction_dirs(), m_extraction_dirs);
    }
}

TEST_F(RestoreTest, ObjectsComeInKindAndNameOrder) {
    const auto trigger = [](const std::string& name) {
        return "CREATE TRIGGER " + name +
               " BEFORE INSERT ON log FOR EACH ROW SET NEW.name = CONCAT(NEW.name, '/" + name +
               "');\n";
    };
    const std::string root = "O1/restore_probe/";
    const std::string id = backup_id("O1");
    add_backup(id, {{"O1/manifest.json", "{}"},
                    // Listed out of order on purpose: the archive's order must not matter.
                    {root + "views/v.sql", "CREATE VIEW v AS SELECT name FROM log ORDER BY seq;\n"},
                    // Within a kind by name (triggers of one event run in the order they were
                    // made); table files, which stand alone, several at once.
                    {root + "triggers/b.sql", trigger("b")},
                    {root + "triggers/a_b.sql", trigger("a_b")},
                    {root + "triggers/a.sql", trigger("a")},
                    {root + "tables/log.sql",
                     "CREATE TABLE log (seq INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(9));\n"},
                    {root + "tables/a.sql", "CREATE TABLE a (v INT);\n"},
                    {root + "tables/b.sql", "CREATE TABLE b (v INT);\n"},
                    {root + "tables/notes.txt", "not SQL"},
                    {root + "routines/count_log.sql",
                     "-- Function: count_log\n-- Database: restore_probe\n\nDELIMITER ;;\n"
                     "CREATE FUNCTION count_log() RETURNS INT READS SQL DATA\n"
                     "BEGIN RETURN (SELECT COUNT(*) FROM log); END;;\nDELIMITER ;\n"},
                    // Entries that would land outside the extraction directory are never written.
                    {"../escaped-restore.sql", "SELECT 1;"},
                    {"/tmp/absolute-restore.sql", "SELECT 1;"}});
    ASSERT_OK(restore_from_backup(id));
    ASSERT_OK(m_pool->execute("INSERT INTO restore_probe.log (name) VALUES ('')"));
    EXPECT_EQ(column("SELECT name FROM restore_probe.v"), std::vector<std::string>{"/a/a_b/b"});
    EXPECT_EQ(column("SELECT restore_probe.count_log()"), std::vector<std::string>{"1"});
    EXPECT_EQ(column("SHOW TABLES FROM restore_probe"),
              (std::vector<std::string>{"a", "b", "log", "v"}));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped-restore.sql"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-restore.sql"));
}

TEST_F(RestoreTest, AFailedTableFileFailsTheRestoreWithNothingMade) {
    Entries entries = {{"F1/manifest.json", "{}"},
                       {"F1/restore_probe/tables/a.sql", "CREATE TABLE a (v INT);\n"},
                       {"F1/restore_probe/tables/bad.sql", "CREATE TABLE bad (v INT,);\n"},
                       {"F1/restore_probe/tables/c.sql", "CREATE TABLE c (v INT);\n"},
                       {"F1/we`ird/tables/d.sql", "CREATE TABLE d (v INT);\n"}};
    const std::string id = backup_id("F1");
    add_backup(id, entries);
    const auto restored = restore_from_backup(id);
    ASSERT_FALSE(restored);
    // Not a connection failure: the daemon and the window show this text itself.
    ASSERT_TRUE(restored.error().is<error::Incomplete>());
    const std::string text = error::app_error_display(restored.error());
    EXPECT_EQ(error::user_message(restored.error()), text);
    EXPECT_TRUE(
        text.starts_with("Restore failed, nothing was changed: 1 of 4 table files could not be "
                         "loaded (restore_probe/tables/bad.sql); first error: MySQL connection "
                         "failed: mysql restore failed: "))
        << text;
    EXPECT_NE(text.find("ERROR 1064"), std::string::npos) << text;
    EXPECT_EQ(column("SHOW DATABASES LIKE 'restore\\_probe'"), std::vector<std::string>{});
    EXPECT_EQ(column("SHOW DATABASES LIKE 'we`ird'"), std::vector<std::string>{});
    EXPECT_EQ(extraction_dirs(), m_extraction_dirs);

    // Without the bad file, every database is made.
    entries.erase(entries.begin() + 2);
    const std::string good = backup_id("F2");
    add_backup(good, entries);
    ASSERT_OK(restore_from_backup(good));
    EXPECT_EQ(column("SHOW TABLES FROM restore_probe"), (std::vector<std::string>{"a", "c"}));
    // The backquote is doubled inside the quoted name, so the database has exactly that name.
    EXPECT_EQ(column("SHOW TABLES FROM `we``ird`"), std::vector<std::string>{"d"});
}

// Rows load in transactions of many statements beside the live table: a statement the server
// refuses leaves the live rows as they were.
TEST_F(RestoreTest, ARefusedStatementLeavesTheLiveRows) {
    ASSERT_OK(m_pool->execute("CREATE DATABASE restore_probe"));
    ASSERT_OK(m_pool->execute("CREATE TABLE restore_probe.t (v INT)"));
    ASSERT_OK(m_pool->execute("INSERT INTO restore_probe.t VALUES (7)"));
    const std::string id = backup_id("R1");
    add_backup(id, {{"R1/manifest.json", "{}"},
                    {"R1/restore_probe/tables/t.sql",
                     "DROP TABLE IF EXISTS t;\nCREATE TABLE t (v INT) ENGINE=InnoDB;\n"
                     "INSERT INTO t VALUES (1),(2);\nINSERT INTO t VALUES (3);\n"
                     "INSERT INTO t VALUES (4, 5);\nINSERT INTO t VALUES (6);\n"
                     // Past the refusal, where the client never reads.
                     "\\! unknown\n"}});
    const auto restored = restore_from_backup(id);
    ASSERT_FALSE(restored);
    EXPECT_NE(error::app_error_display(restored.error()).find("ERROR 1136 (21S01) at line 5: "),
              std::string::npos)
        << error::app_error_display(restored.error());
    EXPECT_EQ(column("SELECT v FROM restore_probe.t ORDER BY v"), std::vector<std::string>{"7"});
}

TEST_F(RestoreTest, DatabaseThatCannotBeCreatedEndsTheRestore) {
    const std::string too_long(70, 'x');
    const std::string id = backup_id("D1");
    add_backup(
        id, {{"manifest.json", "{}"}, {too_long + "/tables/t.sql", "CREATE TABLE t (v INT);\n"}});
    const auto restored = restore_from_backup(id);
    ASSERT_FALSE(restored);
    const std::string text = error::app_error_display(restored.error());
    EXPECT_TRUE(text.starts_with("Restore failed, nothing was changed: the loaded tables could "
                                 "not be put in place: "))
        << text;
    EXPECT_NE(text.find("1102"), std::string::npos) << text;
    EXPECT_EQ(extraction_dirs(), m_extraction_dirs);
}

TEST_F(RestoreTest, ShellEscapesInAnArchiveDoNotRun) {
    const fs::path marker = m_dir.path() / "shell-ran";
    const std::string id = backup_id("S1");
    add_backup(id, {{"dump.sql", "SELECT 1;\n\\! touch " + marker.string() + "\nSELECT 2;\n"}});
    const auto restored = restore_from_backup(id);
    EXPECT_FALSE(restored);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RestoreTest, RefusedBeforeAnyFileIsTouched) {
    const std::string failed = backup_id("FAILED");
    const std::string running = backup_id("RUNNING");
    const std::string partial = backup_id("PARTIAL");
    const std::string damaged = backup_id("DAMAGED");
    const std::string unknown = backup_id("UNKNOWN");
    add_backup(failed, {}, config::BackupType::full, config::BackupStatus::failed);
    add_backup(running, {}, config::BackupType::full, config::BackupStatus::in_progress);
    add_backup(partial, probe_archive(partial, "x"), config::BackupType::partial);
    add_backup(damaged, {});
    std::ofstream(backups_dir().value() / backup_zip_name(damaged))
        << "PK\x03\x04 but not a zip archive";
    const struct {
        std::string id;
        std::string error;
    } cases[] = {
        {unknown, "Backup '" + unknown + "' not found"},
        {failed, "Validation failed: Backup '" + failed +
                     "' is not in completed state (status: Failed): only a completed backup can "
                     "be restored"},
        {running, "Validation failed: Backup '" + running +
                      "' is not in completed state (status: InProgress): only a completed backup "
                      "can be restored"},
        {partial, "Validation failed: Backup '" + partial +
                      "' is a partial backup: it holds table definitions without their rows, "
                      "and restoring it would empty those tables. Restore a full backup instead."},
        {damaged, "File operation failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto restored = restore_from_backup(c.id);
        ASSERT_FALSE(restored);
        EXPECT_TRUE(error::app_error_display(restored.error()).starts_with(c.error))
            << error::app_error_display(restored.error());
        EXPECT_EQ(extraction_dirs(), m_extraction_dirs);
    }
    EXPECT_FALSE(fs::exists(backups_dir().value() / backup_zip_name(failed)));
    EXPECT_EQ(column("SHOW DATABASES LIKE 'restore_probe'"), std::vector<std::string>{});
}

// Ids come from the history file and from callers; one that climbs out of the backups directory
// would restore any archive and copy the share's file anywhere.
TEST_F(RestoreTest, IdsOfAnotherFormAreRefusedBeforeAnyPathIsBuilt) {
    const fs::path share = m_dir.path() / "share";
    m_config.lan = {true, share.string(), false};
    save();
    const std::string planted = "../planted/local";  // a local archive outside the directory
    const std::string copied = "../copied/local";    // a LAN copy that would land outside it
    add_backup(planted, {});
    fs::create_directories(backups_dir().value() / ".." / "planted");
    write_zip(backups_dir().value() / (planted + ".zip"), probe_archive(planted, "planted"));
    add_backup(copied, {});
    fs::create_directories(share / "H01" / "backups");
    fs::create_directories(share / "H01" / "copied");
    write_zip(share / "H01" / "backups" / (copied + ".zip"), probe_archive(copied, "copied"));

    for (const std::string& id : {planted, copied}) {
        SCOPED_TRACE(id);
        const auto restored = restore_from_backup(id);
        ASSERT_FALSE(restored);
        EXPECT_TRUE(restored.error().is<error::Validation>());
        EXPECT_EQ(error::app_error_display(restored.error()),
                  "Validation failed: Invalid backup ID '" + id +
                      "': a backup ID reads {hospital code}-TAVO-DD-MM-YYYY-HH-MM-AM (or PM)");
    }
    EXPECT_FALSE(fs::exists(backups_dir().value() / (copied + ".zip")));
    EXPECT_EQ(column("SHOW DATABASES LIKE 'restore_probe'"), std::vector<std::string>{});
    EXPECT_EQ(extraction_dirs(), m_extraction_dirs);
}

// A failing statement of a table dump holds patient rows: none of them may reach the error, which
// goes into logs and the restore's answer, nor the log itself.
TEST_F(RestoreTest, RowsOfAFailingStatementStayOutOfErrorsAndLogs) {
    const fs::path log = m_dir.path() / "corlen.log";
    std::vector<std::string> warnings;
    ASSERT_OK(infra::log::install_file(log, infra::log::Filter::parse("trace", warnings)));
    const std::string row_data = "Patient Zoë, MRN-77, diagnosis withheld";
    const auto rows = [&](std::size_t bytes) {
        std::string values;
        for (int id = 1; values.size() < bytes; ++id) {
            values += "(" + std::to_string(id) + ", '" + row_data + "'),";
        }
        return values;
    };
    const struct {
        std::string label;
        std::string statement;
        std::string error;
    } cases[] = {
        {"duplicate key in 2 MB", "INSERT INTO t VALUES " + rows(2 << 20) + "(1, 'x');",
         "MySQL connection failed: mysql restore failed: ERROR 1062 (23000) at line 2: "
         "Duplicate entry '1' for key 'PRIMARY'"},
        // Longer than all the client output a restore keeps.
        {"duplicate key in 6 MB", "INSERT INTO t VALUES " + rows(6 << 20) + "(1, 'x');",
         "MySQL connection failed: mysql restore failed: ERROR 1062 (23000) at line 2: "
         "Duplicate entry '1' for key 'PRIMARY'"},
        {"syntax error at the end", "INSERT INTO t VALUES " + rows(2 << 20) + "(2, 'x' ;",
         "Validation failed: restore_probe/tables/t.sql holds a statement a backup never "
         "writes: INSERT"},
        {"refused by the server at the end",
         "INSERT INTO t VALUES " + rows(2 << 20) + "(2, 'x', 3);",
         "MySQL connection failed: mysql restore failed: ERROR 1136 (21S01) at line 2: "},
    };
    int id_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        drop_probe();
        const std::string id = backup_id("R" + std::to_string(++id_number));
        add_backup(id, {{"manifest.json", "{}"},
                        {"restore_probe/tables/t.sql",
                         "CREATE TABLE t (id INT PRIMARY KEY, note TEXT);\n" + c.statement}});
        const auto restored = restore_from_backup(id);
        ASSERT_FALSE(restored);
        const std::string text = error::app_error_display(restored.error());
        EXPECT_TRUE(text.starts_with(
            "Restore failed, nothing was changed: 1 of 1 table files could not be loaded "
            "(restore_probe/tables/t.sql); first error: " +
            c.error))
            << text.substr(0, 1000);
        EXPECT_LT(text.size(), 1000U);
        EXPECT_EQ(text.find(row_data), std::string::npos);
    }
    const std::string logged = testutil::read_file(log);
    EXPECT_NE(logged.find("Failed to restore restore_probe/tables/t.sql: "), std::string::npos);
    EXPECT_NE(logged.find("ERROR 1062"), std::string::npos);
    EXPECT_EQ(logged.find(row_data), std::string::npos);
    EXPECT_LT(logged.size(), 10'000U);
}

TEST_F(RestoreTest, ProcedureAndFunctionOfOneNameBothComeBack) {
    for (const char* statement : {
             "CREATE DATABASE routine_twins",
             "CREATE PROCEDURE routine_twins.calc(OUT r INT) SET r = 1",
             "CREATE FUNCTION routine_twins.calc() RETURNS INT DETERMINISTIC RETURN 2",
             // Names whose files could meet the function's mark or differ only in case.
             "CREATE PROCEDURE routine_twins.`a.b`() SELECT 3",
             "CREATE FUNCTION routine_twins.`A.B`() RETURNS INT DETERMINISTIC RETURN 4",
             "CREATE PROCEDURE routine_twins.`calc%function`() SELECT 5",
             "CREATE FUNCTION routine_twins.`solo`() RETURNS INT DETERMINISTIC RETURN 6",
         }) {
        ASSERT_OK(m_pool->execute(statement));
    }
    const std::string id = round_trip_into_an_empty_server();
    std::vector<std::string> files;
    auto reader = infra::ZipReader::open(backups_dir().value() / backup_zip_name(id));
    ASSERT_OK(reader);
    const auto entries = reader->entries();
    ASSERT_OK(entries);
    const std::string folder = id + "/routine_twins/routines/";
    for (const infra::ZipEntry& entry : *entries) {
        if (entry.name.starts_with(folder) && entry.name.size() > folder.size()) {
            files.push_back(entry.name.substr(folder.size()));
        }
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"A.B%function.sql", "a.b.sql", "calc%25function.sql",
                                               "calc%function.sql", "calc.sql", "solo.sql"}));
}

TEST_F(RestoreTest, ViewsOnLaterViewsAndOnFunctionsComeBackIntoAnEmptyServer) {
    for (const char* statement : {
             "CREATE DATABASE view_chain",
             "CREATE TABLE view_chain.visits (id INT PRIMARY KEY, ward VARCHAR(20))",
             "INSERT INTO view_chain.visits VALUES (1, 'north'), (2, 'south')",
             "CREATE FUNCTION view_chain.label(w VARCHAR(20)) RETURNS VARCHAR(40) DETERMINISTIC "
             "RETURN CONCAT('Ward ', w)",
             // Each view reads one whose name sorts after its own; the first calls the function.
             // A character outside the BMP, as a client of another character set would lose it.
             "CREATE VIEW view_chain.z_wards AS SELECT id, ward, '\U0001F3E5' AS sign FROM "
             "view_chain.visits",
             "CREATE VIEW view_chain.m_labelled AS SELECT id, view_chain.label(ward) AS label "
             "FROM view_chain.z_wards",
             "CREATE VIEW view_chain.a_top AS SELECT label FROM view_chain.m_labelled",
             // Across databases, whichever the restore takes first.
             "CREATE DATABASE aa_reports",
             "CREATE VIEW aa_reports.ward_count AS SELECT COUNT(*) AS n FROM view_chain.a_top",
             "CREATE DATABASE zz_reports",
             "CREATE TABLE zz_reports.beds (n INT)",
             "CREATE VIEW view_chain.b_beds AS SELECT n FROM zz_reports.beds",
         }) {
        ASSERT_OK(m_pool->execute(statement));
    }
    round_trip_into_an_empty_server();
    EXPECT_EQ(column("SELECT label FROM view_chain.a_top ORDER BY label"),
              (std::vector<std::string>{"Ward north", "Ward south"}));
}

// What each object of `database` keeps of the session that created it.
std::vector<std::string> creation_sessions(infra::MySqlPool& pool, const std::string& database) {
    std::vector<std::string> lines;
    const std::string schema = infra::quote_string(database);
    // Events first: the first SELECT of a UNION gives the columns their types.
    add_rows(
        pool,
        "SELECT 'event', EVENT_NAME, SQL_MODE, CHARACTER_SET_CLIENT, COLLATION_CONNECTION, "
        "DATABASE_COLLATION, TIME_ZONE FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " +
            schema +
            " UNION ALL SELECT 'routine', ROUTINE_NAME, SQL_MODE, CHARACTER_SET_CLIENT, "
            "COLLATION_CONNECTION, DATABASE_COLLATION, '' FROM information_schema.ROUTINES "
            "WHERE ROUTINE_SCHEMA = " +
            schema +
            " UNION ALL SELECT 'trigger', TRIGGER_NAME, SQL_MODE, CHARACTER_SET_CLIENT, "
            "COLLATION_CONNECTION, DATABASE_COLLATION, '' FROM information_schema.TRIGGERS "
            "WHERE TRIGGER_SCHEMA = " +
            schema +
            " UNION ALL SELECT 'view', TABLE_NAME, '', CHARACTER_SET_CLIENT, "
            "COLLATION_CONNECTION, '', '' FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " +
            schema + " ORDER BY 1, 2",
        lines);
    return lines;
}

// Objects come back under the session they were created in: SQL mode, client character set,
// connection collation, database collation and an event's time zone. Under another mode they
// would parse and behave differently, and text in another character set would change.
TEST_F(RestoreTest, ObjectsComeBackUnderTheSessionTheyWereCreatedIn) {
    {
        auto lease = m_pool->lease();
        ASSERT_OK(lease);
        // Latin-1 bytes, as a client with that character set sends them.
        for (const std::string statement : {
                 "CREATE DATABASE session_kept CHARACTER SET latin1",
                 "SET NAMES latin1",
                 "SET SESSION sql_mode = 'TRADITIONAL,ANSI_QUOTES'",
                 "SET SESSION time_zone = '+05:00'",
                 "CREATE TABLE session_kept.notes (id INT PRIMARY KEY, note VARCHAR(10))",
                 "CREATE PROCEDURE session_kept.add_note(n VARCHAR(40)) "
                 "INSERT INTO \"session_kept\".\"notes\" (\"id\", \"note\") VALUES (1, n)",
                 "CREATE FUNCTION session_kept.place() RETURNS VARCHAR(20) DETERMINISTIC "
                 "RETURN 'Z\xFCrich'",
                 "CREATE VIEW session_kept.places AS SELECT 'Z\xFCrich' AS \"place\"",
                 "CREATE TRIGGER session_kept.notes_upper BEFORE INSERT ON "
                 "\"session_kept\".\"notes\" "
                 "FOR EACH ROW SET NEW.\"note\" = UPPER(NEW.\"note\")",
                 "CREATE EVENT session_kept.purge ON SCHEDULE EVERY 1 DAY STARTS "
                 "'2030-01-01 00:00:00' DISABLE DO DELETE FROM \"session_kept\".\"notes\"",
                 // Its objects keep the collation the database had when they were made.
                 "ALTER DATABASE session_kept CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
                 "SET NAMES utf8mb4",
                 "SET SESSION sql_mode = DEFAULT",
                 "SET SESSION time_zone = DEFAULT",
             }) {
            SCOPED_TRACE(statement);
            ASSERT_OK((*lease)->execute(statement));
        }
    }
    const auto sessions = creation_sessions(*m_pool, "session_kept");
    ASSERT_EQ(sessions.size(), 5U);
    EXPECT_NE(sessions[0].find("ANSI_QUOTES"), std::string::npos) << sessions[0];
    EXPECT_NE(sessions[0].find("| latin1 | latin1_swedish_ci | latin1_swedish_ci | +05:00"),
              std::string::npos)
        << sessions[0];

    // A server whose default mode is lenient: only the objects' own modes keep them strict.
    const auto global_mode = column("SELECT @@GLOBAL.sql_mode");
    ASSERT_EQ(global_mode.size(), 1U);
    ASSERT_OK(m_pool->execute("SET GLOBAL sql_mode = ''"));
    const struct GlobalModeBack {
        infra::MySqlPool& pool;
        std::string mode;
        ~GlobalModeBack() {
            EXPECT_OK(pool.execute("SET GLOBAL sql_mode = " + infra::quote_string(mode)));
        }
    } mode_back{*m_pool, global_mode[0]};
    round_trip_into_an_empty_server();
    EXPECT_EQ(creation_sessions(*m_pool, "session_kept"), sessions);

    // A session of its own: it starts with the lenient default.
    const auto session = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    const auto called = session->execute("CALL session_kept.add_note('far longer than ten')");
    ASSERT_FALSE(called);
    EXPECT_NE(error::app_error_display(called.error()).find("Data too long"), std::string::npos)
        << error::app_error_display(called.error());
    EXPECT_EQ(column("SELECT session_kept.place()"), std::vector<std::string>{"Z\u00FCrich"});
    EXPECT_EQ(column("SELECT place FROM session_kept.places"),
              std::vector<std::string>{"Z\u00FCrich"});
}

// The texts the server keeps of the objects of `database`: the bodies of routines, triggers and
// events, the definitions of views, and the SHOW CREATE output of each object.
std::vector<std::string> stored_texts(infra::MySqlPool& pool, const std::string& database) {
    std::vector<std::string> lines;
    const std::string schema = infra::quote_string(database);
    const auto add = [&](const std::string& sql) { add_rows(pool, sql, lines, "Created"); };
    add("SELECT ROUTINE_TYPE, ROUTINE_NAME, ROUTINE_DEFINITION FROM information_schema.ROUTINES "
        "WHERE ROUTINE_SCHEMA = " +
        schema + " ORDER BY 1, 2");
    add("SELECT TRIGGER_NAME, ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE "
        "TRIGGER_SCHEMA = " +
        schema + " ORDER BY 1");
    add("SELECT EVENT_NAME, EVENT_DEFINITION FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " +
        schema + " ORDER BY 1");
    add("SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " +
        schema + " ORDER BY 1");
    const std::string named = infra::quote_identifier(database) + ".";
    for (const auto& [kind, listing] : std::initializer_list<std::pair<std::string, std::string>>{
             {"TABLE", "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "},
             {"PROCEDURE",
              "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
              "ROUTINE_TYPE = 'PROCEDURE' AND ROUTINE_SCHEMA = "},
             {"FUNCTION",
              "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
              "ROUTINE_TYPE = 'FUNCTION' AND ROUTINE_SCHEMA = "},
             {"TRIGGER",
              "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
              "TRIGGER_SCHEMA = "},
             {"EVENT", "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = "},
         }) {
        const auto names = pool.query(listing + schema + " ORDER BY 1");
        for (const auto& row : names ? names->rows : decltype(names->rows){}) {
            add("SHOW CREATE " + kind + " " + named + infra::quote_identifier(*row[0]));
        }
    }
    return lines;
}

// Stored programs come back exactly as they were written: their bodies' empty lines, comments of
// every kind (holding quotes, delimiters and backslashes), executable comments, trailing blanks and
// characters outside the BMP. The fixture goes in through the real client, which keeps comments
// with --comments.
TEST_F(RestoreTest, StoredProgramsComeBackAsTheyWereWritten) {
    const auto loaded = infra::run_process(
        infra::Command{
            .argv = {"mysql", "--no-defaults", "-h" + std::string(testutil::k_mariadb_host),
                     "-P" + std::to_string(testutil::mariadb_port()), "-uroot", "--comments",
                     "--default-character-set=utf8mb4"},
            .env = {{"MYSQL_PWD", std::string(testutil::k_mariadb_root_password)}},
            .stdin_file = fs::path(CORLEN_SOURCE_DIR) / "tests/backup/data/stored_texts.sql"},
        60s);
    ASSERT_TRUE(loaded && loaded->success()) << (loaded ? loaded->err : "mysql did not run");
    const auto before = stored_texts(*m_pool, "stored_texts");
    // The fixture reached the server as it is written.
    std::string held;
    for (const std::string& line : before) {
        held += line + "\n";
    }
    for (const std::string written : {
             "BEGIN\n\n  -- a line comment; with 'a quote' and a \\ backslash   \n",
             "   SET @added = 1 ;\t  \n",
             "' \U0001F600')); -- after a statement\n\nEND",
             "  # nothing old stays\n\n",
             "CONCAT(NEW.note, /* inline; */ ' \u2713');  \nEND",
         }) {
        EXPECT_NE(held.find(written), std::string::npos) << written;
    }
    round_trip_into_an_empty_server();
    EXPECT_EQ(stored_texts(*m_pool, "stored_texts"), before);
}

// A structured backup needs no client at all; a legacy one's file goes through one.
TEST_F(RestoreTest, WithoutAnyMySqlClient) {
    add_backup(backup_id("N1"), probe_archive("N1", "x"));
    add_backup(backup_id("N2"), {{"dump.sql", "SELECT 1;\n"}});
    fs::create_directories(m_dir.path() / "empty");
    testutil::ScopedEnv path{"PATH", (m_dir.path() / "empty").string()};
    ASSERT_OK(restore_from_backup(backup_id("N1")));
    EXPECT_EQ(column("SELECT v FROM restore_probe.t"), std::vector<std::string>{"x"});
    const auto restored = restore_from_backup(backup_id("N2"));
    ASSERT_FALSE(restored);
    EXPECT_EQ(error::app_error_display(restored.error()),
              "MySQL connection failed: mysql client not found locally and no running MySQL "
              "Docker container found.");
}

// No local client; the "container" tavo-db runs the real client against the test server, as
// `docker exec` would: a legacy archive's one file goes through it. A structured archive loads
// over the restore's own connections, which need no client.
TEST_F(RestoreTest, ClientInTheMySqlContainer) {
    const auto bin = m_dir.path() / "bin";
    fs::create_directories(bin);
    testutil::write_script(bin / "mysql", "exit 127");
    testutil::write_script(bin / "docker",
                           "echo \"$*\" >> " + (m_dir.path() / "docker.log").string() +
                               "\n"
                               "[ \"$1 $2\" = 'inspect --format' ] && [ \"$4\" = tavo-db ] && "
                               "{ echo true; exit 0; }\n"
                               "[ \"$1\" = exec ] || exit 1\n"
                               "shift; [ \"$1\" = -i ] && shift\n"
                               "[ \"$1 $2 $3 $4\" = '-e MYSQL_PWD tavo-db mysql' ] || exit 1\n"
                               "[ -n \"$MYSQL_PWD\" ] || exit 9\n"
                               "shift 4; exec /usr/bin/mysql -h127.0.0.1 -P" +
                               std::to_string(testutil::mariadb_port()) + " \"$@\"");
    testutil::ScopedEnv path{"PATH", bin.string() + ":/bin:/usr/bin"};
    const std::string id = backup_id("C1");
    add_backup(id, probe_archive(id, "container"));
    ASSERT_OK(restore_from_backup(id));
    EXPECT_EQ(column("SELECT v FROM restore_probe.t"), std::vector<std::string>{"container"});
    const std::string legacy = backup_id("C2");
    add_backup(legacy, {{"dump.sql", "INSERT INTO restore_probe.t VALUES ('legacy');\n"}});
    ASSERT_OK(restore_from_backup(legacy));
    EXPECT_EQ(column("SELECT v FROM restore_probe.t ORDER BY v"),
              (std::vector<std::string>{"container", "legacy"}));
    const std::string calls = testutil::read_file(m_dir.path() / "docker.log");
    // The legacy file's run alone.
    EXPECT_EQ(calls.find("exec "), calls.rfind("exec ")) << calls;
    EXPECT_NE(calls.find("exec -i -e MYSQL_PWD tavo-db mysql -uroot "
                         "--default-character-set=utf8mb4 --binary-mode\n"),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find(std::string(testutil::k_mariadb_root_password)), std::string::npos);
}

// Each archive entry goes straight from the archive to its client: a restore writes nothing to
// disk, so it needs no room for the dump in the temporary directory (read-only here).
TEST_F(RestoreTest, EntriesStreamFromTheArchiveWithNothingWrittenToDisk) {
    const auto backup = run_backup(config::BackupType::full);
    ASSERT_OK(backup);
    const auto before = seed_snapshot(*m_pool);
    ASSERT_OK(m_pool->execute("DROP DATABASE tavo_im"));
    ASSERT_OK(m_pool->execute("DELETE FROM tavo_path.specimens"));
    const fs::path temporary = m_dir.path() / "tmp";
    fs::create_directories(temporary);
    const testutil::ScopedEnv tmpdir{"TMPDIR", temporary.string()};
    const auto backups_before =
        testutil::read_file(backups_dir().value() / backup_zip_name(backup->backup_id));
    {
        const testutil::ReadOnlyDir frozen(temporary);
        ASSERT_OK(restore_from_backup(backup->backup_id));
    }
    EXPECT_EQ(seed_snapshot(*m_pool), before);
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_EQ(std::distance(fs::directory_iterator(backups_dir().value().path()),
                            fs::directory_iterator()),
              1);
    EXPECT_TRUE(testutil::read_file(backups_dir().value() / backup_zip_name(backup->backup_id)) ==
                backups_before);
}

// An entry whose data does not match its checksum fails as that file, found as its data streams
// through; nothing of the backup is put in place. Damage is named as damage, whatever statement it broke:
// when a statement is refused (here or by the server) the rest of the entry is read to learn
// whether it is damaged, and no row of it is quoted.
TEST_F(RestoreTest, ADamagedEntryFailsTheRestoreAsItStreams) {
    const struct {
        std::string label;
        std::size_t offset;  // from the start of "'intacu'"
        char changed;
    } cases[] = {
        {"valid SQL that only the checksum tells apart", 1, 'I'},
        {"a statement no backup writes", 4, '\''},
        {"a statement the server refuses (a duplicate key)", 6, 't'},
    };
    int id_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        drop_probe();
        const std::string code = "E" + std::to_string(++id_number);
        const std::string id = backup_id(code);
        add_backup(id,
                   {{code + "/manifest.json", "{}"},
                    {code + "/restore_probe/tables/a.sql", "CREATE TABLE a (v INT);\n"},
                    {code + "/restore_probe/tables/b.sql",
                     "CREATE TABLE b (v VARCHAR(10) PRIMARY KEY);\n"
                     "INSERT INTO b VALUES ('intact'), ('intacu');\n"},
                    {code + "/restore_probe/tables/c.sql", "CREATE TABLE c (v INT);\n"}},
                   config::BackupType::full, config::BackupStatus::completed, config::now_utc(),
                   Compression::stored);
        // Stored as they are, so one byte changes as the case says.
        const fs::path archive = backups_dir().value() / backup_zip_name(id);
        std::string bytes = testutil::read_file(archive);
        const std::size_t at = bytes.find("'intacu'");
        ASSERT_NE(at, std::string::npos);
        bytes[at + c.offset] = c.changed;
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

        const auto restored = restore_from_backup(id);
        ASSERT_FALSE(restored);
        const std::string text = error::app_error_display(restored.error());
        EXPECT_TRUE(text.starts_with("Restore failed, nothing was changed: ")) << text;
        EXPECT_NE(text.find("(restore_probe/tables/b.sql); first error: File operation failed: "
                            "the archive is damaged: restore_probe/tables/b.sql fails its check"),
                  std::string::npos)
            << text;
        EXPECT_EQ(column("SHOW DATABASES LIKE 'restore\\_probe'"), std::vector<std::string>{});
    }
}

// Definitions load over the restore's own connections, with no client run. Each file still
// stands alone: one that fails is named with its own line and what it set stays out of the files
// after it; a file that ends inside a statement or with another delimiter (as older backups' view
// files do) does not run into the next.
TEST_F(RestoreTest, DefinitionsLoadFileByFileWithoutAClient) {
    const auto bin = m_dir.path() / "bin";
    const auto runs = m_dir.path() / "runs";
    fs::create_directories(bin);
    testutil::write_script(bin / "mysql", "[ \"$1\" = --version ] || echo run >> " + runs.string() +
                                              "\nexec /usr/bin/mysql \"$@\"");
    const testutil::ScopedEnv path{"PATH", bin.string() + ":/bin:/usr/bin"};
    const std::string root = "P1/restore_probe/";
    const std::string id = backup_id("P1");
    add_backup(
        id,
        {{"P1/manifest.json", "{}"},
         {root + "tables/log.sql", "CREATE TABLE log (name VARCHAR(20));\n"},
         {root + "routines/a.sql",
          "-- Procedure: a\nSET @saved_sql_mode = @@sql_mode;\nSET sql_mode = 'ANSI_QUOTES';\n"
          "DELIMITER ;;\nCREATE PROCEDURE a() SELECT \"x\" AS x;;\nDELIMITER ;\n"
          "SET sql_mode = @saved_sql_mode;\n"},
         {root + "routines/b.sql",
          "-- Procedure: b\nSET sql_mode = 'ANSI_QUOTES';\nCREATE PROCEDURE b() SELECT 1 FROM;\n"},
         {root + "routines/c.sql", "-- Procedure: c\nCREATE PROCEDURE c() SELECT 1"},
         {root + "views/v1.sql", "-- View: v1\nCREATE VIEW v1 AS SELECT 1 AS x\n"},
         {root + "views/v2.sql", "DELIMITER ;;\nCREATE VIEW v2 AS SELECT 2 AS y;;\n"},
         {root + "triggers/t.sql",
          "CREATE TRIGGER t BEFORE INSERT ON log FOR EACH ROW SET NEW.name = UPPER(NEW.name);\n"},
         {root + "events/e.sql",
          "CREATE EVENT e ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DISABLE DO DELETE FROM "
          "log;\n"}});
    const auto restored = restore_from_backup(id);
    ASSERT_FALSE(restored);
    const std::string text = error::app_error_display(restored.error());
    EXPECT_TRUE(
        text.starts_with("Restore incomplete: the backup's tables were put in place, but 1 of 7 "
                         "object files could not be restored "
                         "(restore_probe/routines/b.sql); first error: MySQL connection "
                         "failed: mysql restore failed: ERROR 1064 (42000) at line 3: "))
        << text;
    EXPECT_EQ(column("SELECT CONCAT(ROUTINE_NAME, ' ', SQL_MODE = 'ANSI_QUOTES') FROM "
                     "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'restore_probe' "
                     "ORDER BY 1"),
              (std::vector<std::string>{"a 1", "c 0"}));
    EXPECT_EQ(column("SELECT x FROM restore_probe.v1"), std::vector<std::string>{"1"});
    EXPECT_EQ(column("SELECT y FROM restore_probe.v2"), std::vector<std::string>{"2"});
    ASSERT_OK(m_pool->execute("INSERT INTO restore_probe.log VALUES ('lower')"));
    EXPECT_EQ(column("SELECT name FROM restore_probe.log"), std::vector<std::string>{"LOWER"});
    EXPECT_EQ(column("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = "
                     "'restore_probe'"),
              std::vector<std::string>{"e"});
    EXPECT_FALSE(fs::exists(runs));
}

// Table files load over the restore's own connections: no client is started per table, so a
// database of many small tables costs no process starts.
TEST_F(RestoreTest, TableFilesLoadWithoutAClientRunEach) {
    const auto bin = m_dir.path() / "bin";
    const auto runs = m_dir.path() / "runs";
    fs::create_directories(bin);
    testutil::write_script(bin / "mysql", "[ \"$1\" = --version ] || echo run >> " + runs.string() +
                                              "\nexec /usr/bin/mysql \"$@\"");
    const testutil::ScopedEnv path{"PATH", bin.string() + ":/bin:/usr/bin"};
    const std::string id = backup_id("T1");
    Entries entries = {{"T1/manifest.json", "{}"}};
    for (const std::string database : {"restore_probe", "we`ird"}) {
        for (const std::string table : {"a", "b", "c"}) {
            entries.emplace_back("T1/" + database + "/tables/" + table + ".sql",
                                 "DROP TABLE IF EXISTS " + table + ";\nCREATE TABLE " + table +
                                     " (v VARCHAR(20));\nINSERT INTO " + table + " VALUES ('" +
                                     database + "." + table + "');\n");
        }
    }
    add_backup(id, entries);
    ASSERT_OK(restore_from_backup(id));
    EXPECT_EQ(column("SELECT v FROM restore_probe.a UNION ALL SELECT v FROM restore_probe.c "
                     "UNION ALL SELECT v FROM `we``ird`.b"),
              (std::vector<std::string>{"restore_probe.a", "restore_probe.c", "we`ird.b"}));
    EXPECT_FALSE(fs::exists(runs));
}

// A table file is read as the client reads it: statements end where it would end them, however
// the file sets the SQL mode (also from a variable that saved it), the delimiter or comments. A
// small file is read as it runs, a large one ahead of it: both alike.
TEST_F(RestoreTest, TableFilesAreReadAsTheClientReadsThem) {
    for (const std::string& padding :
         {std::string(), "-- " + std::string(1100 * 1024, 'p') + "\n"}) {
        SCOPED_TRACE(padding.size());
        const std::string id = backup_id(padding.empty() ? "Q1" : "Q2");
        add_backup(
            id,
            {{id.substr(0, 2) + "/manifest.json", "{}"},
             {id.substr(0, 2) + "/restore_probe/tables/modes.sql",
              padding + "DROP TABLE IF EXISTS modes;\n"
                        "/*M!999999\\- enable the sandbox mode */\n"
                        "-- A dump's comment; with 'quotes\n"
                        "CREATE TABLE modes (id INT PRIMARY KEY, v VARCHAR(20)) /* ; */;\n"
                        "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\n"
                        "INSERT INTO modes VALUES (1, 'a\\'), (2, 'b;c');\n"
                        "SET sql_mode = 'ANSI_QUOTES';\n"
                        "INSERT INTO \"modes\" VALUES (3, 'd\\';e'), (4, '#-- /*');\n"
                        "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\n"
                        "SET @saved_sql_mode = @@sql_mode;\n"
                        "SET sql_mode = DEFAULT;\n"
                        // A mode set from a variable: only the server knows its value.
                        "SET sql_mode = @saved_sql_mode;\n"
                        "INSERT INTO modes VALUES (9, 'p\\'), (10, 'q;r');\n"
                        "SET sql_mode = DEFAULT;\n"
                        "DELIMITER //\n"
                        "INSERT INTO modes VALUES (5, 'x'), (6, 'y;')//\n"
                        "DELIMITER ;\n"
                        "/*!40101 INSERT INTO modes VALUES (7, 'z') */;\n"
                        "INSERT INTO modes VALUES (8, 'last')"}});
        ASSERT_OK(restore_from_backup(id));
        EXPECT_EQ(column("SELECT CONCAT(id, '=', v) FROM restore_probe.modes ORDER BY id"),
                  (std::vector<std::string>{"1=a\\", "2=b;c", "3=d';e", "4=#-- /*", "5=x", "6=y;",
                                            "7=z", "8=last", "9=p\\", "10=q;r"}));
    }
}

// Objects of one database made under different sessions come back each under its own, though
// one client run restores them one after another.
TEST_F(RestoreTest, EachObjectOfOneRunKeepsItsOwnSession) {
    {
        auto lease = m_pool->lease();
        ASSERT_OK(lease);
        for (const std::string statement : {
                 "CREATE DATABASE session_apart",
                 "CREATE TABLE session_apart.notes (id INT PRIMARY KEY, note VARCHAR(10))",
                 "SET SESSION sql_mode = 'TRADITIONAL,ANSI_QUOTES'",
                 "SET NAMES latin1",
                 "CREATE PROCEDURE session_apart.a_strict() SELECT \"note\" FROM "
                 "session_apart.notes",
                 "CREATE VIEW session_apart.a_view AS SELECT 'Z\xFCrich' AS place",
                 "SET NAMES utf8mb4",
                 "SET SESSION sql_mode = ''",
                 "CREATE PROCEDURE session_apart.b_lenient() SELECT \"note\" FROM "
                 "session_apart.notes",
                 "CREATE VIEW session_apart.b_view AS SELECT 'plain' AS place",
                 "SET SESSION sql_mode = 'ANSI_QUOTES'",
                 "CREATE TRIGGER session_apart.c_upper BEFORE INSERT ON "
                 "\"session_apart\".\"notes\" "
                 "FOR EACH ROW SET NEW.note = UPPER(NEW.note)",
                 "SET SESSION sql_mode = DEFAULT",
             }) {
            SCOPED_TRACE(statement);
            ASSERT_OK((*lease)->execute(statement));
        }
    }
    const auto sessions = creation_sessions(*m_pool, "session_apart");
    ASSERT_EQ(sessions.size(), 5U);
    round_trip_into_an_empty_server();
    EXPECT_EQ(creation_sessions(*m_pool, "session_apart"), sessions);
    // The lenient procedure reads the string "note"; the strict one, under ANSI_QUOTES, the column.
    ASSERT_OK(m_pool->execute("INSERT INTO session_apart.notes VALUES (1, 'x')"));
    const auto session = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    EXPECT_EQ(session->query("CALL session_apart.a_strict()")->rows.at(0).at(0), "X");
    EXPECT_EQ(session->query("CALL session_apart.b_lenient()")->rows.at(0).at(0), "note");
}

// An archive is outside input: a file that holds anything but what a backup writes for its
// object is refused before that statement is sent, and a definition's body cannot carry another
// statement with it. Nothing outside the restored objects changes: the sentinel database, users,
// global variables, the server's files and the system databases.
TEST_F(RestoreTest, AHostileArchiveRunsNothingButWhatABackupWrites) {
    ASSERT_OK(m_pool->execute("DROP DATABASE IF EXISTS sentinel"));
    ASSERT_OK(m_pool->execute("CREATE DATABASE sentinel"));
    ASSERT_OK(m_pool->execute("CREATE TABLE sentinel.keep (v INT)"));
    ASSERT_OK(m_pool->execute("INSERT INTO sentinel.keep VALUES (1), (2), (3)"));
    const fs::path outfile = m_dir.path() / "outfile.txt";
    const auto globals = column("SELECT CONCAT(@@GLOBAL.max_connections, ' ', "
                                "@@GLOBAL.event_scheduler)");
    const std::string refused = " holds a statement a backup never writes: ";
    const struct {
        std::string file;  // below the archive's root
        std::string text;
        std::string error;  // what the restore's error holds
    } cases[] = {
        {"restore_probe/tables/t.sql",
         "DROP TABLE IF EXISTS t;\nCREATE TABLE t (v INT);\nDROP DATABASE sentinel;\n",
         "restore_probe/tables/t.sql" + refused + "DROP DATABASE"},
        {"restore_probe/tables/t.sql", "/*!50003 DROP DATABASE sentinel */;\n",
         "restore_probe/tables/t.sql" + refused + "DROP DATABASE"},
        {"restore_probe/tables/t.sql", "USE sentinel;\nDELETE FROM keep;\n",
         "restore_probe/tables/t.sql" + refused + "USE"},
        {"restore_probe/tables/t.sql",
         "CREATE USER evil@'%';\nGRANT ALL ON *.* TO evil@'%' WITH GRANT OPTION;\n",
         "restore_probe/tables/t.sql" + refused + "CREATE USER"},
        {"restore_probe/tables/t.sql", "SET GLOBAL max_connections = 7;\n",
         "restore_probe/tables/t.sql" + refused + "SET GLOBAL"},
        {"restore_probe/tables/t.sql",
         "SELECT * FROM sentinel.keep INTO OUTFILE '" + outfile.string() + "';\n",
         "restore_probe/tables/t.sql" + refused + "SELECT"},
        {"restore_probe/tables/t.sql",
         "CREATE TABLE t (v INT);\nINSERT INTO t VALUES (1); DELETE FROM sentinel.keep;\n",
         "restore_probe/tables/t.sql" + refused + "DELETE"},
        {"restore_probe/views/v.sql", "CREATE VIEW v AS SELECT 1 AS x;\nDROP DATABASE sentinel;\n",
         "restore_probe/views/v.sql" + refused + "DROP DATABASE"},
        {"restore_probe/views/v.sql",
         "DELIMITER ;;\nCREATE VIEW v AS SELECT 1 AS x; DROP DATABASE sentinel;;\n",
         "ERROR 1064 (42000) at line 2: "},
        {"restore_probe/routines/p.sql",
         "-- Procedure: p\nDELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; END; DROP "
         "DATABASE sentinel;;\n",
         "ERROR 1064 (42000) at line 3: "},
        {"restore_probe/routines/p.sql", "-- Procedure: p\nCREATE USER evil;\n",
         "restore_probe/routines/p.sql" + refused + "CREATE USER"},
        {"restore_probe/triggers/tr.sql",
         "CREATE TRIGGER tr BEFORE INSERT ON sentinel.keep FOR EACH ROW SET NEW.v = 0;\n",
         "restore_probe/triggers/tr.sql" + refused + "CREATE TRIGGER"},
        {"restore_probe/events/e.sql",
         "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1;\nSET GLOBAL event_scheduler = ON;\n",
         "restore_probe/events/e.sql" + refused + "SET GLOBAL"},
        {"mysql/tables/evil.sql", "CREATE TABLE evil (v INT);\n",
         "mysql/tables/evil.sql lies in the system database mysql, which a backup never holds"},
    };
    int id_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.text);
        const std::string id = backup_id("H" + std::to_string(++id_number));
        add_backup(id, {{"manifest.json", "{}"}, {c.file, c.text}});
        const auto restored = restore_from_backup(id);
        ASSERT_FALSE(restored.has_value());
        const std::string text = error::app_error_display(restored.error());
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(column("SELECT v FROM sentinel.keep ORDER BY v"),
                  (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(column("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                         "EVENT_OBJECT_SCHEMA = 'sentinel'"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(column("SELECT COUNT(*) FROM mysql.user WHERE User = 'evil'"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(column("SELECT CONCAT(@@GLOBAL.max_connections, ' ', "
                         "@@GLOBAL.event_scheduler)"),
                  globals);
        EXPECT_EQ(column("SHOW TABLES FROM mysql LIKE 'evil'"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(outfile));
        drop_probe();
    }
    ASSERT_OK(m_pool->execute("DROP DATABASE sentinel"));
}

// Older backups dumped each table with mysqldump: what it writes around the rows (its saved
// session settings, DISABLE KEYS, LOCK TABLES without --skip-add-locks, MariaDB's sandbox line)
// is a backup's too, and the rows come back as they were, binary bytes and all.
TEST_F(RestoreTest, TableFilesOfMysqldumpStillRestore) {
    ASSERT_OK(m_pool->execute("CREATE DATABASE restore_probe"));
    ASSERT_OK(m_pool->execute(
        "CREATE TABLE restore_probe.t (id INT PRIMARY KEY AUTO_INCREMENT, note VARCHAR(40), "
        "scan BLOB, flags BIT(5), amount DECIMAL(9,2), ratio DOUBLE, taken DATETIME(3)) "
        "ENGINE=InnoDB"));
    ASSERT_OK(m_pool->execute(
        "INSERT INTO restore_probe.t VALUES (0, 'it''s \\ \"x\"; DROP DATABASE y', "
        "UNHEX('00FF5C27223B0A'), b'10101', -12.5, 1e-300, '2024-02-29 23:59:59.125'), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL), (7, 'Z\xC3\xBCrich', '', b'0', 0, -0.5, "
        "'1970-01-01 00:00:00')"));
    const auto checksum = [&] {
        const auto answer = m_pool->query("CHECKSUM TABLE restore_probe.t EXTENDED");
        return answer && !answer->rows.empty() ? answer->rows[0].at(1) : std::nullopt;
    };
    const auto before = checksum();
    ASSERT_TRUE(before.has_value());
    const std::vector<std::string> login = {
        "mysqldump", "--no-defaults", "--protocol=TCP", "--host",
        std::string(testutil::k_mariadb_host), "--port", std::to_string(testutil::mariadb_port()),
        "--user", "root", "--skip-triggers", "--single-transaction",
        "--default-character-set=binary"};
    int id_number = 0;
    for (const bool locks : {false, true}) {
        SCOPED_TRACE(locks ? "with LOCK TABLES" : "with --skip-add-locks");
        std::vector<std::string> argv = login;
        if (!locks) {
            argv.emplace_back("--skip-add-locks");
        }
        argv.insert(argv.end(), {"--", "restore_probe", "t"});
        const auto dumped = infra::run_process(
            infra::Command{.argv = argv,
                           .env = infra::mysql_client_environment(testutil::k_mariadb_root_password)},
            30s);
        ASSERT_TRUE(dumped && dumped->success()) << (dumped ? dumped->err : "not run");
        ASSERT_EQ(dumped->out.find("LOCK TABLES") != std::string::npos, locks);
        ASSERT_OK(m_pool->execute("DROP TABLE restore_probe.t"));

        const std::string id = backup_id("M" + std::to_string(++id_number));
        add_backup(id, {});
        auto zip = infra::ZipWriter::create(backups_dir().value() / backup_zip_name(id));
        ASSERT_OK(zip);
        ASSERT_OK(zip->add_data("manifest.json", "{}"));
        ASSERT_OK(zip->add_data("restore_probe/tables/t.sql", dumped->out));
        ASSERT_OK(zip->finish());
        ASSERT_OK(restore_from_backup(id));
        EXPECT_EQ(checksum(), before);
    }
}

// The rows a killed restore extracted do not outlive it: the next restore removes them.
TEST_F(RestoreTest, ExtractionLeftByAKilledRestoreIsRemovedByTheNext) {
    const auto left =
        fs::temp_directory_path() / "tavo-restore-H01-TAVO-31-01-2025-11-30-PM-a1B2c3";
    fs::create_directories(left / "data" / "ward");
    fs::permissions(left, fs::perms::owner_all);
    std::ofstream(left / "data" / "ward" / "patients.sql") << "INSERT INTO patients VALUES (1);";
    const auto restored = restore_from_backup("H01-TAVO-31-01-2025-11-31-PM");
    ASSERT_FALSE(restored.has_value());
    EXPECT_TRUE(restored.error().is<error::NotFound>());
    EXPECT_FALSE(fs::exists(left));
}


// The live probe database as a restore must leave it when it fails: each table's definition and
// checksum, its triggers with their order, and the restore's own databases (none).
std::vector<std::string> probe_state(infra::MySqlPool& pool) {
    std::vector<std::string> lines;
    const auto tables = pool.query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'restore_probe' "
        "ORDER BY 1");
    if (!tables) {
        return {"failed: table listing"};
    }
    for (const auto& row : tables->rows) {
        const std::string table = "restore_probe." + infra::quote_identifier(*row[0]);
        add_rows(pool, "SHOW CREATE TABLE " + table, lines);
        add_rows(pool, "CHECKSUM TABLE " + table + " EXTENDED", lines);
    }
    add_rows(pool,
             "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_ORDER, ACTION_STATEMENT, SQL_MODE "
             "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'restore_probe' ORDER BY 1",
             lines);
    return lines;
}

// The databases restores left and no running restore holds (each holds the lock named after its
// journal, the first part of its databases' names).
std::vector<std::string> abandoned_restore_databases(infra::MySqlPool& pool) {
    const auto left = pool.query(
        "SELECT SCHEMA_NAME, IS_FREE_LOCK(REGEXP_SUBSTR(SCHEMA_NAME, "
        "'^tavo_corlen_restore_[^_]+')) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
        "'tavo\\_corlen\\_restore\\_%'");
    if (!left) {
        return {"failed: database listing"};
    }
    std::vector<std::string> names;
    for (const auto& row : left->rows) {
        if (row.at(1).value_or("1") == "1") {
            names.push_back(row.at(0).value_or(""));
        }
    }
    return names;
}

// A live probe database worth keeping: rows, an audit trigger and a second ordered trigger.
void make_live_probe(infra::MySqlPool& pool) {
    for (const char* statement : {
             "CREATE DATABASE restore_probe",
             "CREATE TABLE restore_probe.t (id INT PRIMARY KEY, v VARCHAR(40)) ENGINE=InnoDB",
             "INSERT INTO restore_probe.t VALUES (1, 'live'), (2, 'live')",
             "CREATE TABLE restore_probe.audit (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40))",
             "INSERT INTO restore_probe.audit (v) VALUES ('kept')",
             "CREATE TRIGGER restore_probe.z_first BEFORE INSERT ON restore_probe.t FOR EACH ROW "
             "SET NEW.v = CONCAT(NEW.v, '1')",
             "CREATE TRIGGER restore_probe.a_second BEFORE INSERT ON restore_probe.t FOR EACH ROW "
             "FOLLOWS z_first SET NEW.v = CONCAT(NEW.v, '2')",
         }) {
        ASSERT_OK(pool.execute(statement));
    }
}

// Table files of the probe database as a backup writes them: `t` with `rows` rows, `audit`.
Entries probe_backup(const std::string& root, std::size_t rows) {
    std::string t = "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (id INT PRIMARY KEY, v "
                    "VARCHAR(40)) ENGINE=InnoDB;\n";
    for (std::size_t id = 1; id <= rows;) {
        t += "INSERT INTO `t` VALUES ";
        for (std::size_t n = 0; n < 1000 && id <= rows; ++n, ++id) {
            t += (n == 0 ? "(" : ",(") + std::to_string(id) + ",'restored row of the backup')";
        }
        t += ";\n";
    }
    return {{root + "manifest.json",
             R"({"databases":[{"name":"restore_probe","tables":["audit","t"],"views":[],)"
             R"("triggers":[],"routines":[],"events":[]}]})"},
            {root + "restore_probe/tables/t.sql", t},
            {root + "restore_probe/tables/audit.sql",
             "DROP TABLE IF EXISTS `audit`;\nCREATE TABLE `audit` (id INT PRIMARY KEY);\n"
             "INSERT INTO `audit` VALUES (7);\n"}};
}

// `bytes` bytes flipped in the middle of the archive of `id`, where the largest entry's data is.
void damage_archive(const std::string& id, std::size_t bytes) {
    const fs::path path = backups_dir().value() / backup_zip_name(id);
    std::string data = testutil::read_file(path);
    for (std::size_t i = 0; i < bytes; ++i) {
        data[data.size() / 2 + i] = static_cast<char>(~data[data.size() / 2 + i]);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST_F(RestoreTest, AFailedRestoreChangesNothing) {
    const struct {
        std::string label;
        std::function<Entries(const std::string&)> archive;
        std::size_t flipped = 0;  // bytes damaged in the middle of the archive
        std::string error;        // a part of the message
    } cases[] = {
        {"a damaged entry", [](const std::string& root) { return probe_backup(root, 60'000); },
         16, "restore_probe/tables/t.sql"},
        {"a refused statement in a later table",
         [](const std::string& root) {
             Entries entries = probe_backup(root, 10);
             entries.back().second += "INSERT INTO `audit` VALUES (7);\n";
             return entries;
         },
         0, "Duplicate entry '7'"},
        {"a listed table missing from the archive",
         [](const std::string& root) {
             Entries entries = probe_backup(root, 10);
             entries.pop_back();
             return entries;
         },
         0, "the archive is damaged: its manifest lists 1 object(s) it does not hold: "
            "restore_probe/tables/audit.sql"},
        {"a table that cannot be put in place (a live view holds its name)",
         [](const std::string& root) {
             Entries entries = probe_backup(root, 10);
             entries.push_back({root + "restore_probe/tables/recent.sql",
                                "CREATE TABLE `recent` (id INT);\n"});
             return entries;
         },
         0, "could not be put in place"},
    };
    int id_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        drop_probe();
        make_live_probe(*m_pool);
        ASSERT_OK(m_pool->execute("CREATE VIEW restore_probe.recent AS SELECT id FROM "
                                  "restore_probe.t"));
        const auto before = probe_state(*m_pool);
        const std::string id = backup_id("X" + std::to_string(++id_number));
        add_backup(id, c.archive(id + "/"));
        if (c.flipped > 0) {
            damage_archive(id, c.flipped);
        }
        const auto restored = restore_from_backup(id);
        ASSERT_FALSE(restored);
        const std::string text = error::app_error_display(restored.error());
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // Row data never stands in the message.
        EXPECT_EQ(text.find("restored row"), std::string::npos) << text;
        EXPECT_EQ(probe_state(*m_pool), before);
        EXPECT_EQ(abandoned_restore_databases(*m_pool), std::vector<std::string>{});
    }
}

TEST_F(RestoreTest, ARestoreSaysWhatItReplacedAndKept) {
    make_live_probe(*m_pool);
    ASSERT_OK(m_pool->execute("CREATE TABLE restore_probe.notes (v INT)"));
    ASSERT_OK(m_pool->execute("DROP DATABASE IF EXISTS restore_kept"));
    ASSERT_OK(m_pool->execute("CREATE DATABASE restore_kept"));
    const std::string id = backup_id("K1");
    Entries entries = probe_backup(id + "/", 3);
    entries.push_back({id + "/restore_probe/tables/added.sql", "CREATE TABLE `added` (v INT);\n"});
    add_backup(id, entries);
    const auto restored = restore_from_backup(id);
    ASSERT_OK(restored);
    EXPECT_EQ(restored->replaced_tables,
              (std::vector<std::string>{"restore_probe.audit", "restore_probe.t"}));
    EXPECT_EQ(restored->added_tables, std::vector<std::string>{"restore_probe.added"});
    EXPECT_EQ(restored->kept_tables, std::vector<std::string>{"restore_probe.notes"});
    EXPECT_TRUE(std::ranges::count(restored->kept_databases, "restore_kept") == 1);
    EXPECT_TRUE(std::ranges::count(restored->kept_databases, "restore_probe") == 0);
    // The replaced table's triggers went with it; its rows are the backup's.
    EXPECT_EQ(column("SELECT COUNT(*) FROM restore_probe.t WHERE v = 'restored row of the backup'"),
              std::vector<std::string>{"3"});
    EXPECT_EQ(column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA "
                     "= 'restore_probe'"),
              std::vector<std::string>{});
    EXPECT_EQ(column("SELECT COUNT(*) FROM restore_probe.notes"), std::vector<std::string>{"0"});
    EXPECT_EQ(abandoned_restore_databases(*m_pool), std::vector<std::string>{});
    const auto lines = summary_lines(*restored);
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[0], "Replaced 2 table(s) with the backup's: restore_probe.audit, "
                        "restore_probe.t");
    ASSERT_OK(m_pool->execute("DROP DATABASE restore_kept"));
}

// A restore killed while it loads leaves the live tables as they were; what it loaded goes at the
// next start.
TEST_F(RestoreTest, AKilledRestoreLeavesTheLiveTablesAndIsCleanedUpAtTheNextStart) {
    make_live_probe(*m_pool);
    const auto before = probe_state(*m_pool);
    const std::string id = backup_id("KILL");
    add_backup(id, probe_backup(id + "/", 400'000));
    testutil::BackgroundProgram restore({"restore", id});
    // Rows arriving in the staging database: the restore is in the middle of its load.
    ASSERT_TRUE(testutil::eventually(
        [&] {
            const auto rows = m_pool->query(
                "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE "
                "'tavo\\_corlen\\_restore\\_%\\_new\\_%' AND TABLE_NAME = 't' AND TABLE_ROWS > 0");
            return rows && !rows->rows.empty();
        },
        std::chrono::seconds(60)))
        << restore.err();
    restore.send_signal(SIGKILL);
    ASSERT_TRUE(restore.wait(std::chrono::seconds(30)).has_value());
    EXPECT_EQ(column("SELECT v FROM restore_probe.t ORDER BY id"),
              (std::vector<std::string>{"live", "live"}));
    // The next start (or another restore, should one run first) removes what it loaded.
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 2);
    ASSERT_OK(recover_interrupted_restore(*pool));
    EXPECT_EQ(abandoned_restore_databases(*m_pool), std::vector<std::string>{});
    EXPECT_EQ(probe_state(*m_pool), before);
}

// Lost connections while the tables load: a table is loaded again once; should that fail as well,
// nothing of the live tables changes, and when it loads, the data is the backup's, whole.
TEST_F(RestoreTest, ConnectionsLostWhileLoadingChangeNothing) {
    make_live_probe(*m_pool);
    const auto before = probe_state(*m_pool);
    const std::string id = backup_id("LOST");
    add_backup(id, probe_backup(id + "/", 200'000));
    std::atomic<bool> done = false;
    std::atomic<int> killed = 0;
    std::thread killer([&] {
        const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
        while (!done) {
            const auto loading =
                pool->query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB LIKE "
                            "'tavo\\_corlen\\_restore\\_%\\_new\\_%'");
            for (const auto& row : loading ? loading->rows : decltype(loading->rows){}) {
                if (pool->execute("KILL CONNECTION " + row.at(0).value_or("0"))) {
                    ++killed;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto restored = restore_from_backup(id);
    done = true;
    killer.join();
    ASSERT_GT(killed.load(), 0);
    if (restored) {
        EXPECT_EQ(column("SELECT COUNT(*), MIN(v), MAX(v) FROM restore_probe.t WHERE v = "
                         "'restored row of the backup'"),
                  std::vector<std::string>{"200000"});
        return;
    }
    EXPECT_TRUE(error::app_error_display(restored.error())
                    .starts_with("Restore failed, nothing was changed: "))
        << error::app_error_display(restored.error());
    EXPECT_EQ(probe_state(*m_pool), before);
}

// The text of the entry `name` of the archive of backup `id`; "<missing>" when it has none.
std::string archive_text(const std::string& id, const std::string& name) {
    auto reader = infra::ZipReader::open(backups_dir().value() / backup_zip_name(id));
    if (!reader) {
        return "<missing>";
    }
    const auto entries = reader->entries();
    for (const infra::ZipEntry& entry : entries ? *entries : std::vector<infra::ZipEntry>{}) {
        if (entry.name != name) {
            continue;
        }
        auto stream = reader->open_entry(entry.index);
        std::string text;
        std::string buffer(4096, '\0');
        while (stream) {
            const auto got = stream->read(buffer);
            if (!got || *got == 0) {
                break;
            }
            text.append(buffer.data(), *got);
        }
        return text;
    }
    return "<missing>";
}

// What a listing of tables alone misses comes back as it was: a sequence's state (one a table's
// default takes its values from, one that has cycled), a table's history with its periods
// (implicit and its own period columns), two triggers of one table and event in their firing
// order, a database's character set, collation and comment, and a database that holds nothing.
TEST_F(RestoreTest, SequencesHistoryTriggerOrderAndDatabasesComeBack) {
    for (const char* statement : {
             "CREATE DATABASE obj_clinic CHARACTER SET latin1 COLLATE latin1_german1_ci "
             "COMMENT 'Ward records'",
             "CREATE DATABASE obj_empty CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
             "CREATE SEQUENCE obj_clinic.mrn START WITH 100 NOCACHE",
             "CREATE SEQUENCE obj_clinic.rota START WITH 1 MINVALUE 1 MAXVALUE 3 CYCLE CACHE 2",
             "CREATE TABLE obj_clinic.patients (id INT DEFAULT NEXT VALUE FOR obj_clinic.mrn "
             "PRIMARY KEY, name VARCHAR(20))",
             "INSERT INTO obj_clinic.patients (name) VALUES ('Ann'), ('Ben')",
             "CREATE TABLE obj_clinic.records (id INT PRIMARY KEY, note VARCHAR(20)) WITH SYSTEM "
             "VERSIONING",
             "INSERT INTO obj_clinic.records VALUES (1, 'admitted'), (2, 'admitted')",
             "UPDATE obj_clinic.records SET note = 'treated' WHERE id = 1",
             "UPDATE obj_clinic.records SET note = 'discharged' WHERE id = 1",
             "DELETE FROM obj_clinic.records WHERE id = 2",
             "CREATE TABLE obj_clinic.doses (id INT, amount INT, valid_from TIMESTAMP(6) GENERATED "
             "ALWAYS AS ROW START, valid_to TIMESTAMP(6) GENERATED ALWAYS AS ROW END, PERIOD FOR "
             "SYSTEM_TIME(valid_from, valid_to)) WITH SYSTEM VERSIONING",
             "INSERT INTO obj_clinic.doses (id, amount) VALUES (1, 5)",
             "UPDATE obj_clinic.doses SET amount = 10",
             "CREATE TABLE obj_clinic.calc (v INT)",
             // Created first, fired first; the other's name sorts first.
             "CREATE TRIGGER obj_clinic.z_first BEFORE INSERT ON obj_clinic.calc FOR EACH ROW "
             "SET NEW.v = NEW.v * 2",
             "CREATE TRIGGER obj_clinic.a_second BEFORE INSERT ON obj_clinic.calc FOR EACH ROW "
             "FOLLOWS z_first SET NEW.v = NEW.v + 1",
         }) {
        ASSERT_OK(m_pool->execute(statement));
    }
    // Four values of a sequence of three: it has cycled once.
    for (int i = 0; i < 4; ++i) {
        ASSERT_OK(m_pool->query("SELECT NEXTVAL(obj_clinic.rota)"));
    }
    const auto state = [&] {
        std::vector<std::string> lines;
        for (const char* sql : {
                 "SELECT * FROM obj_clinic.mrn",
                 "SELECT * FROM obj_clinic.rota",
                 "SELECT id, note, ROW_START, ROW_END FROM obj_clinic.records FOR SYSTEM_TIME ALL "
                 "ORDER BY ROW_START, id",
                 "SELECT id, amount, valid_from, valid_to FROM obj_clinic.doses FOR SYSTEM_TIME "
                 "ALL ORDER BY valid_from",
                 "SELECT TRIGGER_NAME, ACTION_ORDER FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA = 'obj_clinic' ORDER BY ACTION_ORDER",
                 "SHOW CREATE DATABASE obj_clinic",
                 "SHOW CREATE DATABASE obj_empty",
             }) {
            add_rows(*m_pool, sql, lines);
        }
        return lines;
    };
    const auto before = state();
    const auto rota =
        column("SELECT CONCAT(next_not_cached_value, ', 0, ', cycle_count) FROM obj_clinic.rota");
    ASSERT_EQ(rota.size(), 1U);
    ASSERT_EQ(std::count_if(before.begin(), before.end(),
                            [](const std::string& line) {
                                return line.find("FROM obj_clinic.records") != std::string::npos;
                            }),
              4);
    const std::string id = round_trip_into_an_empty_server();
    EXPECT_EQ(state(), before);
    ASSERT_OK(m_pool->execute("INSERT INTO obj_clinic.patients (name) VALUES ('Cy')"));
    EXPECT_EQ(column("SELECT id FROM obj_clinic.patients WHERE name = 'Cy'"),
              std::vector<std::string>{"102"});
    ASSERT_OK(m_pool->execute("INSERT INTO obj_clinic.calc VALUES (10)"));
    EXPECT_EQ(column("SELECT v FROM obj_clinic.calc"), std::vector<std::string>{"21"});

    const auto manifest = nlohmann::json::parse(archive_text(id, id + "/manifest.json"));
    nlohmann::json clinic;
    nlohmann::json empty;
    for (const auto& database : manifest["databases"]) {
        if (database["name"] == "obj_clinic") {
            clinic = database;
        } else if (database["name"] == "obj_empty") {
            empty = database;
        }
    }
    EXPECT_EQ(clinic["character_set"], "latin1");
    EXPECT_EQ(clinic["collation"], "latin1_german1_ci");
    EXPECT_EQ(clinic["comment"], "Ward records");
    EXPECT_EQ(clinic["sequences"], nlohmann::json({"mrn", "rota"}));
    EXPECT_EQ(clinic["triggers"], nlohmann::json({"z_first", "a_second"}));
    EXPECT_EQ(empty["collation"], "utf8mb4_bin");
    EXPECT_EQ(empty["tables"], nlohmann::json::array());
    EXPECT_EQ(archive_text(id, id + "/obj_clinic/sequences/rota.sql"),
              "-- Sequence: rota\n-- Database: obj_clinic\n-- Generated by tavo-corlen backup\n\n"
              "/*!40101 SET NAMES utf8mb4 */;\n"
              "DROP TABLE IF EXISTS `rota`;\n"
              "CREATE SEQUENCE `rota` start with 1 minvalue 1 maxvalue 3 increment by 1 cache 2 "
              "cycle ENGINE=InnoDB;\n"
              "DO SETVAL(`rota`, " +
                  rota[0] + ");\n");
    EXPECT_TRUE(rota[0].ends_with(", 0, 1")) << rota[0];
}

}  // namespace
}  // namespace corlen::backup
