// The watchdog's disk and memory episodes, fed with host figures rather than a full disk, and
// its alerts in the fake Google server's document database. Services on a real engine are in
// loops_docker_test.cpp, native ones in loops_native_test.cpp.
#include "daemon/loops/watchdog.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/loops/loop_fixtures.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/firestore_setup.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// m_state is kept across the passes of a test, which is what lets an episode begin in one pass and
// continue or end in a later one.
class WatchdogTest : public ::testing::Test {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }

    // Hands in fixed figures in place of measure_host(), so that limits can be hit exactly.
    WatchdogPass pass(HostFigures figures) {
        return watchdog_pass(m_state, [&] { return figures; });
    }
    // Uses 1 of 16 GB of memory, far from the low-memory limit, so that only the disk can raise
    // something.
    static HostFigures disk(double percent) { return {percent, 1, 16}; }
    // Keeps the disk at 10 percent for the same reason. Without a total, free memory can't be
    // computed.
    static HostFigures memory(double used, std::optional<double> total) {
        return {10, used, total};
    }

    // The titles of the alerts sent since the last call.
    Lines new_alert_titles() {
        // The call returns all alerts stored so far, so m_alerts_seen marks where the new ones
        // begin.
        const auto alerts = alert_documents(google());
        Lines titles;
        for (std::size_t i = m_alerts_seen; i < alerts.size(); ++i) {
            titles.push_back(alerts[i]["title"]["stringValue"]);
        }
        m_alerts_seen = alerts.size();
        return titles;
    }

    // With no engine at this address the passes log nothing about services, and the expected lines
    // concern the host alone.
    testutil::ScopedEnv m_docker{"DOCKER_HOST", "unix:///run/no-such-engine.sock"};
    testutil::FirestoreSetup m_setup;
    LogFile m_log;
    WatchdogState m_state;
    std::size_t m_alerts_seen = 0;
};

TEST_F(WatchdogTest, OneDiskAlertPerEpisode) {
    // NaN compares false with any limit, so it counts as normal: it ends an open episode and
    // raises no alert.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The steps run in order on one state. A warning starts at exactly 80.0 and the critical level
    // at exactly 90.0; a figure below 80 ends the episode. The last step, 89.99, is silent because
    // the 90.0 before it left an episode open.
    const struct {
        double percent;
        Lines lines;  // without the push lines
        Lines alerts;
    } steps[] = {
        {79.9, {}, {}},
        {80.0, {"WARN Watchdog: disk usage warning 80.0%"}, {"Warning: Disk space getting low"}},
        {85.0, {}, {}},
        {95.0, {}, {}},  // one flag for both levels
        {79.9, {"INFO Watchdog: disk usage back to normal (79.9%)"}, {}},
        {91.0, {"ERROR Watchdog: CRITICAL disk usage 91.0%"}, {"Critical: Disk space low"}},
        {nan, {"INFO Watchdog: disk usage back to normal (nan%)"}, {}},
        {90.0, {"ERROR Watchdog: CRITICAL disk usage 90.0%"}, {"Critical: Disk space low"}},
        {89.99, {}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.percent);
        // The pass must return as many alerts as the database receives titles.
        EXPECT_EQ(pass(disk(step.percent)).alerts.size(), step.alerts.size());
        Lines lines;
        for (const std::string& line : m_log.new_loop_lines()) {
            if (!line.starts_with("INFO Watchdog alert pushed: ")) {
                lines.push_back(line);
            }
        }
        EXPECT_EQ(lines, step.lines);
        EXPECT_EQ(new_alert_titles(), step.alerts);
    }
    const auto alerts = alert_documents(google());
    // The three come from the steps 80.0, 91.0 and 90.0. The rise to 95.0 added none, since the
    // warning had already opened that episode.
    ASSERT_EQ(alerts.size(), 3U);
    EXPECT_EQ(alerts[0]["message"]["stringValue"],
              "Disk usage is at 80.0%. Consider freeing up space or expanding storage.");
    EXPECT_EQ(alerts[1]["message"]["stringValue"],
              "Disk usage is at 91.0%. Free up space immediately to prevent data loss.");
    EXPECT_EQ(alerts[1]["severity"]["stringValue"], "critical");
    EXPECT_EQ(alerts[1]["category"]["stringValue"], "disk_space");
    EXPECT_EQ(alerts[1]["acknowledged"], (Json{{"booleanValue", false}}));
    EXPECT_TRUE(alerts[1]["created_at"].contains("timestampValue"));
}

