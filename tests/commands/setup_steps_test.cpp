// The set-up steps end to end on the test engine: stand-in images under the built-in file's image
// names (support/setup_images.hpp), a recording `rabbitmqctl` inside the stand-in broker, and the
// test MariaDB for the databases.
#include "commands/setup_steps.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "commands/setup_compose.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "services/detection.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"
#include "support/child.hpp"
#include "support/docker_cli.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/scoped_env.hpp"
#include "support/setup_images.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::docker_cli;

class SetupStepsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Only the registry has the product images: step 5 must pull them.
        std::vector<std::string> images;
        for (const std::string_view name : SETUP_IMAGES) {
            images.push_back(setup_image(config::k_default_image_registry, name));
        }
        testutil::push_product_standins(images);
    }

    void SetUp() override {
        testutil::remove_all_containers();
        testutil::tag_infrastructure_standins();
        m_config = config::default_config();
        m_config.hospital_code = "H1";
        m_config.server_ip = "";
        m_config.mysql_host = "127.0.0.1";
        m_config.mysql_port = testutil::mariadb_port();
        m_config.mysql_user = "root";
        m_config.mysql_password = std::string(testutil::k_mariadb_root_password);
        m_config.docker_compose_path = (m_dir.path() / "deploy" / "docker-compose.yml").string();
        ASSERT_OK(config::write_config(m_config));
        drop_databases();
    }

    void TearDown() override {
        if (fs::exists(m_config.docker_compose_path)) {
            (void)infra::run_process(
                {.argv = {"docker-compose", "-f", m_config.docker_compose_path, "down", "-v"}}, 5min);
        }
        testutil::remove_all_containers();
        testutil::untag_infrastructure_standins();
        drop_databases();
    }

    static void drop_databases() {
        const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
        for (const std::string_view name : services::EXPECTED_DATABASES) {
            if (name != "tavo_im" && name != "tavo_path") {  // the seed's own
                ASSERT_OK(pool->execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name)));
            }
        }
    }

    static std::vector<std::string> databases() {
        const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
        const auto result = pool->query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
        EXPECT_OK(result);
        std::vector<std::string> names;
        for (const auto& row : result ? result->rows : decltype(result->rows){}) {
            names.push_back(row.at(0).value_or(""));
        }
        return names;
    }

    // The answer as text, so a failure prints the step's words: the JSON, or "error: <text>".
    static std::string step(Answer (*command)(const Arguments&), std::string_view name) {
        const Answer answer = call(command, name, Json::object());
        return answer ? *answer : "error: " + answer.error();
    }

    testutil::TempDir m_dir;
    config::CorlenConfig m_config;
};

