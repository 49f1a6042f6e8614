// Backup runs against the test MariaDB server (scripts/test-mariadb), the fake Google server for
// the upload, and a temporary directory as the LAN share.
#include "backup/run.hpp"

#include <fstream>
#include <functional>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/recovery.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"
#include "support/scoped_env.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Python's zipfile lists the archive, so the entries are checked by a reader that shares no code
// with the program. Names come in the order of the zip's directory, which lets a test demand a
// particular first entry. When the listing fails, the expectation marks the test as failed and an
// empty list is returned.
std::vector<std::string> archive_entries(const std::filesystem::path& archive) {
    const auto listed = infra::run_process(
        infra::Command{.argv = {"python3", "-c",
                                "import sys,zipfile\n"
                                "print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))\n",
                                archive.string()}},
        30s);
    EXPECT_TRUE(listed && listed->success());
    // EXPECT does not leave the function, so an absent result must still be kept from being
    // dereferenced here.
    const std::string text = listed ? listed->out : "";
    std::vector<std::string> entries;
    for (const auto line : infra::split_lines(text)) {
        entries.emplace_back(line);
    }
    return entries;
}

// The member is written through sys.stdout.buffer, so its bytes arrive undecoded and a lone 0xFC
// survives. Failure is not reported here: the caller gets "<unreadable>", which is no JSON and
// holds no SQL. A test that checks for the absence of some text therefore needs a check for the
// presence of another beside it.
std::string archive_member(const std::filesystem::path& archive, const std::string& name) {
    const auto read = infra::run_process(
        infra::Command{
            .argv = {"python3", "-c",
                     "import sys,zipfile\n"
                     "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n",
                     archive.string(), name}},
        30s);
    return read && read->success() ? read->out : "<unreadable>";
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Temporary entries a run may have left behind: dump directories named after the id.
std::size_t leftovers(const std::string& id) {
    std::size_t count = 0;
    // temp_directory_path follows TMPDIR, so a test that sets the variable counts entries in its
    // own directory and the others count in the system's. The child programs are given the same
    // TMPDIR for this reason.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        count += entry.path().filename().string().starts_with(id) ? 1 : 0;
    }
    return count;
}

// Partial archives ("{id}.zip.XXXXXX") of `id` in the backups folder.
std::size_t partial_archives(const std::string& id) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(backups_dir().value().path())) {
        // The dot after the zip name keeps the finished "{id}.zip" out of the count, while
        // "{id}.zip.a1B2c3" is counted.
        count += entry.path().filename().string().starts_with(backup_zip_name(id) + ".") ? 1 : 0;
    }
    return count;
}

// `count` tables bulk.t0... of hashes: about 1 MiB of dump each, which deflates to about half.
void make_bulk_tables(infra::MySqlPool& pool, int count) {
    ASSERT_OK(pool.execute("DROP DATABASE IF EXISTS bulk"));
    ASSERT_OK(pool.execute("CREATE DATABASE bulk"));
    for (int i = 0; i < count; ++i) {
        // seq_1_to_16000 is a virtual table of MariaDB's sequence engine, so no rows need to be
        // sent. A dumped row such as (12345,'<64 hex digits>'), takes about 75 bytes, and 16000 of
        // them make about 1.2 million. Hex digits carry four bits per byte, hence the halving
        // under deflate. The table number goes into the hash so that no two tables hold the same
        // rows.
        ASSERT_OK(pool.execute(
            fmt::format("CREATE TABLE bulk.t{0} (id INT PRIMARY KEY, h CHAR(64)) SELECT seq AS id, "
                        "SHA2(CONCAT(seq, '/{0}'), 256) AS h FROM bulk.seq_1_to_16000",
                        i)));
    }
}

// killed_run.held locked by a session of `pool`: a backup waits for the server to hold its commits
// until the session unlocks it. Absent when a statement failed.
std::optional<infra::MySqlLease> hold_a_table(infra::MySqlPool& pool) {
    // The database is dropped first so that one left by an aborted test does not make the CREATE
    // fail.
    for (const char* statement :
         {"DROP DATABASE IF EXISTS killed_run", "CREATE DATABASE killed_run",
          "CREATE TABLE killed_run.held (v INT) ENGINE=InnoDB"}) {
        if (!pool.execute(statement)) {
            return std::nullopt;
        }
    }
    // LOCK TABLES belongs to the session that issued it, so the lease itself is handed to the
    // caller and must be kept while the lock is needed. The caller's other statements need a
    // second connection, which is why the tests using this helper create their pool with two.
    auto locker = pool.lease();
    if (!locker || !(*locker)->execute("LOCK TABLES killed_run.held WRITE")) {
        return std::nullopt;
    }
    return std::move(*locker);
}

// A tmpfs of `size` over `dir` for the test's life (the test runs in its own mount namespace).
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path dir, std::string_view size) : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir);
        const std::string options = fmt::format("size={},mode=0700", size);
        // Mounting needs the matching privilege in the mount namespace. A refused mount is
        // recorded as a test failure, but the object still exists and its destructor still runs.
        EXPECT_EQ(::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()), 0);
    }
    // MNT_DETACH takes the mount out of the tree even if something still has a file open on it, so
    // the directory underneath can be removed afterwards with the test's temporary directory.
    ~SmallDisk() { ::umount2(m_dir.c_str(), MNT_DETACH); }
    // A copy would unmount the same directory a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

  private:
    std::filesystem::path m_dir;
};

