// The self-update commands against the release bucket of the fake Google server. The installer
// and the service manager are stand-ins that record what they were asked (pkexec, sudo, apt-get
// and systemctl, tests/support/privilege-stub): as root the package goes to apt directly; from an
// ordinary account (the command run under setpriv as nobody) through pkexec or sudo. The daemon
// is a loopback server that answers the health route with the version a test gives it. The real
// package, apt, dpkg and systemd run in tests/packaging/package_container_test.sh.
#include "commands/self_update.hpp"

#include <fstream>
#include <memory>
#include <regex>

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/command_call.hpp"
#include "config/paths.hpp"
#include "infra/digest.hpp"
#include "infra/process.hpp"
#include "platform/update_package.hpp"
#include "releases/release_bucket.hpp"
#include "support/daemon_health.hpp"
#include "support/expected.hpp"
#include "support/scoped_env.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

const fs::path k_unit = "/usr/local/lib/systemd/system/tavo-corlen.service";
constexpr const char* k_package = "tavo-corlen_0.4.0_amd64.deb";
constexpr const char* k_running =
    "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=4242\n"
    "UnitFileState=enabled\n";

std::string manifest(const std::string& version, const std::string& platforms) {
    return fmt::format(R"({{"version":"{}","release_date":"2025-03-01","release_notes":"Fixes",)"
                       R"("min_supported_version":"0.3.0","platforms":{}}})",
                       version, platforms);
}

std::string deb_platforms(const std::string& file, const std::string& digest) {
    return fmt::format(
        R"({{"linux":{{"x64":{{"deb":{{"file":"{}","sha256":"{}","size_mb":5.5}}}}}}}})", file,
        digest);
}

class SelfUpdateCommands : public releases::testing::ReleaseBucketTest {
  protected:
    SelfUpdateCommands() {
        fs::remove(k_unit);
        fs::create_directories(k_unit.parent_path());
        // Copies, not links into the checkout: the account nobody runs them too, and may be
        // unable to enter the folders the checkout lies in.
        fs::create_directories(m_bin);
        for (const char* name : {"pkexec", "sudo", "apt-get", "systemctl"}) {
            fs::copy_file(CORLEN_SOURCE_DIR "/tests/support/privilege-stub", m_bin / name);
        }
        fs::create_directories(m_answers);
        m_config.release_channel = "beta";
        m_config.daemon = config::default_daemon_config();
        m_config.daemon->port = m_health.port();
        save_config();
    }

    // Publishes `bytes` as the package of release 0.4.0, announced with `digest`.
    void publish(const std::string& file, const std::string& bytes, std::string digest = "") {
        if (digest.empty()) {
            digest = infra::sha256_hex(bytes);
        }
        put("corlen/beta/latest.json", manifest("0.4.0", deb_platforms(file, digest)));
        put("corlen/beta/" + file, bytes);
    }
    void answer(const std::string& name, const std::string& suffix, const std::string& text) {
        std::ofstream(m_answers / (name + suffix)) << text;
    }
    void install_unit() {
        std::ofstream(k_unit) << "[Unit]\n";
        answer("systemctl-show", ".out", k_running);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The digest of what apt was given; empty when it was given nothing.
    std::string installed() const {
        return fs::exists(m_log.string() + ".installed")
                   ? infra::sha256_hex(testutil::read_file(m_log.string() + ".installed"))
                   : "";
    }
    // The install command run in this process, as root, the stand-ins first on PATH.
    Answer install_as_root() {
        std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
        env.push_back(std::make_unique<testutil::ScopedEnv>("STUB_LOG", m_log.string()));
        env.push_back(std::make_unique<testutil::ScopedEnv>("STUB_ANSWERS", m_answers.string()));
        env.push_back(
            std::make_unique<testutil::ScopedEnv>("PATH", m_bin.string() + ":/usr/bin:/bin"));
        return call(download_and_install_corlen_update, "download_and_install_corlen_update");
    }
    // The install command run from the account nobody, the stand-ins alone on PATH. The command
    // runner is copied beside them, where nobody can reach it wherever the build tree lies.
    std::string install_as_nobody() {
        const fs::path runner = work() / "command_runner";
        if (!fs::exists(runner)) {
            fs::copy_file(COMMAND_RUNNER, runner);
        }
        for (const fs::path& path : {work(), m_temp, config::config_dir()}) {
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec | fs::perms::others_write);
        }
        for (const auto& entry : fs::recursive_directory_iterator(config::config_dir())) {
            ::chown(entry.path().c_str(), 65534, 65534);
        }
        ::chown(config::config_dir().c_str(), 65534, 65534);
        fs::permissions(*m_config.gcs_credentials_path, fs::perms::others_read,
                        fs::perm_options::add);
        std::vector<std::pair<std::string, std::string>> env = {
            {"PATH", m_bin.string()},
            {"STUB_LOG", m_log.string()},
            {"STUB_ANSWERS", m_answers.string()},
            {"HOME", "/nonexistent"}};
        const auto run =
            infra::run_process({.argv = {infra::find_program("setpriv").value(), "--reuid=65534",
                                         "--regid=65534", "--clear-groups", "--", runner.string(),
                                         "download_and_install_corlen_update"},
                                .env = env},
                               std::chrono::seconds(120));
        EXPECT_TRUE(run && run->success())
            << (run ? run->err.substr(0, 2000) : error::debug_string(run.error()));
        return run ? run->out : "";
    }

