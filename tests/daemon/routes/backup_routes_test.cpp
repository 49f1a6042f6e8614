// The backup routes of the built daemon where no database is reached: the body rules, the
// answers that stop a restore before it starts, the history listing, and the run lock that
// backups and restores share.
#include <fstream>

#include <gtest/gtest.h>

#include "backup/history.hpp"
#include "backup/run_lock.hpp"
#include "config/config.hpp"
#include "daemon/test_daemon.hpp"
#include "infra/file_lock.hpp"
#include "support/expected.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono;
using testutil::TestDaemon;

// The ids carry day, month and year in that order, then the time: "01-02-2025-12-00-AM" is
// midnight on 1 February 2025, which matches day(2) in the record that uses it.
const std::string k_full_id = "H1-TAVO-01-01-2025-12-00-AM";
const std::string k_failed_id = "H1-TAVO-01-02-2025-12-00-AM";
const std::string k_partial_id = "H1-TAVO-01-03-2025-12-00-AM";

// Midnight UTC on the first of the given month of 2025, so day(3) is 2025-03-01T00:00:00Z. Records
// a month apart have an unmistakable order.
config::UtcTime day(int month) {
    return config::UtcTime(sys_days{year{2025} / month / 1});
}

// The daemon runs on a configuration that has a hospital code but no MySQL password. Tests that
// need another state rewrite the configuration while the daemon runs, and it applies from the next
// request.
class BackupRoutesTest : public testutil::PrivateNetwork, public ::testing::Test {
  protected:
    void SetUp() override {
        config::CorlenConfig config = config::default_config();
        config.hospital_code = "H1";
        m_daemon.write_config(config);
        m_daemon.start();
    }

    // A completed full backup, a failed one and a completed partial one, oldest first.
    static void write_history(bool with_full) {
        // Without the full backup the history holds nothing that can be restored, which the
        // restore refusals rely on. The 250 ms on the partial record make its listed time end in
        // ".250Z", while whole seconds are listed without a fraction.
        std::vector<config::BackupRecord> records = {
            {k_failed_id, config::BackupType::full, config::BackupStatus::failed, 0, day(2), false,
             false, "dump failed"},
            {k_partial_id, config::BackupType::partial, config::BackupStatus::completed, 3,
             day(3) + 250ms, true, false, std::nullopt}};
        if (with_full) {
            // Goes to the front because it is the oldest record. The file is kept oldest first,
            // and the listing route turns the order round.
            records.insert(records.begin(),
                           {k_full_id, config::BackupType::full, config::BackupStatus::completed,
                            12, day(1), true, true, std::nullopt});
        }
        ASSERT_OK(backup::save_backup_history(records));
    }

    TestDaemon m_daemon;
};

TEST_F(BackupRoutesTest, HistoryIsListedNewestFirstWithErrorsOnlyWhereThereAreSome) {
    // No history has been written yet, and that is answered as an empty list, not as an error.
    EXPECT_EQ(m_daemon.get("/api/backup/list").body, "[]");
    write_history(true);
    const auto reply = m_daemon.get("/api/backup/list");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"([{"id":"H1-TAVO-01-03-2025-12-00-AM","type":"partial","status":"completed",)"
              R"("size_mb":3,"created_at":"2025-03-01T00:00:00.250Z","uploaded":true,)"
              R"("lan_copied":false},)"
              R"({"id":"H1-TAVO-01-02-2025-12-00-AM","type":"full","status":"failed",)"
              R"("size_mb":0,"created_at":"2025-02-01T00:00:00Z","uploaded":false,)"
              R"("lan_copied":false,"error":"dump failed"},)"
              R"({"id":"H1-TAVO-01-01-2025-12-00-AM","type":"full","status":"completed",)"
              R"("size_mb":12,"created_at":"2025-01-01T00:00:00Z","uploaded":true,)"
              R"("lan_copied":true}])");
    // An integer where the id should be a string makes the history unreadable. The stream is a
    // temporary, so the file is closed before the next request reads it.
    std::ofstream(backup::backup_history_path()) << "[[backups]]\nid = 5\n";
    const auto broken = m_daemon.get("/api/backup/list");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.starts_with("Invalid configuration: Failed to parse backup history: "))
        << broken.body;
}

