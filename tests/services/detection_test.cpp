// Deployment detection and prerequisite checks against the private test engine, with the
// version commands on PATH replaced by small scripts that print what the real programs print.
#include "services/detection.hpp"

#include <cstdlib>
#include <fstream>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/prerequisites.hpp"
#include "services/service_fixtures.hpp"
#include "support/child.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"

namespace corlen::services {
namespace {

using namespace std::chrono_literals;

class DetectionTest : public EngineTest {};

TEST_F(DetectionTest, KnownContainersComposeFileAndDatabases) {
    run("backend", "tavo-brask:1.0");
    create("db", "mysql:8.0");
    create("unrelated", "tavo-test/busybox:1");
    std::filesystem::create_directories("/opt/tavo");
    std::ofstream("/opt/tavo/docker-compose.yml") << "services: {}\n";

    const auto detected = detect_existing_deployment();
    ASSERT_OK(detected);
    EXPECT_TRUE(detected->found);
    ASSERT_EQ(detected->containers.size(), 2U);
    EXPECT_EQ(detected->compose_path, "/opt/tavo/docker-compose.yml");
    ASSERT_EQ(detected->databases.size(), 8U);
    EXPECT_EQ(detected->databases.front(), (DatabaseInfo{"tavo_im", 0}));
    EXPECT_EQ(detected->databases.back(), (DatabaseInfo{"tavo_gh", 0}));
    for (const ContainerInfo& container : detected->containers) {
        if (container.name == "db") {
            EXPECT_EQ(container.image, "mysql:8.0");
            EXPECT_EQ(container.status, "Created");
        } else {
            EXPECT_EQ(container.name, "backend");
            EXPECT_TRUE(container.status.starts_with("Up ")) << container.status;
        }
    }
}

TEST_F(DetectionTest, MySqlByNameAloneGivesNoDatabases) {
    create("tavosql", "tavo-test/busybox:1");
    const auto detected = detect_existing_deployment();
    ASSERT_OK(detected);
    ASSERT_EQ(detected->containers.size(), 1U);
    EXPECT_TRUE(detected->databases.empty());
    EXPECT_FALSE(detected->compose_path.has_value());
}

TEST(DetectionWithoutEngineTest, NoEngineMeansNothingFoundAndNoComposeSearch) {
    testutil::ScopedEnv host("DOCKER_HOST", "unix:///run/no-such-engine.sock");
    std::filesystem::create_directories("/opt/tavo");
    std::ofstream("/opt/tavo/docker-compose.yml") << "services: {}\n";
    const auto detected = detect_existing_deployment();
    ASSERT_OK(detected);
    EXPECT_EQ(*detected, DetectionResult{});
    EXPECT_EQ(to_json(*detected).dump(),
              R"({"found":false,"containers":[],"compose_path":null,"databases":[]})");
}

TEST(ComposeCandidatesTest, OrderAndConfiguredPath) {
    const auto with_home = compose_file_candidates("/Users/op", std::nullopt);
    ASSERT_EQ(with_home.size(), 17U);
    EXPECT_EQ(with_home[0], "/opt/tavo/docker-compose.yml");
    EXPECT_EQ(with_home[9], "/Users/op/tavo/docker/docker-compose.yml");
    EXPECT_EQ(with_home[16], "/Users/op/docker-compose.yaml");
    EXPECT_EQ(compose_file_candidates(std::nullopt, std::nullopt).size(), 9U);

    // A configured path that is a candidate keeps its place; another one goes first.
    EXPECT_EQ(compose_file_candidates("/Users/op", "/home/tavo/docker-compose.yml"), with_home);
    EXPECT_EQ(
        compose_file_candidates("/Users/op", "/Users/op/tavo/docker/./docker-compose.yml").front(),
        "/Users/op/tavo/docker/./docker-compose.yml");
    const auto configured = compose_file_candidates(std::nullopt, "/srv/compose.yml");
    ASSERT_EQ(configured.size(), 10U);
    EXPECT_EQ(configured.front(), "/srv/compose.yml");
}

// A directory of stand-ins for the version commands, first on PATH.
class VersionCommands {
  public:
    void add(const std::string& name, const std::string& script) {
        const auto path = m_dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
    }
    std::string path_value() const { return m_dir.path().string() + ":/bin:/usr/bin"; }