// run_backup is given only the backup type, so the fixture passes settings to it through the
// configuration file. A test that changes m_config must call save() before the next run, or that
// run still sees the earlier settings.
class BackupRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_config = testutil::mariadb_config();
        save();
    }
    void save() { ASSERT_OK(config::write_config(m_config)); }
    // The bucket and the key file are made before the configuration names the key, so a run that
    // finds credentials also finds a server ready for them.
    void use_cloud() {
        m_google.create_bucket(std::string(k_backup_bucket));
        const auto key = m_dir.path() / "sa.json";
        m_google.write_key_file(key);
        m_config.gcs_credentials_path = key.string();
        save();
    }
    void use_lan() {
        // This only names the folder. The full backup test expects the archive under
        // share/H01/backups without creating any of those folders itself.
        m_config.lan = {true, (m_dir.path() / "share").string(), false};
        save();
    }
    // gtest's fatal assertions cannot be used in a function that returns a value, so the checks
    // here do not stop the test. With an empty history it is at(0) that does, by throwing.
    config::BackupRecord only_record() {
        auto history = load_backup_history();
        EXPECT_TRUE(history.has_value());
        EXPECT_EQ(history->records.size(), 1U);
        return history->records.at(0);
    }

    testutil::TempDir m_dir;
    testutil::FakeGoogle m_google;
    // Declared after m_google because its initializer asks the fake server for its address.
    // Members are destroyed in reverse, so the variable is restored before the server goes away.
    testutil::ScopedEnv m_emulator{"STORAGE_EMULATOR_HOST", m_google.emulator_host()};
    config::CorlenConfig m_config;
};

TEST_F(BackupRunTest, FullBackupArchivesUploadsAndCopies) {
    use_cloud();
    use_lan();
    const auto result = run_backup(config::BackupType::full);
    ASSERT_OK(result);
    const std::string id = result->backup_id;
    EXPECT_TRUE(id.starts_with("H01-TAVO-")) << id;
    const auto archive = backups_dir().value() / backup_zip_name(id);
    struct stat info {};
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    // The mask leaves the permission bits alone: the owner may read and write the archive, and
    // nobody else may do either.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The division drops the remainder: an archive of 3500000 bytes is reported as 3, and one
    // below 1 MiB as 0.
    EXPECT_EQ(result->size_mb, static_cast<std::uint64_t>(info.st_size) / 1048576);

    const auto entries = archive_entries(archive);
    ASSERT_FALSE(entries.empty());
    // A name ending in a slash is how a zip marks a folder. The id's own folder has to come before
    // everything stored in it.
    EXPECT_EQ(entries.front(), id + "/");
    EXPECT_TRUE(contains(entries, id + "/manifest.json"));
    const auto manifest = nlohmann::json::parse(archive_member(archive, id + "/manifest.json"));
    // The run can succeed and still count objects it could not dump, so a good result alone does
    // not show that the archive is complete.
    EXPECT_EQ(manifest["failed_objects"], 0) << manifest.dump(2);
    std::vector<std::string> names;
    for (const auto& db : manifest["databases"]) {
        names.push_back(db["name"]);
        EXPECT_FALSE(db["tables"].empty()) << db.dump();
    }
    // Membership is checked rather than equality, so further databases on the test server do not
    // fail the test.
    for (const std::string_view seeded : testutil::k_seed_databases) {
        EXPECT_TRUE(contains(names, std::string(seeded))) << seeded;
    }
    // Every object kind of the seed is there, each in its own file.
    for (const char* kind : {"views", "triggers", "routines", "events"}) {
        // Both the folder in the middle and the .sql ending must match, so a bare folder entry
        // such as "…/views/" does not satisfy this.
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
            return e.find(std::string("/") + kind + "/") != std::string::npos &&
                   e.ends_with(".sql");
        })) << kind;
    }
    // The table is taken from the manifest rather than named here. Its path in the archive is then
    // built with object_file_name, as database and table names can hold characters that a path
    // cannot.
    const std::string first_table = manifest["databases"][0]["tables"][0];
    const std::string table_sql = archive_member(
        archive, id + "/" + object_file_name(manifest["databases"][0]["name"].get<std::string>()) +
                     "/tables/" + object_file_name(first_table) + ".sql");
    EXPECT_NE(table_sql.find("CREATE TABLE"), std::string::npos);
    // The server takes the dump back: into a scratch database, every row arrives.
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    ASSERT_OK(pool->execute("DROP DATABASE IF EXISTS scratch"));
    ASSERT_OK(pool->execute("CREATE DATABASE scratch"));
    // The dump is fed to the client on standard input. Binary mode keeps the client from altering
    // line ends or acting on its own commands inside the data, so the server receives the dump's
    // bytes as stored.
    infra::Command load{
        .argv = {"mysql", "-h127.0.0.1", "-P" + std::to_string(testutil::mariadb_port()), "-uroot",
                 "--binary-mode", "--database=scratch"},
        .stdin_data = table_sql};
    // The password is set apart from argv, where other users of the machine could read it in the
    // process list.
    set_mysql_pwd_env(load, testutil::k_mariadb_root_password);
    const auto loaded = infra::run_process(load, 60s);
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->exit_code, 0) << loaded->err;
    const std::string table = infra::quote_identifier(first_table);
    // Identifiers cannot be bound as parameters, so the names from the manifest are quoted before
    // they are joined into the statement.
    const auto original = pool->query(
        "SELECT COUNT(*) FROM " +
        infra::quote_identifier(manifest["databases"][0]["name"].get<std::string>()) + "." + table);
    const auto restored = pool->query("SELECT COUNT(*) FROM scratch." + table);
    ASSERT_OK(original);
    ASSERT_OK(restored);
    // Each result is one row with one count, so comparing the rows compares the two counts.
    EXPECT_EQ(restored->rows, original->rows);
    ASSERT_OK(pool->execute("DROP DATABASE scratch"));

    const config::BackupRecord record = only_record();
    EXPECT_EQ(record.status, config::BackupStatus::completed);
    EXPECT_TRUE(record.uploaded);
    EXPECT_TRUE(record.lan_copied);
    // The key is computed from the record's own creation time, not from the clock now, because the
    // year and month are part of the path and may have changed since the run began.
    const auto key = backup_object_key("H01", id, record.created_at);
    ASSERT_OK(key);
    const auto object = m_google.object(std::string(k_backup_bucket), *key);
    ASSERT_TRUE(object.has_value());
    // Only the length is compared: the uploaded object has as many bytes as the local archive.
    EXPECT_EQ(object->bytes.size(), static_cast<std::size_t>(info.st_size));
    EXPECT_TRUE(
        std::filesystem::exists(m_dir.path() / "share" / "H01" / "backups" / backup_zip_name(id)));
    EXPECT_EQ(leftovers(id), 0U);
}