TEST_F(BackupRoutesTest, RestoreStopsBeforeAnythingIsRead) {
    // Leaves only the failed and the partial backup, so every request below has to end in a
    // refusal, and k_full_id is a well-formed id that the history does not know.
    write_history(false);
    const std::string history = testutil::read_file(backup::backup_history_path());
    // A body may be an object or a sequence of the fields in order. "[null]" passes as a null
    // backup_id with "latest" left out, while "[]" is too short. A null is accepted for backup_id
    // but not for "latest". With "latest" set, the partial id beside it is not looked at, so the
    // answer is the general 404 and not one about that id.
    const struct {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 400, "Specify backup_id or set latest: true"},
        {R"({"backup_id":null,"latest":false})", 400, "Specify backup_id or set latest: true"},
        {R"([null])", 400, "Specify backup_id or set latest: true"},
        // Neither the failed nor the partial backup can be restored.
        {R"({"latest":true})", 404, "No completed backups found"},
        {R"({"latest":true,"backup_id":")" + k_partial_id + "\"}", 404,
         "No completed backups found"},
        {R"({"backup_id":")" + k_full_id + "\"}", 500, "Backup '" + k_full_id + "' not found"},
        {R"({"backup_id":")" + k_failed_id + "\"}", 500,
         "Validation failed: Backup '" + k_failed_id +
             "' is not in completed state (status: Failed): only a completed backup can be "
             "restored"},
        {R"({"latest":null})", 422,
         std::string(testutil::k_body_rejection) + "invalid type: null, expected a boolean"},
        {R"({"backup_id":5})", 422,
         std::string(testutil::k_body_rejection) + "invalid type: integer `5`, expected a string"},
        {"[]", 422,
         std::string(testutil::k_body_rejection) +
             "invalid length 0, expected struct RestoreRequest with 2 elements"},
        {R"("x")", 422,
         std::string(testutil::k_body_rejection) +
             R"(invalid type: string "x", expected struct RestoreRequest)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = m_daemon.post("/api/restore", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    // Byte for byte the same file: a refused restore leaves no trace in the history.
    EXPECT_EQ(testutil::read_file(backup::backup_history_path()), history);
}

TEST_F(BackupRoutesTest, CraftedBackupIdsAreRefusedBeforeAnyPathIsMade) {
    // The real full backup is in the history, so the ids below that differ from it by one
    // character, such as a leading dot or a trailing newline, must fail on their form and not
    // because nothing could match.
    write_history(true);
    const std::string history = testutil::read_file(backup::backup_history_path());
    // The id with a NUL needs its length given, or the string would end at "H1": the 27 characters
    // of the plain id and the NUL make 28.
    for (const std::string& id : std::vector<std::string>{
             "../../../etc/passwd", "..", "H1/../../x-TAVO-01-01-2025-12-00-AM",
             "../H1-TAVO-01-01-2025-12-00-AM", std::string("H1\0-TAVO-01-01-2025-12-00-AM", 28),
             "%2e%2e", "-rf", ".H1-TAVO-01-01-2025-12-00-AM", "H1-TAVO-01-01-2025-12-00-AM\n"}) {
        SCOPED_TRACE(id);
        // The body is built by the JSON library so that the NUL and the newline are escaped and
        // reach the daemon as part of the id, not as a malformed body.
        const auto reply =
            m_daemon.post("/api/restore", nlohmann::ordered_json{{"backup_id", id}}.dump());
        // The same prefix for every id shows that the form check answers, not the lookup, which
        // would say "not found".
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("Validation failed: Invalid backup ID '")) << reply.body;
    }
    EXPECT_EQ(testutil::read_file(backup::backup_history_path()), history);
    // Looks at the top level of /tmp for a leftover restore folder, which would mean that a
    // refused id had got as far as unpacking.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tavo-restore"))
            << "nothing was extracted: " << entry.path();
    }
}