  private:
    testutil::TempDir m_dir;
};

const PrerequisiteStatus& entry(const std::vector<PrerequisiteStatus>& all, std::string_view name) {
    for (const auto& status : all) {
        if (status.name == name) {
            return status;
        }
    }
    throw std::runtime_error("no entry " + std::string(name));
}

TEST_F(DetectionTest, PrerequisitesFromCommandsAndContainers) {
    testutil::docker_cli({"tag", "tavo-test/busybox:1", "rabbitmq:3.12-management"});
    create("broker", "rabbitmq:3.12-management");
    VersionCommands commands;
    commands.add("docker",
                 "[ \"$1 $2 $3\" = 'compose version --short' ] && echo v2.23.3-desktop.2");
    commands.add("mysql", "echo 'mysql  Ver 8.0.35 for macos13.6 on x86_64'");
    commands.add("rabbitmqctl", "exit 1");
    testutil::ScopedEnv path("PATH", commands.path_value());

    const auto all = collect_prerequisites(10s);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(all[0].name, "Docker");
    EXPECT_TRUE(all[0].installed);
    EXPECT_TRUE(all[0].version.has_value());
    EXPECT_EQ(entry(all, "Docker Compose"),
              (PrerequisiteStatus{"Docker Compose", true, "2.23.3", "2.0.0", false}));
    EXPECT_EQ(entry(all, "MySQL"), (PrerequisiteStatus{"MySQL", true, "8.0.35", "8.0.0", false}));
    EXPECT_EQ(entry(all, "RabbitMQ"),
              (PrerequisiteStatus{"RabbitMQ", true, "3.12", "3.10.0", false}));
    EXPECT_EQ(to_json(all[1]).dump(),
              R"({"name":"Docker Compose","installed":true,"version":"2.23.3",)"
              R"("required_version":"2.0.0","installable":false,"problem":null})");
}

TEST_F(DetectionTest, PrerequisitesFallBackAndReportMissing) {
    testutil::docker_cli({"tag", "tavo-test/busybox:1", "mysql:latest"});
    create("db", "mysql:latest");
    VersionCommands commands;
    commands.add("docker", "exit 1");
    commands.add("docker-compose", "echo 'docker-compose version 1.29.2, build 5becea4c'");
    // Whatever clients the machine has, here they fail.
    commands.add("mysql", "exit 1");
    commands.add("rabbitmqctl", "exit 1");
    testutil::ScopedEnv path("PATH", commands.path_value());

    auto all = collect_prerequisites(10s);
    EXPECT_EQ(entry(all, "Docker Compose").version, "1.29.2");
    EXPECT_EQ(entry(all, "MySQL"),
              (PrerequisiteStatus{"MySQL", true, std::nullopt, "8.0.0", false}));
    EXPECT_EQ(entry(all, "RabbitMQ"),
              (PrerequisiteStatus{"RabbitMQ", false, std::nullopt, "3.10.0", true}));

    testutil::ScopedEnv host("DOCKER_HOST", "unix:///run/no-such-engine.sock");
    all = collect_prerequisites(10s);
    EXPECT_FALSE(entry(all, "Docker").installed);
    EXPECT_TRUE(entry(all, "Docker Compose").installed) << "judged by its command alone";
    EXPECT_EQ(entry(all, "MySQL"),
              (PrerequisiteStatus{"MySQL", false, std::nullopt, "8.0.0", true}));
}

// A program that answers its version check without a version is installed with none (never an
// empty text), and the machine's own MariaDB client is reported with the server version its line
// names, not with the client's own number ("Ver 15.1"). Debian's broker is the package dpkg
// records, whatever its rabbitmqctl tells an ordinary account (here: its usage, and a refusal).
TEST_F(DetectionTest, PrerequisitesWithoutAVersionTheMariaDbClientAndTheBrokersPackage) {
    VersionCommands commands;
    commands.add("docker", "[ \"$1 $2 $3\" = 'compose version --short' ] && echo ' '");
    commands.add("rabbitmqctl",
                 "printf '\\033[1mUsage\\033[0m\\n'; echo 'Only root or rabbitmq should run "
                 "rabbitmqctl' >&2; exit 1");
    testutil::ScopedEnv path("PATH", commands.path_value());
    const testutil::TempDir database;
    std::filesystem::create_directories(database.path() / "updates");
    std::ofstream(database.path() / "status")
        << "Package: rabbitmq-server\nStatus: install ok installed\nPriority: optional\n"
           "Section: net\nMaintainer: T <t@example.invalid>\nArchitecture: all\n"
           "Version: 3.10.8-1.1+deb12u1\nDescription: broker\n";
    testutil::ScopedEnv admindir("DPKG_ADMINDIR", database.path().string());

    const auto all = collect_prerequisites(10s);
    EXPECT_EQ(entry(all, "Docker Compose"),
              (PrerequisiteStatus{"Docker Compose", true, std::nullopt, "2.0.0", false}));
    EXPECT_EQ(to_json(entry(all, "Docker Compose")).at("version"), nullptr);
    EXPECT_EQ(entry(all, "RabbitMQ"),
              (PrerequisiteStatus{"RabbitMQ", true, "3.10.8", "3.10.0", false}));
    const auto& mysql = entry(all, "MySQL");
    ASSERT_TRUE(mysql.installed);
    ASSERT_TRUE(mysql.version.has_value());
    EXPECT_TRUE(mysql.version->ends_with("-MariaDB")) << *mysql.version;
    EXPECT_TRUE(mysql.version->starts_with("10.") || mysql.version->starts_with("11."))
        << *mysql.version;
}

// The engine is there but its socket refuses the account (not in the socket's group): Docker is
// not usable, and the entry and step 1's text say so and how to mend it, never "Not installed".
TEST(PrerequisiteEngineAccess, AnEngineThatRefusesTheAccountSaysHowToMendIt) {
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/",
              {.status = 200,
               .headers = {{"Content-Type", "application/json"}},
               .body_pieces = {R"({"Version":"24.0.5"})"}});
    const testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    std::filesystem::permissions(engine.socket_path().parent_path(), std::filesystem::perms(0755));
    ::chmod(engine.socket_path().c_str(), 0660);
    if (::getgrnam("docker") == nullptr) {
        ASSERT_EQ(testutil::run_bounded(
                      [] { return std::to_string(std::system("groupadd --system docker")); }),
                  "0");
    }
    const auto docker_as_nobody = [] {
        return testutil::run_bounded([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return std::string("<setuid failed>");
            }
            const auto all = collect_prerequisites(10s);
            return to_json(all[0]).dump() + "\n" + prerequisites_unmet(all).value_or("");
        });
    };
    const std::string mend =
        "Docker is installed, but this account (nobody) cannot reach its engine: an administrator "
        "adds this account to the group docker (sudo usermod -aG docker nobody), then this "
        "account logs in again.";