// A table's rows are dumped as its columns hold them, in no character set of the connection:
// nothing is converted on either side of the archive, which costs the server and the dump tool
// time per byte.
TEST_F(BackupRunTest, TableDumpsHoldTheColumnsOwnBytes) {
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    ASSERT_OK(pool->execute("DROP DATABASE IF EXISTS bytes_kept"));
    ASSERT_OK(pool->execute("CREATE DATABASE bytes_kept"));
    ASSERT_OK(
        pool->execute("CREATE TABLE bytes_kept.t (western VARCHAR(20) CHARACTER SET latin1, "
                      "any VARCHAR(20) CHARACTER SET utf8mb4)"));
    // The literals are UTF-8. The server stores the ü in the latin1 column as the single byte
    // 0xFC, while the emoji needs four bytes and therefore a utf8mb4 column. One row thus holds
    // text in two encodings.
    ASSERT_OK(pool->execute("INSERT INTO bytes_kept.t VALUES ('Z\u00FCrich', '\U0001F3E5')"));
    const auto result = run_backup(config::BackupType::full);
    // The database is dropped before the result is asserted, because a failed assertion ends the
    // test and would leave the database for the tests after it.
    ASSERT_OK(pool->execute("DROP DATABASE bytes_kept"));
    ASSERT_OK(result);
    const std::string sql =
        archive_member(backups_dir().value() / backup_zip_name(result->backup_id),
                       result->backup_id + "/bytes_kept/tables/t.sql");
    EXPECT_NE(sql.find("SET NAMES binary"), std::string::npos) << sql;
    // The ü must appear as the one byte FC. A dump converted to UTF-8 would hold C3 BC in its
    // place and the search would fail. The emoji's four bytes follow unchanged in the same row.
    EXPECT_NE(sql.find("'Z\xFCrich','\U0001F3E5'"), std::string::npos) << sql;
}

TEST_F(BackupRunTest, PartialBackupHoldsDefinitionsOnly) {
    const auto result = run_backup(config::BackupType::partial);
    ASSERT_OK(result);
    const auto archive = backups_dir().value() / backup_zip_name(result->backup_id);
    // The count guards against an empty pass: with no table entries in the archive the loop would
    // check nothing and the test would still succeed.
    std::size_t tables = 0;
    for (const std::string& entry : archive_entries(archive)) {
        if (entry.find("/tables/") != std::string::npos && entry.ends_with(".sql")) {
            ++tables;
            const std::string sql = archive_member(archive, entry);
            // This check also gives the next one its meaning, since a member that could not be
            // read contains no INSERT either.
            EXPECT_NE(sql.find("CREATE TABLE"), std::string::npos) << entry;
            EXPECT_EQ(sql.find("INSERT INTO"), std::string::npos) << entry;
        }
    }
    EXPECT_GT(tables, 2U);
    const config::BackupRecord record = only_record();
    EXPECT_EQ(record.type, config::BackupType::partial);
    // This test calls neither use_cloud nor use_lan, so the backup stays local.
    EXPECT_FALSE(record.uploaded);
    EXPECT_FALSE(record.lan_copied);
}