TEST_F(BackupRoutesTest, BackupAndRestoreAreRefusedWhileARunHoldsTheLock) {
    config::CorlenConfig config = TestDaemon::read_config();
    // With a password set, the refusal of the backup cannot come from the missing password that
    // BackupBodyAndConfigurationErrors runs into.
    config.mysql_password = "pw";
    m_daemon.write_config(config);
    write_history(true);
    // Another process's backup or restore, as far as the lock tells.
    auto held = infra::FileLock::try_acquire(TestDaemon::k_config_dir / backup::k_backup_lock_file);
    ASSERT_OK(held);
    // Two layers: the outer one tells whether trying the lock worked at all, the inner one whether
    // it was obtained. The value has to stay in scope to the end of the test, because the lock is
    // what the daemon must run into.
    ASSERT_TRUE(held->has_value());
    const std::string busy = "Another backup or restore is already running. Try again later.";
    // The last body is the sequence form, with the backup id in first place. The explicit strings
    // give all three pairs one type, which a braced list in a range loop needs.
    for (const auto& [target, body] :
         {std::pair{"/api/restore", std::string(R"({"latest":true})")},
          std::pair{"/api/backup", std::string(R"({"type":"full"})")},
          std::pair{"/api/restore", std::string("[\"" + k_full_id + "\"]")}}) {
        SCOPED_TRACE(body);
        const auto reply = m_daemon.post(target, std::string(body));
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.body, busy);
    }
    ASSERT_OK(backup::list_backups());
    // The three records from write_history and no more: a backup refused by the lock is not
    // recorded as a failed one.
    EXPECT_EQ(backup::list_backups()->size(), 3U) << "no backup record was added";
}

TEST_F(BackupRoutesTest, BackupBodyAndConfigurationErrors) {
    // The accepted body shows two rules at once: the type is read without regard to case, and an
    // unknown field is ignored. It gets past the body check, so its answer is a 500 from the work
    // and not a 422.
    const struct {
        const char* body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 422, std::string(testutil::k_body_rejection) + "missing field `type`"},
        {R"({"type":null})", 422,
         std::string(testutil::k_body_rejection) + "invalid type: null, expected a string"},
        {"[]", 422,
         std::string(testutil::k_body_rejection) +
             "invalid length 0, expected struct BackupRequest with 1 element"},
        // The type is read; the work then fails on the missing MySQL password.
        {R"({"type":"PARTIAL","other":1})", 500,
         "Cannot connect to MySQL. Check database settings."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = m_daemon.post("/api/backup", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
    }
    // The default configuration has neither a hospital code nor a password. The answer names the
    // code, so that is checked before the database is tried.
    m_daemon.write_config(config::default_config());
    const auto no_code = m_daemon.post("/api/backup", R"({"type":"full"})");
    EXPECT_EQ(no_code.status, 500);
    EXPECT_EQ(no_code.body,
              "Invalid configuration: Hospital code is not set. Configure it in Settings.");
    // The LAN copy is off here as well, but the missing code is reported first. The body plays no
    // part in the answer.
    const auto lan_off = m_daemon.post("/api/lan/binlog/ship", R"({"ignored":true})");
    EXPECT_EQ(lan_off.status, 500);
    EXPECT_EQ(lan_off.body,
              "Invalid configuration: Hospital code is not set. Configure it in Settings.");
    // With the code filled in, the same request gets one check further and stops at the LAN
    // settings.
    config::CorlenConfig config = config::default_config();
    config.hospital_code = "H1";
    m_daemon.write_config(config);
    const auto shipped = m_daemon.post("/api/lan/binlog/ship");
    EXPECT_EQ(shipped.status, 500);
    EXPECT_EQ(shipped.body,
              "Invalid configuration: LAN backup is not enabled or path is not configured.");
}

}  // namespace
}  // namespace corlen::daemon