    // Root reaches it.
    const auto as_root = collect_prerequisites(10s);
    EXPECT_EQ(as_root[0], (PrerequisiteStatus{"Docker", true, "24.0.5", "20.0.0", false}));

    ASSERT_EQ(::chown(engine.socket_path().c_str(), 0, ::getgrnam("docker")->gr_gid), 0);
    std::string answered = docker_as_nobody();
    EXPECT_TRUE(answered.starts_with(
        R"({"name":"Docker","installed":false,"version":null,"required_version":"20.0.0",)"
        R"("installable":false,"problem":")" +
        mend + "\"}\n"))
        << answered;
    EXPECT_NE(answered.find(mend), answered.rfind(mend)) << "step 1 says it too: " << answered;
    EXPECT_EQ(answered.find("Missing prerequisites: Docker,"), std::string::npos) << answered;
    EXPECT_EQ(answered.find("Missing prerequisites: Docker."), std::string::npos) << answered;

    ASSERT_EQ(::chown(engine.socket_path().c_str(), 0, 0), 0);
    answered = docker_as_nobody();
    EXPECT_NE(answered.find("Docker is installed, but this account (nobody) cannot reach its "
                            "engine: its socket " +
                            engine.socket_path().string() +
                            " is root's alone. Run the window from an account that may use it."),
              std::string::npos)
        << answered;
}

TEST(PrerequisitesUnmet, MissingNamesFirstThenEachProblem) {
    const auto status = [](std::string name, bool installed,
                           std::optional<std::string> problem = std::nullopt) {
        return PrerequisiteStatus{std::move(name), installed,         std::nullopt, "1",
                                  false,           std::move(problem)};
    };
    EXPECT_EQ(prerequisites_unmet({status("Docker", true), status("MySQL", true)}), std::nullopt);
    EXPECT_EQ(prerequisites_unmet(
                  {status("Docker", true), status("MySQL", false), status("RabbitMQ", false)}),
              "Missing prerequisites: MySQL, RabbitMQ. Install them before proceeding.");
    EXPECT_EQ(prerequisites_unmet(
                  {status("Docker", false, "Docker is refused."), status("RabbitMQ", false)}),
              "Missing prerequisites: RabbitMQ. Install them before proceeding. Docker is "
              "refused.");
    EXPECT_EQ(prerequisites_unmet({status("Docker", false, "Docker is refused.")}),
              "Docker is refused.");
}

}  // namespace
}  // namespace corlen::services
