// The status report's fields, and passes against the fake Google server's document database
// (no Docker engine: the service list is empty; the services with a real engine are in
// loops_docker_test.cpp).
#include "daemon/loops/status_reporter.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "backup/history.hpp"
#include "daemon/loops/loop_fixtures.hpp"
#include "support/firestore_setup.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A text that does not parse yields a default time instead of stopping the test, so a mistyped
// literal shows up as a wrong date in the comparison.
config::UtcTime utc(const char* text) {
    return config::parse_timestamp(text).value_or(config::UtcTime{});
}

// Only id, status and time vary between tests; the other fields are fixed because the summary
// checked here does not show them.
config::BackupRecord record(const char* id, config::BackupStatus status, const char* at) {
    return {id, config::BackupType::full, status, 1, utc(at), false, false, std::nullopt};
}

// Designated initializers leave the remaining fields of ServiceInfo at their defaults.
services::ServiceInfo service(const char* name, const char* container,
                              services::ServiceStatus status) {
    return {.name = name, .container_name = container, .status = status};
}

// A baseline with no backups, no services and the scheduled flag left alone. Tests take a copy and
// change just what they are about.
StatusInputs inputs() {
    StatusInputs in;
    // The three figures expose the rounding: 7 is reported as "7.0", 3.5 as "3.50" and 42.26 as
    // "42.3".
    in.snapshot.cpu_percent = 7;
    in.snapshot.ram_gb = 3.5;
    in.snapshot.disk_percent = 42.26;
    in.now = utc("2025-03-07T14:05:09.120Z");
    in.uptime_seconds = 42;
    in.port = 9191;
    in.machine_id = "0123abcd";
    return in;
}

TEST(StatusReportFieldsTest, FourMapsOfTypedValues) {
    StatusInputs in = inputs();
    in.scheduled_backups_enabled = true;
    // Newest first, as the history lists them: the unfinished newest one counts.
    in.backups = {record("b2", config::BackupStatus::in_progress, "2025-03-07T13:00:00Z"),
                  record("b1", config::BackupStatus::completed, "2025-03-06T13:00:00.5Z")};
    // Two services share the name MySQL. The name is the map's key, so the later one wins: the
    // report shows db2 as stopped, still in the first position.
    in.services = {service("MySQL", "db", services::ServiceStatus::running),
                   service("Lumic", "gh", services::ServiceStatus::error),
                   service("MySQL", "db2", services::ServiceStatus::stopped)};
    // ordered_json keeps insertion order, so the dumps below can be compared as whole strings.
    // Reordering fields in the report breaks these tests even when the values are right.
    const nlohmann::ordered_json fields = status_report_fields(in);
    // The telemetry figures travel as text with fixed decimals, not as Firestore doubles.
    EXPECT_EQ(fields["telemetry"].dump(),
              R"({"mapValue":{"fields":{"cpu_percent":{"stringValue":"7.0"},)"
              R"("ram_gb":{"stringValue":"3.50"},"disk_percent":{"stringValue":"42.3"},)"
              R"("last_reported":{"timestampValue":"2025-03-07T14:05:09.120+00:00"}}}})");
    // Firestore's JSON form writes integers as strings, hence "9191" and "42" in quotes. The
    // version is spelled out, so this expectation has to follow the version reported.
    EXPECT_EQ(fields["corlen"].dump(),
              R"({"mapValue":{"fields":{"version":{"stringValue":"0.3.11"},)"
              R"("last_seen":{"timestampValue":"2025-03-07T14:05:09.120+00:00"},)"
              R"("online":{"booleanValue":true},"port":{"integerValue":"9191"},)"
              R"("uptime_seconds":{"integerValue":"42"},)"
              R"("scheduled_backups_enabled":{"booleanValue":true},)"
              R"("machine_id":{"stringValue":"0123abcd"}}}})");
    EXPECT_EQ(fields["services"].dump(),
              R"({"mapValue":{"fields":{"MySQL":{"mapValue":{"fields":{)"
              R"("status":{"stringValue":"stopped"},"container_name":{"stringValue":"db2"}}}},)"
              R"("Lumic":{"mapValue":{"fields":{"status":{"stringValue":"error"},)"
              R"("container_name":{"stringValue":"gh"}}}}}}})");
    // A whole second is written without a fraction, unlike the .120 above. The status is
    // "inprogress", without the underscore of the enumerator.
    EXPECT_EQ(fields["backup_summary"].dump(),
              R"({"mapValue":{"fields":{)"
              R"("last_backup_at":{"stringValue":"2025-03-07T13:00:00+00:00"},)"
              R"("last_backup_status":{"stringValue":"inprogress"},)"
              R"("total_backups":{"integerValue":"2"}}}})");
    std::vector<std::string> names;
    for (const auto& [name, value] : fields.items()) {
        names.push_back(name);
    }
    // The fields and the update mask must name the same keys. In Firestore, a masked path missing
    // from the body is deleted, and a field outside the mask is not written.
    EXPECT_EQ(names, status_report_mask());
    EXPECT_EQ(status_report_mask(),
              (std::vector<std::string>{"telemetry", "corlen", "services", "backup_summary"}));
}

