// Table dumps against the test MariaDB server (scripts/test-mariadb): what a backup and a restore
// bring back, the one moment a backup shows while the application writes, and a table the dump
// cannot read.
#include "backup/table_dump.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/restore.hpp"
#include "backup/run.hpp"
#include "config/config.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/zip_reader.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"

namespace corlen::backup {
namespace {

// An account that two of the tests create without the RELOAD privilege and put into the
// configuration, so that the backup runs with fewer rights. drop() removes it again.
constexpr std::string_view k_reader_user = "snapshot_reader";
constexpr std::string_view k_reader_password = "reader-pw";

// Works on a real server through two ways in: run_backup and restore_from_backup take the account
// from the configuration written to disk, while the tests prepare and inspect tables through
// m_pool. A test that changes m_config must therefore write it before the next backup or restore.
class TableDumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_config = testutil::mariadb_config();
        ASSERT_OK(config::write_config(m_config));
        // Clears before the test as well as after it: a run that was cut short leaves its
        // databases behind, and CREATE DATABASE would then fail.
        drop();
    }
    void TearDown() override { drop(); }

    void drop() {
        // Must name each database that a test creates. A new test with a database of its own has
        // to add it here.
        for (const char* database :
             {"dump_types", "dump_victim", "dump_blobs", "snap_a", "snap_b", "dump_broken"}) {
            EXPECT_OK(m_pool->execute(std::string("DROP DATABASE IF EXISTS ") + database));
        }
        // Accounts belong to the server and not to a database, so dropping the databases leaves
        // the user in place.
        EXPECT_OK(
            m_pool->execute(fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", k_reader_user)));
    }

    // Stops at the first statement that fails and prints it with its error. ASSERT_TRUE leaves
    // this method only; the calling test goes on to its next line.
    void run(const std::vector<std::string>& statements) {
        for (const std::string& statement : statements) {
            const auto ran = m_pool->execute(statement);
            ASSERT_TRUE(ran.has_value()) << statement << ": " << error::debug_string(ran.error());
        }
    }

    // Each row of `sql` as one line of its values.
    std::vector<std::string> rows(const std::string& sql) {
        const auto result = m_pool->query(sql);
        EXPECT_TRUE(result.has_value()) << sql;
        std::vector<std::string> lines;
        // A failed query has no rows to walk, so an empty list of the same type takes their place
        // and the caller gets no lines.
        for (const auto& row : result ? result->rows : decltype(result->rows){}) {
            std::string line;
            for (const auto& value : row) {
                // A row (1, NULL) becomes "1 | NULL". The tests compare these lines before and
                // after a restore, and also with literal texts.
                line += (line.empty() ? "" : " | ") + value.value_or("NULL");
            }
            lines.push_back(line);
        }
        return lines;
    }

    std::string value(const std::string& sql) {
        const auto lines = rows(sql);
        return lines.empty() ? "<none>" : lines.front();
    }

    // A backup made now, then restored; returns its id.
    std::string back_up_and_restore() {
        const auto backup = run_backup(config::BackupType::full);
        EXPECT_OK(backup);
        if (!backup) {
            // A failed backup has been reported by then; the return keeps the restore from reading
            // an id that does not exist.
            return "";
        }
        EXPECT_OK(restore_from_backup(backup->backup_id));
        return backup->backup_id;
    }

    config::CorlenConfig m_config;
    // Uses the root settings whatever m_config says, so a test can still create, lock and read
    // tables while the configuration names the restricted account.
    std::unique_ptr<infra::MySqlPool> m_pool =
        infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
};

// Every kind of column comes back as it was stored: exact floats (MariaDB prints a FLOAT with six
// digits), bits, every byte, times in any zone, UUID and INET6, generated and hidden columns; and
// names holding line breaks stay names.
TEST_F(TableDumpTest, ColumnsComeBackAsStored) {
    // dump_victim is there to be lost: the odd name further down contains a DROP of it, and the
    // table `kept` shows at the end whether that text ever ran.
    run({"CREATE DATABASE dump_types", "CREATE DATABASE dump_victim",
         "CREATE TABLE dump_types.everything (id INT AUTO_INCREMENT PRIMARY KEY, tiny TINYINT, "
         "big BIGINT UNSIGNED, money DECIMAL(30,10), f FLOAT, f_scaled FLOAT(10,3), d DOUBLE, "
         "b1 BIT(1), b64 BIT(64), dt DATETIME(6), ts TIMESTAMP(6) NULL, tm TIME(3), dy DATE, "
         "yr YEAR, ch CHAR(5), vc VARCHAR(50) CHARACTER SET utf8mb4, "
         "lat VARCHAR(20) CHARACTER SET latin1, bin BINARY(4), vbin VARBINARY(300), blb BLOB, "
         "txt LONGTEXT, en ENUM('a','b'), st SET('x','y'), js JSON, geo GEOMETRY, uid UUID, "
         "ip INET6, twice INT AS (tiny * 2) VIRTUAL, shout VARCHAR(60) AS (UPPER(vc)) PERSISTENT, "
         "hidden INT INVISIBLE)"});
    // One session, so the zone holds for the inserts.
    std::vector<std::string> inserts = {
        std::string("SET time_zone = '+05:30'"),
        std::string(
            "INSERT INTO dump_types.everything (tiny, big, money, f, f_scaled, d, b1, b64, "
            "dt, ts, tm, dy, yr, ch, vc, lat, bin, vbin, blb, txt, en, st, js, geo, uid, ip, "
            "hidden) VALUES (-128, 18446744073709551615, "
            "-12345678901234567890.0123456789, 1234567, 12345.678, 0.30000000000000004, "
            "b'1', b'1000000000000000000000000000000000000000000000000000000000000001', "
            "'2024-02-29 23:59:59.999999', '2024-03-31 02:30:00.5', '-838:59:59.000', "
            "'2024-12-31', 2024, 'ab', 'Zoë 🏥 \\'quoted\\' \\\\ back', 'Zürich', "
            "'a\\0b', UNHEX('00010A0D1A225C27FF80'), UNHEX('00FF'), "
            "'line\\nbreak\\r\\n\\Z end', 'b', 'x,y', '{\"k\": [1, \"\\u00e9\"]}', "
            "ST_GeomFromText('POINT(1.5 -2.25)'), '123e4567-e89b-12d3-a456-426614174000', "
            "'2001:db8::1', 7)"),
        std::string("INSERT INTO dump_types.everything (f, d, hidden) VALUES (0.1, -0.0, "
                    "NULL)"),
        std::string("INSERT INTO dump_types.everything () VALUES ()"),
    };
    // Every byte value in a binary column.
    std::string all_bytes;
    // Two hex digits for each of the 256 values give 512 digits, which UNHEX turns into 256 bytes,
    // within the 300 of the column vbin.
    for (int i = 0; i < 256; ++i) {
        all_bytes += fmt::format("{:02X}", i);
    }
    // The ids come from AUTO_INCREMENT, so id 2 is the second INSERT, the one that gives only f, d
    // and hidden.
    inserts.push_back("UPDATE dump_types.everything SET vbin = UNHEX('" + all_bytes +
                      "') WHERE id = 2");
    {
        // SET time_zone is the first of these statements and holds for its own session only, so
        // all of them go through one lease. The lease ends with the block, before the pool is used
        // again below.
        const auto session = m_pool->lease();
        ASSERT_OK(session);
        for (const std::string& statement : inserts) {
            const auto ran = (*session)->execute(statement);
            ASSERT_TRUE(ran.has_value()) << statement << ": " << error::debug_string(ran.error());
        }
    }
    // A name may hold a line break (not a table's); in a dump file's comment line it must not
    // become SQL.
    const std::string odd = "odd\nDROP DATABASE dump_victim;\n#";
    run({"CREATE VIEW dump_types." + infra::quote_identifier(odd) + " AS SELECT 1 AS v",
         "CREATE PROCEDURE dump_types." + infra::quote_identifier(odd) + "() SELECT 2",
         "CREATE TABLE dump_victim.kept (v INT)"});
    // HEX shows the stored bytes, so neither a character set nor a line break in a value can blur
    // the comparison. The cast to DOUBLE shows more digits of the FLOAT than its usual six, and
    // UNIX_TIMESTAMP gives the moment itself, whatever the session's zone. The column `hidden` is
    // named because SELECT * leaves out an INVISIBLE column.
    const std::string everything =
        "SELECT id, tiny, big, money, CAST(f AS DOUBLE), f_scaled, d, HEX(b1), HEX(b64), dt, "
        "UNIX_TIMESTAMP(ts), tm, dy, yr, ch, HEX(vc), HEX(lat), HEX(bin), HEX(vbin), HEX(blb), "
        "HEX(txt), en, st, js, ST_AsText(geo), uid, ip, twice, shout, hidden FROM "
        "dump_types.everything ORDER BY id";
    const auto before = rows(everything);
    const std::string checksum = value("CHECKSUM TABLE dump_types.everything EXTENDED");
    const std::string create = value("SHOW CREATE TABLE dump_types.everything");
    // Keeps the comparison after the restore from passing on two empty lists.
    ASSERT_EQ(before.size(), 3U);

    back_up_and_restore();
    EXPECT_EQ(rows(everything), before);
    EXPECT_EQ(value("CHECKSUM TABLE dump_types.everything EXTENDED"), checksum);
    EXPECT_EQ(value("SHOW CREATE TABLE dump_types.everything"), create);
    // Three rows took the ids 1 to 3, so the table's next id must still be 4 after the restore.
    EXPECT_EQ(value("SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                    "'dump_types' AND TABLE_NAME = 'everything'"),
              "4");
    EXPECT_EQ(value("SELECT COUNT(*) FROM dump_victim.kept"), "0") << "dump_victim was dropped";
    EXPECT_EQ(value("SELECT v FROM dump_types." + infra::quote_identifier(odd)), "1");
    EXPECT_EQ(value("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                    "'dump_types'"),
              "1");
}

// A row larger than a client's default packet limit (16 MiB): a scanned document.
TEST_F(TableDumpTest, RowsOverSixteenMiBComeBack) {
    // 17 MiB of every byte value, in an order that does not repeat in short runs.
    std::string block;
    // 167 is odd and so shares no factor with 256: the products modulo 256 run through each byte
    // value once, beginning 0, 167, 78, 245.
    for (int i = 0; i < 256; ++i) {
        block += fmt::format("{:02X}", (i * 167) % 256);
    }
    // 256 bytes repeated 17 * 4096 times make 17,825,792 bytes, which is 17 MiB. The server builds
    // the value with REPEAT, so the statement sent to it stays short.
    run({"CREATE DATABASE dump_blobs",
         "CREATE TABLE dump_blobs.scans (id INT PRIMARY KEY, doc LONGBLOB) ENGINE=InnoDB",
         "INSERT INTO dump_blobs.scans SELECT 1, REPEAT(UNHEX('" + block + "'), 17 * 4096)",
         "INSERT INTO dump_blobs.scans VALUES (2, 'small')"});
    // The server works out length and MD5, so the comparison covers the whole document without
    // fetching it.
    const std::string digest = "SELECT id, LENGTH(doc), MD5(doc) FROM dump_blobs.scans ORDER BY id";
    const auto before = rows(digest);
    ASSERT_EQ(before.size(), 2U);
    // Makes sure that the document was stored at its full length; a shorter one would not go over
    // the packet limit and the test would show nothing.
    ASSERT_TRUE(before.front().starts_with("1 | 17825792 | ")) << before.front();
    const auto backup = run_backup(config::BackupType::full);
    ASSERT_OK(backup);
    // Has no WHERE, so both rows change. Equal digests after the restore then prove that the
    // archive brought the documents back.
    run({"UPDATE dump_blobs.scans SET doc = 'changed'"});
    ASSERT_OK(restore_from_backup(backup->backup_id));
    EXPECT_EQ(rows(digest), before);
}

// A writer commits paired rows (an order and its item in one database, a ledger line in another)
// all through the backup: whichever session dumped which table, the archive holds the pairs
// whole. Without the RELOAD privilege the commits cannot be held, and one session dumps
// everything from its own snapshot.
TEST_F(TableDumpTest, ABackupShowsOneMomentWhileTheApplicationWrites) {
    for (const bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "commits held" : "without RELOAD");
        drop();
        // Ids have minutes only: each round starts from no backups.
        std::filesystem::remove(backup_history_path());
        run({"CREATE DATABASE snap_a", "CREATE DATABASE snap_b",
             "CREATE TABLE snap_a.orders (id INT AUTO_INCREMENT PRIMARY KEY, n INT)",
             "CREATE TABLE snap_a.items (id INT AUTO_INCREMENT PRIMARY KEY, n INT)",
             "CREATE TABLE snap_b.ledger (id INT AUTO_INCREMENT PRIMARY KEY, n INT)"});
        // Tables that take a while, dumped before the small ones.
        for (const char* bulk : {"snap_a.bulk1", "snap_a.bulk2", "snap_b.bulk3", "snap_b.bulk4"}) {
            // seq_1_to_40000 is a table that MariaDB's SEQUENCE engine provides by its name alone,
            // with the numbers 1 to 40000. SHA2 with 256 bits gives 64 hex digits, which fill the
            // CHAR(64).
            run(
                {fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, h CHAR(64)) SELECT seq AS id, "
                             "SHA2(seq, 256) AS h FROM snap_a.seq_1_to_40000",
                             bulk)});
        }
        m_config = testutil::mariadb_config();
        if (!privileged) {
            run({fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}'", k_reader_user,
                             k_reader_password),
                 fmt::format("GRANT ALL ON snap_a.* TO '{}'@'127.0.0.1'", k_reader_user),
                 fmt::format("GRANT ALL ON snap_b.* TO '{}'@'127.0.0.1'", k_reader_user),
                 // What a backup needs to see every object, RELOAD aside.
                 fmt::format("GRANT SELECT, SHOW VIEW, TRIGGER, EVENT ON *.* TO '{}'@'127.0.0.1'",
                             k_reader_user)});
            // From here the backup logs in as the restricted user, once the configuration is
            // written below; the tables were made as root.
            m_config.mysql_user = std::string(k_reader_user);
            m_config.mysql_password = std::string(k_reader_password);
        }
        ASSERT_OK(config::write_config(m_config));

