// The backup schedule routes of the built daemon, and the configuration lock that keeps a PUT
// and another writer of `corlen.toml` from losing each other's change.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "daemon/test_daemon.hpp"
#include "support/expected.hpp"

namespace corlen::daemon {
namespace {

using testutil::TestDaemon;

// Replies are compared with this as whole text, so member order and the lack of spaces count as
// much as the values.
constexpr std::string_view k_default_schedule =
    R"({"enabled":true,"interval_hours":24,"backup_type":"full","backup_time":"02:00"})";

// C++ constructs bases before members and destroys them after, so PrivateNetwork is in place
// before m_daemon exists and outlives it. The fixture starts nothing itself: each test writes its
// configuration first and then calls start().
class ScheduleRoutesTest : public testutil::PrivateNetwork, public ::testing::Test {
  protected:
    TestDaemon m_daemon;
};

// Works in two phases on one running daemon: first with no daemon table in the file, then with a
// table in place and a chain of PUTs whose effects add up.
TEST_F(ScheduleRoutesTest, ScheduleIsReadFromTheFileAndChangedMemberByMember) {
    config::CorlenConfig config = config::default_config();
    config.hospital_code = "H1";
    m_daemon.write_config(config);
    m_daemon.start();
    // The whole daemon table gone: the default schedule, and a PUT writes a default table.
    config.daemon.reset();
    // Written past the running daemon, directly to the file. The replies below can show the
    // defaults only if the routes read the file again for a request instead of answering from what
    // was loaded at start.
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(m_daemon.get("/api/backup/schedule").body, k_default_schedule);
    const auto empty = m_daemon.put("/api/backup/schedule", "{}");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, k_default_schedule);
    config::CorlenConfig written = TestDaemon::read_config();
    // An empty object changes no member, yet the whole default table is now in the file, while
    // hospital_code, which lies outside that table, is kept.
    EXPECT_EQ(written.daemon, config::default_daemon_config());
    EXPECT_EQ(written.hospital_code, "H1");

    // Goes through m_daemon again, unlike the write above, because the checks at the end expect
    // the test daemon's own port and key in the table.
    m_daemon.write_config(written);
    // The cases depend on their order, as each starts from the schedule the one before left. The
    // second sends no `enabled` and still answers false from the first. A null member keeps its
    // value, and `backup_time` and unknown members are ignored: "05:00" is sent, "02:00" stays. An
    // array is read by position as enabled, interval, type. 4294967295 is the largest value a u32
    // holds.
    const struct {
        const char* body;
        const char* answer;
    } cases[] = {
        {R"({"enabled":false})",
         R"({"enabled":false,"interval_hours":24,"backup_type":"full","backup_time":"02:00"})"},
        {R"({"interval_hours":0,"backup_type":"partial","backup_time":"05:00","x":1})",
         R"({"enabled":false,"interval_hours":0,"backup_type":"partial","backup_time":"02:00"})"},
        {R"({"enabled":null,"interval_hours":4294967295,"backup_type":null})",
         R"({"enabled":false,"interval_hours":4294967295,"backup_type":"partial",)"
         R"("backup_time":"02:00"})"},
        {R"([true,6,"full"])",
         R"({"enabled":true,"interval_hours":6,"backup_type":"full","backup_time":"02:00"})"},
        {R"([true,6,"partial"])",
         R"({"enabled":true,"interval_hours":6,"backup_type":"partial","backup_time":"02:00"})"},
        {R"([null,null,null])",
         R"({"enabled":true,"interval_hours":6,"backup_type":"partial","backup_time":"02:00"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = m_daemon.put("/api/backup/schedule", c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.answer);
        // The PUT's answer could be a mere echo; reading the schedule back shows that it was
        // stored.
        EXPECT_EQ(m_daemon.get("/api/backup/schedule").body, c.answer);
    }
    const config::CorlenConfig after = TestDaemon::read_config();
    // No request names the port or the key, so a PUT that rebuilt the table from the schedule
    // alone would lose them here.
    EXPECT_EQ(after.daemon->port, TestDaemon::k_port) << "the rest of the table is kept";
    EXPECT_EQ(after.daemon->api_key, TestDaemon::k_key);
    EXPECT_EQ(after.hospital_code, "H1");
}

// Covers bodies that fail while being read into the input type, before any rule about schedules
// can apply.
TEST_F(ScheduleRoutesTest, BodiesThatDoNotFitAreRefusedAndChangeNothing) {
    m_daemon.write_config(config::default_config());
    m_daemon.start();
    const std::string before = testutil::read_file(config::config_file_path());
    // Pairs of a body and the reason expected for it. 4294967296 is one past the largest u32,
    // which the test above accepts. An array must have exactly three elements, although an object
    // may leave members out, and a repeated member is refused rather than the last one winning.
    const testutil::Refusal refusals[] = {
        {R"({"interval_hours":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"interval_hours":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"interval_hours":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"enabled":"false"})", R"(invalid type: string "false", expected a boolean)"},
        {R"({"backup_type":7})", "invalid type: integer `7`, expected a string"},
        {R"([true,6])", "invalid length 2, expected struct ScheduleInput with 3 elements"},
        {R"([true,6,"full",1])", "invalid length 4, expected struct ScheduleInput with 3 elements"},
        {"5", "invalid type: integer `5`, expected struct ScheduleInput"},
        {"null", "invalid type: null, expected struct ScheduleInput"},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
    };
    testutil::expect_refusals(
        [&](const std::string& body) { return m_daemon.put("/api/backup/schedule", body); }, 422,
        testutil::k_body_rejection, refusals);
    // Compares the raw text, so even a rewrite with equal values but another layout would fail.
    EXPECT_EQ(testutil::read_file(config::config_file_path()), before);
}

// The route writes through the configuration's rules as every writer does: a schedule that
// would never run, or of a backup type there is none of, is refused input (422 with the rule's
// text, as a body that does not fit) and nothing is written.
TEST_F(ScheduleRoutesTest, ScheduleTheRulesRefuseIsNotWritten) {
    config::CorlenConfig config = config::default_config();
    config.daemon = config::default_daemon_config();
    // With no backup time the interval is the one thing left that can trigger a backup, which is
    // what makes an interval of 0 break the rule in the first case. In the first test 0 passes, as
    // "02:00" is set there and the schedule is disabled.
    config.daemon->backup_schedule.backup_time.reset();
    m_daemon.write_config(config);
    m_daemon.start();
    const std::string before = testutil::read_file(config::config_file_path());
    // U+0085 is a control character. It sits in the middle of 201 characters, so shortening has to
    // drop it: the expected message keeps 31 of the "a", an ellipsis and 30 of the "b", 62
    // characters in all.
    const std::string long_type = std::string(100, 'a') + "\u0085" + std::string(100, 'b');
    const testutil::Refusal refusals[] = {
        {R"({"interval_hours":0})",
         "Scheduled backups need a backup time or a fallback interval of at least 1 hour"},
        {R"({"backup_type":"weekly"})", R"(Backup type must be "full" or "partial", not "weekly")"},
        {R"({"backup_type":"Full"})", R"(Backup type must be "full" or "partial", not "Full")"},
        {R"({"backup_type":""})", R"(Backup type must be "full" or "partial", not "")"},
        {R"({"backup_type":"full\u0085networks: x"})",
         R"(Backup type must be "full" or "partial", not "full\x85networks: x")"},
        {R"({"backup_type":")" + long_type + R"("})",
         R"(Backup type must be "full" or "partial", not ")" + std::string(31, 'a') + "\u2026" +
             std::string(30, 'b') + "\""},
    };
    // These bodies parse, so the empty text stands where the test above passes k_body_rejection:
    // the message is the rule's own.
    testutil::expect_refusals(
        [&](const std::string& body) { return m_daemon.put("/api/backup/schedule", body); }, 422,
        "", refusals);
    EXPECT_EQ(testutil::read_file(config::config_file_path()), before);
    // The same interval of 0 is accepted once the schedule is disabled. It also shows that the
    // file could be written all along, so the refusals came from the rules.
    EXPECT_EQ(
        m_daemon.put("/api/backup/schedule", R"({"interval_hours":0,"enabled":false})").status,
        200);
}

TEST_F(ScheduleRoutesTest, UnwritableConfigurationIsAnError) {
    m_daemon.write_config(config::default_config());
    m_daemon.start();
    const std::string before = testutil::read_file(config::config_file_path());
    {
        // Lives until the end of the block, so the directory is read-only for this one PUT. The
        // body itself is valid, which leaves the failed save as the cause of the 500.
        const testutil::ReadOnlyDir read_only(TestDaemon::k_config_dir);
        const auto reply = m_daemon.put("/api/backup/schedule", R"({"enabled":false})");
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("File operation failed: ")) << reply.body;
    }
    EXPECT_EQ(testutil::read_file(config::config_file_path()), before);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next request reads it. The array is left open so that the TOML parser fails.
    std::ofstream(config::config_file_path()) << "daemon = [\n";
    const auto broken = m_daemon.put("/api/backup/schedule", "{}");
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.starts_with("Invalid configuration: Failed to parse config: "))
        << broken.body;
    EXPECT_EQ(m_daemon.get("/api/backup/schedule").status, 500);
    // The PUT must not replace a file it cannot parse with defaults, or the user's text would be
    // lost.
    EXPECT_EQ(testutil::read_file(config::config_file_path()), "daemon = [\n");
}

