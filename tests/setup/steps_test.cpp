// The set-up steps end to end on the test engine: stand-in images under the built-in file's image
// names (support/setup_images.hpp), a recording `rabbitmqctl` inside the stand-in broker, and the
// test MariaDB for the databases.
#include "setup/steps.hpp"

#include <fstream>

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "infra/file_lock.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/process.hpp"
#include "services/detection.hpp"
#include "setup/compose.hpp"
#include "support/child.hpp"
#include "support/docker_cli.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/scoped_env.hpp"
#include "support/setup_images.hpp"

namespace corlen::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::docker_cli;

// Debian's rabbitmqctl wrapper as an ordinary account meets it where /usr/sbin is on PATH: the
// tool's usage text with terminal codes (it runs the tool without arguments), then its refusal.
// Any call is recorded.
class RefusingRabbitmqctl {
  public:
    RefusingRabbitmqctl() {
        testutil::write_script(
            m_dir.path() / "rabbitmqctl",
            "echo \"$@\" >>'" + log().string() +
                "'\nprintf '\\033[1mUsage\\033[0m\\n\\nrabbitmqctl [--node <node>]\\n' "
                ">&2\necho >&2\necho 'Only root or rabbitmq should run rabbitmqctl' >&2\n"
                "echo >&2\nexit 1\n");
    }
    [[nodiscard]] fs::path log() const { return m_dir.path() / "calls.log"; }

  private:
    testutil::TempDir m_dir;
    testutil::ScopedEnv m_path{"PATH", (m_dir.path()).string() + ":/usr/bin:/bin"};
};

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
                {.argv = {"docker-compose", "-f", m_config.docker_compose_path, "down", "-v"}},
                5min);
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

    // The outcome as text, so a failure prints the step's words: "ok", "warning: <text>" for a
    // step that succeeded with a warning, or "error: <text>".
    static std::string step(const StepResult& result) {
        return result ? "ok" : "error: " + result.error();
    }
    static std::string step(const std::expected<StepWarning, std::string>& result) {
        if (!result) {
            return "error: " + result.error();
        }
        return *result ? "warning: " + **result : "ok";
    }

    testutil::TempDir m_dir;
    config::CorlenConfig m_config;
};