        std::atomic<bool> stop = false;
        std::atomic<int> committed = 0;
        // Has a pool and a session of its own, since a transaction lives in one session and m_pool
        // belongs to the test's thread.
        std::jthread writer([&] {
            const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
            auto session = pool->lease();
            ASSERT_OK(session);
            // All three inserts of a transaction carry the same n, so in any whole snapshot the
            // three tables agree on their row count and on their largest n.
            for (int n = 1; !stop; ++n) {
                for (const std::string& statement :
                     {std::string("START TRANSACTION"),
                      fmt::format("INSERT INTO snap_a.orders (n) VALUES ({})", n),
                      fmt::format("INSERT INTO snap_a.items (n) VALUES ({})", n),
                      fmt::format("INSERT INTO snap_b.ledger (n) VALUES ({})", n),
                      std::string("COMMIT")}) {
                    ASSERT_OK((*session)->execute(statement));
                }
                // Counted after the COMMIT has returned, so the number never runs ahead of what
                // the server has stored.
                ++committed;
            }
        });
        // Waits until at least 51 transactions are in, so that the backup starts with the writer
        // in full swing and the lower bound of 50 below holds.
        ASSERT_TRUE(testutil::eventually([&] { return committed > 50; }));
        const auto backup = run_backup(config::BackupType::full);
        // Read as soon as the backup returns: the archive cannot hold more transactions than were
        // committed by then.
        const int during = committed;
        // The writer's loop ends through this flag, so it has to be set before join(). Both come
        // before the ASSERT on the backup, which would leave the test at once.
        stop = true;
        writer.join();
        ASSERT_OK(backup);

