// The loops that back up and ship binary logs, against the test MariaDB server: the remote
// "trigger_backup" command, the scheduler's runs (one refused while another is under way is a
// skipped run, not a failure) and the LAN binary-log loop.
#include <fstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "backup/binlog.hpp"
#include "backup/history.hpp"
#include "backup/run.hpp"
#include "config/paths.hpp"
#include "daemon/loops/backup_scheduler.hpp"
#include "daemon/loops/binlog_loop.hpp"
#include "daemon/loops/command_listener.hpp"
#include "daemon/loops/loop_fixtures.hpp"
#include "firestore/convert.hpp"
#include "infra/files.hpp"
#include "support/firestore_setup.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// Backup ids have minutes only: a second run in the same minute is refused, so each test run
// starts from an empty history.
void forget_backups() {
    // Neither removal reports an error when its path is absent, so a test can call this whether or
    // not a backup was made. Files and history go together so that neither outlives the other.
    std::filesystem::remove_all(backup::backups_dir().value().path());
    std::filesystem::remove(backup::backup_history_path());
}

// ASSERT macros work only in functions returning void, so a wrong count is recorded with
// ADD_FAILURE and the caller gets nullopt. An unreadable history fails the same way as an empty
// one or one with two records.
std::optional<config::BackupRecord> only_backup() {
    const auto records = backup::list_backups();
    if (!records || records->size() != 1) {
        ADD_FAILURE() << "not one backup in the history";
        return std::nullopt;
    }
    return records->front();
}

// Gives each test a complete configuration that joins the test MariaDB server to the fake Google
// server. The derived binary-log fixture builds on this SetUp and then changes the configuration
// it wrote.
class MariaDbLoopsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hospital "H01" of the test server, with the fake Google server's key.
        config::CorlenConfig config = testutil::mariadb_config();
        // Set to H1 because the document paths used in these tests, such as
        // hospital/H1/commands/b1, contain that code.
        config.hospital_code = "H1";
        config.gcs_credentials_path = m_setup.key_path().string();
        ASSERT_OK(config::write_config(config));
        m_setup.google().create_bucket(std::string(backup::k_backup_bucket));
    }
    // The key lets a backup upload too, into the fake server's bucket.
    testutil::FirestoreSetup m_setup;
    // Members are built in declaration order, so m_setup must stay above this line: its fake
    // server has to exist before its address can be put in the environment.
    testutil::ScopedEnv m_storage{"STORAGE_EMULATOR_HOST", m_setup.google().emulator_host()};
    LogFile m_log;
};

TEST_F(MariaDbLoopsTest, TriggerBackupRunsTheTypeAsked) {
    // The command is stored as a document, so this first part covers the whole route: the listener
    // finds it, runs it and writes the outcome back into the same document.
    m_setup.google().put_document("hospital/H1/commands/b1",
                                  command_fields("trigger_backup", Json{{"backup_type", "partial"}},
                                                 firestore::timestamp_text(config::now_utc())));
    StateLog cloud_key;
    // One pass both picks up the command and runs the backup to its end, which is why the history
    // can be checked straight afterwards.
    const ListenerPass pass = command_listener_pass(cloud_key);
    ASSERT_EQ(pass.commands.size(), 1U);
    const auto partial = only_backup();
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->type, config::BackupType::partial);
    const std::string result = stored_text(m_setup.google(), "hospital/H1/commands/b1", "result");
    // Size and duration differ from run to run, so only the fixed beginning with the id and the
    // closing "s" of the seconds are compared.
    EXPECT_TRUE(result.starts_with("Backup completed: id=" + partial->id + ", size=")) << result;
    EXPECT_TRUE(result.ends_with("s")) << result;

    // Only the exact lower-case "partial" selects a partial backup here. "PARTIAL" and a missing
    // parameter both lead to a full one, and the command still succeeds.
    const struct {
        const char* what;
        Json params;
    } full_ones[] = {
        {"in capitals", Json{{"backup_type", "PARTIAL"}}},
        {"not given", Json::object()},
    };
    for (const auto& c : full_ones) {
        SCOPED_TRACE(c.what);
        forget_backups();
        // run_command takes parameters in Firestore's typed form, so the plain value "PARTIAL"
        // becomes {"stringValue": "PARTIAL"}. The empty object stays empty, which is the "not
        // given" case.
        firestore::Fields params = firestore::Fields::object();
        for (const auto& [name, value] : c.params.items()) {
            params[name] = {{"stringValue", value}};
        }
        EXPECT_TRUE(run_command("trigger_backup", params, config::DeploymentMode::docker).success);
        const auto full = only_backup();
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(full->type, config::BackupType::full);
    }
    // A parameter of the wrong Firestore type is not an error: an integerValue counts as no type
    // given, and the backup is full.
    firestore::Fields mistyped = firestore::Fields::object();
    mistyped["backup_type"] = {{"integerValue", "1"}};
    forget_backups();
    EXPECT_TRUE(run_command("trigger_backup", mistyped, config::DeploymentMode::docker).success);
    EXPECT_EQ(only_backup()->type, config::BackupType::full);
}

