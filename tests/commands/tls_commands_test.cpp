// The TLS commands against real files: each test process has empty tmpfs mounts over
// "/etc/nginx" and the configuration directory. The set-up's HTTPS step from a person's account
// (persons_window.hpp) runs the program's `setup-https` as root.
#include "commands/tls_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "command_call.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "persons_window.hpp"
#include "support/child.hpp"
#include "support/config_file.hpp"
#include "support/expected.hpp"
#include "tls/locations.hpp"
#include "tls/texts.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Places files at the real nginx paths, stores a configuration and compares what the TLS commands
// answer. The commands share two pieces of state, the configuration file and the certificate
// folder, and SetUp() resets both before a test. A test then calls configure() and install() to
// reach the state it needs and calls the command, which reads the files afresh. The last test runs
// the set-up step from another account through PersonsWindow, which also records the calls made
// for administrator rights.
class TlsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // India has no daylight saving time, so checked_at ends in +05:30 on any day the test
        // runs.
        setenv("TZ", "Asia/Kolkata", 1);
        fs::remove_all(tls::k_cert_dir);
        configure("");
    }

    // Unchecked: some cases store an address the configuration's writers refuse, as a
    // hand-edited file could.
    void configure(const std::string& server_ip) const {
        // Starting from the defaults drops earlier changes, so a test that wants to keep the
        // address and alter one more field uses update_config() instead.
        config::CorlenConfig config = config::default_config();
        config.server_ip = server_ip;
        // The published root certificate is looked for in tavo-data beside this Compose file, so a
        // path in m_work lets a test put one there.
        config.docker_compose_path = (m_work.path() / "docker-compose.yml").string();
        testutil::write_config_unchecked(config);
    }

    static void install(std::string_view path) {
        // SetUp() removed the folder, and opening a stream does not create it.
        fs::create_directories(tls::k_cert_dir);
        std::ofstream(std::string(path)) << "PEM";
    }

    static Json status() { return answer_json(call_text(get_tls_status, "get_tls_status")); }

    testutil::TempDir m_work;
};

TEST_F(TlsCommands, StatusNeedsBothFilesAndBuildsTheClientAddresses) {
    // checked_at differs on each run, so its offset is checked and the field dropped before the
    // rest is compared. The parameter is a copy, so erasing changes nothing for the caller.
    const auto without_time = [](Json answer) {
        EXPECT_TRUE(answer["checked_at"].get<std::string>().ends_with("+05:30"))
            << answer["checked_at"];
        answer.erase("checked_at");
        return answer;
    };
    // Without certificates the keys are still present, with null values, and the stored address is
    // still reported.
    const Json not_configured = {
        {"configured", false}, {"server_ip", "10.0.0.5"},    {"cert_path", nullptr},
        {"key_path", nullptr}, {"ca_download_url", nullptr}, {"client_setup_script_url", nullptr}};
    configure("10.0.0.5");
    EXPECT_EQ(without_time(status()), not_configured);
    install(tls::k_server_cert_path);
    EXPECT_EQ(without_time(status()), not_configured) << "the key is missing";

    install(tls::k_server_key_path);
    struct Case {
        std::string server_ip;
        std::string host;
    };
    // The URLs need the normal form of an IPv6 address: FD00:0::5 is put in lower case, its zero
    // group joins the "::", and brackets keep its colons apart from the port, giving [fd00::5]:81.
    // server_ip itself is echoed as stored. A host name passes here, although the generators below
    // refuse it.
    for (const Case& c : {Case{"10.0.0.5", "10.0.0.5"}, Case{"FD00:0::5", "[fd00::5]"},
                          Case{"", ""}, Case{"hospital.lan", "hospital.lan"}}) {
        SCOPED_TRACE(c.server_ip);
        configure(c.server_ip);
        EXPECT_EQ(
            without_time(status()),
            (Json{{"configured", true},
                  {"server_ip", c.server_ip},
                  {"cert_path", "/etc/nginx/certs/server.pem"},
                  {"key_path", "/etc/nginx/certs/server-key.pem"},
                  {"ca_download_url", "http://" + c.host + ":81/tavo-root-ca.crt"},
                  {"client_setup_script_url", "http://" + c.host + ":81/tavo-secure-setup.bat"}}));
    }
}