// Without the lock, a PUT that loads the file before another writer saves it and writes after
// would put the older daemon table back, and increments of the other writer would be lost.
TEST_F(ScheduleRoutesTest, PutAndAnotherWriterAtOnceLoseNothing) {
    m_daemon.write_config(config::default_config());
    m_daemon.start();
    constexpr int k_increments = 300;
    // The async policy forces a thread of its own. A deferred call would run the PUTs inside
    // get(), after the loop below, and the two writers would never overlap. Failures are counted
    // and returned, so the test's own thread checks them.
    auto puts = std::async(std::launch::async, [&] {
        int refused = 0;
        for (int i = 0; i < 150; ++i) {
            // Even rounds disable and odd rounds enable. The last round is 149, so the schedule
            // ends up enabled.
            const auto body = i % 2 == 0 ? R"({"enabled":false})" : R"({"enabled":true})";
            refused += m_daemon.put("/api/backup/schedule", body).status != 200 ? 1 : 0;
        }
        return refused;
    });
    // The desktop's settings save, say: its own read-modify-write of the same file.
    for (int i = 0; i < k_increments; ++i) {
        // If this fails, ASSERT_OK leaves the test early. The future from std::async waits for its
        // thread when destroyed, so the PUTs do not outlive the m_daemon they refer to.
        ASSERT_OK(config::update_config([](config::CorlenConfig& config) -> error::Result<void> {
            ++config.daemon->telemetry_interval_minutes;
            return {};
        }));
    }
    // get() waits for the last PUT, so the file read next is final.
    EXPECT_EQ(puts.get(), 0);
    const config::CorlenConfig after = TestDaemon::read_config();
    // The count starts at the default of 15 and must reach 315; a PUT that wrote back an older
    // table would leave it lower.
    EXPECT_EQ(after.daemon->telemetry_interval_minutes, 15U + k_increments);
    EXPECT_TRUE(after.daemon->backup_schedule.enabled) << "the last PUT's value";
}

}  // namespace
}  // namespace corlen::daemon