TEST_F(WatchdogTest, OneMemoryAlertPerEpisode) {
    // Free memory is total minus used, and low means from 0 up to but not including 0.5 GB: 8.0 -
    // 7.51 = 0.49 alerts, 8.0 - 7.5 = 0.50 recovers. A negative figure raises nothing and even
    // ends an open episode.
    const struct {
        double used;
        std::optional<double> total;
        Lines lines;
        std::size_t alerts;
    } steps[] = {
        {7.51, 8.0, {"WARN Watchdog: low RAM \u2014 0.49 GB free of 8.0 GB total"}, 1},
        {7.9, 8.0, {}, 0},
        {7.5, 8.0, {"INFO Watchdog: RAM recovered (0.50 GB free)"}, 0},
        {8.5, 8.0, {}, 0},  // less than nothing free: no alert
        {8.0, 8.0, {"WARN Watchdog: low RAM \u2014 0.00 GB free of 8.0 GB total"}, 1},
        {8.5, 8.0, {"INFO Watchdog: RAM recovered (-0.50 GB free)"}, 0},
        {0, std::nullopt, {}, 0},  // no total: no free figure, no false alert
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.used);
        EXPECT_EQ(pass(memory(step.used, step.total)).alerts.size(), step.alerts);
        Lines lines = m_log.new_loop_lines();
        // The push line is dropped so that the table holds just the watchdog's own judgement.
        std::erase_if(lines, [](const std::string& line) {
            return line.starts_with("INFO Watchdog alert pushed: Warning: Low memory (");
        });
        EXPECT_EQ(lines, step.lines);
    }
    const auto alerts = alert_documents(google());
    ASSERT_EQ(alerts.size(), 2U);
    EXPECT_EQ(alerts[0]["category"]["stringValue"], "memory");
    EXPECT_EQ(alerts[0]["severity"]["stringValue"], "warning");
    EXPECT_EQ(alerts[0]["message"]["stringValue"],
              "Only 0.49 GB RAM free out of 8.0 GB total. Services may become slow or crash.");
}

TEST_F(WatchdogTest, AlertThatCannotBePushedStillEndsTheEpisodesFirstStep) {
    change_config([](config::CorlenConfig& c) { c.gcs_credentials_path.reset(); });
    // The returned alerts are those raised, not those delivered: one is counted although there was
    // no client to send it.
    EXPECT_EQ(pass(disk(95)).alerts.size(), 1U);
    EXPECT_EQ(m_log.new_loop_lines(),
              (Lines{"ERROR Watchdog: CRITICAL disk usage 95.0%",
                     "WARN Watchdog alert: Firestore unavailable: Firestore auth error: GCS "
                     "credentials path not configured. Set it in Settings."}));
    EXPECT_TRUE(pass(disk(95)).alerts.empty()) << "not tried again in the episode";

    testutil::FirestoreSetup::write_config("H1", m_setup.key_path().string());
    // The configuration works again by now, so this failure comes from the server refusing the new
    // document and not from missing credentials.
    google().inject(testutil::FakeEndpoint::firestore_create,
                    testutil::InjectedFault::answer(500, testutil::google_error_body(500, "x")));
    // memory() also sets the disk to 10 percent, so this pass ends the disk episode before it
    // raises the memory alert.
    EXPECT_EQ(pass(memory(7.9, 8.0)).alerts.size(), 1U);
    const Lines lines = m_log.new_loop_lines();
    ASSERT_EQ(lines.size(), 3U);  // the disk back to normal, low memory, the failed push
    EXPECT_TRUE(
        lines[2].starts_with("WARN Watchdog alert: failed to push: Firestore query "
                             "error: CREATE hospital/H1/alerts/ failed (500"))
        << lines[2];
    // The flag goes up even though the push failed, and that is what keeps later passes in the
    // episode from raising the alert again.
    EXPECT_TRUE(m_state.memory_alert_raised);
    // The disk alert never reached the server for lack of credentials, so the single create
    // request is the memory alert's.
    EXPECT_EQ(google().requests(testutil::FakeEndpoint::firestore_create), 1) << "not retried";
}

TEST_F(WatchdogTest, NoHospitalCodeLooksAtNothing) {
    testutil::FirestoreSetup::write_config("", m_setup.key_path().string());
    // The figures are passed as a callable, so this flag can show that the pass returned before
    // measuring the host at all.
    bool measured = false;
    EXPECT_TRUE(watchdog_pass(m_state, [&] {
                    measured = true;
                    return disk(99);
                }).skipped);
    EXPECT_FALSE(measured);
    EXPECT_EQ(m_log.loop_lines(), Lines{});
    EXPECT_TRUE(google().firestore_requests().empty());
}

TEST_F(WatchdogTest, FailedServiceListStillJudgesTheHost) {
    testutil::FakeDockerEngine engine;
    // The ping succeeds so that the engine counts as reachable, and the failure then comes from
    // listing the containers.
    engine.on("GET", "/v1.41/_ping", {200, {}, {"OK"}});
    engine.on("GET", "/v1.41/containers/json", {500, {}, {R"({"message":"broken"})"}});
    // Replaces the fixture's dead socket for this test, since here an engine has to answer, if
    // only with an error.
    const testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    EXPECT_EQ(pass(disk(85)).alerts.size(), 1U);
    const Lines lines = m_log.new_loop_lines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_TRUE(lines[0].starts_with("WARN Watchdog: failed to get services: Docker error: "))
        << lines[0];
    // The disk is judged after the service failure and within the same pass.
    EXPECT_EQ(lines[1], "WARN Watchdog: disk usage warning 85.0%");
}

// The one test that reads the real machine, so it checks ranges and relations instead of exact
// values.
TEST(WatchdogHostTest, MeasuredFiguresAreTheHosts) {
    const testutil::ScopedEnv docker("DOCKER_HOST", "unix:///run/no-such-engine.sock");
    const HostFigures figures = measure_host();
    // The total is optional, so it must be present before it is dereferenced below.
    ASSERT_TRUE(figures.ram_total_gb.has_value());
    EXPECT_GT(*figures.ram_total_gb, figures.ram_used_gb);
    EXPECT_GE(figures.disk_percent, 0.0);
    EXPECT_LE(figures.disk_percent, 100.0);
}

}  // namespace
}  // namespace corlen::daemon