TEST(StatusReportFieldsTest, EmptyHistoryAndNoServices) {
    const nlohmann::ordered_json fields = status_report_fields(inputs());
    // With no history the time is a real null, while the status is the text "none".
    EXPECT_EQ(fields["backup_summary"].dump(),
              R"({"mapValue":{"fields":{"last_backup_at":{"nullValue":null},)"
              R"("last_backup_status":{"stringValue":"none"},)"
              R"("total_backups":{"integerValue":"0"}}}})");
    // The services map is sent even when empty; with the mask, that clears services stored by an
    // earlier report.
    EXPECT_EQ(fields["services"].dump(), R"({"mapValue":{"fields":{}}})");
    EXPECT_EQ(fields["corlen"]["mapValue"]["fields"]["scheduled_backups_enabled"].dump(),
              R"({"booleanValue":false})");
    StatusInputs failed = inputs();
    // Microseconds survive: a fraction of .000001 is written with all six digits.
    failed.backups = {record("b", config::BackupStatus::failed, "2025-03-07T13:00:00.000001Z")};
    EXPECT_EQ(status_report_fields(failed)["backup_summary"]["mapValue"]["fields"].dump(),
              R"({"last_backup_at":{"stringValue":"2025-03-07T13:00:00.000001+00:00"},)"
              R"("last_backup_status":{"stringValue":"failed"},)"
              R"("total_backups":{"integerValue":"1"}})");
}

// Runs whole passes, from reading the configuration to the write in the fake database, with a
// fixed clock for the reported time.
class StatusReporterPassTest : public ::testing::Test {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }
    // Default arguments are evaluated at each call, so the start time is 42 seconds before that
    // very pass, however long the test has been running.
    ReportPass pass(const ReporterState& state = {9191, LoopClock::now() - 42s, "m-1"}) {
        return status_reporter_pass(state, [] { return utc("2025-03-07T14:05:09.120Z"); });
    }

    // Points at a socket that does not exist, so an engine on the machine running the tests cannot
    // add services to the report.
    testutil::ScopedEnv m_docker{"DOCKER_HOST", "unix:///run/no-such-engine.sock"};
    testutil::FirestoreSetup m_setup;
    LogFile m_log;
};

TEST_F(StatusReporterPassTest, PatchesTheFourFieldsAndKeepsTheRest) {
    // "name" lies outside the update mask and has to survive. "services" lies inside it and is
    // stored as plain text, so that a replacement can be told from a merge.
    google().put_document("hospital/H1", {{"name", {{"stringValue", "General"}}},
                                          {"services", {{"stringValue", "stale"}}}});
    EXPECT_EQ(pass(), ReportPass::pushed);
    EXPECT_EQ(m_log.loop_lines(),
              (std::vector<std::string>{"DEBUG Status reporter: status pushed"}));

    const auto requests = google().firestore_requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "PATCH");
    // Only the end of the target is compared, since the project and database come before it.
    EXPECT_TRUE(requests[0].target.ends_with(
        "/documents/hospital/H1?updateMask.fieldPaths=telemetry&updateMask.fieldPaths=corlen&"
        "updateMask.fieldPaths=services&updateMask.fieldPaths=backup_summary"))
        << requests[0].target;
    const Json sent = Json::parse(requests[0].body)["fields"];
    const Json corlen = sent["corlen"]["mapValue"]["fields"];
    EXPECT_EQ(corlen["port"], (Json{{"integerValue", "9191"}}));
    EXPECT_EQ(corlen["machine_id"], (Json{{"stringValue", "m-1"}}));
    const std::int64_t uptime =
        std::stoll(corlen["uptime_seconds"]["integerValue"].get<std::string>());
    // Uptime comes from LoopClock and not from the fixed clock handed in, so it can't be exact: it
    // starts at 42 and gets a minute of slack for a slow run.
    EXPECT_GE(uptime, 42);
    EXPECT_LT(uptime, 42 + 60);
    EXPECT_EQ(corlen["scheduled_backups_enabled"], (Json{{"booleanValue", false}}))
        << "no daemon table, although the scheduler runs the default schedule";
    EXPECT_EQ(corlen["last_seen"], sent["telemetry"]["mapValue"]["fields"]["last_reported"]);

    const auto stored = google().document_fields("hospital/H1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["name"], (Json{{"stringValue", "General"}}));
    EXPECT_FALSE((*stored)["services"].contains("stringValue")) << "replaced whole";
    // The four reported fields plus the untouched "name".
    EXPECT_EQ(stored->size(), 5U);

    // Once the daemon table is in the configuration, the next pass reports the flag as true, so
    // settings are read again at each pass.
    change_config(
        [](config::CorlenConfig& config) { config.daemon = config::default_daemon_config(); });
    EXPECT_EQ(pass(), ReportPass::pushed);
    EXPECT_EQ(Json::parse(
                  google().firestore_requests().back().body)["fields"]["corlen"]["mapValue"]
                                                            ["fields"]["scheduled_backups_enabled"],
              (Json{{"booleanValue", true}}));
}

