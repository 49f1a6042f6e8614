// The daemon-control commands on this machine: the real daemon of the built program and other
// programs on its port in the test's own network, the Docker engine stand-in, and the systemd
// layer with the `systemctl` stand-in first on PATH (the real systemd runs the same layer in
// tests/platform/systemd_container_test.sh). From a person's account (persons_window.hpp) the
// commands, and the set-up's step 9, run the program's `service` subcommands as root.
#include "commands/daemon_control.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "config/version.hpp"
#include "infra/http_client.hpp"
#include "persons_window.hpp"
#include "support/child.hpp"
#include "support/daemon_health.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/loopback_http.hpp"
#include "support/network.hpp"
#include "support/program_stub.hpp"
#include "support/scoped_env.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path k_unit = "/usr/local/lib/systemd/system/tavo-corlen.service";

Answer call(Answer (*command)(const Arguments&), std::string_view name) {
    const Payload payload = Json::object();
    return command(Arguments(name, payload));
}

Json status() {
    const Answer answer = call(get_daemon_status, "get_daemon_status");
    EXPECT_TRUE(answer.has_value());
    return answer ? Json::parse(*answer) : Json();
}

class DaemonControl : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::enter_private_network();
        fs::remove_all(config::config_dir());
        fs::create_directories(config::config_dir());
        fs::remove(k_unit);
        fs::create_directories(k_unit.parent_path());
        m_stub.use();
    }

    static void write_config(const std::string& toml) {
        std::ofstream(config::config_dir() / "corlen.toml") << toml;
    }

    testutil::InProcessStub m_stub;
    testutil::ScopedEnv m_docker{"DOCKER_HOST", "unix:///nonexistent.sock"};
};

TEST_F(DaemonControl, NothingInstalledNothingRunning) {
    EXPECT_EQ(status().dump(),
              R"j({"running":false,"docker_connected":false,"api_port":9090,"api_url":null,)j"
              R"j("backup_schedule_enabled":true,"backup_interval_hours":24,)j"
              R"j("telemetry_interval_minutes":15,"service_installed":false,)j"
              R"j("service_enabled":false,"service_pid":null,)j"
              R"j("service_detail":"Service not installed.","platform":"Linux (systemd)"})j");
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});

    // A configuration the daemon refuses to start with is asked nothing of, and says why.
    write_config("[daemon\nport = ");
    const Json broken = status();
    EXPECT_EQ(broken["api_port"], 0);
    EXPECT_EQ(broken["api_url"], nullptr);
    EXPECT_EQ(broken["backup_schedule_enabled"], false);
    const std::string detail = broken["service_detail"];
    EXPECT_TRUE(
        detail.starts_with("The daemon cannot start: the configuration file "
                           "/usr/local/etc/tavo-corlen/corlen.toml cannot be used: "
                           "Invalid configuration: Failed to parse config: "))
        << detail;
    EXPECT_TRUE(detail.ends_with("\nService not installed.")) << detail;
}

TEST_F(DaemonControl, TheDaemonAnsweringOnItsPortIsRunning) {
    write_config(
        "[daemon]\nport = 8088\ntelemetry_interval_minutes = 5\n"
        "[daemon.backup_schedule]\nenabled = false\ninterval_hours = 6\n");
    testutil::BackgroundProgram daemon({"daemon"});
    ASSERT_TRUE(testutil::eventually([] { return status()["running"] == true; }, 60s))
        << daemon.out() << daemon.err();
    const Json answer = status();
    EXPECT_EQ(answer["api_port"], 8088);
    EXPECT_EQ(answer["api_url"], "http://127.0.0.1:8088/api/health");
    EXPECT_EQ(answer["backup_schedule_enabled"], false);
    EXPECT_EQ(answer["backup_interval_hours"], 6);
    EXPECT_EQ(answer["telemetry_interval_minutes"], 5);
    // Started by hand: the system service knows nothing of it.
    EXPECT_EQ(answer["service_installed"], false);
}