TEST_F(MariaDbLoopsTest, ScheduledRunsCompleteFailOrAreSkipped) {
    EXPECT_EQ(run_scheduled_backup({true, 6, "partial", std::nullopt}), ScheduledRun::completed);
    const auto made = only_backup();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->type, config::BackupType::partial);
    const Lines lines = m_log.new_loop_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "INFO Backup scheduler: starting Partial backup");
    EXPECT_TRUE(lines[1].starts_with("INFO Backup scheduler: completed in ") &&
                lines[1].ends_with("MB, id=" + made->id))
        << lines[1];

    // Another run holds the backup's lock, in this process or another.
    forget_backups();
    // flock locks belong to the open file description, so a lock taken through this separate open
    // blocks the scheduler even though both are in one process.
    const int fd = ::open((config::config_dir() / "backup.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The type is matched by case here too: "Partial" is not "partial", so the log below speaks of
    // a Full backup.
    EXPECT_EQ(run_scheduled_backup({true, 6, "Partial", std::nullopt}), ScheduledRun::skipped);
    ::close(fd);
    // The starting line comes before the lock is tried, so a skipped run leaves two lines, the
    // second a WARN and not an ERROR.
    EXPECT_EQ(m_log.new_loop_lines(),
              (Lines{"INFO Backup scheduler: starting Full backup",
                     "WARN Backup scheduler: another backup or a restore is running, skipping "
                     "this run"}));
    // The history was deleted just above, so a file here would mean that the skipped run had
    // recorded something.
    EXPECT_FALSE(std::filesystem::exists(backup::backup_history_path()));

    // A failure nobody watched raises the hospital's alert; a skipped run did not.
    EXPECT_TRUE(alert_documents(m_setup.google()).empty());
    // Without a password the run fails with a fixed message, which lets the exact text be compared
    // in both the log and the alert.
    change_config([](config::CorlenConfig& c) { c.mysql_password.clear(); });
    // An empty type also means a full backup.
    EXPECT_EQ(run_scheduled_backup({true, 6, "", std::nullopt}), ScheduledRun::failed);
    const Lines failed = m_log.new_loop_lines();
    ASSERT_EQ(failed.size(), 3U);
    EXPECT_EQ(failed[0], "INFO Backup scheduler: starting Full backup");
    const std::string reason =
        "MySQL connection failed: MySQL password is not configured. Set it in Settings.";
    EXPECT_EQ(failed[1], "ERROR Backup scheduler: backup failed: " + reason);
    EXPECT_TRUE(
        failed[2].starts_with("INFO Backup scheduler alert pushed: Scheduled backup "
                              "failed ("))
        << failed[2];
    const auto alerts = alert_documents(m_setup.google());
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0]["severity"]["stringValue"], "critical");
    EXPECT_EQ(alerts[0]["category"]["stringValue"], "backup");
    EXPECT_EQ(alerts[0]["title"]["stringValue"], "Scheduled backup failed");
    EXPECT_EQ(alerts[0]["message"]["stringValue"], reason);
}

