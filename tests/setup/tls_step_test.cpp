// The HTTPS set-up step from end to end: the configuration it reads, the real mkcert (its
// authority kept private), a real nginx master reloaded onto the new configuration and serving
// the new certificate, and the log lines that report each step.
#include "setup/tls_step.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "config/config.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mkcert.hpp"
#include "support/network.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "tls/certificates.hpp"
#include "tls/locations.hpp"
#include "tls/texts.hpp"

namespace corlen::setup {
namespace {

namespace fs = std::filesystem;

#define ASSERT_SUCCEEDS(expr)                                                \
    do {                                                                     \
        const auto corlen_outcome_ = (expr);                                 \
        ASSERT_TRUE(corlen_outcome_.has_value()) << corlen_outcome_.error(); \
    } while (false)

constexpr std::string_view k_skipped_end =
    ". Voice calls and screen sharing will require manual Chrome flag setup on client machines.";

class TlsSetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> warnings;
        ASSERT_OK(infra::log::install_file(m_work.path() / "corlen.log",
                                           infra::log::program_filter(std::nullopt, warnings)));
    }

    void configure(const std::string& server_ip,
                   std::optional<std::string> data_dir = std::nullopt) const {
        config::CorlenConfig config = config::default_config();
        config.server_ip = server_ip;
        config.tavo_data_path = std::move(data_dir);
        config.docker_compose_path = (m_work.path() / "deploy" / "docker-compose.yml").string();
        ASSERT_OK(config::write_config(config));
    }

    [[nodiscard]] fs::path publication() const {
        return m_work.path() / "deploy" / "tavo-data" / "uploaded-document";
    }

    // "LEVEL message" for each line of the step's target, in order.
    [[nodiscard]] std::vector<std::string> log_lines() const {
        const std::string marker = " tavo_corlen::commands: ";
        std::vector<std::string> lines;
        const std::string text = testutil::read_file(m_work.path() / "corlen.log");
        for (const std::string_view line : infra::split_lines(text)) {
            const auto at = line.find(marker);
            if (at != std::string_view::npos) {
                const auto level = infra::trim(line.substr(line.find(' '), at - line.find(' ')));
                lines.push_back(std::string(level) + " " +
                                std::string(line.substr(at + marker.size())));
            }
        }
        return lines;
    }

    testutil::PrivateCertificateAuthority m_ca;
    testutil::TempDir m_work;
};

