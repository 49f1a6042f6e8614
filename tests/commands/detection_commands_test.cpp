// Environment detection commands: detection and adoption against real files and the real
// configuration file (the test's private configuration directory).
#include "commands/detection_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "commands/setup_commands.hpp"
#include "config/config.hpp"
#include "infra/process.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class DetectionCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::error_code ignored;
        fs::remove(config::config_file_path(), ignored);
    }

    // A Compose file with general.env and database.env beside it.
    fs::path deployment(std::string_view code, std::string_view user, std::string_view password) {
        const fs::path compose = m_dir.path() / "docker" / "docker-compose.yml";
        write(compose, "services:\n  backend:\n    network_mode: host\n");
        write(compose.parent_path() / "env" / "general.env",
              fmt::format("hospital.short.code={}\ntavo.server.ip=10.1.2.3\n", code));
        write(compose.parent_path() / "env" / "database.env",
              fmt::format("spring.datasource.username={}\nspring.datasource.password={}\n", user,
                          password));
        return compose;
    }

    testutil::TempDir m_dir;
};

TEST_F(DetectionCommandsTest, ComposePathFromTheArgumentOrTheConfiguration) {
    const fs::path compose = deployment("H1", "tavo", "pw");
    const Json given =
        answer_json(call(detect_environment, "detect_environment", {{"composePath", compose}}));
    EXPECT_EQ(given["hospital_info"]["code"], "H1");
    EXPECT_EQ(given["database"]["password"], "pw");

    config::CorlenConfig config = config::default_config();
    config.docker_compose_path = compose.string();
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(call(detect_environment, "detect_environment", {{"composePath", ""}}),
              call(detect_environment, "detect_environment", {{"composePath", compose}}));

    config.docker_compose_path = "";
    ASSERT_OK(config::write_config(config));
    EXPECT_EQ(call(detect_environment, "detect_environment", Json::object()),
              Answer(std::unexpected(
                  std::string("No docker-compose.yml path configured. Set it in Settings."))));
    EXPECT_EQ(call(apply_detected_environment, "apply_detected_environment", Json::object()),
              Answer(std::unexpected(std::string("No docker-compose.yml path configured."))));
    EXPECT_EQ(call(detect_environment, "detect_environment", {{"composePath", 7}}),
              Answer(std::unexpected(std::string(
                  "invalid args `composePath` for command `detect_environment`: invalid type: "
                  "integer `7`, expected a string"))));
}

TEST_F(DetectionCommandsTest, ApplyWritesTheMergeAndReportsMismatches) {
    const fs::path compose = deployment("B2", "tavo", "from-env");
    config::CorlenConfig config = config::default_config();
    config.hospital_code = "A1";
    config.mysql_password = "kept";
    ASSERT_OK(config::write_config(config));

    // Another hospital's deployment: the mismatches for the screen to stop on, nothing stored.
    const Json other = answer_json(
        call(apply_detected_environment, "apply_detected_environment", {{"composePath", compose}}));
    EXPECT_EQ(other.dump(),
              R"j({"applied":[],"mismatches":[)j"
              R"j({"field":"hospital_code","config_value":"A1","detected_value":"B2"},)j"
              R"j({"field":"mysql_password","config_value":"(existing)",)j"
              R"j("detected_value":"(from env file)"}]})j");
    EXPECT_EQ(config::load_config(), config);

    config.hospital_code = "B2";
    ASSERT_OK(config::write_config(config));
    const Json answer = answer_json(
        call(apply_detected_environment, "apply_detected_environment", {{"composePath", compose}}));
    EXPECT_EQ(answer.dump(), R"j({"applied":["server_ip","mysql_user"],"mismatches":[)j"
                             R"j({"field":"mysql_password","config_value":"(existing)",)j"
                             R"j("detected_value":"(from env file)"}]})j");
    const auto stored = config::load_config();
    ASSERT_OK(stored);
    EXPECT_EQ(stored->hospital_code, "B2");
    EXPECT_EQ(stored->server_ip, "10.1.2.3");
    EXPECT_EQ(stored->mysql_user, "tavo");
    EXPECT_EQ(stored->mysql_password, "kept");
}