TEST_F(SetupStepsTest, TheStepsSetUpADeploymentOnTheEngine) {
    // Databases on the test MariaDB, twice: the second run creates nothing new.
    ASSERT_EQ(step(create_databases()), "ok");
    ASSERT_EQ(step(create_databases()), "ok");
    const auto present = databases();
    for (const std::string_view name : services::EXPECTED_DATABASES) {
        EXPECT_NE(std::ranges::find(present, name), present.end()) << name;
    }

    // No broker runs yet and none is on the machine: its user waits for step 6, whatever a
    // rabbitmqctl on PATH would say, and the step says so beside its check mark.
    {
        const RefusingRabbitmqctl refusing;
        ASSERT_EQ(step(configure_rabbitmq()), "warning: " + std::string(k_broker_put_off));
        EXPECT_FALSE(fs::exists(refusing.log())) << "rabbitmqctl was run";
    }

    // The file's own database publishes the configured port, which the test MariaDB holds here:
    // for the engine's part the file gets a free port, and no database work (no password).
    config::CorlenConfig engine_config = m_config;
    engine_config.mysql_port = 33079;
    engine_config.mysql_password = "";
    ASSERT_OK(config::write_config(engine_config));
    fs::create_directories(fs::path(m_config.docker_compose_path).parent_path());
    std::ofstream(m_config.docker_compose_path) << "previous: file\n";

    ASSERT_EQ(step(generate_compose_file()), "ok");
    const auto broker_password = config::broker_password();
    ASSERT_OK(broker_password);
    EXPECT_EQ(
        testutil::read_file(m_config.docker_compose_path),
        render_setup_compose(engine_config, config::k_default_image_registry, *broker_password));
    EXPECT_EQ(fs::status(m_config.docker_compose_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> backups;
    for (const auto& entry :
         fs::directory_iterator(fs::path(m_config.docker_compose_path).parent_path())) {
        if (entry.path().extension() == ".bak") {
            backups.push_back(testutil::read_file(entry.path()));
        }
    }
    EXPECT_EQ(backups, std::vector<std::string>{"previous: file\n"});

    ASSERT_EQ(step(pull_images()), "ok");
    ASSERT_EQ(step(start_services()), "ok");
    ASSERT_EQ(step(health_check()), "ok");

    // The broker user was made in the file's broker, its password given on standard input only.
    const std::string calls = docker_cli({"exec", "rabbitmq", "cat", "/rabbitmqctl.log"});
    EXPECT_EQ(calls, "argv: add_vhost tavo\nargv: add_user tavo\nstdin: " + *broker_password +
                         "\nargv: set_permissions -p tavo tavo .* .* .*\n"
                         "argv: set_user_tags tavo administrator");
    // With the file's broker running, step 3 again works in it.
    ASSERT_EQ(step(configure_rabbitmq()), "ok");
    EXPECT_EQ(docker_cli({"exec", "rabbitmq", "cat", "/rabbitmqctl.log"}), calls + "\n" + calls);

    ASSERT_OK(config::write_config(m_config));
    ASSERT_EQ(step(configure_backups()), "ok");
    EXPECT_TRUE(fs::is_directory(config::config_dir() / "backups"));
    const auto stored = config::load_config();
    ASSERT_OK(stored);
    EXPECT_TRUE(stored->backup_enabled);

    // A stopped service only warns, by name, on the step and in the log, so the steps after it
    // still run; none running fails.
    std::vector<std::string> ignored;
    ASSERT_OK(infra::log::install_file(m_dir.path() / "corlen.log",
                                       infra::log::program_filter(std::nullopt, ignored)));
    docker_cli({"stop", "wexa", "pacs"});
    EXPECT_EQ(step(health_check({.services_ready = 0ms})),
              "warning: 9/11 services running. Stopped: wexa, pacs. Their logs are on the "
              "Services page.");
    const std::string log = testutil::read_file(m_dir.path() / "corlen.log");
    const auto warning = log.find("Health check: 9/11 services running. Stopped: wexa, pacs\n");
    ASSERT_NE(warning, std::string::npos) << log;
    const auto line_start = log.rfind('\n', warning);
    EXPECT_NE(log.substr(line_start + 1, warning - line_start).find("WARN"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Setup: health check passed (9/11 running)"), std::string::npos) << log;
    for (const std::string_view name : SETUP_CONTAINERS) {
        docker_cli({"stop", std::string(name)});
    }
    EXPECT_EQ(step(health_check({.services_ready = 0ms})),
              "error: No services are running. Check Docker logs for errors.");
}

// Something listening on the broker's AMQP port of the loopback, as the machine's broker does.
infra::UniqueFd listen_on_broker_port() {
    infra::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5672);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    EXPECT_EQ(::listen(listener.get(), 16), 0);
    return listener;
}

// The machine's own broker runs (its AMQP port answers) and no broker container does: its user is
// made there with the machine's rabbitmqctl, as root (it answers nobody else on Debian), the
// password on standard input. Its refusal reaches the step as one line, never a usage text.
TEST_F(SetupStepsTest, TheBrokerStepUsesTheMachinesBrokerWhenItRuns) {
    const infra::UniqueFd listener = listen_on_broker_port();

    const testutil::TempDir bin;
    const fs::path log = bin.path() / "calls.log";
    testutil::write_script(bin.path() / "rabbitmqctl",
                           "echo \"$(id -u): $*\" >>'" + log.string() +
                               "'\n[ \"$1\" = add_user ] && { read -r pw; echo \"stdin: $pw\" >>'" +
                               log.string() + "'; }\nexit 0\n");
    {
        const testutil::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
        ASSERT_EQ(step(configure_rabbitmq()), "ok");
    }
    const auto password = config::broker_password();
    ASSERT_OK(password);
    EXPECT_EQ(testutil::read_file(log), "0: add_vhost tavo\n0: add_user tavo\nstdin: " + *password +
                                            "\n0: set_permissions -p tavo tavo .* .* .*\n"
                                            "0: set_user_tags tavo administrator\n");

    const RefusingRabbitmqctl refusing;
    EXPECT_EQ(
        step(configure_rabbitmq()),
        "error: RabbitMQ vhost creation failed: Only root or rabbitmq should run rabbitmqctl");
}

// The machine's broker runs, and this account can get no root's rights for its rabbitmqctl: the
// step says what an administrator does, not that the broker is down.
TEST_F(SetupStepsTest, AMachineBrokerThisAccountMayNotConfigureIsNamedWithWhatToDo) {
    const infra::UniqueFd listener = listen_on_broker_port();
    ASSERT_OK(config::broker_password());
    // The account's share of the configuration folder, as the group gives it.
    ASSERT_EQ(::chown(config::broker_password_path().c_str(), 65534, 65534), 0);
    fs::permissions(config::config_dir(), fs::perms::all);
    std::error_code ignored;
    fs::remove(config::config_dir() / k_setup_lock_file, ignored);
    // rabbitmqctl is there; neither pkexec nor sudo is.
    const testutil::TempDir bin;
    testutil::write_script(bin.path() / "rabbitmqctl", "exit 0\n");
    fs::permissions(bin.path(), fs::perms::all);
    const testutil::ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(
        testutil::run_bounded([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return std::string("setuid failed");
            }
            return step(configure_rabbitmq());
        }),
        "error: RabbitMQ runs on this machine, and only an administrator may configure it: "
        "this account (nobody) could not get administrator rights for rabbitmqctl. The "
        "deployment brings its own broker in step 6: an administrator stops the machine's "
        "(sudo systemctl disable --now rabbitmq-server epmd.socket epmd.service), then "
        "this step runs again.");
}

// A broker container without rabbitmqctl: Docker says why on standard output, and that line is
// the step's reason, not an exit status.
TEST_F(SetupStepsTest, ABrokerContainerWithoutRabbitmqctlIsNamedByDockersOwnLine) {
    docker_cli({"run", "-d", "--name", "rabbitmq", "--network", "none", "mysql:8.0"});
    const std::string failed = step(configure_rabbitmq());
    EXPECT_TRUE(
        failed.starts_with("error: RabbitMQ vhost creation failed: OCI runtime exec failed"))
        << failed;
}

// One step at a time: while another holds the set-up lock (a second window, a double click, the
// command line), every step refuses at once and changes nothing.
TEST_F(SetupStepsTest, AStepWhileAnotherRunsIsRefused) {
    fs::remove_all(config::config_dir() / "backups");
    const auto held = infra::FileLock::acquire_for_run(config::config_dir() / k_setup_lock_file,
                                                       "held by the test");
    ASSERT_OK(held);
    for (const std::string& busy :
         {step(check_prerequisites()), step(create_databases()), step(configure_rabbitmq()),
          step(generate_compose_file()), step(pull_images()),
          step(start_services({.services_ready = 0ms})),
          step(health_check({.services_ready = 0ms})), step(configure_backups()),
          step(install_daemon()), step(configure_tls())}) {
        EXPECT_EQ(busy, "error: " + std::string(k_setup_busy_message));
    }
    EXPECT_FALSE(fs::exists(m_config.docker_compose_path));
    EXPECT_FALSE(fs::exists(config::config_dir() / "backups"));
}

TEST_F(SetupStepsTest, StepFailuresNameTheirCause) {
    // Only the first image that cannot be pulled is named.
    {
        const testutil::ScopedEnv registry(config::k_image_registry_variable.data(),
                                           "europe-west1-docker.pkg.dev/no-such-project");
        EXPECT_TRUE(
            step(pull_images())
                .starts_with("error: Failed to pull "
                             "europe-west1-docker.pkg.dev/no-such-project/tavo-brask:latest: "));
        // Starting them: Debian's docker-compose 1.29 reports its progress ("Pulling ...")
        // before the registry's refusal, which is the reason.
        ASSERT_EQ(step(generate_compose_file()), "ok");
        EXPECT_EQ(step(start_services({.services_ready = 0ms})),
                  "error: Failed to start services: docker compose failed: manifest for "
                  "europe-west1-docker.pkg.dev/no-such-project/tavo-brask:latest not found: "
                  "manifest unknown: manifest unknown");
        fs::remove(m_config.docker_compose_path);
    }
    EXPECT_EQ(step(start_services()),
              fmt::format("error: docker-compose.yml not found at {}. Run 'Generate "
                          "configuration' first.",
                          m_config.docker_compose_path));
    // With no container of the file nothing will start one: the step does not wait its time out.
    EXPECT_EQ(health_check({.services_ready = 1h}),
              StepOutcome(std::unexpected(std::string(
                  "No Tavo services detected. Ensure Docker is running and services started."))));

    // Neither Docker nor a broker on the machine.
    {
        const testutil::ScopedEnv path("PATH", "/nonexistent");
        const testutil::ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
        const std::string unreachable = step(configure_rabbitmq());
        EXPECT_TRUE(
            unreachable.starts_with("error: Cannot reach RabbitMQ. Is it running? (Docker error: "))
            << unreachable;
        const std::string missing = step(check_prerequisites());
        EXPECT_TRUE(missing.starts_with("error: Missing prerequisites: ")) << missing;
        EXPECT_TRUE(missing.ends_with("RabbitMQ. Install them before proceeding.")) << missing;
    }

    // A wrong password fails the database step with the server's words; none fails it at once.
    config::CorlenConfig config = m_config;
    config.mysql_password = "wrong";
    ASSERT_OK(config::write_config(config));
    const std::string denied = step(create_databases());
    EXPECT_TRUE(denied.starts_with("error: Database creation failed: ERROR 1045")) << denied;
    config.mysql_password = "";
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(create_databases()),
              "error: MySQL password not configured. Set it in Settings first.");

    // An unreachable server only warns at the backup step, which answers the warning for the
    // screen; a server that is not up yet on this host leaves the databases to step 6.
    config.mysql_password = "pw";
    config.mysql_port = 1;
    ASSERT_OK(config::write_config(config));
    const std::string warned = step(configure_backups());
    EXPECT_TRUE(
        warned.starts_with("warning: MySQL not reachable — backups will fail until "
                           "database settings are corrected (ERROR 2002 (HY000): "))
        << warned;
    EXPECT_TRUE(config::load_config()->backup_enabled);
    EXPECT_TRUE(fs::is_directory(config::config_dir() / "backups"));
    EXPECT_EQ(step(create_databases()), "warning: " + std::string(k_databases_put_off));

    // The write text for an empty path; missing directories are made.
    config.docker_compose_path = "";
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(generate_compose_file()),
              "error: Failed to write docker-compose.yml: No such file or directory");
    config.docker_compose_path = (m_dir.path() / "a" / "b" / "docker-compose.yml").string();
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(step(generate_compose_file()), "ok");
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
}  // namespace corlen::setup
