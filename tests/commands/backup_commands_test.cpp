// The backup commands against the test MariaDB server (scripts/test-mariadb): backups and restores
// through the commands, their answers and texts, and the history they leave.
#include "commands/backup_commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "backup/history.hpp"
#include "backup/lan_path.hpp"
#include "backup/run_lock.hpp"
#include "command_call.hpp"
#include "config/config.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mariadb_config.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

class BackupCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(backup::backup_history_path());
        save();
    }
    void save() { ASSERT_OK(config::write_config(m_config)); }
    std::size_t history_size() {
        const auto history = backup::load_backup_history();
        EXPECT_TRUE(history.has_value());
        return history ? history->records.size() : 0;
    }

    config::CorlenConfig m_config = testutil::mariadb_config();
};

TEST_F(BackupCommands, OnlyTheTwoExactTypeWordsStartABackup) {
    for (const char* args :
         {R"({"type": "Full"})", R"({"type": "PARTIAL"})", R"({"type": " partial"})",
          R"({"type": ""})", R"({"type": "incremental"})"}) {
        EXPECT_EQ(error_text(call(start_backup, "start_backup", Json::parse(args))),
                  "Invalid backup type")
            << args;
    }
    EXPECT_EQ(
        error_text(call(start_backup, "start_backup", Json::parse(R"({"type": null})"))),
        "invalid args `type` for command `start_backup`: invalid type: null, expected a string");
    EXPECT_EQ(history_size(), 0U);
    EXPECT_EQ(answer_json(call(get_backup_history, "get_backup_history")), Json::array());
}

TEST_F(BackupCommands, WithoutAHospitalCodeNothingIsRecorded) {
    m_config.hospital_code.clear();
    save();
    EXPECT_EQ(error_text(call(start_backup, "start_backup", Json::parse(R"({"type": "full"})"))),
              "Invalid configuration: Hospital code is not set. Configure it in Settings.");
    EXPECT_EQ(history_size(), 0U);
}

// Ids name the minute, so one test makes one backup; the older records are written by hand.
TEST_F(BackupCommands, HistoryIsNewestFirstAndOnlyACompletedFullBackupRestores) {
    const auto at = [](int day) {
        return config::UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / day));
    };
    ASSERT_OK(backup::save_backup_history(
        {{"H01-TAVO-01-01-2025-12-00-AM", config::BackupType::partial,
          config::BackupStatus::completed, 3, at(1), true, false, std::nullopt},
         {"H01-TAVO-02-01-2025-12-00-AM", config::BackupType::full, config::BackupStatus::failed, 0,
          at(2), false, false, "MySQL connection failed: refused"}}));
    const Json full =
        answer_json(call(start_backup, "start_backup", Json::parse(R"({"type": "full"})")));
    ASSERT_EQ(full.size(), 4U) << full.dump();
    EXPECT_EQ(full["success"], true);
    EXPECT_TRUE(full["size_mb"].is_number_unsigned());
    EXPECT_TRUE(full["duration_seconds"].is_number_unsigned());
    const std::string id = full["backup_id"];

    const Json history = answer_json(call(get_backup_history, "get_backup_history"));
    ASSERT_EQ(history.size(), 3U) << history.dump();
    EXPECT_EQ(history[0]["id"], id);
    EXPECT_EQ(history[0]["status"], "completed");
    EXPECT_FALSE(history[0].contains("error"));
    EXPECT_EQ(history[1].dump(),
              R"({"id":"H01-TAVO-02-01-2025-12-00-AM","type":"full","status":"failed","size_mb":0,)"
              R"("created_at":"2025-01-02T00:00:00Z","uploaded":false,"lan_copied":false,)"
              R"("error":"MySQL connection failed: refused"})");
    EXPECT_EQ(
        history[2].dump(),
        R"({"id":"H01-TAVO-01-01-2025-12-00-AM","type":"partial","status":"completed",)"
        R"("size_mb":3,"created_at":"2025-01-01T00:00:00Z","uploaded":true,"lan_copied":false})");

    EXPECT_EQ(error_text(call(restore_backup, "restore_backup",
                              Json::parse(R"({"backupId": "H01-TAVO-02-01-2025-12-00-AM"})"))),
              "Validation failed: Backup 'H01-TAVO-02-01-2025-12-00-AM' is not in completed "
              "state (status: Failed): only a completed backup can be restored");
    EXPECT_TRUE(error_text(call(restore_backup, "restore_backup",
                                Json::parse(R"({"backupId": "H01-TAVO-01-01-2025-12-00-AM"})")))
                    .starts_with("Validation failed: Backup 'H01-TAVO-01-01-2025-12-00-AM' is a "
                                 "partial backup"));
    EXPECT_EQ(answer_json(call(restore_backup, "restore_backup", Json{{"backupId", id}})),
              Json(nullptr));
}