TEST_F(SetupStepsTest, TheStepsSetUpADeploymentOnTheEngine) {
    // Databases on the test MariaDB, twice: the second run creates nothing new.
    ASSERT_EQ(step(setup_create_databases, "setup_create_databases"), "null");
    ASSERT_EQ(step(setup_create_databases, "setup_create_databases"), "null");
    const auto present = databases();
    for (const std::string_view name : services::EXPECTED_DATABASES) {
        EXPECT_NE(std::ranges::find(present, name), present.end()) << name;
    }

    // No broker runs yet and none is on the machine: its user waits for step 6.
    {
        const testutil::ScopedEnv path("PATH", "/usr/bin:/bin");
        ASSERT_EQ(step(setup_configure_rabbitmq, "setup_configure_rabbitmq"), "null");
    }

    // The file's own database publishes the configured port, which the test MariaDB holds here:
    // for the engine's part the file gets a free port, and no database work (no password).
    config::CorlenConfig engine_config = m_config;
    engine_config.mysql_port = 33079;
    engine_config.mysql_password = "";
    ASSERT_OK(config::write_config(engine_config));
    fs::create_directories(fs::path(m_config.docker_compose_path).parent_path());
    std::ofstream(m_config.docker_compose_path) << "previous: file\n";

    ASSERT_EQ(step(setup_generate_config, "setup_generate_config"), "null");
    const auto broker_password = config::broker_password();
    ASSERT_OK(broker_password);
    EXPECT_EQ(testutil::read_file(m_config.docker_compose_path),
              render_setup_compose(engine_config, config::k_default_image_registry,
                                   *broker_password));
    EXPECT_EQ(fs::status(m_config.docker_compose_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(fs::path(m_config.docker_compose_path).parent_path())) {
        if (entry.path().extension() == ".bak") {
            backups.push_back(testutil::read_file(entry.path()));
        }
    }
    EXPECT_EQ(backups, std::vector<std::string>{"previous: file\n"});

    ASSERT_EQ(step(setup_pull_images, "setup_pull_images"), "null");
    ASSERT_EQ(step(setup_start_services, "setup_start_services"), "null");
    ASSERT_EQ(step(setup_health_check, "setup_health_check"), "null");

    // The broker user was made in the file's broker, its password given on standard input only.
    const std::string calls = docker_cli({"exec", "rabbitmq", "cat", "/rabbitmqctl.log"});
    EXPECT_EQ(calls, "argv: add_vhost tavo\nargv: add_user tavo\nstdin: " + *broker_password +
                         "\nargv: set_permissions -p tavo tavo .* .* .*\n"
                         "argv: set_user_tags tavo administrator");

    ASSERT_OK(config::write_config(m_config));
    ASSERT_EQ(step(setup_configure_backups, "setup_configure_backups"), "null");
    EXPECT_TRUE(fs::is_directory(config::config_dir() / "backups"));
    const auto stored = config::load_config();
    ASSERT_OK(stored);
    EXPECT_TRUE(stored->backup_enabled);

    // A stopped service fails the health check by name.
    docker_cli({"stop", "wexa"});
    EXPECT_EQ(health_check({.services_ready = 0ms}),
              StepResult(std::unexpected(std::string(
                  "Health check: 10/11 services running. Stopped: wexa"))));
}

TEST_F(SetupStepsTest, StepFailuresNameTheirCause) {
    // Only the first image that cannot be pulled is named.
    {
        const testutil::ScopedEnv registry(config::k_image_registry_variable.data(),
                                           "europe-west1-docker.pkg.dev/no-such-project");
        EXPECT_TRUE(step(setup_pull_images, "setup_pull_images")
                        .starts_with("error: Failed to pull "
                                     "europe-west1-docker.pkg.dev/no-such-project/tavo-brask:latest: "));
    }
    EXPECT_EQ(step(setup_start_services, "setup_start_services"),
              fmt::format("error: docker-compose.yml not found at {}. Run 'Generate "
                          "configuration' first.",
                          m_config.docker_compose_path));
    EXPECT_EQ(health_check({.services_ready = 0ms}),
              StepResult(std::unexpected(std::string(
                  "No Tavo services detected. Ensure Docker is running and services started."))));

    // Neither Docker nor a broker on the machine.
    {
        const testutil::ScopedEnv path("PATH", "/nonexistent");
        EXPECT_EQ(step(setup_configure_rabbitmq, "setup_configure_rabbitmq"),
                  "error: Cannot reach RabbitMQ. Is it running? (rabbitmqctl: No such file or "
                  "directory)");
        const std::string missing = step(setup_check_prerequisites, "setup_check_prerequisites");
        EXPECT_TRUE(missing.starts_with("error: Missing prerequisites: ")) << missing;
        EXPECT_TRUE(missing.ends_with("RabbitMQ. Install them before proceeding.")) << missing;
    }

    // A wrong password fails the database step with the server's words; none fails it at once.
    config::CorlenConfig config = m_config;
    config.mysql_password = "wrong";
    ASSERT_OK(config::write_config(config));
    const std::string denied = step(setup_create_databases, "setup_create_databases");
    EXPECT_TRUE(denied.starts_with("error: Database creation failed: ERROR 1045")) << denied;
    config.mysql_password = "";
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(setup_create_databases, "setup_create_databases"),
              "error: MySQL password not configured. Set it in Settings first.");

    // An unreachable server only warns at the backup step; a server that is not up yet on this
    // host leaves the databases to step 6.
    config.mysql_password = "pw";
    config.mysql_port = 1;
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(setup_configure_backups, "setup_configure_backups"), "null");
    EXPECT_EQ(step(setup_create_databases, "setup_create_databases"), "null");

    // The write text for an empty path; missing directories are made.
    config.docker_compose_path = "";
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(setup_generate_config, "setup_generate_config"),
              "error: Failed to write docker-compose.yml: No such file or directory");
    config.docker_compose_path = (m_dir.path() / "a" / "b" / "docker-compose.yml").string();
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(setup_generate_config, "setup_generate_config"), "null");
    EXPECT_TRUE(fs::exists(config.docker_compose_path));
}

TEST_F(SetupStepsTest, BrokerPasswordIsMadeOnceAndKeptPrivate) {
    std::error_code ignored;
    fs::remove(config::broker_password_path(), ignored);
    const auto first = config::broker_password();
    ASSERT_OK(first);
    EXPECT_EQ(first->size(), 32U);
    const auto again = config::broker_password();
    ASSERT_OK(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(fs::status(config::broker_password_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(config::broker_password_path());
    const auto second = config::broker_password();
    ASSERT_OK(second);
    EXPECT_NE(*second, *first);

    std::ofstream(config::broker_password_path(), std::ios::trunc) << "has blanks\n";
    EXPECT_FALSE(config::broker_password().has_value());
    fs::remove(config::broker_password_path());

    const testutil::ScopedEnv bad(config::k_image_registry_variable.data(), "bad registry/");
    EXPECT_EQ(config::image_registry(), config::k_default_image_registry);
    const testutil::ScopedEnv good(config::k_image_registry_variable.data(), "localhost:5000/tavo");
    EXPECT_EQ(config::image_registry(), "localhost:5000/tavo");
}

}  // namespace
}  // namespace corlen::commands
