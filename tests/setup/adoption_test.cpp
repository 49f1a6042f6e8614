// The adoption of a running deployment: the merge rules, and adoption against real env files and
// the real configuration file (the test's private configuration directory).
#include "setup/adoption.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::setup {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

detection::EnvDetectionResult detected(std::string code, std::string ip, std::string user,
                                       std::string password) {
    detection::EnvDetectionResult result;
    result.hospital_info =
        detection::EnvHospitalInfo{.code = std::move(code), .server_ip = std::move(ip)};
    result.database = detection::DatabaseCredentials{.username = std::move(user),
                                                     .password = std::move(password)};
    return result;
}

TEST(MergeDetectedEnvironment, RulesPerField) {
    struct Case {
        const char* name;
        config::CorlenConfig stored;
        detection::EnvDetectionResult found;
        std::vector<std::string> applied;
        std::vector<ConfigMismatch> mismatches;
    };
    config::CorlenConfig empty = config::default_config();  // user "root", the rest empty
    config::CorlenConfig filled = empty;
    filled.hospital_code = "A1";
    filled.server_ip = "10.0.0.1";
    filled.mysql_user = "admin";
    filled.mysql_password = "old";
    const std::vector<Case> cases = {
        {"empty takes everything",
         empty,
         detected("B2", "10.0.0.2", "tavo", "pw"),
         {"hospital_code", "server_ip", "mysql_user", "mysql_password"},
         {}},
        {"root is replaced even by root", empty, detected("", "", "root", ""), {"mysql_user"}, {}},
        {"differing values are kept and reported, the password masked",
         filled,
         detected("B2", "10.0.0.2", "tavo", "new"),
         {},
         {{"hospital_code", "A1", "B2"},
          {"server_ip", "10.0.0.1", "10.0.0.2"},
          {"mysql_user", "admin", "tavo"},
          {"mysql_password", "(existing)", "(from env file)"}}},
        {"equal values change nothing", filled, detected("A1", "10.0.0.1", "admin", "old"), {}, {}},
        {"empty detected values change nothing", filled, detected("", "", "", ""), {}, {}},
        {"case matters", filled, detected("a1", "", "", ""), {}, {{"hospital_code", "A1", "a1"}}},
        {"absent records change nothing", filled, {}, {}, {}},
    };
    for (const Case& test : cases) {
        config::CorlenConfig config = test.stored;
        const ApplyResult result = merge_detected_environment(config, test.found);
        EXPECT_EQ(result.applied, test.applied) << test.name;
        EXPECT_EQ(result.mismatches, test.mismatches) << test.name;
        if (!test.mismatches.empty()) {
            EXPECT_EQ(config, test.stored) << test.name;
        }
    }
}

// Values read from a deployment's env files hold to the configuration's rules as a typed value
// does: a hostile one fails the adoption and nothing is written.
TEST(Adoption, ValuesTheRulesRefuseAreNotAdopted) {
    const testutil::TempDir dir;
    const fs::path compose = dir.path() / "docker" / "docker-compose.yml";
    write(compose, "services:\n  backend:\n    network_mode: host\n");
    write(compose.parent_path() / "env" / "database.env",
          "spring.datasource.username=tavo\nspring.datasource.password=pw\n");
    struct Case {
        std::string general_env;
        std::string text;
    };
    for (const Case& c : {
             Case{"hospital.short.code=../../evil/x\n",
                  "Validation failed: Hospital code \"../../evil/x\" cannot be used: it must not "
                  "start with \".\", be of the form __name__, or hold \"/\", \"\\\" or a "
                  "control character"},
             Case{"hospital.short.code=__H1__\n", ""},
             // YAML readers break lines at NEL: the code would write its own Compose keys.
             Case{"hospital.short.code=H1\u0085networks:\u0085  default:\u0085    external: true\n",
                  ""},
             Case{"hospital.short.code=H1\\x\n", ""},
             Case{"hospital.short.code=H1\ntavo.server.ip=1.2.3.4; touch /tmp/owned\n",
                  "Validation failed: Server IP must be an IPv4 or IPv6 address such as "
                  "192.168.1.20, not \"1.2.3.4; touch /tmp/owned\""},
             Case{"hospital.short.code=H1\ntavo.server.ip=hospital.lan\n", ""},
         }) {
        SCOPED_TRACE(c.general_env);
        std::error_code ignored;
        fs::remove(config::config_file_path(), ignored);
        write(compose.parent_path() / "env" / "general.env", c.general_env);
        const auto adopted = apply_detected_environment(compose);
        ASSERT_FALSE(adopted.has_value());
        if (!c.text.empty()) {
            EXPECT_EQ(adopted.error(), c.text);
        }
        EXPECT_FALSE(fs::exists(config::config_file_path()));
    }
    // The same deployment with plain values is adopted.
    write(compose.parent_path() / "env" / "general.env",
          "hospital.short.code=H1\ntavo.server.ip=10.1.2.3\n");
    const auto adopted = apply_detected_environment(compose);
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    EXPECT_EQ(config::load_config()->hospital_code, "H1");
}

// A deployment of another hospital is not this one: its settings are not merged, and the answer
// shows the two codes for the screen to stop on.
TEST(Adoption, AnotherHospitalCodeStoresNothing) {
    const testutil::TempDir dir;
    const fs::path compose = dir.path() / "docker" / "docker-compose.yml";
    write(compose, "services:\n  backend:\n    network_mode: host\n");
    write(compose.parent_path() / "env" / "general.env",
          "hospital.short.code=B2\ntavo.server.ip=10.9.9.9\n");
    write(compose.parent_path() / "env" / "database.env",
          "spring.datasource.username=eve\nspring.datasource.password=pw\n");
    config::CorlenConfig stored = config::default_config();
    stored.hospital_code = "A1";
    ASSERT_OK(config::write_config(stored));
    const std::string before = testutil::read_file(config::config_file_path());

    const auto adopted = apply_detected_environment(compose);
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    EXPECT_EQ(adopted->applied, std::vector<std::string>{});
    EXPECT_EQ(adopted->mismatches, (std::vector<ConfigMismatch>{{"hospital_code", "A1", "B2"}}));
    EXPECT_EQ(testutil::read_file(config::config_file_path()), before);
    EXPECT_EQ(config::load_config(), stored);
}

}  // namespace
}  // namespace corlen::setup