TEST_F(BackupCommands, APartialBackupAndAFailedOne) {
    const Json partial =
        answer_json(call(start_backup, "start_backup", Json::parse(R"({"type": "partial"})")));
    const Json history = answer_json(call(get_backup_history, "get_backup_history"));
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["id"], partial["backup_id"]);
    EXPECT_EQ(history[0]["type"], "partial");

    // A run that fails is recorded with its error and answers the same text.
    fs::remove_all(backup::backup_history_path());
    m_config.mysql_password = "wrong";
    save();
    const std::string failure =
        error_text(call(start_backup, "start_backup", Json::parse(R"({"type": "full"})")));
    const Json failed = answer_json(call(get_backup_history, "get_backup_history"));
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0]["status"], "failed");
    EXPECT_EQ(failed[0]["error"], failure);
}

TEST_F(BackupCommands, RestoreTextsForAnUnknownIdAndAWrongKey) {
    EXPECT_EQ(error_text(call(restore_backup, "restore_backup",
                              Json::parse(R"({"backupId": "H01-TAVO-01-01-2025-01-00-AM"})"))),
              "Backup 'H01-TAVO-01-01-2025-01-00-AM' not found");
    EXPECT_EQ(
        error_text(call(restore_backup, "restore_backup", Json::parse(R"({"backup_id": "x"})"))),
        "invalid args `backupId` for command `restore_backup`: command restore_backup missing "
        "required key backupId");
}

// While a backup or restore holds the lock (here: the test), a second one gets the module's text.
TEST_F(BackupCommands, ASecondRunIsRefusedWhileOneRuns) {
    auto lock = backup::RunLock::acquire(backup::k_backup_lock_file, backup::k_backup_busy_message);
    ASSERT_OK(lock);
    const std::string busy(backup::k_backup_busy_message);
    EXPECT_EQ(error_text(call(start_backup, "start_backup", Json::parse(R"({"type": "full"})"))),
              busy);
    EXPECT_EQ(history_size(), 0U);
}

TEST_F(BackupCommands, BinlogShippingAndItsStatus) {
    testutil::TempDir share;
    m_config.lan = {.enabled = true, .path = share.path().string(), .binlog_enabled = false};
    save();
    const Json off = answer_json(call(get_binlog_status, "get_binlog_status"));
    EXPECT_EQ(off.dump(),
              R"({"lan_enabled":false,"lan_last_shipped_file":null,"lan_last_shipped_at":null,)"
              R"("lan_total_shipped":0,"lan_last_error":null,"current_master_file":null,)"
              R"("current_master_position":null,"files_pending":0})");
    EXPECT_EQ(error_text(call(ship_binlogs_lan, "ship_binlogs_lan")),
              "Invalid configuration: LAN binlog shipping is not enabled in configuration.");

    m_config.lan = {.enabled = false, .path = share.path().string(), .binlog_enabled = true};
    save();
    EXPECT_EQ(error_text(call(ship_binlogs_lan, "ship_binlogs_lan")),
              "Invalid configuration: LAN backup is not enabled or path is not configured.");

    m_config.lan.enabled = true;
    save();
    const Json on = answer_json(call(get_binlog_status, "get_binlog_status"));
    EXPECT_EQ(on["lan_enabled"], true);
    EXPECT_TRUE(on["current_master_file"].is_string()) << on.dump();
    const Json shipped = answer_json(call(ship_binlogs_lan, "ship_binlogs_lan"));
    EXPECT_EQ(shipped["errors"], Json::array()) << shipped.dump();
    EXPECT_EQ(answer_json(call(get_binlog_status, "get_binlog_status"))["files_pending"], 0);
}

TEST_F(BackupCommands, LanPathAnswersNullOrItsOwnText) {
    testutil::TempDir dir;
    EXPECT_EQ(answer_json(call(validate_lan_path, "validate_lan_path",
                               Json{{"path", dir.path().string()}})),
              Json(nullptr));
    EXPECT_FALSE(fs::exists(dir.path() / backup::k_lan_probe_file));
    EXPECT_EQ(error_text(call(validate_lan_path, "validate_lan_path",
                              Json{{"path", (dir.path() / "none").string()}})),
              "Path does not exist");
    EXPECT_EQ(history_size(), 0U);
}

}  // namespace
}  // namespace corlen::commands