TEST_F(TlsCommands, GeneratorsAnswerTheTextsForTheConfiguredAddress) {
    for (const auto command : {generate_client_setup_script, generate_nginx_https_config}) {
        configure("");
        // With both files in place, the errors below can only come from the address.
        install(tls::k_server_cert_path);
        install(tls::k_server_key_path);
        EXPECT_EQ(call_text(command, "generate").error(), "server_ip not configured");
        configure("hospital.lan");
        EXPECT_EQ(call_text(command, "generate").error(),
                  "Validation failed: Server IP must be an IPv4 or IPv6 address such as "
                  "192.168.1.20, not \"hospital.lan\"");
    }
    configure("10.0.0.5");
    const auto ip = tls::ServerIp::parse("10.0.0.5");
    // The expected text comes from the same library function, so this checks which address and
    // site root the command hands over, not the wording of the nginx file.
    EXPECT_EQ(answer_json(call_text(generate_nginx_https_config, "generate_nginx_https_config")),
              tls::nginx_https_config(*ip, *tls::SiteRoot::in_data_dir("/home/tavo/tavo-data")));
    // The site's root follows the configured data directory.
    ASSERT_OK(config::update_config([](config::CorlenConfig& config) {
        config.tavo_data_path = "/srv/hospital";
        return error::Result<void>{};
    }));
    EXPECT_EQ(answer_json(call_text(generate_nginx_https_config, "generate_nginx_https_config")),
              tls::nginx_https_config(*ip, *tls::SiteRoot::in_data_dir("/srv/hospital")));
    ASSERT_OK(config::update_config([](config::CorlenConfig& config) {
        // Only the leading slash is gone. update_config() stores the relative path, so the refusal
        // comes from the generator.
        config.tavo_data_path = "srv/hospital";
        return error::Result<void>{};
    }));
    EXPECT_EQ(call_text(generate_nginx_https_config, "generate_nginx_https_config").error(),
              "Validation failed: The Tavo data directory must be an absolute path without '$' "
              "or control characters to be served by nginx, not \"srv/hospital\"");

    // The script checks the root certificate the HTTPS set-up published; without one there is
    // nothing to check against.
    const fs::path published = m_work.path() / "tavo-data" / "uploaded-document";
    const auto missing = call_text(generate_client_setup_script, "generate_client_setup_script");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Published root certificate " +
                                   (published / "tavo-root-ca.crt").string() + " not found");
    fs::create_directories(published);
    std::ofstream(published / "tavo-root-ca.crt") << "-----BEGIN CERTIFICATE-----\nx\n";
    // The fingerprint is taken from the same text that was written above, so a script made from
    // another file or without the fingerprint would differ.
    EXPECT_EQ(answer_json(call_text(generate_client_setup_script, "generate_client_setup_script")),
              tls::client_setup_script(
                  *ip, tls::CertificateFingerprint::of_file("-----BEGIN CERTIFICATE-----\nx\n")));
    EXPECT_FALSE(fs::exists(tls::k_nginx_https_config_path)) << "nothing is written";
}

TEST_F(TlsCommands, UnreadableConfigurationAnswersItsText) {
    // The unclosed bracket makes the whole file unparsable. Even the status command must then
    // answer an error, not "configured": false.
    std::ofstream(config::config_file_path()) << "server_ip = [\n";
    for (const auto command :
         {get_tls_status, generate_client_setup_script, generate_nginx_https_config}) {
        const auto answer = call_text(command, "tls");
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("Invalid configuration: Failed to parse config: "))
            << answer.error();
    }
}

// From a person's account the HTTPS step's work (below /etc/nginx, the system's trust store, the
// reload) is the program's `setup-https` run as root, after the server IP was checked here; its
// failure is the subcommand's own text, whatever it logged before. Without root's rights one
// sentence says what to run.
TEST_F(TlsCommands, FromAPersonsAccountTheHttpsStepRunsAsRoot) {
    using testutil::PersonsWindow;
    // The window works as nobody (65534), which must be able to read the configuration. A failed
    // ASSERT_EQ leaves only this lambda, not the test.
    const auto readable_by_nobody = [] {
        for (const fs::path& path : {config::config_dir(), config::config_file_path()}) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
        }
    };
    readable_by_nobody();
    const PersonsWindow window(PersonsWindow::Rights::sudo);
    // SetUp() stored an empty address, and that is found before sudo is called.
    EXPECT_EQ(window.call("setup_tls"),
              "error Server IP not configured. Set it in the infrastructure step.");
    EXPECT_EQ(window.calls(), std::vector<std::string>{}) << "no rights asked for in vain";

    configure("10.0.0.5");
    // configure() has just written the file anew, so it is handed over again.
    readable_by_nobody();
    // The stand-in sudo leaves the subcommand in nobody's account, whose mkcert has no home.
    const std::string answer = window.call("setup_tls");
    EXPECT_TRUE(answer.starts_with("error HTTPS was not set up: mkcert -install failed: ERROR: "))
        << answer;
    const auto calls = window.calls();
    // With -n sudo fails instead of waiting for a password, and -- ends its own options. The call
    // is searched for among the recorded ones, so further calls do not matter.
    EXPECT_NE(std::ranges::find(calls, "[sudo][-n][--][/usr/bin/env][NO_COLOR=1][" +
                                           window.runner().string() + "][setup-https]"),
              calls.end())
        << ::testing::PrintToString(calls);

    const PersonsWindow refused(PersonsWindow::Rights::pkexec_dismissed);
    EXPECT_EQ(refused.call("setup_tls"),
              "error Setting up HTTPS needs administrator rights, and this account (nobody) could "
              "not get them: an administrator runs 'sudo " +
                  refused.runner().string() + " setup-https' in a terminal.");
    // SetUp() removed this folder, so neither the failed nor the refused run got as far as
    // creating it.
    EXPECT_FALSE(fs::exists(tls::k_cert_dir));
}

}  // namespace
}  // namespace corlen::commands
