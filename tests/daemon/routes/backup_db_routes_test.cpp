// The backup routes of the built daemon against the test MariaDB server: a backup and a restore
// through the API, and binary logs shipped to a LAN share.
#include <gtest/gtest.h>

#include "daemon/test_daemon.hpp"
#include "infra/mysql_pool.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::TestDaemon;

// In the build tree's network namespace, where the test database listens.
class BackupDbRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_daemon.write_config(testutil::mariadb_config());
        m_daemon.start();
    }

    // Reads the name straight from the server, so the tests compare what the database holds and
    // not what the API reports. A stored SQL NULL comes back as "NULL". A failed query, or a
    // result of other than one row, gives an empty string, and a failed query also fails the test.
    std::string patient_name(int id) {
        const auto result = m_pool->query("SELECT full_name FROM tavo_im.patients WHERE id = " +
                                          std::to_string(id));
        EXPECT_TRUE(result.has_value());
        return result && result->rows.size() == 1 ? result->rows[0][0].value_or("NULL") : "";
    }

    // This fixture takes no private network, unlike those of the other route tests, so the daemon
    // is given a free port instead of its default one.
    TestDaemon m_daemon{TestDaemon::free_port()};
    std::unique_ptr<infra::MySqlPool> m_pool =
        infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
};

TEST_F(BackupDbRoutesTest, BackupThenRestoreTheLatest) {
    // Read before the backup is made, so the last check compares with the value the backup holds.
    const std::string name = patient_name(2);
    const auto made = m_daemon.post("/api/backup", R"({"type":"FULL"})", 300s);
    ASSERT_EQ(made.status, 200) << made.body;
    const auto result = testutil::json_body(made);
    // The parsed reply keeps its key order, so the comparison below fixes both the names of the
    // fields and their order.
    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"success", "backup_id", "size_mb", "duration_seconds"}));
    EXPECT_EQ(result["success"], true);
    const std::string id = result["backup_id"];
    EXPECT_TRUE(id.starts_with("H01-TAVO-")) << id;

    const auto listed = testutil::json_body(m_daemon.get("/api/backup/list"));
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["type"], "full") << "any type but \"partial\" is a full backup";
    EXPECT_EQ(listed[0]["status"], "completed");
    EXPECT_FALSE(listed[0].contains("error"));

    // Makes the live row differ from the backup. Without this change the final name check would
    // pass even if the restore did nothing.
    ASSERT_OK(m_pool->execute("UPDATE tavo_im.patients SET full_name = 'changed' WHERE id = 2"));
    // "latest" wins over "backup_id": no backup is called "x", yet the request succeeds and the
    // answer carries the id made above.
    const auto restored = m_daemon.post("/api/restore", R"({"latest":true,"backup_id":"x"})", 300s);
    ASSERT_EQ(restored.status, 200) << restored.body;
    // What it replaced and kept follows: the seeded tables, replaced by the backup's.
    EXPECT_TRUE(restored.body.starts_with(R"({"backup_id":")" + id +
                                          R"(","ok":true,"replaced_tables":[)"))
        << restored.body;
    EXPECT_NE(restored.body.find(R"("tavo_im.patients")"), std::string::npos) << restored.body;
    EXPECT_NE(restored.body.find(R"("kept_databases":[)"), std::string::npos) << restored.body;
    EXPECT_EQ(patient_name(2), name);
}

TEST_F(BackupDbRoutesTest, BinaryLogsAreShippedToTheShare) {
    const testutil::TempDir share;
    config::CorlenConfig config = testutil::mariadb_config();
    config.lan = {true, share.path().string(), true};
    // The daemon is already running from SetUp and is not restarted, so the route has to pick up
    // the LAN settings from the rewritten configuration.
    m_daemon.write_config(config);
    // Closes the binary log being written and opens a new one, so there is at least one finished
    // file to ship.
    ASSERT_OK(m_pool->execute("FLUSH BINARY LOGS"));
    const auto reply = m_daemon.post("/api/lan/binlog/ship");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto result = testutil::json_body(reply);
    // Only a lower bound, because the server may hold older logs from before this test.
    EXPECT_GE(result["files_shipped"].get<int>(), 1);
    EXPECT_GT(result["bytes_shipped"].get<int>(), 0);
    EXPECT_EQ(result["errors"], nlohmann::ordered_json::array());
    // Counts the compressed files really present in the folder named after the hospital code, so
    // the reported number is checked against the share itself.
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(share.path() / "H01" / "binlogs")) {
        files += entry.path().extension() == ".gz" ? 1 : 0;
    }
    EXPECT_EQ(files, result["files_shipped"].get<std::size_t>());
    const auto again = testutil::json_body(m_daemon.post("/api/lan/binlog/ship"));
    EXPECT_EQ(again["files_shipped"], 0) << "nothing new to ship";
}

}  // namespace
}  // namespace corlen::daemon