// Only the daemon's own answer counts: a web server, a proxy or another daemon on the port is no
// daemon of ours, whatever it answers.
TEST_F(DaemonControl, AnotherProgramOnThePortIsNotTheDaemon) {
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {
        {401, ""},
        {404, "not found"},
        {200, R"({"status":"ok"})"},
        {200, "<html>ok</html>"},
        {200, R"({"status":"ok","version":"0.3.11","uptime_seconds":-1,"docker_connected":false})"},
        {500, R"({"status":"ok","version":"0.3.11","uptime_seconds":1,"docker_connected":false})"},
    };
    httplib::Server server;
    std::size_t next = 0;
    server.Get("/api/health", [&](const httplib::Request&, httplib::Response& response) {
        response.status = cases[next].status;
        response.set_content(cases[next].body, "application/json");
    });
    std::thread thread;
    const int port = testutil::serve_on_loopback(server, thread);
    write_config("[daemon]\nport = " + std::to_string(port) + "\n");
    for (; next < std::size(cases); ++next) {
        const Json answer = status();
        EXPECT_EQ(answer["running"], false) << cases[next].status << " " << cases[next].body;
        EXPECT_TRUE(answer["api_url"].is_null());
    }
    server.stop();
    thread.join();
}

TEST_F(DaemonControl, ServiceStateAndDockerComeFromTheirProbes) {
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping", {200, {}, {"OK"}});
    testutil::ScopedEnv docker("DOCKER_HOST", engine.docker_host());
    std::ofstream(k_unit) << "[Unit]\n";
    m_stub.answer("show", 0, "MainPID=4242\nLoadState=loaded\nUnitFileState=enabled\n");
    Json answer = status();
    EXPECT_EQ(answer["docker_connected"], true);
    // A process id of the service counts as running before its port answers.
    EXPECT_EQ(answer["running"], true);
    EXPECT_TRUE(answer["api_url"].is_null());
    EXPECT_EQ(answer["service_installed"], true);
    EXPECT_EQ(answer["service_enabled"], true);
    EXPECT_EQ(answer["service_pid"], 4242);

    m_stub.answer("show", 0, "MainPID=0\nLoadState=not-found\n");
    answer = status();
    EXPECT_EQ(answer["service_installed"], true);
    EXPECT_EQ(answer["service_detail"], "Installed but not loaded.");
    EXPECT_EQ(answer["running"], false);

    // systemctl that cannot answer tells nothing of the service.
    m_stub.answer("show", 1, "", "Failed to connect to bus\n");
    answer = status();
    EXPECT_EQ(answer["service_installed"], false);
    EXPECT_EQ(answer["service_detail"], "Could not query service status");
    EXPECT_EQ(answer["running"], false);

    m_stub.hide();
    answer = status();
    EXPECT_EQ(answer["service_installed"], false);
    EXPECT_EQ(answer["service_detail"], "Could not query service status");
}

TEST_F(DaemonControl, ControlCommandsAnswerTheServiceTexts) {
    // The installed daemon's answer, which the installation awaits.
    testutil::DaemonHealth daemon;
    daemon.reports(std::string(config::k_version));
    write_config("[daemon]\nport = " + std::to_string(daemon.port()) + "\n");
    EXPECT_EQ(call(install_daemon_service, "install_daemon_service"),
              Answer(R"("Service tavo-corlen.service installed at )"
                     R"(/usr/local/lib/systemd/system/tavo-corlen.service and started.")"));
    EXPECT_EQ(call(start_daemon, "start_daemon"), Answer(R"("tavo-corlen.service started.")"));
    m_stub.answer("stop", 5, "", "Failed to stop tavo-corlen.service: Access denied\n");
    EXPECT_EQ(call(stop_daemon, "stop_daemon"),
              std::unexpected(std::string(
                  "systemctl stop failed: Failed to stop tavo-corlen.service: Access denied")));
    EXPECT_EQ(call(uninstall_daemon_service, "uninstall_daemon_service"),
              Answer(R"("Service tavo-corlen.service uninstalled.")"));
    EXPECT_FALSE(fs::exists(k_unit));
}

