// The loops against the private test engine: remote commands on real containers, the
// watchdog's service episodes, the status report's services, and the road of one request: a
// restart asked from the cloud, carried out by the built program in daemon mode.
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "daemon/loops/command_listener.hpp"
#include "daemon/loops/loop_fixtures.hpp"
#include "daemon/loops/status_reporter.hpp"
#include "daemon/loops/watchdog.hpp"
#include "firestore/convert.hpp"
#include "services/service_fixtures.hpp"
#include "support/firestore_setup.hpp"
#include "support/network.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// First of all, so the fake server's thread, the program and the health probes share the test's
// own loopback.
struct PrivateNetwork {
    // Done in a constructor so that it can take effect while the fixture's members are being
    // built, ahead of the test body.
    PrivateNetwork() { testutil::enter_private_network(); }
};

// The engine sets a new time at each start, so two differing readings prove a real restart. The
// tests compare the text only for being equal or not.
std::string started_at(const std::string& container) {
    return testutil::docker_cli({"inspect", "--format", "{{.State.StartedAt}}", container});
}

class DockerLoopsTest : public services::EngineTest {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }
    std::string command_path(const std::string& id) { return "hospital/H1/commands/" + id; }
    // Stored as pending and stamped with the present time, as the listener would find a fresh
    // request. `params` is optional, and its values are stored as strings.
    void put_command(const std::string& id, const std::string& type, std::optional<Json> params) {
        google().put_document(
            command_path(id),
            command_fields(type, std::move(params), firestore::timestamp_text(config::now_utc())));
    }
    // Empty while no result is stored, so comparing it with the success text also fails for a
    // command that was never carried out.
    std::string result_of(const std::string& id) {
        return stored_text(google(), command_path(id), "result");
    }

    // Members are built in the order they are declared: the network has to come before the set-up
    // that holds the fake server, or the server would listen on another loopback. Moving this line
    // down would break that.
    PrivateNetwork m_network;
    testutil::FirestoreSetup m_setup;
    LogFile m_log;
};

// One pass takes all four pending commands, and the last one fails without harming the others'
// results. Each success is checked twice, in the document and on the container itself.
TEST_F(DockerLoopsTest, ServiceCommandsOnRealContainers) {
    run("backend", "tavo-brask:1.0");
    run("web", "nginx:alpine");
    // Only created, so the start command has something to change.
    create("db", "mysql:8.0");
    const std::string first_start = started_at("backend");
    put_command("c1", "restart_service", Json{{"service_name", "backend"}});
    put_command("c2", "stop_service", Json{{"service_name", "web"}});
    put_command("c3", "start_service", Json{{"service_name", "db"}});
    put_command("c4", "start_service", Json{{"service_name", "nothing-here"}});

    StateLog cloud_key;
    const ListenerPass pass = command_listener_pass(cloud_key);
    ASSERT_EQ(pass.commands.size(), 4U);
    EXPECT_EQ(result_of("c1"), "Service 'backend' restarted successfully");
    // The result text alone would not prove that the container was touched; the new start time
    // does.
    EXPECT_NE(started_at("backend"), first_start);
    EXPECT_EQ(result_of("c2"), "Service 'web' stopped successfully");
    EXPECT_EQ(state_of("web"), "exited");
    EXPECT_EQ(result_of("c3"), "Service 'db' started successfully");
    EXPECT_EQ(state_of("db"), "running");
    // For a container that does not exist the outcome goes into "status" and "error". Only the
    // start of the error is compared, as the rest is the engine's own wording.
    EXPECT_EQ(stored_text(google(), command_path("c4"), "status"), "failed");
    EXPECT_TRUE(stored_text(google(), command_path("c4"), "error")
                    .starts_with("Failed to start 'nothing-here': Docker error: "))
        << stored_text(google(), command_path("c4"), "error");
}

TEST_F(DockerLoopsTest, RestartAllRestartsTheRunningOnes) {
    // With nothing running yet the command is a success with its own message, not a failure.
    EXPECT_EQ(
        run_command("restart_all", firestore::Fields::object(), config::DeploymentMode::docker),
        (CommandOutcome{true, "No running services to restart"}));
    run("backend", "tavo-brask:1.0");
    run("web", "nginx:alpine");
    create("db", "mysql:8.0");
    const std::string backend = started_at("backend");
    const std::string web = started_at("web");
    // Three containers exist but the count is 2: the one that was only created is left out of both
    // the restart and the number.
    EXPECT_EQ(
        run_command("restart_all", firestore::Fields::object(), config::DeploymentMode::docker),
        (CommandOutcome{true, "All 2 services restarted successfully"}));
    EXPECT_NE(started_at("backend"), backend);
    EXPECT_NE(started_at("web"), web);
    EXPECT_EQ(state_of("db"), "created") << "not running, so not restarted";
}