TEST_F(BackupRunTest, FailuresLeaveAFailedRecordAndNoTemporaryFiles) {
    const struct {
        std::string label;
        std::uint16_t port;
        std::string password;
    } cases[] = {
        {"MySQL down", 1, std::string(testutil::k_mariadb_root_password)},
        {"wrong password", testutil::mariadb_port(), "not-the-password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // only_record wants exactly one record, so the history of the previous case has to go
        // first. Removing a file that is not there is no error, which covers the first pass.
        std::filesystem::remove(backup_history_path());
        m_config.mysql_port = c.port;
        m_config.mysql_password = c.password;
        save();
        const auto result = run_backup(config::BackupType::full);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<error::MySqlConnection>());
        const std::string text = error::app_error_display(result.error());
        // The message reaches both the user and the history file, so the password that was tried
        // must not appear in it.
        EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
        const config::BackupRecord record = only_record();
        EXPECT_EQ(record.status, config::BackupStatus::failed);
        // The record keeps the same text the caller received, so the reason can still be read
        // later from the history.
        EXPECT_EQ(record.error, text);
        EXPECT_EQ(leftovers(record.id), 0U);
        EXPECT_FALSE(std::filesystem::exists(backups_dir().value() / backup_zip_name(record.id)));
    }
}

// A login that cannot see every kind of object gets a failed backup naming each right it lacks,
// never one that leaves those objects out. Rights it holds through its default role count.
TEST_F(BackupRunTest, ALoginThatCannotSeeEveryObjectFailsNamingTheRight) {
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    // A failed assertion inside a lambda leaves only the lambda. The remaining statements are
    // skipped, but the test itself goes on.
    const auto run = [&](std::initializer_list<const char*> statements) {
        for (const char* statement : statements) {
            ASSERT_OK(pool->execute(statement));
        }
    };
    // The accounts live on the shared server and must go even when an assertion ends the test
    // early, so a destructor drops them. It uses the pool through the lambda's reference and
    // therefore has to be declared after it.
    const struct DropLogin {
        std::function<void()> drop;
        ~DropLogin() { drop(); }
    } drop_login{[&] {
        EXPECT_OK(pool->execute("DROP USER IF EXISTS 'backup_ro'@'127.0.0.1'"));
        EXPECT_OK(pool->execute("DROP ROLE IF EXISTS backup_objects"));
    }};
    // Clears a login or role that an aborted run left behind, which would make the CREATE
    // statements below fail.
    drop_login.drop();
    // A common read-only backup account.
    run({"CREATE USER 'backup_ro'@'127.0.0.1' IDENTIFIED BY 'ro-pw'",
         "GRANT SELECT, SHOW VIEW, LOCK TABLES, RELOAD ON *.* TO 'backup_ro'@'127.0.0.1'"});
    m_config.mysql_user = "backup_ro";
    m_config.mysql_password = "ro-pw";
    save();

    const auto refused = run_backup(config::BackupType::full);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<error::PermissionDenied>());
    const std::string text = error::app_error_display(refused.error());
    for (const char* db : {"tavo_im", "tavo_path"}) {
        for (const auto& [right, kind] : {std::pair{"TRIGGER", "triggers"}, {"EVENT", "events"}}) {
            const std::string named = fmt::format(
                "the login backup_ro@127.0.0.1 has no {} right on {}: its {} cannot be backed up",
                right, db, kind);
            EXPECT_NE(text.find(named), std::string::npos) << text;
        }
    }
    // The account does hold SHOW VIEW, and its global SELECT covers mysql.proc. Naming either
    // would send the administrator after a right that is already granted.
    EXPECT_EQ(text.find("SHOW VIEW"), std::string::npos) << text;
    EXPECT_EQ(text.find("mysql.proc"), std::string::npos) << text;
    const config::BackupRecord record = only_record();
    EXPECT_EQ(record.status, config::BackupStatus::failed);
    EXPECT_EQ(record.error, text);
    EXPECT_FALSE(std::filesystem::exists(backups_dir().value() / backup_zip_name(record.id)));
    EXPECT_EQ(leftovers(record.id), 0U);

    // A granted role is inactive in a new session unless it is the account's default, so the last
    // statement is what makes the two rights count when the backup logs in.
    run({"CREATE ROLE backup_objects", "GRANT TRIGGER, EVENT ON *.* TO backup_objects",
         "GRANT backup_objects TO 'backup_ro'@'127.0.0.1'",
         "SET DEFAULT ROLE backup_objects FOR 'backup_ro'@'127.0.0.1'"});
    // Ids go down to the minute, so the second run may get the id of the failed record. Without
    // the old history it cannot meet that record.
    std::filesystem::remove(backup_history_path());
    const auto backup = run_backup(config::BackupType::full);
    ASSERT_OK(backup);
    const auto manifest = nlohmann::json::parse(
        archive_member(backups_dir().value() / backup_zip_name(backup->backup_id),
                       backup->backup_id + "/manifest.json"));
    for (const auto& db : manifest["databases"]) {
        // A successful run is not enough here: the trigger and the event that the first attempt
        // could not see have to be in the manifest by name.
        if (db["name"] == "tavo_path") {
            EXPECT_TRUE(contains(db["triggers"].get<std::vector<std::string>>(), "specimens_upper"))
                << db.dump();
        } else if (db["name"] == "tavo_im") {
            EXPECT_TRUE(contains(db["events"].get<std::vector<std::string>>(), "purge_audit"))
                << db.dump();
        }
    }
}