TEST_F(DaemonControl, RestartStartsWhateverTheStopAnswered) {
    m_stub.answer("stop", 5, "", "Unit tavo-corlen.service not loaded.\n");
    EXPECT_EQ(restart_daemon_with_pause(0ms), Answer(R"("tavo-corlen.service started.")"));
    m_stub.answer("start", 1, "", "Unit tavo-corlen.service not found.\n");
    EXPECT_EQ(restart_daemon_with_pause(0ms),
              std::unexpected(
                  std::string("systemctl start failed: Unit tavo-corlen.service not found.")));
    EXPECT_EQ(m_stub.calls(), (std::vector<std::string>{
                                  "[stop][tavo-corlen.service]", "[start][tavo-corlen.service]",
                                  "[stop][tavo-corlen.service]", "[start][tavo-corlen.service]"}));
}

using testutil::PersonsWindow;

std::string quoted(std::string_view text) {
    return Json(std::string(text)).dump();
}

// In a person's account each operation is the program's own subcommand run as root, and its
// answer the operation's own text: the subcommand's success line, or its failure.
TEST_F(DaemonControl, FromAPersonsAccountTheServiceIsControlledAsRoot) {
    const PersonsWindow window(PersonsWindow::Rights::sudo);
    EXPECT_EQ(window.call("start_daemon"), "answer " + quoted("tavo-corlen.service started."));
    EXPECT_EQ(window.call("uninstall_daemon_service"),
              "answer " + quoted("No system service is installed; nothing to uninstall."));
    window.answer("systemctl-stop", "5", "Failed to stop tavo-corlen.service: Access denied\n");
    EXPECT_EQ(window.call("stop_daemon"),
              "error systemctl stop failed: Failed to stop tavo-corlen.service: Access denied");
    // A restart starts whatever the stop answered.
    EXPECT_EQ(window.call("restart_daemon"), "answer " + quoted("tavo-corlen.service started."));

    const std::string as_root =
        "[sudo][-n][--][/usr/bin/env][NO_COLOR=1][" + window.runner().string() + "][service]";
    std::vector<std::string> calls;
    for (const std::string& call : window.calls()) {
        if (call != "[sudo][-n][true]") {
            calls.push_back(call);
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{as_root + "[start]", "[start][tavo-corlen.service]",
                                               as_root + "[uninstall]", as_root + "[stop]",
                                               "[stop][tavo-corlen.service]", as_root + "[stop]",
                                               "[stop][tavo-corlen.service]", as_root + "[start]",
                                               "[start][tavo-corlen.service]"}));
}

// Without root's rights one sentence says what to run in a terminal, never the system's
// "Permission denied"; a restart whose stop got no rights asks no second time.
TEST_F(DaemonControl, WithoutRootsRightsOneSentenceSaysWhatToRun) {
    for (const auto rights :
         {PersonsWindow::Rights::pkexec_dismissed, PersonsWindow::Rights::none}) {
        SCOPED_TRACE(rights == PersonsWindow::Rights::none ? "no pkexec, no sudo" : "dismissed");
        const PersonsWindow window(rights);
        const std::string program = window.runner().string();
        const auto sentence = [&](std::string_view doing, std::string_view verb) {
            return fmt::format(
                "error {} the system service needs administrator rights, and this account "
                "(nobody) could not get them: an administrator runs 'sudo {} service {}' in a "
                "terminal.",
                doing, program, verb);
        };
        EXPECT_EQ(window.call("install_daemon_service"), sentence("Installing", "install"));
        EXPECT_EQ(window.call("uninstall_daemon_service"), sentence("Uninstalling", "uninstall"));
        EXPECT_EQ(window.call("start_daemon"), sentence("Starting", "start"));
        EXPECT_EQ(window.call("stop_daemon"), sentence("Stopping", "stop"));
        const auto asked = window.calls().size();
        EXPECT_EQ(window.call("restart_daemon"),
                  fmt::format("error Restarting the system service needs administrator rights, "
                              "and this account (nobody) could not get them: an administrator "
                              "runs 'sudo {} service stop' and then 'sudo {} service start' in a "
                              "terminal.",
                              program, program));
        EXPECT_EQ(window.calls().size(), asked + (rights == PersonsWindow::Rights::none ? 0 : 1));
        // Step 9 of the set-up, which takes the set-up lock in the configuration directory.
        ASSERT_EQ(::chown(config::config_dir().c_str(), 65534, 65534), 0);
        EXPECT_EQ(window.call("setup_install_daemon"), sentence("Installing", "install"));
    }
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{}) << "systemctl was never run";
}

}  // namespace
}  // namespace corlen::commands
