// The apt installer against the real apt-get and dpkg with a local repository built for the test
// (local-apt-repo.sh): its own lists, cache and package database under the test's directory, the
// packages installed into the test's private /opt. No network is used.
#include "installer/apt_install.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "infra/process.hpp"
#include "infra/text.hpp"
#include "installer/install_events.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace corlen::installer {

namespace {

namespace fs = std::filesystem;
using testing_support::event;
using testing_support::RecordingSink;

class AptInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto made =
            infra::run_process({.argv = {CORLEN_SOURCE_DIR "/tests/installer/local-apt-repo.sh",
                                         m_work.path().string()}},
                               std::chrono::minutes(2));
        ASSERT_TRUE(made.has_value());
        ASSERT_EQ(made->exit_code, 0) << made->err;
        m_apt_config.emplace("APT_CONFIG", std::string(infra::trim(made->out)));
        // The verification asks dpkg for the broker, in the test's own package database.
        m_admindir.emplace("DPKG_ADMINDIR", (m_work.path() / "dpkg").string());
    }

    // The packages dpkg holds as installed in the test's own database.
    [[nodiscard]] std::string installed() const {
        const auto listed = infra::run_process(
            {.argv = {"dpkg-query", "--admindir=" + (m_work.path() / "dpkg").string(), "-W",
                      "-f=${Package} ${Status}\\n"}},
            std::chrono::minutes(1));
        return listed ? listed->out : "dpkg-query failed";
    }

    testutil::TempDir m_work;
    std::optional<testutil::ScopedEnv> m_apt_config;
    std::optional<testutil::ScopedEnv> m_admindir;
    // The broker's package brings its `rabbitmqctl` there.
    testutil::ScopedEnv m_path{"PATH", "/opt/corlen-apt/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    RecordingSink m_sink;
};

TEST_F(AptInstallTest, InstallsFromTheRepositoryAndReadsTheVersion) {
    EXPECT_EQ(apt_install(m_sink, "RabbitMQ", "rabbitmq-server"),
              (InstallResult{"RabbitMQ", true, "3.12.1", std::nullopt}));
    EXPECT_EQ(m_sink.events, (std::vector<InstallProgress>{
                                 event("RabbitMQ", InstallStage::installing,
                                       "Running: apt-get install -y rabbitmq-server..."),
                                 event("RabbitMQ", InstallStage::verifying, "Verifying..."),
                                 event("RabbitMQ", InstallStage::completed, "Installed (3.12.1)"),
                             }));
    EXPECT_EQ(installed(), "rabbitmq-server install ok installed\n");
}

// What an administrator installed meanwhile is found before anything is asked for: no apt run,
// one "completed" event, and a result that says so.
TEST_F(AptInstallTest, APrerequisiteInstalledAlreadyIsNotInstalledAgain) {
    const InstallResult first = install_prerequisite(m_sink, "RabbitMQ");
    EXPECT_EQ(first, (InstallResult{"RabbitMQ", true, "3.12.1", std::nullopt}));
    RecordingSink again;
    EXPECT_EQ(install_prerequisite(again, "RabbitMQ"),
              (InstallResult{"RabbitMQ", true, "3.12.1", std::nullopt, true}));
    EXPECT_EQ(again.events, (std::vector<InstallProgress>{event("RabbitMQ", InstallStage::completed,
                                                                "Already installed (3.12.1)")}));
}

TEST_F(AptInstallTest, AptsFailuresSendAndReturnTheLineThatSaysWhatFailed) {
    InstallResult result = apt_install(m_sink, "MySQL", "default-mysql-server");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error,
              "apt-get install failed: E: Sub-process /usr/bin/dpkg returned an "
              "error code (1)");
    ASSERT_EQ(m_sink.events.size(), 2U);
    EXPECT_EQ(m_sink.events[1].stage, InstallStage::failed);
    // One line of its words, not the whole output.
    EXPECT_EQ(m_sink.events[1].message.find('\n'), std::string::npos) << m_sink.events[1].message;
    EXPECT_LE(m_sink.events[1].message.size(), infra::k_reason_max_bytes);

    m_sink.events.clear();
    result = apt_install(m_sink, "Docker Compose", "docker-compose");
    EXPECT_EQ(result, (InstallResult{"Docker Compose", false, std::nullopt,
                                     "apt-get install failed: E: Unable to locate package "
                                     "docker-compose"}));
    EXPECT_EQ(m_sink.events.back().stage, InstallStage::failed);
}

TEST_F(AptInstallTest, PackagesOutsideTheAllowListNeverReachApt) {
    // hello-corlen is in the repository and would install.
    for (const std::string_view package :
         {"hello-corlen", "-o", "--allow-unauthenticated", "", "rabbitmq-server rabbitmq"}) {
        SCOPED_TRACE(package);
        m_sink.events.clear();
        const InstallResult result = apt_install(m_sink, "RabbitMQ", package);
        EXPECT_EQ(result.error,
                  "Package '" + std::string(package) + "' is not in the allowed list");
        EXPECT_EQ(
            m_sink.events,
            (std::vector<InstallProgress>{event("RabbitMQ", InstallStage::failed, *result.error)}));
    }
    EXPECT_EQ(installed(), "");
}