    testutil::DaemonHealth m_health;
    fs::path m_bin = work() / "bin";
    fs::path m_answers = work() / "answers";
    fs::path m_log = work() / "calls";
};

TEST_F(SelfUpdateCommands, ChecksTheVersionAgainstTheChannel) {
    const struct {
        std::string version;
        std::string platforms;
        std::string answer;
    } cases[] = {
        {"0.3.11", deb_platforms("a.deb", "00"),
         R"({"update_available":false,"current_version":"0.3.11","latest_version":"0.3.11",)"
         R"("release_date":"2025-03-01","release_notes":"Fixes","download_size_mb":null})"},
        {"0.10.0", deb_platforms("a.deb", "00"),
         R"({"update_available":true,"current_version":"0.3.11","latest_version":"0.10.0",)"
         R"("release_date":"2025-03-01","release_notes":"Fixes","download_size_mb":5.5})"},
        {"0.3.9", deb_platforms("a.deb", "00"), ""},
        {"0.4.0-beta", R"({"macos":{"x64":{"dmg":{"file":"m.dmg","sha256":"0","size_mb":9}}}})",
         R"({"update_available":true,"current_version":"0.3.11","latest_version":"0.4.0-beta",)"
         R"("release_date":"2025-03-01","release_notes":"Fixes","download_size_mb":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        put("corlen/beta/latest.json", manifest(c.version, c.platforms));
        const Answer answer = call(check_corlen_update, "check_corlen_update");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        if (c.answer.empty()) {
            EXPECT_EQ(Json::parse(*answer)["update_available"], false);
        } else {
            EXPECT_EQ(*answer, c.answer);
        }
    }
    put("corlen/beta/latest.json", R"({"version":"0.4.0","release_date":"d","release_notes":"n",)"
                                   R"("platforms":{}})");
    EXPECT_EQ(call(check_corlen_update, "check_corlen_update").error(),
              "JSON error: missing field `min_supported_version`");
    m_config.gcs_credentials_path.reset();
    save_config();
    EXPECT_EQ(
        call(download_corlen_update, "download_corlen_update").error(),
        "Failed to connect to GCS: No GCS credentials configured. Set credentials in Settings.");
}

TEST_F(SelfUpdateCommands, DownloadsThePackageIntoTheDownloadsFolder) {
    const std::string package = testutil::random_bytes(3 * 1048576);
    publish(k_package, package);
    const Answer answer = call(download_corlen_update, "download_corlen_update");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const fs::path path = config::config_dir() / "downloads" / k_package;
    EXPECT_EQ(*answer,
              fmt::format(R"({{"success":true,"file_path":"{}","size_mb":3.0}})", path.string()));
    EXPECT_EQ(testutil::read_file(path), package);
}

TEST_F(SelfUpdateCommands, APackageThatDoesNotMatchItsDigestIsNotInstalled) {
    install_unit();
    publish(k_package, "the published package", infra::sha256_hex("another package"));
    EXPECT_EQ(install_as_root().error(),
              std::string("Validation failed: ") + k_package +
                  ": its SHA-256 digest does not match the release manifest");
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(releases::testing::list_tree(config::config_dir() / "downloads"),
              std::vector<std::string>{});
}

TEST_F(SelfUpdateCommands, AsRootThePackageGoesToAptAndTheServiceRestarts) {
    install_unit();
    m_health.reports("0.4.0");
    const std::string package = testutil::random_bytes(200000);
    publish(k_package, package);
    const Answer answer = install_as_root();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, R"("Update installed and service restarted")");
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2U) << ::testing::PrintToString(recorded);
    // Installed from the private folder it was checked in, in the temporary directory: not from
    // the downloads folder, whose place in the group's configuration directory a member could
    // swap for a link to a package of their own. apt fetches what the package newly depends on,
    // and never removes a package for it.
    const std::string apt = "[apt-get][install][-y][--no-remove][--][" +
                            fs::temp_directory_path().string() + "/";
    EXPECT_TRUE(recorded[0].starts_with(apt)) << recorded[0];
    const std::regex staged(R"(.*/\.tavo-corlen_0\.4\.0_amd64\.deb\.download-[^/]+/)"
                            R"(tavo-corlen_0\.4\.0_amd64\.deb\])");
    EXPECT_TRUE(std::regex_match(recorded[0], staged)) << recorded[0];
    EXPECT_EQ(testutil::read_file(m_log.string() + ".folder"), "700 0\n");
    EXPECT_EQ(installed(), infra::sha256_hex(package));
    // The package's own scripts restart the service; the command only looks whether one is there.
    EXPECT_TRUE(recorded[1].starts_with("[systemctl][show][tavo-corlen.service]"));
    // The package stays in the downloads folder.
    EXPECT_EQ(infra::sha256_file_hex(config::config_dir() / "downloads" / k_package).value(),
              infra::sha256_hex(package));
    EXPECT_EQ(releases::testing::list_tree(config::config_dir() / "downloads"),
              std::vector<std::string>{k_package});
}

