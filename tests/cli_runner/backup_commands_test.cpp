// `backup` and `backup list` of the built program against the test MariaDB server.
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "backup/history.hpp"
#include "config/config.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/zip_writer.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"

namespace corlen::cli_runner {
namespace {

testutil::ProgramResult tavo(const std::vector<std::string>& args) {
    return testutil::run_program(args, {{"NO_COLOR", "1"}}, std::chrono::seconds(120));
}

TEST(BackupCommandsTest, PartialRunThenHistory) {
    EXPECT_EQ(tavo({"backup", "list"}).out, "No backup history found.\n");
    config::CorlenConfig config = testutil::mariadb_config();
    ASSERT_OK(config::write_config(config));

    const auto run = tavo({"backup", "--upload", "partial"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("  Starting partial backup...\n")) << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\n  ✓ Backup completed!\n  ID:       H01-TAVO-[0-9-]+-(AM|PM)\n"
                            "  Size:     0 MB\n  Duration: [0-9]+s\n\n$")))
        << run.out;

    const auto list = tavo({"backup", "list", "--remote"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.starts_with("\nBACKUP HISTORY\n\n┌")) << list.out;
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex("│ H01-TAVO-[0-9A-Z-]+ ┆ Partial ┆ Completed ┆ 0 MB ┆ "
                             "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} ┆ No       │\n")))
        << list.out;

    config.hospital_code.clear();
    ASSERT_OK(config::write_config(config));
    const auto refused = tavo({"backup"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "  Starting full backup...\n");
    EXPECT_EQ(
        refused.err,
        "Error: Invalid configuration: Hospital code is not set. Configure it in Settings.\n");
}

