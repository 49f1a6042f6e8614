// The configuration's rules, and that every writer of the configuration holds to them: a value a
// write would bring in that the rules refuse fails the write and leaves the file as it was.
#include "config/rules.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::config {
namespace {

std::string text_of(const error::Result<void>& result) {
    return result ? "ok" : error::app_error_display(result.error());
}

TEST(ConfigRules, HospitalCodeStaysOnePlainName) {
    for (const std::string_view code :
         {"", "H1", "HSP-01 North", "Zürich_2", "a.b", "a..b", "_x_", "__", "___"}) {
        EXPECT_TRUE(check_hospital_code(code).has_value()) << code;
    }
    for (const std::string_view code : {"../../evil/x", "..", ".", ".hidden", "a/b", "a\\b",
                                        "__H1__", "H\n1", "H\x7f", "H\t1", "/abs"}) {
        EXPECT_FALSE(check_hospital_code(code).has_value()) << code;
        const auto required = require_hospital_code(code);
        ASSERT_FALSE(required.has_value()) << code;
        EXPECT_TRUE(required.error().is<error::InvalidConfig>()) << code;
    }
    EXPECT_EQ(text_of(check_hospital_code("../../evil/x")),
              "Validation failed: Hospital code \"../../evil/x\" cannot be used: it must not start "
              "with \".\", be of the form __name__, or hold \"/\", \"\\\" or a control character");
    EXPECT_EQ(text_of(require_hospital_code("")),
              "Invalid configuration: Hospital code is not set. Configure it in Settings.");
    EXPECT_OK(require_hospital_code("H1"));
}

// A code is written into comments and names and shown on screens: nothing in it may break a line
// for any reader (YAML's readers also break at NEL, U+2028 and U+2029), hide or reorder text, or
// pass unseen at its ends; and it stays short.
TEST(ConfigRules, HospitalCodeHoldsNoBreakingOrHiddenCharacters) {
    const std::string longest(64, 'H');
    const std::string umlauts = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) {
            text += "\u00fc";
        }
        return text;
    }();
    for (const std::string& code :
         {longest, umlauts, std::string("H 1"), std::string("Z\u00fcrich")}) {
        SCOPED_TRACE(code);
        EXPECT_OK(check_hospital_code(code));
    }
    const struct {
        std::string code;
        std::string_view why;  // the end of the refusal
    } refused[] = {
        {"H1\u0085networks:\u0085  default:\u0085    name: attacker-net\u0085    external: true",
         "or hold \"/\", \"\\\" or a control character"},
        {"H\u00801", "or hold \"/\", \"\\\" or a control character"},
        {"H\u009f1", "or hold \"/\", \"\\\" or a control character"},
        {"H1\u2028x", "it must not hold a character that breaks a line or hides text"},
        {"H1\u2029x", "it must not hold a character that breaks a line or hides text"},
        {"H\u202e1H", "it must not hold a character that breaks a line or hides text"},
        {"H\u2066x\u2069", "it must not hold a character that breaks a line or hides text"},
        {"H\u200f1", "it must not hold a character that breaks a line or hides text"},
        {"H\u061c1", "it must not hold a character that breaks a line or hides text"},
        {"H\u200b1", "it must not hold a character that breaks a line or hides text"},
        {"H\u200d1", "it must not hold a character that breaks a line or hides text"},
        {"H\u20601", "it must not hold a character that breaks a line or hides text"},
        {"\ufeffH1", "it must not hold a character that breaks a line or hides text"},
        {"H\u00ad1", "it must not hold a character that breaks a line or hides text"},
        {"H1\U000E0041", "it must not hold a character that breaks a line or hides text"},
        {"H1\ufe0f", "it must not hold a character that breaks a line or hides text"},
        {"H\u31641", "it must not hold a character that breaks a line or hides text"},
        {"H\xC3", "it must be UTF-8 text"},
        {" H1", "it must not start or end with a blank"},
        {"H1 ", "it must not start or end with a blank"},
        {"\u00a0H1", "it must not start or end with a blank"},
        {"H1\u3000", "it must not start or end with a blank"},
        {longest + "H", "it must be at most 64 characters long"},
    };
    for (const auto& [code, why] : refused) {
        SCOPED_TRACE(testing::PrintToString(code));
        const auto checked = check_hospital_code(code);
        ASSERT_FALSE(checked.has_value());
        const std::string text = text_of(checked);
        EXPECT_TRUE(text.ends_with(why)) << text;
        // The code is shown escaped: the refusal itself breaks no line and hides nothing.
        for (const std::string_view hidden :
             {"\n", "\u0085", "\u2028", "\u202e", "\u200b", "\ufeff"}) {
            EXPECT_EQ(text.find(hidden), std::string::npos) << text;
        }
        EXPECT_TRUE(require_hospital_code(code).error().is<error::InvalidConfig>());
    }
}

TEST(ConfigRules, ServerIpIsAnAddressLiteral) {
    for (const std::string_view ip : {"", "10.0.0.5", "192.168.1.20", "fd00::5", "::1"}) {
        EXPECT_TRUE(check_server_ip(ip).has_value()) << ip;
    }
    for (const std::string_view ip : {"1.2.3.4; touch /tmp/x", "hospital.lan", "10.0.0.5\nserver {",
                                      "[fd00::5]", "fe80::1%eth0", "10.0.0.256", " 10.0.0.5"}) {
        EXPECT_FALSE(check_server_ip(ip).has_value()) << ip;
    }
    EXPECT_EQ(text_of(check_server_ip("1.2.3.4; touch /tmp/x")),
              "Validation failed: Server IP must be an IPv4 or IPv6 address such as 192.168.1.20, "
              "not \"1.2.3.4; touch /tmp/x\"");
}

