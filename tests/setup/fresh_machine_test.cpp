// The set-up wizard's path on a Debian machine that has only Docker: the settings saved as the
// Setup screen saves them, the missing prerequisites installed with the real apt-get from the
// stand-in repository (tests/installer/local-apt-repo.sh), then the ten steps through their
// commands, ending with the deployment running on the test engine: the product images pulled from
// the local registry, a database that serves the MySQL protocol (the machine's MariaDB server in
// a stand-in image) and the recording broker. The system service goes through the `systemctl`
// stand-in, HTTPS through mkcert under a private authority.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "commands/config_commands.hpp"
#include "commands/prerequisite_commands.hpp"
#include "commands/setup_commands.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "config/version.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/linux/systemd.hpp"
#include "services/detection.hpp"
#include "setup/compose.hpp"
#include "setup/steps.hpp"
#include "support/child.hpp"
#include "support/daemon_health.hpp"
#include "support/docker_cli.hpp"
#include "support/expected.hpp"
#include "support/mkcert.hpp"
#include "support/network.hpp"
#include "support/nginx.hpp"
#include "support/program_stub.hpp"
#include "support/scoped_env.hpp"
#include "support/setup_images.hpp"
#include "tls/locations.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::docker_cli;

class FreshMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> images;
        for (const std::string_view name : setup::SETUP_IMAGES) {
            images.push_back(setup::setup_image(config::k_default_image_registry, name));
        }
        testutil::push_product_standins(images);
        testutil::remove_all_containers();
        testutil::tag_infrastructure_standins();
        testutil::tag_serving_database_standin();

        const auto made =
            infra::run_process({.argv = {CORLEN_SOURCE_DIR "/tests/installer/local-apt-repo.sh",
                                         (m_dir.path() / "apt").string()}},
                               2min);
        ASSERT_OK(made);
        ASSERT_EQ(made->exit_code, 0) << made->err;
        m_apt_config.emplace("APT_CONFIG", std::string(infra::trim(made->out)));
        // What apt installs, dpkg records in the repository's own package database.
        m_admindir.emplace("DPKG_ADMINDIR", (m_dir.path() / "apt" / "dpkg").string());

        // The machine has no MySQL client and no broker tools: where this host keeps its own
        // client, a `mysql` that is not there. What apt installs comes first.
        fs::create_directories(m_dir.path() / "absent");
        testutil::write_script(m_dir.path() / "absent" / "mysql",
                               "echo 'mysql: command not found' >&2\nexit 127\n");
        const char* inherited = std::getenv("PATH");
        m_path.emplace("PATH", "/opt/corlen-apt/bin:" + (m_dir.path() / "absent").string() + ":" +
                                   (inherited != nullptr ? inherited : "/usr/bin:/bin"));
        m_systemctl.use();
    }

    void TearDown() override {
        if (fs::exists(compose_path())) {
            (void)infra::run_process(
                {.argv = {"docker-compose", "-f", compose_path().string(), "down", "-v"}}, 5min);
        }
        testutil::remove_all_containers();
        testutil::untag_infrastructure_standins();
    }

    [[nodiscard]] fs::path compose_path() const {
        return m_dir.path() / "home" / "tavo" / "docker" / "docker-compose.yml";
    }

    [[nodiscard]] static std::vector<std::string> missing_prerequisites() {
        std::vector<std::string> names;
        for (const Json& status : answer_json(call(check_prerequisites, "check_prerequisites"))) {
            if (!status["installed"].get<bool>()) {
                names.push_back(status["name"].get<std::string>());
            }
        }
        return names;
    }

    // The step's answer as text, so a failure prints the step's words.
    static std::string step(Answer (*command)(const Arguments&), std::string_view name) {
        const Answer answer = call(command, name);
        return answer ? *answer : "error: " + answer.error();
    }

    testutil::TempDir m_dir;
    std::optional<testutil::ScopedEnv> m_apt_config;
    std::optional<testutil::ScopedEnv> m_admindir;
    std::optional<testutil::ScopedEnv> m_path;
    testutil::InProcessStub m_systemctl;
    testutil::PrivateCertificateAuthority m_authority;
};