TEST(BackupCommandsTest, RestoreChoosesTheBackup) {
    config::CorlenConfig config = testutil::mariadb_config();
    ASSERT_OK(config::write_config(config));
    const auto unnamed = tavo({"restore", "--db-only"});
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_EQ(unnamed.out, "");
    EXPECT_EQ(unnamed.err, "Error: Specify a backup ID or use --latest\n");
    const auto none = tavo({"restore", "--latest"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: No completed backups found.\n");

    // The newest backup is partial (not restorable), the next failed; --latest takes the older
    // full one that completed.
    using namespace std::chrono;
    const auto at = [](int month) { return config::UtcTime(sys_days{year{2025} / month / 1}); };
    const std::string old_id = "H01-TAVO-01-01-2025-12-00-AM";
    const std::string new_id = "H01-TAVO-01-02-2025-12-00-AM";
    const std::string part_id = "H01-TAVO-01-03-2025-12-00-AM";
    ASSERT_OK(backup::save_backup_history(
        {{old_id, config::BackupType::full, config::BackupStatus::completed, 0, at(1), false, false,
          std::nullopt},
         {new_id, config::BackupType::full, config::BackupStatus::failed, 0, at(2), false, false,
          "dump failed"},
         {part_id, config::BackupType::partial, config::BackupStatus::completed, 0, at(3), false,
          false, std::nullopt}}));
    testutil::TempDir dir;
    std::ofstream(dir.path() / "dump.sql") << "SELECT 1;\n";
    auto zip =
        infra::ZipWriter::create(backup::backups_dir().value() / backup::backup_zip_name(old_id));
    ASSERT_OK(zip);
    ASSERT_OK(zip->add_file("dump.sql", dir.path() / "dump.sql"));
    ASSERT_OK(zip->finish());

    const auto latest = tavo({"restore", new_id, "--latest"});
    EXPECT_EQ(latest.status, 0) << latest.err;
    EXPECT_EQ(latest.out, "  Restoring backup " + old_id +
                              "...\n\n  ✓ Restore completed!\n  The backup's one SQL file ran "
                              "as it is: it replaced what it names.\n\n");
    // The restore's own info lines go to standard error.
    EXPECT_NE(latest.err.find(" restored successfully\n"), std::string::npos) << latest.err;
    const auto refused = tavo({"restore", new_id});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "  Restoring backup " + new_id + "...\n");
    EXPECT_EQ(refused.err, "Error: Validation failed: Backup '" + new_id +
                               "' is not in completed state (status: Failed): only a completed "
                               "backup can be restored\n");
}

// The server's max_allowed_packet and how a restore names it.
struct ServerLimit {
    std::uint64_t bytes = 0;
    std::string text;  // "16 MiB"
};

ServerLimit server_limit(infra::MySqlPool& server) {
    const auto limit = server.query("SELECT @@GLOBAL.max_allowed_packet");
    EXPECT_TRUE(limit.has_value());
    const std::uint64_t bytes = limit ? std::stoull(*limit->rows.at(0).at(0)) : 0;
    EXPECT_EQ(bytes % (1 << 20), 0U) << "a whole number of MiB";
    return {bytes, std::to_string(bytes >> 20) + " MiB"};
}

void save_completed_backup(const std::string& id) {
    ASSERT_OK(
        backup::save_backup_history({{id, config::BackupType::full, config::BackupStatus::completed,
                                      0, config::now_utc(), false, false, std::nullopt}}));
}

// A statement longer than the server takes (a row past its max_allowed_packet, as a row grown by
// updates can be) is stopped at that size and fails its table with the limit named, however soon
// the server would close the connection on it; the table beside it still loads.
TEST(BackupCommandsTest, RestoreOfAStatementTooLargeForTheServerFails) {
    ASSERT_OK(config::write_config(testutil::mariadb_config()));
    const auto server = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    const ServerLimit limit = server_limit(*server);
    ASSERT_OK(server->execute("DROP DATABASE IF EXISTS restore_large"));

    const std::string id = "H01-TAVO-01-04-2025-12-00-AM";
    save_completed_backup(id);
    testutil::TempDir dir;
    std::ofstream(dir.path() / "large.sql") << "DROP TABLE IF EXISTS large;\nCREATE TABLE large (v "
                                               "LONGTEXT);\nINSERT INTO large VALUES ('"
                                            << std::string(limit.bytes + (1 << 20), 'x') << "');\n";
    std::ofstream(dir.path() / "small.sql")
        << "CREATE TABLE small (v INT);\nINSERT INTO small VALUES (1);\n";
    auto zip =
        infra::ZipWriter::create(backup::backups_dir().value() / backup::backup_zip_name(id));
    ASSERT_OK(zip);
    std::ofstream(dir.path() / "manifest.json") << "{}";
    ASSERT_OK(zip->add_file("manifest.json", dir.path() / "manifest.json"));
    ASSERT_OK(zip->add_file("restore_large/tables/large.sql", dir.path() / "large.sql"));
    ASSERT_OK(zip->add_file("restore_large/tables/small.sql", dir.path() / "small.sql"));
    ASSERT_OK(zip->finish());

    const auto restored = tavo({"restore", "--latest"});
    EXPECT_EQ(restored.status, 1);
    EXPECT_EQ(restored.out, "  Restoring backup " + id + "...\n");
    EXPECT_NE(restored.err.find("Error: Restore failed, nothing was changed: "),
              std::string::npos)
        << restored.err;
    EXPECT_NE(restored.err.find("(restore_large/tables/large.sql); first error: "
                                "Validation failed: restore_large/tables/large.sql holds a "
                                "statement larger than the server's max_allowed_packet (" +
                                limit.text + "): raise it with SET GLOBAL max_allowed_packet\n"),
              std::string::npos)
        << restored.err;
    // Nothing of the backup was put in place, not even the table that loaded.
    const auto databases = server->query("SHOW DATABASES LIKE 'restore\\_large'");
    ASSERT_OK(databases);
    EXPECT_TRUE(databases->rows.empty());
}

// However large a statement an archive holds, the program holds no more of it than the server
// would take: a statement of 1 GiB (kept small in the archive by its repeated bytes) fails with
// the limit named while the program stays far below its size.
TEST(BackupCommandsTest, RestoreOfAGiganticStatementKeepsItsMemory) {
    ASSERT_OK(config::write_config(testutil::mariadb_config()));
    const auto server = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    const ServerLimit limit = server_limit(*server);
    ASSERT_LE(limit.bytes, 64U << 20) << "the test server's limit leaves room below 256 MiB";
    const std::string id = "H01-TAVO-01-05-2025-12-00-AM";
    save_completed_backup(id);

    testutil::TempDir dir;
    infra::DeflatePool threads(2);
    auto deflated = infra::DeflateFile::create(dir.path() / "huge.deflate",
                                               infra::FileAccess::private_, threads);
    ASSERT_OK(deflated);
    ASSERT_OK(deflated->write("CREATE TABLE huge (v LONGTEXT);\nINSERT INTO huge VALUES ('"));
    const std::string block(4 << 20, 'x');
    for (int i = 0; i < 256; ++i) {  // 1 GiB
        ASSERT_OK(deflated->write(block));
    }
    ASSERT_OK(deflated->write("');\n"));
    const auto data = deflated->finish();
    ASSERT_OK(data);
    auto zip =
        infra::ZipWriter::create(backup::backups_dir().value() / backup::backup_zip_name(id));
    ASSERT_OK(zip);
    ASSERT_OK(zip->add_data("manifest.json", "{}"));
    ASSERT_OK(zip->add_deflated("restore_huge/tables/huge.sql", *data));
    ASSERT_OK(zip->finish());

    const auto restored = tavo({"restore", "--latest"});
    EXPECT_EQ(restored.status, 1);
    EXPECT_NE(restored.err.find("; first error: Validation failed: restore_huge/tables/huge.sql "
                                "holds a statement larger than the server's max_allowed_packet (" +
                                limit.text + "): raise it with SET GLOBAL max_allowed_packet\n"),
              std::string::npos)
        << restored.err;
    // The largest child this test waited for: the program.
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 256L * 1024) << "KiB at the peak";
    EXPECT_OK(server->execute("DROP DATABASE IF EXISTS restore_huge"));
}