// The HTTPS server that nginx serves after the step is the one the step configured.
TEST_F(TlsSetupTest, NginxServesTheNewCertificateAfterTheStep) {
    testutil::enter_private_network();
    ASSERT_EQ(infra::run_process({.argv = {"ip", "addr", "add", "10.0.0.5/32", "dev", "lo"}},
                                 std::chrono::seconds(10))
                  ->exit_code,
              0);
    fs::create_directories("/etc/nginx/conf.d");
    testutil::TestNginx nginx("/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf");
    nginx.start();
    // The hospital's data lies elsewhere than the default, in a folder whose name nginx takes
    // only in quotes, with a quote and a backslash escaped in them; its workers (nobody) read the
    // front end there.
    const fs::path data_dir = m_work.path() / R"(hospital "data" \ 1)";
    fs::create_directories(data_dir / "dist" / "tavo-ui");
    std::ofstream(data_dir / "dist" / "tavo-ui" / "index.html") << "the front end\n";
    fs::permissions(m_work.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    configure("10.0.0.5", data_dir.string());

    ASSERT_SUCCEEDS(run_tls_setup());

    const fs::path script = publication() / "tavo-secure-setup.bat";
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "INFO Setup: configuring TLS/HTTPS",
                  "INFO Setup: TLS configured — TLS configured for 10.0.0.5. Root CA available for "
                  "download. Restart Nginx to apply.",
                  "INFO Setup: nginx HTTPS config written to /etc/nginx/conf.d/tavo-https.conf",
                  "INFO Setup: client setup script saved to " + script.string(),
                  "INFO Setup: nginx reloaded",
              }));
    const auto ip = tls::ServerIp::parse("10.0.0.5");
    EXPECT_EQ(
        testutil::read_file(script),
        tls::client_setup_script(*ip, tls::CertificateFingerprint::of_file(testutil::read_file(
                                          publication() / "tavo-root-ca.crt"))));

    // curl checks the certificate against the private authority and the address it asked for;
    // the site answers with the front end of the configured data directory, for its own paths
    // too.
    for (const std::string_view path : {"/", "/patients/12"}) {
        const auto https = infra::run_process(
            {.argv = {"curl", "-sS", "-w", "%{http_code}", "--cacert",
                      m_ca.root_certificate().string(), "https://10.0.0.5" + std::string(path)}},
            std::chrono::seconds(30));
        ASSERT_TRUE(https.has_value());
        EXPECT_EQ(https->exit_code, 0) << https->err << nginx.error_log();
        EXPECT_EQ(https->out, "the front end\n200") << path << "\n" << nginx.error_log();
    }
    const auto http =
        infra::run_process({.argv = {"curl", "-sS", "-o", "/dev/null", "-w",
                                     "%{http_code} %{redirect_url}", "http://10.0.0.5/brask/x"}},
                           std::chrono::seconds(30));
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(http->out, "301 https://10.0.0.5/brask/x");

    // Done by an administrator: an account that can get no rights (no pkexec, no sudo) passes
    // the step without asking for them.
    fs::permissions(config::config_file_path(), fs::perms(0644));
    EXPECT_EQ(testutil::run_bounded([] {
                  if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                      return std::string("setuid failed");
                  }
                  const testutil::ScopedEnv path("PATH", "/nonexistent");
                  const auto done = set_up_https(std::chrono::seconds(30));
                  return done ? std::string("passed") : done.error();
              }),
              "passed");

    // What the window hands out: nothing serves the root certificate on port 81 yet.
    const std::string publication_dir = publication().string();
    const std::string copy = "until then copy tavo-root-ca.crt and tavo-secure-setup.bat from " +
                             publication_dir + " to the client machines.";
    EXPECT_EQ(https_hand_out_warning(),
              "Nothing answers on port 81 of this server, so client machines cannot download the "
              "root certificate from http://10.0.0.5:81/tavo-root-ca.crt yet: a service of the "
              "hospital's Compose file that serves " +
                  publication_dir + " on port 81 provides it; " + copy);
    EXPECT_NE(log_lines().back().find("WARN Setup: Nothing answers on port 81"), std::string::npos);

    // Once something serves the folder there, nothing is missing; without the front end's
    // index.html, that is.
    fs::permissions(m_work.path() / "deploy",
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream("/etc/nginx/conf.d/downloads.conf")
        << "server { listen 10.0.0.5:81; root " << publication_dir << "; }\n";
    ASSERT_OK(tls::reload_nginx());
    std::optional<std::string> warning = https_hand_out_warning();
    for (int round = 0; warning && round < 600; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the new workers listen
        warning = https_hand_out_warning();
    }
    EXPECT_EQ(warning, std::nullopt) << nginx.error_log();
    fs::remove(data_dir / "dist" / "tavo-ui" / "index.html");
    EXPECT_EQ(https_hand_out_warning(),
              "The web front end is not in " + (data_dir / "dist" / "tavo-ui").string() +
                  " yet (no index.html), so https://10.0.0.5/ answers with an error: its build "
                  "goes there; none of the set-up's steps places it.");
}

// A reload that fails fails the step with nginx's own line and what to run; the files it wrote
// stay for the next run.
TEST_F(TlsSetupTest, AReloadThatFailsFailsTheStep) {
    configure("10.0.0.5");
    fs::create_directories("/etc/nginx/conf.d");
    const testutil::TestNginx stopped("/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf");
    const auto result = run_tls_setup();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(
        "HTTPS was not set up: nginx could not reload its configuration: nginx: [error] open() "))
        << result.error();
    EXPECT_NE(result.error().find("nginx.pid\" failed"), std::string::npos) << result.error();
    EXPECT_TRUE(result.error().ends_with(
        ". nginx is not running: start it with 'sudo systemctl start nginx', then run this step "
        "again."))
        << result.error();
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("WARN Setup: nginx reload failed: ")) << lines.back();
    EXPECT_TRUE(fs::exists(tls::k_nginx_https_config_path));
    EXPECT_TRUE(fs::exists(publication() / "tavo-secure-setup.bat"));
}

// No certificate, no HTTPS: the step says so, so nothing reports HTTPS as configured.
TEST_F(TlsSetupTest, FailedCertificateWorkSkipsTheRestAndFails) {
    configure("10.0.0.5");
    const testutil::ReadOnlyDir read_only(m_ca.dir());
    const auto result = run_tls_setup();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("HTTPS was not set up: mkcert -install failed: ERROR: "))
        << result.error();
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(
        lines[1].starts_with("WARN Setup: TLS setup skipped: mkcert -install failed: ERROR: "))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(k_skipped_end)) << lines[1];
    EXPECT_FALSE(fs::exists(tls::k_nginx_https_config_path));
    EXPECT_FALSE(fs::exists(publication() / "tavo-secure-setup.bat"));
}