TEST_F(StatusReporterPassTest, UnreadableHistoryIsAnEmptyOne) {
    // An ofstream does not create missing directories, so the parent must exist before the broken
    // history can be written.
    std::filesystem::create_directories(backup::backup_history_path().parent_path());
    std::ofstream(backup::backup_history_path()) << "[[backups]\nid = ";
    EXPECT_EQ(pass(), ReportPass::pushed);
    EXPECT_EQ(Json::parse(
                  google().firestore_requests().back().body)["fields"]["backup_summary"]["mapValue"]
                                                            ["fields"]["last_backup_status"],
              (Json{{"stringValue", "none"}}));
}

// Each row breaks one thing and names the outcome and the start of the log line expected for it.
TEST_F(StatusReporterPassTest, EachFailureIsOneWarnLineAndNothingWritten) {
    const struct {
        const char* what;
        std::function<void()> arrange;
        ReportPass end;
        std::string line;  // the beginning of the one line
    } cases[] = {
        {"no hospital code",
         [] { change_config([](config::CorlenConfig& c) { c.hospital_code.clear(); }); },
         ReportPass::no_hospital_code, "WARN Status reporter: hospital code not set, skipping"},
        {"no credentials",
         [] { change_config([](config::CorlenConfig& c) { c.gcs_credentials_path.reset(); }); },
         ReportPass::no_client,
         "WARN Status reporter: Firestore unavailable: Firestore auth error: GCS credentials path "
         "not configured. Set it in Settings."},
        {"configuration broken",
         [] { std::ofstream(config::config_file_path()) << "hospital_code = [\n"; },
         ReportPass::no_config,
         "WARN Status reporter: failed to load config: Invalid configuration: Failed to parse "
         "config: "},
        // Before any token is fetched: tokens are kept for the process.
        {"no token",
         [this] {
             // Any failure to get a token surfaces at the push, so the pass ends as push_failed
             // and not as no_client, which is kept for missing credentials.
             google().inject(testutil::FakeEndpoint::token,
                             testutil::InjectedFault::answer(500, "{}"));
         },
         ReportPass::push_failed, "WARN Status reporter: push failed: Firestore auth error: "},
        {"the write refused",
         [this] {
             // This row comes after the token failure because it needs a token to get as far as
             // the write.
             google().inject(
                 testutil::FakeEndpoint::firestore_patch,
                 testutil::InjectedFault::answer(403, testutil::google_error_body(403, "denied")));
         },
         ReportPass::push_failed,
         "WARN Status reporter: push failed: Firestore query error: PATCH hospital/H1 failed "
         "(403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Writes a working configuration again before each case, since the earlier rows leave it
        // without a code, without credentials or unreadable.
        testutil::FirestoreSetup::write_config("H1", m_setup.key_path().string());
        c.arrange();
        EXPECT_EQ(pass(), c.end);
        EXPECT_TRUE(m_log.one_new_line(c.line));
        // No test data was put at this path, so a document here could only come from a pass that
        // wrote despite its failure.
        EXPECT_FALSE(google().document_fields("hospital/H1").has_value());
    }
}

}  // namespace
}  // namespace corlen::daemon