// An episode lasts from a service's first alert until a pass finds it recovered. The state carried
// from pass to pass holds the services already alerted, so the passes here must share one `state`
// and run in this order.
TEST_F(DockerLoopsTest, WatchdogServiceEpisodes) {
    run("backend", "tavo-brask:1.0");
    testutil::docker_cli({"stop", "backend"});
    // In error, and its start fails every time: the engine starts no paused container.
    run("web", "nginx:alpine");
    testutil::docker_cli({"pause", "web"});
    create("db", "mysql:8.0");  // created, never started: starting, left alone
    WatchdogState state;
    // Fixed host figures keep the real machine's load out of the result, leaving only alerts about
    // services.
    const auto normal = [] { return HostFigures{10, 1, 16}; };

    const WatchdogPass first = watchdog_pass(state, normal);
    // `started` lists the attempts, not the successes: "web" is in it although its start fails.
    EXPECT_EQ(first.started, (Lines{"backend", "web"}));
    EXPECT_EQ(state_of("backend"), "running");
    ASSERT_EQ(first.alerts.size(), 2U);
    EXPECT_EQ(first.alerts[0],
              (WatchdogAlert{"warning", "service_restart", "Auto-restarted: Brask (Backend)",
                             "Service Brask (Backend) was stopped and was automatically restarted "
                             "by the watchdog."}));
    EXPECT_EQ(first.alerts[1].category, "service_down");
    EXPECT_EQ(first.alerts[1].severity, "critical");
    EXPECT_EQ(first.alerts[1].title, "Service down: File Server");
    EXPECT_TRUE(first.alerts[1].message.starts_with(
        "Service File Server is stopped and auto-restart failed: Docker error: "))
        << first.alerts[1].message;
    // Reading the new lines here also marks them as seen, so the check after the second pass gets
    // that pass's lines alone.
    Lines lines = m_log.new_loop_lines();
    // Without the alert lines two remain for each service: the attempt and its outcome.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("INFO Watchdog alert"); });
    ASSERT_EQ(lines.size(), 4U) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "WARN Watchdog: Brask (Backend) is Stopped \u2014 attempting restart");
    EXPECT_EQ(lines[1], "INFO Watchdog: auto-restarted backend");
    EXPECT_EQ(lines[2], "WARN Watchdog: File Server is Error \u2014 attempting restart");
    EXPECT_TRUE(lines[3].starts_with("ERROR Watchdog: failed to restart web: Docker error: ") &&
                lines[3].find("paused") != std::string::npos)
        << lines[3];
    // Each alert returned by the pass was also sent to the cloud as a document.
    EXPECT_EQ(alert_documents(google()).size(), 2U);

    const WatchdogPass second = watchdog_pass(state, normal);
    EXPECT_EQ(second.started, (Lines{"web"})) << "tried again at every pass";
    EXPECT_TRUE(second.alerts.empty()) << "one alert per episode";
    // The recovery is noted before the new attempt on "web", so it is the first line of this pass.
    EXPECT_EQ(m_log.new_loop_lines().front(),
              "INFO Watchdog: Brask (Backend) recovered, clearing alert state");
    // "backend" has left the set by recovering, while "web" is still failing and stays in it,
    // which is what holds back its second alert.
    EXPECT_EQ(state.alerted_services, (std::set<std::string>{"web"}));
    EXPECT_EQ(state_of("db"), "created");

    // A new failure of the recovered service is a new episode.
    testutil::docker_cli({"stop", "backend"});
    // Both services are down now, but "web" is still in the set, so the one alert is for
    // "backend".
    EXPECT_EQ(watchdog_pass(state, normal).alerts.size(), 1U);
}

TEST_F(DockerLoopsTest, WatchdogStartsAnUnhealthyServiceWithoutStoppingIt) {
    // The probe `false` fails each time, and with one retry a single failure is enough, so the
    // container turns unhealthy after about a second while it keeps running.
    run("db", "mysql:8.0",
        {"--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1"});
    // The engine sets the health in the background, so the pass must wait for it; run too early,
    // it would meet a container whose health is not yet decided.
    ASSERT_TRUE(testutil::eventually(
        [] {
            return testutil::docker_cli(
                       {"inspect", "--format", "{{.State.Health.Status}}", "db"}) == "unhealthy";
        },
        30s));
    // Read before the pass, to be compared with the time after it.
    const std::string running_since = started_at("db");
    WatchdogState state;
    const WatchdogPass pass = watchdog_pass(state, [] { return HostFigures{10, 1, 16}; });
    // The attempt counts as a start although the container was running all along.
    EXPECT_EQ(pass.started, (Lines{"db"}));
    ASSERT_EQ(pass.alerts.size(), 1U);
    EXPECT_EQ(pass.alerts[0].message,
              "Service MySQL was unhealthy and was automatically restarted by the watchdog.");
    EXPECT_EQ(m_log.loop_lines().front(),
              "WARN Watchdog: MySQL is unhealthy \u2014 attempting restart");
    EXPECT_EQ(started_at("db"), running_since)
        << "the start of a running container changes nothing";
}