// Adds a root connection for rotating the server's binary logs, and a temporary directory that
// plays the LAN share.
class BinlogLoopTest : public MariaDbLoopsTest {
  protected:
    void SetUp() override {
        // The base SetUp writes the configuration that enable() then modifies, so it has to run
        // first.
        MariaDbLoopsTest::SetUp();
        m_pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
        enable();
    }
    void enable(bool lan = true, bool binlog = true, bool path = true) {
        const std::string share = (m_dir.path() / "share").string();
        // The order inside c.lan is switch, path, binary logs, unlike the parameters of enable().
        // An empty path stands for "not set".
        change_config([&](config::CorlenConfig& c) { c.lan = {lan, path ? share : "", binlog}; });
    }
    // Closes the server's current log, and marks every closed log before it shipped, so exactly
    // one waits.
    void leave_one_to_ship() {
        // Each flush closes the current log and opens a new one. Starting from at least one log,
        // two flushes guarantee the three that the index below needs.
        for (int i = 0; i < 2; ++i) {
            ASSERT_OK(m_pool->execute("FLUSH BINARY LOGS"));
        }
        const auto logs = m_pool->query("SHOW BINARY LOGS");
        ASSERT_TRUE(logs && logs->rows.size() >= 3);
        // The current log last, the one just closed before it, and the marker before that.
        const std::string marker = logs->rows[logs->rows.size() - 3][0].value_or("");
        // With logs 1 to 5, number 5 is current, 4 was just closed and 3 (index 5 - 3 = 2) becomes
        // the marker, so the next pass ships number 4 alone.
        const auto text = backup::binlog_state_json({marker, std::nullopt, 0, std::nullopt});
        ASSERT_OK(text);
        ASSERT_OK(infra::write_file_atomic(backup::binlog_state_path(), *text));
    }

    testutil::TempDir m_dir;
    std::unique_ptr<infra::MySqlPool> m_pool;
};

TEST_F(BinlogLoopTest, ShipsWhenAllThreeSettingsAllowAndSaysSoOnlyWhenItShipped) {
    leave_one_to_ship();
    const BinlogPass shipped = lan_binlog_pass();
    ASSERT_EQ(shipped.end, BinlogPass::End::shipped) << m_log.text();
    ASSERT_TRUE(shipped.result.has_value());
    EXPECT_EQ(shipped.result->files_shipped, 1U);
    // Bytes and seconds are taken from the result itself, so the line must agree with what the
    // pass returned.
    EXPECT_EQ(
        m_log.new_loop_lines(),
        (Lines{fmt::format("INFO LAN binlog shipping: shipped 1 files ({} bytes) in {}s",
                           shipped.result->bytes_shipped, shipped.result->duration_seconds)}));

    // With nothing to send the pass still ends as shipped; the zero file count is what tells the
    // two apart.
    const BinlogPass nothing = lan_binlog_pass();
    EXPECT_EQ(nothing.end, BinlogPass::End::shipped);
    EXPECT_EQ(nothing.result->files_shipped, 0U);
    EXPECT_EQ(m_log.new_loop_lines(), Lines{}) << "no line when nothing was closed meanwhile";
}

TEST_F(BinlogLoopTest, SettingsReadAtEveryPass) {
    // Each row turns off one setting and leaves the other two on, so any one of them is shown to
    // be enough to disable shipping.
    const struct {
        const char* what;
        bool lan, binlog, path;
    } off[] = {
        {"share off", false, true, true},
        {"shipping off", true, false, true},
        {"no path", true, true, false},
    };
    for (const auto& c : off) {
        SCOPED_TRACE(c.what);
        enable(c.lan, c.binlog, c.path);
        EXPECT_EQ(lan_binlog_pass().end, BinlogPass::End::disabled);
        EXPECT_EQ(m_log.new_loop_lines(), (Lines{"DEBUG LAN binlog shipping: disabled, skipping"}));
    }
    // All three settings go back on, which leaves the missing hospital code as the cause of the
    // failure.
    enable();
    change_config([](config::CorlenConfig& c) { c.hospital_code.clear(); });
    EXPECT_EQ(lan_binlog_pass().end, BinlogPass::End::failed);
    EXPECT_EQ(m_log.new_loop_lines(),
              (Lines{"ERROR LAN binlog shipping: failed: Invalid configuration: Hospital code is "
                     "not set. Configure it in Settings."}));

    // The temporary stream is closed at the end of this statement, so the broken table header is
    // on disk before the pass reads it.
    std::ofstream(config::config_file_path()) << "[lan\n";
    EXPECT_EQ(lan_binlog_pass().end, BinlogPass::End::no_config);
    EXPECT_TRUE(m_log.one_new_line("WARN LAN binlog shipping: failed to load config: "));
}

}  // namespace
}  // namespace corlen::daemon