// Tables go into the archive as their dumps complete: the temporary directory holds the tables
// under way, never the whole dump. Here it has room for a few tables, not for all of them.
TEST_F(BackupRunTest, TemporarySpaceHoldsOnlyTheTablesUnderWay) {
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    // The bulk tables would slow down and enlarge every later backup of this server, so they are
    // dropped however the test ends. The struct holds a reference and must be declared after the
    // pool.
    const struct Cleanup {
        infra::MySqlPool& pool;
        ~Cleanup() { EXPECT_OK(pool.execute("DROP DATABASE IF EXISTS bulk")); }
    } cleanup{*pool};
    constexpr int k_tables = 12;
    make_bulk_tables(*pool, k_tables);
    const auto temporary = m_dir.path() / "tmp";
    // Twelve tables of roughly half a MiB compressed need about 6 MiB, twice what this disk holds.
    // The backup can only succeed if staged tables are removed as they enter the archive.
    const SmallDisk disk(temporary, "3m");
    // Declared after the disk, so TMPDIR is restored before the disk is unmounted.
    const testutil::ScopedEnv tmpdir{"TMPDIR", temporary.string()};

    const auto result = run_backup(config::BackupType::full);
    ASSERT_OK(result);
    const auto archive = backups_dir().value() / backup_zip_name(result->backup_id);
    // 6U << 20 is 6291456 bytes. An archive larger than that shows that more passed through the
    // staging disk than its 3 MiB could hold at once.
    EXPECT_GT(std::filesystem::file_size(archive), 6U << 20);
    const auto manifest =
        nlohmann::json::parse(archive_member(archive, result->backup_id + "/manifest.json"));
    EXPECT_EQ(manifest["failed_objects"], 0) << manifest.dump(2);
    std::size_t bulk_tables = 0;
    for (const auto& db : manifest["databases"]) {
        // Other databases add 0, so the sum is the number of bulk tables in the manifest, or 0 if
        // the database is missing.
        bulk_tables += db["name"] == "bulk" ? db["tables"].size() : 0;
    }
    EXPECT_EQ(bulk_tables, static_cast<std::size_t>(k_tables));
    // The small disk is still mounted at this point, so this looks at the disk itself and not at
    // the empty directory it covers.
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

// With no room to stage a table, the backup fails once, naming the full disk and the folder,
// never as lost connections table by table.
TEST_F(BackupRunTest, AFullStagingDiskIsNamedOnce) {
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    const struct Cleanup {
        infra::MySqlPool& pool;
        ~Cleanup() { EXPECT_OK(pool.execute("DROP DATABASE IF EXISTS bulk")); }
    } cleanup{*pool};
    make_bulk_tables(*pool, 6);
    const auto temporary = m_dir.path() / "tmp";
    // One compressed bulk table is already several times larger than 128 KiB, so staging runs out
    // of room whatever the order or number of tables under way.
    const SmallDisk disk(temporary, "128k");
    const testutil::ScopedEnv tmpdir{"TMPDIR", temporary.string()};

    const auto result = run_backup(config::BackupType::full);
    ASSERT_FALSE(result.has_value());
    const std::string text = error::app_error_display(result.error());
    const config::BackupRecord record = only_record();
    // The test knows only the prefix of the staging directory's name. The message is therefore
    // compared from its start up to that prefix and again from its end, leaving the rest of the
    // name open.
    const std::string staging = (temporary / dump_dir_prefix(record.id)).string();
    EXPECT_TRUE(text.starts_with("File operation failed: the disk of " + temporary.string() +
                                 " is full: the backup stages its compressed tables in " + staging))
        << text;
    EXPECT_TRUE(text.ends_with(" and needs room there (No space left on device)")) << text;
    // When the disk is full, the dump breaks off partway, which could pass for a lost connection.
    // The message must not blame one.
    EXPECT_EQ(text.find("connection"), std::string::npos) << text;
    EXPECT_EQ(record.status, config::BackupStatus::failed);
    EXPECT_EQ(record.error, text);
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    EXPECT_FALSE(std::filesystem::exists(backups_dir().value() / backup_zip_name(record.id)));
    EXPECT_EQ(partial_archives(record.id), 0U);
}

TEST_F(BackupRunTest, CloudRefusalAndMissingShareStillComplete) {
    use_cloud();
    // No directory can be created under /proc, not even by root, so this share stays unreachable
    // whatever rights the test runs with.
    m_config.lan = {true, "/proc/no-such-share", false};
    save();
    m_google.inject(
        testutil::FakeEndpoint::storage_upload,
        testutil::InjectedFault::answer(403, testutil::google_error_body(403, "Forbidden")));
    const auto result = run_backup(config::BackupType::full);
    ASSERT_OK(result);
    const config::BackupRecord record = only_record();
    // The local archive decides the status. A refused upload and a missing share show only in
    // their two flags.
    EXPECT_EQ(record.status, config::BackupStatus::completed);
    EXPECT_FALSE(record.uploaded);
    EXPECT_FALSE(record.lan_copied);
}

// Others write to the share too: a link in place of the hospital's backups folder there is
// refused, and the archive stays local only.
TEST_F(BackupRunTest, ALinkPlantedOnTheShareIsNotFollowed) {
    use_lan();
    const testutil::TempDir outside;
    const auto planted = m_dir.path() / "share" / m_config.hospital_code / "backups";
    // Only the parent is created, since the last part of the path has to be free for the link.
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::create_symlink(outside.path(), planted);
    const auto result = run_backup(config::BackupType::full);
    ASSERT_OK(result);
    const config::BackupRecord record = only_record();
    EXPECT_EQ(record.status, config::BackupStatus::completed);
    EXPECT_FALSE(record.lan_copied);
    // An empty target proves that nothing was written through the link, which the record's flag
    // alone would not show.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_TRUE(std::filesystem::exists(backups_dir().value() / backup_zip_name(record.id)));
}

// So is a link in place of the local backups folder: the run stops before it dumps anything.
TEST_F(BackupRunTest, ALinkInPlaceOfTheBackupsFolderIsNotFollowed) {
    const testutil::TempDir outside;
    const auto planted = config::config_dir() / "backups";
    // Creating the link fails if the name is taken, so a folder left by an earlier run is removed
    // first.
    std::filesystem::remove_all(planted);
    std::filesystem::create_symlink(outside.path(), planted);
    const auto refused = run_backup(config::BackupType::full);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error::app_error_display(refused.error()),
              "File operation failed: " + planted.string() +
                  " is a link where the program keeps a folder: it is not followed");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    // Removes the link and not the folder it points to, so the name is free again for the
    // program's own folder.
    std::filesystem::remove(planted);
}