TEST_F(DockerLoopsTest, StatusReportNamesTheServices) {
    run("backend", "tavo-brask:1.0");
    create("db", "mysql:8.0");
    // The log is printed on a mismatch, since the returned value alone does not tell why a report
    // failed.
    ASSERT_EQ(status_reporter_pass({9090, LoopClock::now(), "m"}), ReportPass::pushed)
        << m_log.text();
    const auto fields = google().document_fields("hospital/H1");
    ASSERT_TRUE(fields.has_value());
    // The map is keyed by the display name, with the container's name inside each entry. A
    // container that was created but never started is reported as "starting".
    const Json expected = Json::parse(R"json({"mapValue":{"fields":{
        "Brask (Backend)":{"mapValue":{"fields":{"container_name":{"stringValue":"backend"},
                                                 "status":{"stringValue":"running"}}}},
        "MySQL":{"mapValue":{"fields":{"container_name":{"stringValue":"db"},
                                       "status":{"stringValue":"starting"}}}}}}})json");
    // The whole map is compared, so a service too many fails the test as surely as one missing.
    EXPECT_EQ((*fields)["services"], expected);
}

// The built program in daemon mode, the command left pending in the cloud before it starts.
TEST_F(DockerLoopsTest, RestartAskedFromTheCloudIsCarriedOutByTheDaemon) {
    // Written before the program starts, since a separate process learns of these settings through
    // the file. The default daemon section is put in first, so that the two changes after it have
    // something to act on.
    change_config([](config::CorlenConfig& c) {
        c.daemon = config::default_daemon_config();
        c.daemon->port = 9192;
        c.daemon->backup_schedule.enabled = false;
    });
    run("backend", "tavo-brask:1.0");
    const std::string first_start = started_at("backend");
    put_command("c1", "restart_service", Json{{"service_name", "backend"}});
    const std::string created = stored_text(google(), command_path("c1"), "status");
    // Makes sure that the later "completed" is the program's doing and was not there from the
    // start.
    ASSERT_EQ(created, "pending");

    testutil::BackgroundProgram daemon({"daemon"});
    // The program is a process of its own and writes its own log here; the fixture's `m_log` holds
    // only what this test process logs.
    const std::filesystem::path log = config::config_dir() / "daemon.log";
    const auto completed = [&] {
        return stored_text(google(), command_path("c1"), "status") == "completed";
    };
    // The first pass comes one period (10 s) after start.
    EXPECT_TRUE(testutil::eventually(completed, 40s)) << testutil::read_file(log);
    // Status 0 asks for an orderly exit after the signal, within 20 s.
    daemon.send_signal(SIGTERM);
    const auto ended = daemon.wait(20s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0);

    EXPECT_EQ(result_of("c1"), "Service 'backend' restarted successfully");
    EXPECT_NE(started_at("backend"), first_start) << "restarted by the real engine";
    EXPECT_EQ(state_of("backend"), "running");
    const auto fields = google().document_fields(command_path("c1"));
    ASSERT_TRUE(fields.has_value());
    ASSERT_TRUE((*fields)["executed_at"].contains("timestampValue")) << fields->dump();
    const auto executed =
        config::parse_timestamp((*fields)["executed_at"]["timestampValue"].get<std::string>());
    const auto asked =
        config::parse_timestamp((*fields)["created_at"]["timestampValue"].get<std::string>());
    // Both times must parse before they are compared: reading an empty optional with `*` is
    // undefined.
    ASSERT_TRUE(executed && asked);
    EXPECT_GT(*executed, *asked);

    const std::string text = testutil::read_file(log);
    // Each expected text runs from the level to the line's end, so the whole message must match,
    // while whatever stands before the level, such as the time, may vary.
    for (const char* line :
         {" INFO tavo_corlen::daemon::scheduler: Command listener started: polling every 10s\n",
          " INFO tavo_corlen::daemon::scheduler: Command listener: executing c1 "
          "(type=restart_service)\n",
          " INFO tavo_corlen::daemon::scheduler: Command listener: c1 completed \u2014 Service "
          "'backend' restarted successfully\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
}

}  // namespace
}  // namespace corlen::daemon