TEST_F(AptInstallTest, WithoutAptOneFailedEvent) {
    testutil::ScopedEnv no_apt("PATH", "/nonexistent");
    EXPECT_EQ(apt_install(m_sink, "MySQL", "default-mysql-server"),
              (InstallResult{"MySQL", false, std::nullopt, "apt-get is not installed"}));
    EXPECT_EQ(
        m_sink.events,
        (std::vector<InstallProgress>{event("MySQL", InstallStage::failed, "apt-get not found")}));
}

// The window runs in a person's account: apt-get then runs through pkexec (or sudo), with the
// frontend that asks no questions handed on past pkexec's own environment. The stand-in pkexec
// grants or refuses; the stand-in apt-get records what it was asked.
TEST(AptInstallAccountTest, FromAnOrdinaryAccountAptRunsWithAdministratorRights) {
    const testutil::TempDir work;
    const fs::path bin = work.path() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"pkexec", "apt-get"}) {
        fs::copy_file(CORLEN_SOURCE_DIR "/tests/support/privilege-stub", bin / name);
    }
    const fs::path log = work.path() / "calls.log";
    const fs::path answers = work.path() / "answers";
    fs::create_directories(answers);
    fs::permissions(work.path(), fs::perms::all);
    const testutil::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const testutil::ScopedEnv stub_log("STUB_LOG", log.string());
    const testutil::ScopedEnv stub_answers("STUB_ANSWERS", answers.string());
    // The result, then the stages of the events sent.
    const auto install_as_nobody = [](std::string_view software = "RabbitMQ",
                                      std::string_view package = "rabbitmq-server") {
        return testutil::run_bounded([=] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return std::string("setuid failed");
            }
            RecordingSink sink;
            const InstallResult result = apt_install(sink, software, package);
            std::string text =
                result.success ? std::string("installed") : result.error.value_or("");
            for (const InstallProgress& progress : sink.events) {
                text += " / " + std::string(install_stage_name(progress.stage));
                if (progress.stage == InstallStage::failed) {
                    text += ": " + progress.message;
                }
            }
            return text;
        });
    };

    EXPECT_EQ(install_as_nobody(), "installed / installing / verifying / completed");
    EXPECT_NE(
        testutil::read_file(log).find(
            "[pkexec][/usr/bin/env][DEBIAN_FRONTEND=noninteractive][" + (bin / "apt-get").string() +
            "][install][-y][--][rabbitmq-server]\n[apt-get][install][-y][--][rabbitmq-server]\n"),
        std::string::npos)
        << testutil::read_file(log);

    // Refused: the page's progress card ends in "failed" too, with the same words, which say who
    // can install it and how.
    std::ofstream(answers / "pkexec.status") << "126";
    // The advice ends with what this program's own installation does after the package: the
    // broker's services stopped, so nothing else holds the deployment's ports.
    const std::string refused =
        "Installing RabbitMQ needs administrator rights, and this account (nobody) could not get "
        "them: an administrator installs it in a terminal with 'sudo apt-get install "
        "rabbitmq-server', then stops what its package starts, as this program's installation "
        "does: 'sudo systemctl disable --now rabbitmq-server epmd.socket epmd.service'.";
    EXPECT_EQ(install_as_nobody(), refused + " / installing / failed: " + refused);
    // Erlang is installed only for the broker, whose package is still missing then: both, and
    // the port mapper's socket its package leaves listening stopped too.
    const std::string erlang =
        "Installing Erlang needs administrator rights, and this account (nobody) could not get "
        "them: an administrator installs it with RabbitMQ in a terminal with 'sudo apt-get "
        "install erlang-base rabbitmq-server', then stops what their packages start, as this "
        "program's installation does: 'sudo systemctl disable --now rabbitmq-server epmd.socket "
        "epmd.service'.";
    EXPECT_EQ(install_as_nobody("Erlang", "erlang-base"),
              erlang + " / installing / failed: " + erlang);
    // Other packages: the install alone.
    EXPECT_EQ(install_as_nobody("MySQL", "default-mysql-client"),
              "Installing MySQL needs administrator rights, and this account (nobody) could not "
              "get them: an administrator installs it in a terminal with 'sudo apt-get install "
              "default-mysql-client'. / installing / failed: Installing MySQL needs administrator "
              "rights, and this account (nobody) could not get them: an administrator installs it "
              "in a terminal with 'sudo apt-get install default-mysql-client'.");
}

TEST(PrerequisitePackages, DebianPackagesOnLinux) {
    // The client only: the deployment's database owns the server's port.
    EXPECT_EQ(prerequisite_package("MySQL"), "default-mysql-client");
    EXPECT_EQ(prerequisite_package("Erlang"), "erlang-base");
    EXPECT_EQ(prerequisite_package("RabbitMQ"), "rabbitmq-server");
    EXPECT_EQ(prerequisite_package("mysql"), std::nullopt);
    for (const auto software : {"MySQL", "Erlang", "RabbitMQ"}) {
        EXPECT_NE(std::ranges::find(k_apt_packages, *prerequisite_package(software)),
                  k_apt_packages.end());
    }
}

}  // namespace
}  // namespace corlen::installer
