// The loops in native mode, with the real Java service fixture as tavo-brask: the watchdog and
// "restart_all" start and restart a native service by its own name (a native listing's container
// name holds only "PID:<pid>" or nothing).
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/loops/command_listener.hpp"
#include "daemon/loops/loop_fixtures.hpp"
#include "daemon/loops/watchdog.hpp"
#include "services/control.hpp"
#include "services/listing.hpp"
#include "services/native/native.hpp"
#include "support/firestore_setup.hpp"
#include "support/java_service.hpp"
#include "support/network.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;

// First of all, so the fake server's thread and the Java service share the test's own loopback
// and its fixed port 8081 meets no other test's.
struct PrivateNetwork {
    PrivateNetwork() { testutil::enter_private_network(); }
};

class NativeLoopsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        change_config(
            [](config::CorlenConfig& c) { c.deployment_mode = config::DeploymentMode::native; });
        std::filesystem::create_directories("/opt/tavo/env");
        std::ofstream("/opt/tavo/env/general.env") << "SERVER_PORT=8081\n";
        testutil::install_java_service(testutil::health_service_jar(), "tavo-brask", "21");
    }
    void TearDown() override { (void)services::stop_service_by_name("tavo-brask", 10s); }

    static std::optional<services::ServiceInfo> brask() {
        const auto listed = services::list_services();
        if (!listed || listed->empty()) {
            return std::nullopt;
        }
        return listed->front();
    }
    static bool brask_healthy() {
        const auto service = brask();
        return service && service->status == services::ServiceStatus::running &&
               service->health == services::HealthStatus::healthy;
    }

    PrivateNetwork m_network;
    testutil::FirestoreSetup m_setup;
    LogFile m_log;
};

TEST_F(NativeLoopsTest, WatchdogStartsAStoppedNativeServiceByItsName) {
    WatchdogState state;
    const auto normal = [] { return HostFigures{10, 1, 16}; };
    const WatchdogPass first = watchdog_pass(state, normal);
    ASSERT_FALSE(first.started.empty());
    EXPECT_EQ(first.started.front(), "tavo-brask");
    ASSERT_TRUE(testutil::eventually(brask_healthy, 30s)) << m_log.text();
    const auto lines = m_log.loop_lines();
    EXPECT_EQ(lines[0], "WARN Watchdog: tavo-brask is Stopped \u2014 attempting restart");
    EXPECT_EQ(lines[1], "INFO Watchdog: auto-restarted tavo-brask");

    const auto alerts = alert_documents(m_setup.google());
    ASSERT_EQ(alerts.size(), services::native::native_service_names().size());
    EXPECT_EQ(alerts[0]["title"]["stringValue"], "Auto-restarted: tavo-brask");
    EXPECT_EQ(alerts[0]["message"]["stringValue"],
              "Service tavo-brask was stopped and was automatically restarted by the watchdog.");
    // The services without a JAR cannot start: each is down once, named, not "PID:" or "".
    EXPECT_EQ(alerts[1]["title"]["stringValue"], "Service down: tavo-wexa");
    EXPECT_TRUE(alerts[1]["message"]["stringValue"].get<std::string>().starts_with(
        "Service tavo-wexa is stopped and auto-restart failed: "))
        << alerts[1];

    (void)m_log.new_loop_lines();
    const WatchdogPass second = watchdog_pass(state, normal);
    EXPECT_EQ(second.started.size(), first.started.size() - 1);
    EXPECT_TRUE(second.alerts.empty()) << "the others are still in their episode";
    EXPECT_EQ(m_log.new_loop_lines().front(),
              "INFO Watchdog: tavo-brask recovered, clearing alert state");
    EXPECT_FALSE(state.alerted_services.contains("tavo-brask"));
}

TEST_F(NativeLoopsTest, RestartAllRestartsARunningNativeServiceByItsName) {
    ASSERT_OK(services::start_service_by_name("tavo-brask"));
    ASSERT_TRUE(testutil::eventually(brask_healthy, 30s));
    const std::string before = brask()->container_name;
    ASSERT_TRUE(before.starts_with("PID:")) << before;

    EXPECT_EQ(
        run_command("restart_all", firestore::Fields::object(), config::DeploymentMode::native),
        (CommandOutcome{true, "All 1 services restarted successfully"}));
    ASSERT_TRUE(testutil::eventually(brask_healthy, 30s));
    EXPECT_NE(brask()->container_name, before) << "a new process";
}

}  // namespace
}  // namespace corlen::daemon