TEST_F(DetectionCommandsTest, MissingComposeFileWritesNothing) {
    const auto missing = (m_dir.path() / "none.yml").string();
    const Answer answer =
        call(apply_detected_environment, "apply_detected_environment", {{"composePath", missing}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Compose file not found: " + missing + " not found");
    EXPECT_FALSE(fs::exists(config::config_file_path()));
    EXPECT_EQ(call(detect_environment, "detect_environment", {{"composePath", missing}}), answer);
}

TEST_F(DetectionCommandsTest, WithoutAConfigurationFileAdoptionCreatesIt) {
    const fs::path compose = deployment("H9", "root", "pw");
    const Json answer = answer_json(
        call(apply_detected_environment, "apply_detected_environment", {{"composePath", compose}}));
    EXPECT_EQ(answer["applied"],
              Json({"hospital_code", "server_ip", "mysql_user", "mysql_password"}));
    const auto stored = config::load_config();
    ASSERT_OK(stored);
    EXPECT_EQ(stored->hospital_code, "H9");
    EXPECT_EQ(stored->mysql_password, "pw");
}

// Text of any length is scanned, never matched by recursion: a megabyte password beside a
// megabyte line in the env files is adopted, and the set-up's Compose file, written from it on
// every run after, holds it as typed for docker-compose.
TEST_F(DetectionCommandsTest, MegabyteValuesAreAdoptedAndWrittenIntoTheSetupsComposeFile) {
    constexpr std::size_t k_mebibyte = std::size_t{1} << 20;
    const std::string password(k_mebibyte, '4');
    const fs::path compose = deployment("H7", "tavo", password);
    std::ofstream(compose.parent_path() / "env" / "general.env", std::ios::app)
        << "# " << std::string(k_mebibyte, '#')
        << "\ntavo.hospital.name.en=" << std::string(k_mebibyte, 'n') << "\n";
    config::CorlenConfig config = config::default_config();
    config.docker_compose_path = (m_dir.path() / "setup" / "docker-compose.yml").string();
    ASSERT_OK(config::write_config(config));

    const Json applied = answer_json(
        call(apply_detected_environment, "apply_detected_environment", {{"composePath", compose}}));
    EXPECT_EQ(applied["applied"],
              Json({"hospital_code", "server_ip", "mysql_user", "mysql_password"}));
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(call(setup_generate_config, "setup_generate_config"), Answer("null"));
    }
    // docker-compose takes the file; what it holds is read with the same grammar, faster.
    const auto checked = infra::run_process(
        {.argv = {"docker-compose", "-f", config.docker_compose_path, "config", "-q"}},
        std::chrono::minutes(5));
    ASSERT_OK(checked);
    ASSERT_TRUE(checked->success()) << checked->err.substr(0, 4096);
    const auto environments = infra::run_process(
        {.argv = {"python3", "-c",
                  "import sys, yaml, json\n"
                  "doc = yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader)\n"
                  "print(json.dumps({name: service.get('environment', {})\n"
                  "                  for name, service in doc['services'].items()}))",
                  config.docker_compose_path}},
        std::chrono::minutes(1));
    ASSERT_OK(environments);
    ASSERT_TRUE(environments->success()) << environments->err;
    const Json services = Json::parse(environments->out);
    EXPECT_EQ(services["database"]["MYSQL_ROOT_PASSWORD"], password);
    EXPECT_EQ(services["backend"]["SPRING_DATASOURCE_PASSWORD"], password);
    EXPECT_EQ(services["backend"]["SPRING_DATASOURCE_USERNAME"], "tavo");
}

}  // namespace
}  // namespace corlen::commands