TEST(BackupCommandsTest, BinlogShipAndStatus) {
    testutil::TempDir share;
    config::CorlenConfig config = testutil::mariadb_config();
    config.lan = {true, share.path().string(), true};
    ASSERT_OK(config::write_config(config));
    // At least one closed log to ship.
    ASSERT_OK(infra::create_mysql_pool(testutil::mariadb_root_settings(), 1)
                  ->execute("FLUSH BINARY LOGS"));

    const auto before = tavo({"binlog", "status"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_TRUE(before.out.starts_with("\nBINLOG STATUS\n\n┌")) << before.out;
    for (const char* row :
         {"│ LAN Enabled +┆ Yes +│", "│ Current Master File +┆ tavo-bin\\.[0-9]+ +│",
          "│ Current Master Position +┆ [0-9]+ +│", "│ Files Pending +┆ [1-9][0-9]* +│",
          "│ LAN Last Shipped +┆ — +│", "│ LAN Last Shipped At +┆ — +│",
          "│ LAN Total Shipped +┆ 0 +│"}) {
        EXPECT_TRUE(std::regex_search(before.out, std::regex(row))) << row << "\n" << before.out;
    }
    EXPECT_EQ(before.out.find("LAN Last Error"), std::string::npos);

    const auto shipped = tavo({"binlog", "lan-ship"});
    EXPECT_EQ(shipped.status, 0) << shipped.err;
    EXPECT_TRUE(shipped.out.starts_with("  Shipping binlogs to LAN...\n")) << shipped.out;
    EXPECT_TRUE(std::regex_search(
        shipped.out, std::regex("\n  ✓ Binlog LAN shipping completed!\n┌[^]*│ Metric +┆ Value +│"
                                "[^]*│ Files Shipped +┆ [1-9][0-9]* +│[^]*│ Bytes Shipped +┆ "
                                "[0-9]+ KB +│[^]*│ Duration +┆ [0-9]+s +│\n└[─┴]+┘\n\n$")))
        << shipped.out;
    EXPECT_EQ(shipped.out.find("Errors"), std::string::npos);

    const auto after = tavo({"binlog", "status"});
    EXPECT_TRUE(std::regex_search(after.out, std::regex("│ Files Pending +┆ 0 +│"))) << after.out;
    EXPECT_TRUE(std::regex_search(
        after.out,
        std::regex("│ LAN Last Shipped At +┆ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} +│")))
        << after.out;

    // Shipping switched off: the server is not asked, the stored state is still shown.
    config.lan.binlog_enabled = false;
    ASSERT_OK(config::write_config(config));
    const auto off = tavo({"binlog", "status"});
    EXPECT_TRUE(std::regex_search(off.out, std::regex("│ LAN Enabled +┆ No +│"))) << off.out;
    EXPECT_TRUE(std::regex_search(off.out, std::regex("│ Current Master Position +┆ — +│")))
        << off.out;
    EXPECT_TRUE(
        std::regex_search(off.out, std::regex("│ LAN Last Shipped +┆ tavo-bin\\.[0-9]+ +│")))
        << off.out;
    const auto refused = tavo({"binlog", "lan-ship"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: Invalid configuration: LAN binlog shipping is not enabled in "
              "configuration.\n");
}

}  // namespace
}  // namespace corlen::cli_runner