        // The restore runs with the first configuration again, as the restricted user has full
        // rights on snap_a and snap_b only.
        m_config = testutil::mariadb_config();
        ASSERT_OK(config::write_config(m_config));
        ASSERT_OK(restore_from_backup(backup->backup_id));
        // The writer went on after the backup's moment, so the live tables held other rows; what
        // is counted here came from the archive.
        const std::string orders = value("SELECT COUNT(*) FROM snap_a.orders");
        EXPECT_GT(std::stoi(orders), 50);
        EXPECT_LE(std::stoi(orders), during);
        EXPECT_EQ(value("SELECT COUNT(*) FROM snap_a.items"), orders);
        EXPECT_EQ(value("SELECT COUNT(*) FROM snap_b.ledger"), orders);
        // Equal counts could still hide different rows. The same largest n shows that both tables
        // stop at the same transaction.
        EXPECT_EQ(value("SELECT MAX(n) FROM snap_b.ledger"),
                  value("SELECT MAX(n) FROM snap_a.items"));
    }
}

// A table's metadata lock goes once it is dumped: the application's DDL on a table already in the
// archive goes on while the backup waits for another one (here locked by another session).
TEST_F(TableDumpTest, DdlWaitsOnlyForTheTableUnderWay) {
    // `first` gets 20,000 rows and `second` none, which decides the order of the dump that this
    // test rests on.
    run({"CREATE DATABASE snap_a",
         "CREATE TABLE snap_a.first (id INT PRIMARY KEY, h CHAR(64)) SELECT seq AS id, "
         "SHA2(seq, 256) AS h FROM snap_a.seq_1_to_20000",
         "CREATE TABLE snap_a.second (v INT)",
         // No RELOAD: one reader, so the larger table is dumped first and the other after it;
         // BINLOG ADMIN lets the reader give a table's metadata lock back.
         fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}'", k_reader_user,
                     k_reader_password),
         fmt::format("GRANT ALL ON snap_a.* TO '{}'@'127.0.0.1'", k_reader_user),
         fmt::format("GRANT BINLOG ADMIN, SELECT, SHOW VIEW, TRIGGER, EVENT ON *.* TO "
                     "'{}'@'127.0.0.1'",
                     k_reader_user)});
    m_config.mysql_user = std::string(k_reader_user);
    m_config.mysql_password = std::string(k_reader_password);
    ASSERT_OK(config::write_config(m_config));
    // Two sessions, because the one holding the lock and the one altering the table are in use at
    // the same time.
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 2);
    auto locker = pool->lease();
    ASSERT_OK(locker);
    // The table stays locked until the UNLOCK TABLES below, so the backup comes to a halt when it
    // reaches `second`.
    ASSERT_OK((*locker)->execute("LOCK TABLES snap_a.second WRITE"));

    // Stays empty until the thread has stored the backup's result, and is read only after join().
    std::optional<error::Result<BackupResult>> backup;
    std::jthread running([&] { backup = run_backup(config::BackupType::full); });
    // Waits until one session is held up on a statement that names snap_a and then second, which
    // means `first` has been dumped. In LIKE, \_ is a plain underscore. This query does not count
    // itself: its own text has a backslash before the underscore.
    ASSERT_TRUE(testutil::eventually([&] {
        return value(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                   "'%snap\\_a%second%' AND STATE LIKE '%metadata lock%'") == "1";
    }));
    auto altering = pool->lease();
    ASSERT_OK(altering);
    // If `first` were still locked by the backup, the ALTER would fail after 10 seconds; the
    // server's usual wait is far longer and would hold up the whole test.
    ASSERT_OK((*altering)->execute("SET SESSION lock_wait_timeout = 10"));
    // EXPECT and not ASSERT, so that the lock on `second` is still released below if the ALTER
    // fails; the backup waits for that.
    EXPECT_OK((*altering)->execute("ALTER TABLE snap_a.first ADD COLUMN later INT"));
    // Has to come before join(): the backup ends only after it gets to read `second`.
    ASSERT_OK((*locker)->execute("UNLOCK TABLES"));
    running.join();
    ASSERT_TRUE(backup.has_value());
    EXPECT_OK(*backup);
}