// "Restarted" means that the daemon answering on its port reports the release's version.
TEST_F(SelfUpdateCommands, ARestartIsCheckedBeforeItIsReported) {
    const std::string package = "package bytes";
    publish(k_package, package);
    // No service installed: nothing to restart, nothing to ask.
    EXPECT_EQ(install_as_root().value(),
              R"("Update installed. No background service is installed, so none was restarted.")");

    install_unit();
    const struct {
        std::string reported;
        std::string answer;
    } cases[] = {
        {"0.4.0", R"("Update installed and service restarted")"},
        {"0.3.11",
         "Unexpected error: Update installed, but the service still runs version 0.3.11, not "
         "0.4.0"},
        {"0.4.0.1",
         "Unexpected error: Update installed, but the service still runs version 0.4.0.1, not "
         "0.4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        m_health.reports(c.reported);
        const Answer answer = install_as_root();
        EXPECT_EQ(answer ? *answer : answer.error(), c.answer);
    }
    for (const auto& line : calls()) {
        EXPECT_FALSE(line.starts_with("[systemctl][restart]")) << line;
    }

    // A service the administrator stopped and disabled stays so: nothing to wait for.
    answer("systemctl-show", ".out",
           "LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\n"
           "UnitFileState=disabled\n");
    m_health.reports("");
    EXPECT_EQ(install_as_root().value(),
              R"("Update installed. The background service is stopped and disabled, so it was )"
              R"(not started.")");

    // A mask stops nothing: what still runs is named, not waited for.
    answer("systemctl-show", ".out",
           "LoadState=masked\nActiveState=active\nSubState=running\nMainPID=4242\n"
           "UnitFileState=masked\n");
    m_health.reports("0.3.11");
    EXPECT_EQ(install_as_root().value(),
              R"("Update installed. The background service is masked, so it was not restarted: )"
              R"(version 0.3.11 still runs (PID 4242).")");
    answer("systemctl-show", ".out", "LoadState=masked\nMainPID=0\nUnitFileState=masked\n");
    EXPECT_EQ(install_as_root().value(),
              R"("Update installed. The background service is masked, so it was not started.")");

    // The postinst of a package whose service did not come back fails apt, with its reason.
    answer("apt-get-install", ".err", "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
    answer("apt-get", ".status", "100");
    EXPECT_EQ(install_as_root().error(),
              "Unexpected error: apt-get install failed: E: Sub-process /usr/bin/dpkg returned an "
              "error code (1)");
}

// A release that depends on what the system cannot have: apt names it and installs nothing.
TEST_F(SelfUpdateCommands, AnUnmetDependencyIsTheReasonGiven) {
    install_unit();
    publish(k_package, "package bytes");
    answer("apt-get-install", ".out",
           "Reading package lists...\nBuilding dependency tree...\nReading state information...\n"
           "Some packages could not be installed. This may mean that you have\n"
           "requested an impossible situation or if you are using the unstable\n"
           "distribution that some required packages have not yet been created\n"
           "or been moved out of Incoming.\n"
           "The following information may help to resolve the situation:\n\n"
           "The following packages have unmet dependencies:\n"
           " tavo-corlen : Depends: corlen-extra but it is not installable\n"
           "               Depends: jq (>= 1.6) but it is not going to be installed\n");
    answer("apt-get-install", ".err",
           "W: a warning first\nE: Unable to correct problems, you have held broken packages.\n"
           "E: a second error\n");
    answer("apt-get", ".status", "100");
    EXPECT_EQ(install_as_root().error(),
              "Unexpected error: apt-get install failed: tavo-corlen : Depends: corlen-extra but "
              "it is not installable; Depends: jq (>= 1.6) but it is not going to be installed; "
              "E: Unable to correct problems, you have held broken packages.");
    for (const auto& line : calls()) {
        EXPECT_FALSE(line.starts_with("[systemctl]")) << "nothing to look at: " << line;
    }
}