// Every step still runs; a missing nginx configuration fails the step at the end, a client
// script that cannot be written only warns.
TEST_F(TlsSetupTest, FilesThatCannotBeWrittenAreReported) {
    configure("10.0.0.5");
    fs::create_directories("/etc/nginx/conf.d");
    // A directory where the script goes cannot be replaced by the script.
    fs::create_directories(publication() / "tavo-secure-setup.bat" / "x");
    const auto reloaded = run_tls_setup();  // no nginx runs here
    ASSERT_FALSE(reloaded.has_value());
    EXPECT_TRUE(reloaded.error().starts_with("HTTPS was not set up: nginx could not reload"));
    EXPECT_TRUE(log_lines().at(3).starts_with("WARN Setup: could not write client script: "));

    const auto first_run = static_cast<std::ptrdiff_t>(log_lines().size());
    const testutil::ReadOnlyDir read_only("/etc/nginx/conf.d");
    const auto result = run_tls_setup();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "HTTPS was not set up: could not write the nginx configuration: "
              "/etc/nginx/conf.d/tavo-https.conf: Read-only file system");
    const auto all = log_lines();
    const std::vector<std::string> lines(all.begin() + first_run, all.end());
    // Without the configuration there is nothing to reload.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[2],
              "WARN Setup: could not write nginx config: File operation failed: "
              "/etc/nginx/conf.d/tavo-https.conf: Read-only file system (manual setup needed)");
    EXPECT_TRUE(lines[3].starts_with("WARN Setup: could not write client script: ")) << lines[3];
}

// Without mkcert the step names what to install from the machine's own repositories, nginx too
// when it is missing; a missing tool is no unexpected error.
TEST_F(TlsSetupTest, MissingMkcertNamesDebiansPackages) {
    configure("10.0.0.5");
    // mkcert's candidates are PATH's and two fixed places; the fixed one here is made unrunnable.
    ASSERT_EQ(::mount("/dev/null", "/usr/bin/mkcert", nullptr, MS_BIND, nullptr), 0);
    const struct Unmount {
        ~Unmount() { ::umount2("/usr/bin/mkcert", MNT_DETACH); }
    } unmount;
    struct Case {
        std::string path;
        std::string install;
    };
    for (const Case& c : {
             Case{"/usr/sbin:/usr/bin:/bin", "sudo apt install mkcert libnss3-tools"},
             Case{"/usr/bin:/bin", "sudo apt install mkcert libnss3-tools nginx"},
         }) {
        const testutil::ScopedEnv path("PATH", c.path);
        const auto result = run_tls_setup();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "HTTPS was not set up: mkcert not found. Install it: " + c.install);
        EXPECT_EQ(log_lines().back(),
                  "WARN Setup: TLS setup skipped: mkcert not found. Install it: " + c.install +
                      std::string(k_skipped_end));
    }
    EXPECT_FALSE(fs::exists(tls::k_nginx_https_config_path));
}

TEST_F(TlsSetupTest, PreconditionsFailTheStepBeforeAnythingRuns) {
    struct Case {
        std::optional<std::string> file;  // corlen.toml; absent: no file
        std::string text;
    };
    for (const Case& c : {
             Case{std::nullopt, "Server IP not configured. Set it in the infrastructure step."},
             Case{"server_ip = \"\"\n",
                  "Server IP not configured. Set it in the infrastructure step."},
             Case{"server_ip = \"10.0.0.5\n", "Invalid configuration: Failed to parse config: "},
             Case{"server_ip = \"10.0.0.5\\n}\\nserver {\"\n",
                  "Validation failed: Server IP must be an IPv4 or IPv6 address such as "
                  "192.168.1.20, not \"10.0.0.5\\n}\\nserver {\""},
             Case{"server_ip = \"hospital.lan\"\n",
                  "Validation failed: Server IP must be an IPv4 or IPv6 address such as "
                  "192.168.1.20, not \"hospital.lan\""},
             Case{"server_ip = \"10.0.0.5\"\ntavo_data_path = \"/srv/$host\"\n",
                  "Validation failed: The Tavo data directory must be an absolute path without "
                  "'$' or control characters to be served by nginx, not \"/srv/$host\""},
         }) {
        SCOPED_TRACE(c.file.value_or("(no file)"));
        fs::remove(config::config_file_path());
        if (c.file) {
            std::ofstream(config::config_file_path()) << *c.file;
        }
        const auto result = run_tls_setup();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.text)) << result.error();
        EXPECT_TRUE(fs::is_empty(m_ca.dir())) << "mkcert must not have run";
        EXPECT_FALSE(fs::exists(tls::k_cert_dir));
    }
}

}  // namespace
}  // namespace corlen::setup