// A table the server cannot read fails the backup, naming it; the archive of the rest stays, but
// a restore of the latest backup never takes it.
TEST_F(TableDumpTest, ATableThatCannotBeReadFailsTheBackup) {
    // DISCARD TABLESPACE removes the file with the table's rows but keeps its definition, so
    // `lost` is still listed as a table and fails when it is read.
    run({"CREATE DATABASE dump_broken", "CREATE TABLE dump_broken.good (v INT) ENGINE=InnoDB",
         "INSERT INTO dump_broken.good VALUES (1), (2)",
         "CREATE TABLE dump_broken.lost (v INT) ENGINE=InnoDB",
         "ALTER TABLE dump_broken.lost DISCARD TABLESPACE"});
    const auto failed = run_backup(config::BackupType::full);
    ASSERT_FALSE(failed.has_value());
    // A backup that lacks some objects has an error kind of its own, Incomplete, which lists them;
    // the same text is expected in the history further down.
    ASSERT_TRUE(failed.error().is<error::Incomplete>()) << error::debug_string(failed.error());
    const std::string text = error::app_error_display(failed.error());
    EXPECT_TRUE(
        text.starts_with("Backup incomplete: 1 object could not be backed up: "
                         "dump_broken.lost (table): MySQL connection failed: Failed to "
                         "dump dump_broken.lost: MySQL error 1814"))
        << text;
    EXPECT_NE(text.find("Tablespace has been discarded"), std::string::npos) << text;
    EXPECT_EQ(error::user_message(failed.error()), text);

    auto history = load_backup_history();
    ASSERT_OK(history);
    // Expects a history without earlier records: the failed backup must have added one of its own.
    ASSERT_EQ(history->records.size(), 1U);
    const config::BackupRecord& record = history->records.back();
    EXPECT_EQ(record.status, config::BackupStatus::failed);
    EXPECT_EQ(record.error, text);
    EXPECT_FALSE(record.uploaded);
    // The path follows from the record's id, and opening the archive below shows that it was kept
    // although the backup failed.
    const auto archive = backups_dir().value() / backup_zip_name(record.id);
    auto reader = infra::ZipReader::open(archive);
    ASSERT_OK(reader);
    const auto entries = reader->entries();
    ASSERT_OK(entries);
    bool good = false;
    bool lost = false;
    // Looks through all entries, whose names are the id, the database, the kind and the file. The
    // unreadable table must have no entry at all, not a file with half its rows.
    for (const infra::ZipEntry& entry : *entries) {
        good = good || entry.name == record.id + "/dump_broken/tables/good.sql";
        lost = lost || entry.name == record.id + "/dump_broken/tables/lost.sql";
    }
    EXPECT_TRUE(good);
    EXPECT_FALSE(lost);
    // No value is the answer "there is none", not an error: value() would throw if the lookup
    // itself had failed.
    EXPECT_EQ(latest_restorable_backup_id().value(), std::nullopt);
    // Naming the backup by its id does not get round its status either.
    const auto refused = restore_from_backup(record.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(error::app_error_display(refused.error()).find("(status: Failed)"),
              std::string::npos);
}

TEST(TableDumpFormatTest, ValuesAreWrittenAsTheServerReadsThemBack) {
    using infra::MySqlValueForm;
    const std::vector<infra::MySqlColumn> columns = {
        {"n", MySqlValueForm::number}, {"b", MySqlValueForm::bits}, {"t", MySqlValueForm::text},
        {"x", MySqlValueForm::number}, {"e", MySqlValueForm::bits}, {"u", MySqlValueForm::text}};
    // The last column differs from the others of its kind by its third field, which makes
    // value_forms choose `text` for it where `t` becomes `bytes`.
    const std::vector<TableColumn> selected = {{"n"}, {"b"}, {"t"},
                                               {"x"}, {"e"}, {"u", false, true}};
    const auto forms = value_forms(columns, selected);
    EXPECT_EQ(forms, (std::vector<ValueForm>{ValueForm::number, ValueForm::bits, ValueForm::bytes,
                                             ValueForm::number, ValueForm::bits, ValueForm::text}));
    // The length is given because the text holds a zero byte, at which the string would otherwise
    // end after the a.
    const std::string bytes("a\0b\n\r\\'\"\x1a\xff", 10);
    // One value for each column, in the same order. "inf" stands in a number column and the empty
    // one in a bits column, to show that the value can decide how it is written, not just the
    // form.
    const std::vector<std::optional<std::string_view>> values = {
        "-12.5", std::string_view("\x01\xfe", 2), bytes, "inf", std::nullopt, "::1"};
    std::string out;
    append_row(out, forms, values);
    // The number stays bare, the bits 01 FE become 0x01FE, and zero byte, line break, carriage
    // return, backslash and 0x1A get backslash escapes. A single quote is doubled, while the
    // double quote and 0xFF go in as they are. inf is quoted, since bare it would read as a name.
    EXPECT_EQ(out,
              std::string("(-12.5,0x01FE,'a\\0b\\n\\r\\\\''\"\\Z\xff','inf',NULL,_utf8mb4'::1')"));
    // A line break in a name becomes %0A in the comment lines, which it would otherwise end; in
    // SQL the backtick is doubled. SQL_MODE also switches off NO_BACKSLASH_ESCAPES, on which the
    // escapes in the rows depend, and keeps an id of 0 from becoming a new number. After the
    // CREATE, NAMES binary lets the rows' bytes through unconverted. The restore's statement check
    // must accept each of these lines, so a change here needs one there.
    EXPECT_EQ(table_file_start("d\nb", "t`x", "CREATE TABLE `t``x` (v INT)"),
              "-- Table: t`x\n-- Database: d%0Ab\n-- Generated by tavo-corlen backup\n\n"
              "/*!40101 SET NAMES utf8mb4 */;\n"
              "/*!40014 SET FOREIGN_KEY_CHECKS = 0, UNIQUE_CHECKS = 0 */;\n"
              "/*!40101 SET SQL_MODE = 'NO_AUTO_VALUE_ON_ZERO' */;\n"
              "/*!40103 SET TIME_ZONE = '+00:00' */;\n"
              "DROP TABLE IF EXISTS `t``x`;\n"
              "CREATE TABLE `t``x` (v INT);\n"
              "/*!40101 SET NAMES binary */;\n");
}

}  // namespace
}  // namespace corlen::backup