class ConfigWriters : public ::testing::Test {
  protected:
    void SetUp() override {
        CorlenConfig config = default_config();
        config.hospital_code = "H1";
        config.server_ip = "10.0.0.5";
        ASSERT_OK(write_config(config));
    }
};

// Each way into the file: the whole record, an edit of the stored one, a replacement.
TEST_F(ConfigWriters, EveryWriterRefusesValuesTheRulesRefuse) {
    using Change = std::function<void(CorlenConfig&)>;
    using Writer = std::function<error::Result<void>(const Change&)>;
    const std::pair<const char*, Writer> writers[] = {
        {"write_config",
         [](const Change& change) {
             CorlenConfig config = *load_config();
             change(config);
             return write_config(config);
         }},
        {"update_config",
         [](const Change& change) -> error::Result<void> {
             auto updated = update_config([&](CorlenConfig& config) -> error::Result<void> {
                 change(config);
                 return {};
             });
             return updated ? error::Result<void>{} : std::unexpected(updated.error());
         }},
        {"rewrite_config",
         [](const Change& change) -> error::Result<void> {
             auto rewritten = rewrite_config(
                 [&](const std::optional<CorlenConfig>& stored) -> error::Result<CorlenConfig> {
                     CorlenConfig config = stored.value_or(default_config());
                     change(config);
                     return config;
                 });
             return rewritten ? error::Result<void>{} : std::unexpected(rewritten.error());
         }},
    };
    const std::pair<const char*, Change> hostile[] = {
        {"code climbing out", [](CorlenConfig& c) { c.hospital_code = "../../evil/x"; }},
        {"code with a slash", [](CorlenConfig& c) { c.hospital_code = "H1/commands/x"; }},
        {"code with a backslash", [](CorlenConfig& c) { c.hospital_code = "H1\\x"; }},
        {"reserved code", [](CorlenConfig& c) { c.hospital_code = "__H1__"; }},
        {"code with a line break", [](CorlenConfig& c) { c.hospital_code = "H1\n[daemon]"; }},
        {"server IP with a command", [](CorlenConfig& c) { c.server_ip = "1.2.3.4; touch /x"; }},
        {"server IP as a name", [](CorlenConfig& c) { c.server_ip = "hospital.lan"; }},
        {"MySQL port 0", [](CorlenConfig& c) { c.mysql_port = 0; }},
        {"API port 0", [](CorlenConfig& c) { c.daemon = DaemonConfig{.port = 0}; }},
        {"unreadable backup time",
         [](CorlenConfig& c) {
             c.daemon = default_daemon_config();
             c.daemon->backup_schedule.backup_time = "25:00";
         }},
        {"schedule that never runs",
         [](CorlenConfig& c) {
             c.daemon = default_daemon_config();
             c.daemon->backup_schedule = {true, 0, "full", std::nullopt};
         }},
    };
    const std::string before = testutil::read_file(config_file_path());
    for (const auto& [writer_name, writer] : writers) {
        for (const auto& [value_name, change] : hostile) {
            SCOPED_TRACE(std::string(writer_name) + ": " + value_name);
            const auto written = writer(change);
            ASSERT_FALSE(written.has_value());
            EXPECT_TRUE(written.error().is<error::Validation>())
                << error::debug_string(written.error());
            EXPECT_EQ(testutil::read_file(config_file_path()), before);
        }
        const auto plain = writer([](CorlenConfig& c) { c.hospital_code = "H2"; });
        EXPECT_TRUE(plain.has_value()) << writer_name;
        CorlenConfig reset = *load_config();
        reset.hospital_code = "H1";
        ASSERT_OK(write_config(reset));
    }
}

// A value stored before (by hand, or by an older version) does not block writes of other values.
TEST_F(ConfigWriters, OnlyValuesAWriteBringsInAreChecked) {
    std::ofstream(config_file_path(), std::ios::trunc)
        << "hospital_code = \"../old\"\nserver_ip = \"hospital.lan\"\nmysql_port = 0\n";
    const auto updated = update_config([](CorlenConfig& config) -> error::Result<void> {
        config.backup_enabled = false;
        return {};
    });
    ASSERT_OK(updated);
    EXPECT_EQ(updated->hospital_code, "../old");
    EXPECT_FALSE(load_config()->backup_enabled);
    // A broken file has no stored values: everything the replacement holds is checked.
    std::ofstream(config_file_path(), std::ios::trunc) << "hospital_code = [\n";
    const auto replaced = rewrite_config([](const std::optional<CorlenConfig>& stored) {
        EXPECT_FALSE(stored.has_value());
        CorlenConfig config = default_config();
        config.mysql_port = 0;
        return error::Result<CorlenConfig>(config);
    });
    EXPECT_FALSE(replaced.has_value());
    EXPECT_EQ(testutil::read_file(config_file_path()), "hospital_code = [\n");
}

}  // namespace
}  // namespace corlen::config