// The wait for a daemon that never answers, shortened here; the command waits a minute.
TEST_F(SelfUpdateCommands, AServiceThatNeverAnswersFailsTheInstallation) {
    install_unit();
    const fs::path package = work() / k_package;
    std::ofstream(package) << "package bytes";
    testutil::ScopedEnv log("STUB_LOG", m_log.string());
    testutil::ScopedEnv answers("STUB_ANSWERS", m_answers.string());
    testutil::ScopedEnv path("PATH", m_bin.string() + ":/usr/bin:/bin");
    const auto installed =
        platform::install_update_package(package, "0.4.0", std::chrono::milliseconds(300));
    ASSERT_FALSE(installed);
    EXPECT_EQ(error::debug_string(installed.error()),
              fmt::format(R"(Internal("Update installed, but the service did not answer on port )"
                          R"({} within 0.3 s"))",
                          m_health.port()));
}

TEST_F(SelfUpdateCommands, OnlyThePackageTypeOfThisSystemIsInstalled) {
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {"tavo.DEB", "Validation failed: Unknown installer format: .DEB"},
        {"tavo-installer", "Validation failed: Unknown installer format: ."},
        {"tavo.msi", "Validation failed: A .msi installer cannot be installed on linux"},
        {"tavo.dmg", "Validation failed: A .dmg installer cannot be installed on linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        publish(c.file, "bytes of " + c.file);
        EXPECT_EQ(install_as_root().error(), c.error);
        EXPECT_TRUE(fs::exists(config::config_dir() / "downloads" / c.file));
    }
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(SelfUpdateCommands, FromAnOrdinaryAccountThroughPkexecOrSudo) {
    install_unit();
    m_health.reports("0.4.0");
    const std::string package = testutil::random_bytes(100000);
    publish(k_package, package);
    const std::string saved = (config::config_dir() / "downloads" / k_package).string();
    const std::regex apt_through(
        R"(\[(pkexec|sudo\]\[-n\]\[--)\]\[/usr/bin/env\]\[DEBIAN_FRONTEND=noninteractive\])"
        R"(\[[^\]]*/bin/apt-get\]\[install\]\[-y\]\[--no-remove\]\[--\])"
        R"(\[[^\]]*/\.tavo-corlen[^\]]*\.deb\])");
    const auto apt_line = [&](const std::string& elevation) {
        for (const auto& line : calls()) {
            if (line.starts_with("[" + elevation + "]") && std::regex_match(line, apt_through)) {
                return true;
            }
        }
        return false;
    };

    // polkit's agent grants it.
    EXPECT_EQ(install_as_nobody(), R"(answer "Update installed and service restarted")");
    EXPECT_TRUE(apt_line("pkexec")) << ::testing::PrintToString(calls());
    EXPECT_EQ(testutil::read_file(m_log.string() + ".folder"), "700 65534\n");
    EXPECT_EQ(installed(), infra::sha256_hex(package));

    // The person dismisses the dialog.
    fs::remove(m_log);
    answer("pkexec", ".status", "126");
    EXPECT_EQ(install_as_nobody(),
              "error Permission denied: administrator rights for apt-get were not granted: the "
              "authorisation was dismissed or refused. The package is saved at " +
                  saved + "; install it as root with: apt install " + saved);
    EXPECT_FALSE(apt_line("sudo"));

    // No agent to ask: sudo, where it needs no password.
    fs::remove(m_log);
    answer("pkexec", ".status", "127");
    EXPECT_EQ(install_as_nobody(), R"(answer "Update installed and service restarted")");
    EXPECT_TRUE(apt_line("sudo")) << ::testing::PrintToString(calls());

    // Neither can: nothing installed, and the text says how to do it by hand.
    fs::remove(m_log);
    fs::remove(m_log.string() + ".installed");
    answer("sudo", ".status", "1");
    EXPECT_EQ(install_as_nobody(),
              "error Permission denied: apt-get needs administrator rights, and this account "
              "cannot get them here: pkexec is not installed or has no polkit agent to ask, and "
              "sudo needs a password or is not installed. The package is saved at " +
                  saved + "; install it as root with: apt install " + saved);
    EXPECT_EQ(installed(), "");
    EXPECT_EQ(infra::sha256_file_hex(saved).value(), infra::sha256_hex(package));
}

}  // namespace
}  // namespace corlen::commands