TEST_F(FreshMachine, PrerequisitesThenTheTenStepsEndWithTheDeploymentRunning) {
    // The first page of the Setup screen, saved. The database port is the one the deployment's
    // own database publishes, free on this machine.
    const std::uint16_t port = testutil::HeldPort().number();
    // Step 9's service counts once its daemon answers: a stand-in answers on the daemon's port.
    testutil::DaemonHealth daemon;
    daemon.reports(std::string(config::k_version));
    const Json settings = {{"hospital_code", "H1"},
                           {"daemon", {{"port", daemon.port()}}},
                           {"server_ip", "10.20.30.40"},
                           {"docker_compose_path", compose_path().string()},
                           {"mysql_host", "127.0.0.1"},
                           {"mysql_port", port},
                           {"mysql_user", "root"},
                           {"mysql_password", "fresh-pw"},
                           {"tavo_data_path", (m_dir.path() / "tavo-data").string()}};
    ASSERT_EQ(call(save_config, "save_config", {{"config", settings}}), encode_unit());

    // Only Docker and Compose are there; the installer brings MySQL's client and the broker,
    // whose own server and Erlang's port mapper it stops and disables: the deployment's broker
    // takes their ports.
    EXPECT_EQ(missing_prerequisites(), (std::vector<std::string>{"MySQL", "RabbitMQ"}));
    EXPECT_EQ(step(setup_check_prerequisites, "setup_check_prerequisites"),
              "error: Missing prerequisites: MySQL, RabbitMQ. Install them before proceeding.");
    const Json installed = answer_json(call(install_prerequisites, "install_prerequisites",
                                            {{"software", {"MySQL", "RabbitMQ"}}}));
    ASSERT_EQ(installed.size(), 3U) << installed;
    for (const Json& result : installed) {
        EXPECT_TRUE(result["success"].get<bool>()) << result;
    }
    EXPECT_EQ(missing_prerequisites(), std::vector<std::string>{});
    EXPECT_EQ(m_systemctl.calls(),
              (std::vector<std::string>{"[disable][--now][rabbitmq-server.service]",
                                        "[disable][--now][epmd.socket][epmd.service]"}));

    // The ten steps, as the screen runs them.
    const std::pair<Answer (*)(const Arguments&), std::string_view> steps[] = {
        {setup_check_prerequisites, "setup_check_prerequisites"},
        {setup_create_databases, "setup_create_databases"},
        {setup_configure_rabbitmq, "setup_configure_rabbitmq"},
        {setup_generate_config, "setup_generate_config"},
        {setup_pull_images, "setup_pull_images"},
        {setup_start_services, "setup_start_services"},
        {setup_health_check, "setup_health_check"},
        {setup_configure_backups, "setup_configure_backups"},
        {setup_install_daemon, "setup_install_daemon"},
        {setup_tls, "setup_tls"},
    };
    // nginx runs, as Debian's package leaves it, for step 10 to reload.
    fs::create_directories("/etc/nginx/conf.d");
    testutil::TestNginx nginx("/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf");
    nginx.start();
    // Nothing runs yet for steps 2 and 3: their work waits for step 6, and they say so. Step 10
    // says what it hands out that leads nowhere on a fresh server.
    const std::map<std::string_view, std::string> put_off = {
        {"setup_create_databases", Json(std::string(setup::k_databases_put_off)).dump()},
        {"setup_configure_rabbitmq", Json(std::string(setup::k_broker_put_off)).dump()},
    };
    for (const auto& [command, name] : steps) {
        const std::string answer = step(command, name);
        if (put_off.contains(name)) {
            ASSERT_EQ(answer, put_off.at(name));
        } else if (name == "setup_tls") {
            EXPECT_TRUE(
                answer.starts_with("\"The web front end is not in " +
                                   (m_dir.path() / "tavo-data" / "dist" / "tavo-ui").string() +
                                   " yet (no index.html)"))
                << answer << nginx.error_log();
            EXPECT_NE(answer.find("Nothing answers on port 81 of this server"), std::string::npos)
                << answer;
        } else {
            ASSERT_EQ(answer, "null") << name;
        }
    }

    // Every container of the file runs.
    for (const std::string_view name : setup::SETUP_CONTAINERS) {
        EXPECT_EQ(docker_cli({"inspect", "-f", "{{.State.Status}}", std::string(name)}), "running")
            << name;
    }
    // The databases are in the deployment's own database, reached where it publishes its port.
    const auto listed = infra::run_process(
        {.argv = {"mysql", "--no-defaults", "--protocol=TCP", "-h127.0.0.1",
                  "-P" + std::to_string(port), "-uroot", "-N", "-e", "SHOW DATABASES"},
         .env = {{"MYSQL_PWD", "fresh-pw"}}},
        1min);
    ASSERT_OK(listed);
    ASSERT_TRUE(listed->success()) << listed->err;
    for (const std::string_view database : services::EXPECTED_DATABASES) {
        EXPECT_NE(listed->out.find(std::string(database) + "\n"), std::string::npos) << database;
    }
    // The broker user was made in the deployment's broker.
    const auto password = config::broker_password();
    ASSERT_OK(password);
    EXPECT_EQ(docker_cli({"exec", "rabbitmq", "cat", "/rabbitmqctl.log"}),
              "argv: add_vhost tavo\nargv: add_user tavo\nstdin: " + *password +
                  "\nargv: set_permissions -p tavo tavo .* .* .*\n"
                  "argv: set_user_tags tavo administrator");
    // Backups on, the system service installed, HTTPS set up for the server's address.
    const auto stored = config::load_config();
    ASSERT_OK(stored);
    EXPECT_TRUE(stored->backup_enabled);
    EXPECT_TRUE(fs::is_directory(config::config_dir() / "backups"));
    EXPECT_TRUE(fs::exists(platform::linux::k_unit_path));
    EXPECT_TRUE(fs::exists(tls::k_server_cert_path));

    // Done work is found, not done again: the installation asks apt and systemctl for nothing,
    // and step 9 passes on the installed service that answers, without installing it anew.
    const std::size_t systemctl_calls = m_systemctl.calls().size();
    const Json again = answer_json(call(install_prerequisites, "install_prerequisites",
                                        {{"software", {"MySQL", "RabbitMQ"}}}));
    ASSERT_EQ(again.size(), 3U) << again;
    for (const Json& result : again) {
        EXPECT_TRUE(result["success"].get<bool>()) << result;
    }
    ASSERT_EQ(step(setup_install_daemon, "setup_install_daemon"), "null");
    const auto calls = m_systemctl.calls();
    for (std::size_t i = systemctl_calls; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].starts_with("[show]")) << calls[i];
    }
}

}  // namespace
}  // namespace corlen::commands