TEST_F(BackupRunTest, OneBackupAtATimeAndConfigurationChecks) {
    // flock locks belong to the open file, not to the process. A lock on this descriptor therefore
    // also blocks a run in the same process that opens the file for itself.
    const int fd = ::open((config::config_dir() / "backup.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto refused = run_backup(config::BackupType::full);
    ::close(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<error::Busy>());
    EXPECT_TRUE(is_backup_busy(refused.error()));
    // The refusal comes before the history is touched, so a second start leaves no record behind.
    EXPECT_FALSE(std::filesystem::exists(backup_history_path()));

    // A backup of this minute (or the next, should the clock turn now) is never overwritten.
    const auto now = config::now_utc();
    std::vector<config::BackupRecord> taken;
    // An id covers one minute, and the clock may pass into the next between here and the run.
    // Records for both minutes make the collision certain.
    for (const auto at : {now, now + 1min}) {
        taken.push_back({backup_id_for("H01", at), config::BackupType::full,
                         config::BackupStatus::completed, 1, at, false, false, std::nullopt});
    }
    ASSERT_OK(save_backup_history(taken));
    const auto twice = run_backup(config::BackupType::full);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(error::app_error_display(twice.error())
                    .ends_with(" already exists. Try again in a minute."))
        << error::app_error_display(twice.error());
    // is_backup_busy must tell a running backup from an id already in use: the first ends by
    // itself, the second needs a new minute.
    EXPECT_FALSE(is_backup_busy(twice.error())) << "a refusal of another kind";
    // The refused run neither adds a record of its own nor changes the existing ones.
    EXPECT_EQ(load_backup_history()->records, taken);
    // Without these records the next two runs cannot be refused for their id, so the messages
    // below come from the configuration checks.
    std::filesystem::remove(backup_history_path());

    m_config.mysql_password.clear();
    save();
    EXPECT_EQ(error::app_error_display(run_backup(config::BackupType::full).error()),
              "MySQL connection failed: MySQL password is not configured. Set it in Settings.");
    // The password is still empty here, and yet the hospital code is reported: it is checked
    // first.
    m_config.hospital_code.clear();
    save();
    EXPECT_EQ(error::app_error_display(run_backup(config::BackupType::full).error()),
              "Invalid configuration: Hospital code is not set. Configure it in Settings.");
}

// The built program's backup killed while it waits for the server to hold its commits (a table
// another session holds locked keeps it waiting): its record, its dump directory and its archive
// go at the next run, and its hold on the server goes with its connection.
TEST_F(BackupRunTest, KilledRunLeavesNoHoldAndTheNextRunCleansUp) {
    const auto temporary = m_dir.path() / "tmp";
    std::filesystem::create_directories(temporary);
    const testutil::ScopedEnv tmpdir{"TMPDIR", temporary.string()};
    // One connection keeps the table lock for most of the test, and the other serves the process
    // list queries.
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 2);
    auto locker = hold_a_table(*pool);
    ASSERT_TRUE(locker.has_value());
    // An earlier backup that completed: nothing of it may go.
    const config::UtcTime earlier = config::now_utc() - 24h;
    // A day's distance gives this backup another id than the runs below, so cleaning up by id must
    // not reach it.
    const std::string kept_id = backup_id_for("H01", earlier);
    ASSERT_OK(
        save_backup_history({{kept_id, config::BackupType::full, config::BackupStatus::completed, 1,
                              earlier, false, false, std::nullopt}}));
    std::ofstream(backups_dir().value() / backup_zip_name(kept_id)) << "an earlier archive";

    // Counts the sessions whose current statement starts with BACKUP STAGE. The pattern is
    // anchored at the start, so this SELECT does not count itself although it contains the words.
    // A failed query gives "?", which matches neither the "1" nor the "0" the test waits for.
    const auto holds = [&] {
        const auto found = pool->query(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'BACKUP STAGE%'");
        return found && !found->rows.empty() ? found->rows[0][0].value_or("0") : "?";
    };
    // The child gets the same TMPDIR as the test, so leftovers() finds the directory the child
    // creates.
    testutil::BackgroundProgram program({"backup", "full"}, {{"TMPDIR", temporary.string()}});
    ASSERT_TRUE(testutil::eventually([&] { return holds() == "1"; }, 30s))
        << program.out() << program.err();
    auto history = load_backup_history();
    ASSERT_OK(history);
    ASSERT_EQ(history->records.size(), 2U);
    // Records are kept in order: index 0 is the earlier backup saved above, index 1 the run now in
    // progress.
    const std::string id = history->records[1].id;
    EXPECT_EQ(history->records[1].status, config::BackupStatus::in_progress);
    EXPECT_EQ(leftovers(id), 1U);  // its dump directory

    // SIGKILL cannot be caught, so the program gets no chance to tidy up or to finish its record.
    program.send_signal(SIGKILL);
    const auto ended = program.wait(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
    // The server notices the lost connection in its own time, so the test polls instead of asking
    // once.
    EXPECT_TRUE(testutil::eventually([&] { return holds() == "0"; }))
        << "the killed backup's hold on the server stayed";
    // The next run has to wait for the server as well and would be stuck on this lock.
    ASSERT_OK((*locker)->execute("UNLOCK TABLES"));
    // What a run killed while it writes the archive leaves.
    std::ofstream(backups_dir().value() / backup_zip_name(id)) << "";
    std::ofstream(backups_dir().value() / (backup_zip_name(id) + ".a1B2c3"))
        << "PK half an archive";

    // The next run may fall in the same minute and be refused for its id; it cleans up first.
    const auto next = run_backup(config::BackupType::full);
    // Dropped before the outcome is examined, so that a failing check below does not leave the
    // database behind.
    ASSERT_OK(pool->execute("DROP DATABASE killed_run"));
    if (!next) {
        EXPECT_TRUE(error::app_error_display(next.error())
                        .ends_with(" already exists. Try again in a minute."))
            << error::app_error_display(next.error());
    }
    history = load_backup_history();
    ASSERT_OK(history);
    // Two records if the run was refused for its id, three if it went through. In both cases the
    // first two stay in place.
    ASSERT_GE(history->records.size(), 2U);
    EXPECT_EQ(history->records[0].status, config::BackupStatus::completed);
    EXPECT_EQ(history->records[1].id, id);
    EXPECT_EQ(history->records[1].status, config::BackupStatus::failed);
    EXPECT_EQ(history->records[1].error,
              "Interrupted: the backup run ended before it finished (the program was stopped or "
              "crashed)");
    EXPECT_EQ(leftovers(id), 0U);
    EXPECT_FALSE(std::filesystem::exists(backups_dir().value() / backup_zip_name(id)));
    EXPECT_FALSE(
        std::filesystem::exists(backups_dir().value() / (backup_zip_name(id) + ".a1B2c3")));
    // The content is compared and not just the file's presence, so an archive replaced or emptied
    // by the cleanup would be noticed.
    EXPECT_EQ(testutil::read_file(backups_dir().value() / backup_zip_name(kept_id)),
              "an earlier archive");
}

// A backup killed with -9 while it runs: listing the history recovers it (its record failed,
// its partial archive and staging folder gone), and a listing while it still ran left it alone.
TEST_F(BackupRunTest, ListingTheHistoryRecoversAKilledRunAndSparesARunningOne) {
    const auto temporary = m_dir.path() / "tmp";
    std::filesystem::create_directories(temporary);
    const testutil::ScopedEnv tmpdir{"TMPDIR", temporary.string()};
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 2);
    auto locker = hold_a_table(*pool);
    ASSERT_TRUE(locker.has_value());
    testutil::BackgroundProgram program({"backup", "full"}, {{"TMPDIR", temporary.string()}});
    std::string id;
    // The three signs appear one after another, so the history is read anew on each poll until the
    // record, the staging directory and the partial archive are all there. Killing the program
    // earlier would leave less to recover. No earlier backup was saved here, so the run is record
    // 0.
    ASSERT_TRUE(testutil::eventually(
        [&] {
            const auto history = load_backup_history();
            id = history && !history->records.empty() ? history->records[0].id : "";
            return !id.empty() && leftovers(id) == 1 && partial_archives(id) == 1;
        },
        30s))
        << program.out() << program.err();

    // Listing also repairs interrupted runs, so it has to see that this one is still alive. Taking
    // it for dead would delete the files it is writing.
    const auto running = list_backups();
    ASSERT_OK(running);
    ASSERT_EQ(running->size(), 1U);
    EXPECT_EQ(running->at(0).status, config::BackupStatus::in_progress);
    EXPECT_EQ(leftovers(id), 1U);
    EXPECT_EQ(partial_archives(id), 1U);

    program.send_signal(SIGKILL);
    ASSERT_TRUE(program.wait(10s).has_value());
    // The lock is released before the database is dropped through the other connection, which
    // would otherwise wait for it.
    ASSERT_OK((*locker)->execute("UNLOCK TABLES"));
    ASSERT_OK(pool->execute("DROP DATABASE killed_run"));
    const auto listed = list_backups();
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ(listed->at(0).status, config::BackupStatus::failed);
    EXPECT_EQ(listed->at(0).error, k_interrupted_message);
    // only_record reads the history file again, so this sees what the listing stored and not what
    // it returned.
    EXPECT_EQ(only_record().status, config::BackupStatus::failed) << "saved, not only listed";
    EXPECT_EQ(leftovers(id), 0U);
    EXPECT_EQ(partial_archives(id), 0U);
}

TEST(BackupNamesTest, IdsKeysAndFileNames) {
    // 14:05:59 becomes 02-05-PM: the clock has twelve hours, and the seconds are dropped rather
    // than rounded up.
    const config::UtcTime afternoon = sys_days{year{2025} / March / 7} + 14h + 5min + 59s;
    EXPECT_EQ(backup_id_for("H01", afternoon), "H01-TAVO-07-03-2025-02-05-PM");
    // Half past midnight is written 12-30-AM, since a twelve-hour clock has no hour 0.
    const config::UtcTime after_midnight = sys_days{year{2025} / April / 1} + 30min;
    EXPECT_EQ(backup_id_for("H01", after_midnight), "H01-TAVO-01-04-2025-12-30-AM");
    EXPECT_EQ(backup_object_key("H01", "H01-TAVO-01-04-2025-12-30-AM", after_midnight),
              "H01/2025/April/H01-TAVO-01-04-2025-12-30-AM.zip");
    // A key never leaves the hospital's folder, whatever the file or the record holds.
    for (const auto& [code, id] :
         std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"../H01", "H01-TAVO-01-04-2025-12-30-AM"},
             {"", "H01-TAVO-01-04-2025-12-30-AM"},
             {"H01", "../../x-TAVO-01-04-2025-12-30-AM"},
             {"H01", "H01/../../x"},
         }) {
        SCOPED_TRACE(std::string(code) + " " + std::string(id));
        EXPECT_FALSE(backup_object_key(code, id, after_midnight).has_value());
    }
    // The refused ids each break one rule: text after the AM or PM, a path separator, a dot alone
    // or nothing as the code, a control character, a field out of range, or the wrong case. The id
    // ending in PMM is as long as a valid one, so length alone does not settle it. The id with the
    // NUL is given its length of 29, as the string would otherwise end after H01.
    const struct {
        std::string id;
        bool valid;
    } ids[] = {
        {"H01-TAVO-07-03-2025-02-05-PM", true},
        {"H01-TAVO-01-04-2025-12-30-AM", true},
        {"St. Anna-Klinik-TAVO-31-12-2024-11-59-PM", true},  // codes may hold blanks and dashes
        {"H01-TAVO-31-01-2025-11-30-PM-1", false},
        {"../../x/local", false},
        {"../H01-TAVO-07-03-2025-02-05-PM", false},
        {"a/b-TAVO-07-03-2025-02-05-PM", false},
        {"a\\b-TAVO-07-03-2025-02-05-PM", false},
        {".-TAVO-07-03-2025-02-05-PM", false},
        {"-TAVO-07-03-2025-02-05-PM", false},
        {"H01\n-TAVO-07-03-2025-02-05-PM", false},
        {std::string("H01\0-TAVO-07-03-2025-02-05-PM", 29), false},
        {"H01-TAVO-00-03-2025-02-05-PM", false},
        {"H01-TAVO-07-13-2025-02-05-PM", false},
        {"H01-TAVO-07-03-2025-13-05-PM", false},
        {"H01-TAVO-07-03-2025-00-05-AM", false},
        {"H01-TAVO-07-03-2025-02-60-PM", false},
        {"H01-TAVO-07-03-2025-02-05-XM", false},
        {"H01-TAVO-7-03-2025-02-05-PMM", false},
        {"H01-tavo-07-03-2025-02-05-PM", false},
        {"", false},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        const auto checked = check_backup_id(c.id);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!checked) {
            EXPECT_TRUE(checked.error().is<error::Validation>());
        }
    }
    // Ties the two functions together: an id the program generates must pass its own check.
    EXPECT_OK(check_backup_id(backup_id_for("H01", afternoon)));
    // Only what would change a path is encoded: separators, the percent sign itself and a leading
    // dot. So "../etc" becomes "%2E.%2Fetc", where the second dot may stay because the name no
    // longer starts with one. Blanks, umlauts and backticks are kept. An empty name still needs a
    // file, and gets "%00".
    const struct {
        std::string_view name;
        std::string_view file;
    } names[] = {{"patients", "patients"}, {"order items", "order items"},
                 {"../etc", "%2E.%2Fetc"}, {"a/b\\c%", "a%2Fb%5Cc%25"},
                 {"Zürich`s", "Zürich`s"}, {"", "%00"}};
    for (const auto& n : names) {
        EXPECT_EQ(object_file_name(n.name), n.file) << n.name;
        // The empty name is left out of the round trip.
        if (!n.name.empty()) {
            EXPECT_EQ(decode_object_file_name(n.file), n.name) << n.file;
        }
    }
    // Text no encoder wrote stays as it is.
    EXPECT_EQ(decode_object_file_name("100%"), "100%");
    // "zz" is not hexadecimal and "%4" lacks its second digit, so neither is taken for an encoded
    // byte.
    EXPECT_EQ(decode_object_file_name("%zz%4"), "%zz%4");
    // Case matters: -p carries the password, with or without a value attached, while -P gives the
    // port.
    EXPECT_FALSE(is_not_password_arg("-p"));
    EXPECT_FALSE(is_not_password_arg("-psecret"));
    EXPECT_TRUE(is_not_password_arg("-P3306"));
    EXPECT_TRUE(is_not_password_arg("--single-transaction"));
    EXPECT_EQ(capitalize("PROCEDURE"), "Procedure");
    // Inside a quoted identifier a backtick is written twice, or it would end the name.
    EXPECT_EQ(escape_identifier("a`b"), "a``b");
}

}  // namespace
}  // namespace corlen::backup
