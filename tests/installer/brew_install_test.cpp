// The prerequisite installer against stand-ins for Homebrew and the version commands (none of
// them exists here): shell scripts on PATH that print what the real programs print and record
// their arguments. The events are recorded in order by a sink of the test.
#include "installer/brew_install.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/text.hpp"
#include "installer/install_events.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace corlen::installer {

namespace {

namespace fs = std::filesystem;
using testing_support::event;
using testing_support::RecordingSink;

// What Homebrew 4 prints.
constexpr std::string_view k_brew_version = "Homebrew 4.2.5\n";
constexpr std::string_view k_install_output =
    "==> Fetching mysql\n"
    "==> Downloading https://ghcr.io/v2/homebrew/core/mysql/manifests/8.0.33\n"
    "==> Pouring mysql--8.0.33.ventura.bottle.tar.gz\n"
    "==> Summary\n";
constexpr std::string_view k_install_errors =
    "Warning: No available formula with the name \"mysqll\". Did you mean mysql?\n"
    "==> Searching for similarly named formulae and casks...\n"
    "Error: No formulae or casks found for mysqll.\n";

// A directory of stand-ins that is the whole PATH, so no program of the machine (MariaDB's mysql)
// answers in their place. The stand-ins use shell built-ins only.
class BrewInstallTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(m_bin); }

    // A stand-in `name` that records its call and then runs `body`.
    void program(const std::string& name, const std::string& body) const {
        testutil::write_script(m_bin / name, "printf '[%s]' \"${0##*/}\" \"$@\" >>'" +
                                                 calls_file().string() + "'\necho >>'" +
                                                 calls_file().string() + "'\n" + body);
    }

    // `brew` answering "--version" as Homebrew does, and "install" with `install_body`.
    void brew(const std::string& install_body) const {
        program("brew", "case \"$1\" in\n  --version) printf '" + std::string(k_brew_version) +
                            "' ;;\n  install) " + install_body + " ;;\nesac");
    }

    // What the broker's verification reads on this build: `rabbitmqctl version` on macOS, the
    // version dpkg records for rabbitmq-server elsewhere.
    void broker_version(const std::string& version) const {
#if defined(__APPLE__)
        program("rabbitmqctl", "echo " + version);
#else
        program("dpkg-query", "printf 'installed\\t" + version + "-1'");
#endif
    }

    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        const std::string text = testutil::read_file(calls_file());
        for (const auto line : infra::split_lines(text)) {
            lines.emplace_back(line);
        }
        return lines;
    }

    [[nodiscard]] fs::path calls_file() const {
        return m_work.path() / "calls";
    }

    testutil::TempDir m_work;
    const fs::path m_bin = m_work.path() / "bin";
    testutil::ScopedEnv m_path{"PATH", m_bin.string()};
    RecordingSink m_sink;
};

TEST_F(BrewInstallTest, InstallsVerifiesAndReportsEachStage) {
    brew("printf '" + std::string(k_install_output) + "'");
    program("mysql", "echo 'mysql  Ver 8.0.33 for macos13.3 on x86_64 (Homebrew)'");

    EXPECT_EQ(brew_install(m_sink, "MySQL", "mysql"),
              (InstallResult{"MySQL", true, "8.0.33", std::nullopt}));
    EXPECT_EQ(m_sink.events,
              (std::vector<InstallProgress>{
                  event("MySQL", InstallStage::installing, "Running: brew install mysql..."),
                  event("MySQL", InstallStage::verifying, "Verifying..."),
                  event("MySQL", InstallStage::completed, "Installed (8.0.33)"),
              }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"[brew][--version]", "[brew][install][--][mysql]",
                                                 "[mysql][--version]"}));
}

TEST_F(BrewInstallTest, FormulaThatIsNotAFormulaNameNeverReachesBrew) {
    brew(":");
    for (const std::string_view formula : {"--force", "-v", "", "../../x", "a b", "x;y", "n\nm"}) {
        SCOPED_TRACE(formula);
        m_sink.events.clear();
        const InstallResult result = brew_install(m_sink, "MySQL", formula);
        EXPECT_FALSE(result.success);
        ASSERT_EQ(m_sink.events.size(), 1U);
        EXPECT_EQ(m_sink.events[0].stage, InstallStage::failed);
    }
    for (const std::string& call : calls()) {
        EXPECT_FALSE(call.starts_with("[brew][install]")) << call;
    }
    EXPECT_TRUE(is_formula_name("mysql@8.0"));
    EXPECT_TRUE(is_formula_name("homebrew/core/rabbitmq"));
}

// Each is verified as the prerequisite check finds it: Debian's rabbitmqctl answers root alone,
// so there the broker's version is the one dpkg records.
TEST_F(BrewInstallTest, EachDisplayNameHasItsOwnVersionCheck) {
    brew(":");
    program("erl", "echo '\"26\"'");
    broker_version("3.12.4");
    program("rabbitmqctl", "echo 'Only root or rabbitmq should run rabbitmqctl' >&2; exit 1");
    EXPECT_EQ(brew_install(m_sink, "Erlang", "erlang").version, "26");
    EXPECT_EQ(brew_install(m_sink, "RabbitMQ", "rabbitmq").version, "3.12.4");
    const auto all = calls();
    ASSERT_EQ(all.size(), 6U);
    EXPECT_EQ(all[2],
              "[erl][-eval][erlang:display(erlang:system_info(otp_release)), halt().][-noshell]");
#if defined(__APPLE__)
    EXPECT_EQ(all[5], "[rabbitmqctl][version]");
#else
    EXPECT_EQ(all[5],
              "[dpkg-query][--show][--showformat=${db:Status-Status}\t${Version}][--]"
              "[rabbitmq-server]");
#endif
}

// An install succeeds whatever its version check says; the check only names the version.
TEST_F(BrewInstallTest, InstallsSucceedWhateverTheVersionCheckSays) {
    struct Case {
        std::string software;
        std::string mysql_body;  // the `mysql` stand-in; empty: none
        std::optional<std::string> version;
        std::string message;
    };
    for (const Case& c : {
             // The names are compared exactly: "mysql" has no version command.
             Case{"mysql", "echo 'mysql  Ver 8.0.33'", std::nullopt,
                  "Installed but could not verify version"},
             Case{"MySQL", "", std::nullopt, "Installed but could not verify version"},
             Case{"MySQL", "echo 'mysql  Ver 8.0.33'; exit 1", std::nullopt,
                  "Installed but could not verify version"},
             // A check that answers without a version names none.
             Case{"MySQL", ":", std::nullopt, "Installed (ok)"},
             // MariaDB's client: the server version it names, not its own "15.1".
             Case{"MySQL",
                  "echo 'mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)'",
                  "10.11.6-MariaDB", "Installed (10.11.6-MariaDB)"},
         }) {
        SCOPED_TRACE(c.software + " / " + c.mysql_body);
        fs::remove_all(m_bin);
        fs::create_directory(m_bin);
        brew(":");
        if (!c.mysql_body.empty()) {
            program("mysql", c.mysql_body);
        }
        m_sink.events.clear();
        EXPECT_EQ(brew_install(m_sink, c.software, "mysql"),
                  (InstallResult{c.software, true, c.version, std::nullopt}));
        ASSERT_EQ(m_sink.events.size(), 3U);
        EXPECT_EQ(m_sink.events.back(), event(c.software, InstallStage::completed, c.message));
    }
}

// Never the whole output: the event carries its first line that says something, the result the
// last, where the package manager sums up.
// Homebrew warns and searches before it says what failed: that line is the reason, in the event
// and in the result alike.
TEST_F(BrewInstallTest, FailedInstallSendsAndReturnsItsErrorLine) {
    brew("printf '\\033[33m" + std::string(k_install_errors) + "' >&2; exit 1");
    EXPECT_EQ(
        brew_install(m_sink, "MySQL", "mysqll"),
        (InstallResult{"MySQL", false, std::nullopt,
                       "brew install failed: Error: No formulae or casks found for mysqll."}));
    EXPECT_EQ(
        m_sink.events,
        (std::vector<InstallProgress>{
            event("MySQL", InstallStage::installing, "Running: brew install mysqll..."),
            event("MySQL", InstallStage::failed, "Error: No formulae or casks found for mysqll."),
        }));
}

TEST_F(BrewInstallTest, MissingHomebrewIsOneFailedEvent) {
    EXPECT_EQ(brew_install(m_sink, "Erlang", "erlang"),
              (InstallResult{"Erlang", false, std::nullopt,
                             "Homebrew is not installed. Install from https://brew.sh"}));
    EXPECT_EQ(
        m_sink.events,
        (std::vector<InstallProgress>{event("Erlang", InstallStage::failed,
                                            "Homebrew not found. Install from https://brew.sh")}));
}

// The page's progress card must not stay at "installing": an install that cannot run ends with a
// "failed" event naming why, as the result does.
TEST_F(BrewInstallTest, InstallThatCannotRunEndsWithAFailedEvent) {
    // Gone between the two calls; then one that outlives its time-out.
    program("brew", "[ \"$1\" = --version ] && exec /bin/rm \"$0\"");
    const auto gone = brew_install(m_sink, "MySQL", "mysql");
    EXPECT_EQ(gone.error, "Failed to run brew: brew: No such file or directory");
    brew("exec /bin/sleep 30");
    const auto hung = brew_install(
        m_sink, "MySQL", "mysql",
        BrewTimeouts{.probe = std::chrono::seconds(10), .install = std::chrono::milliseconds(300)});
    EXPECT_FALSE(hung.success);
    EXPECT_TRUE(hung.error->starts_with("Failed to run brew: `brew` timed out after"))
        << *hung.error;
    EXPECT_EQ(m_sink.events,
              (std::vector<InstallProgress>{
                  event("MySQL", InstallStage::installing, "Running: brew install mysql..."),
                  event("MySQL", InstallStage::failed, *gone.error),
                  event("MySQL", InstallStage::installing, "Running: brew install mysql..."),
                  event("MySQL", InstallStage::failed, *hung.error),
              }));
}

TEST_F(BrewInstallTest, SinkThatThrowsDoesNotStopTheInstall) {
    class Throwing : public InstallEventSink {
      public:
        void emit(const InstallProgress&) override { throw std::runtime_error("window closed"); }
    } sink;
    brew(":");
    broker_version("3.12.4");
    EXPECT_EQ(brew_install(sink, "RabbitMQ", "rabbitmq"),
              (InstallResult{"RabbitMQ", true, "3.12.4", std::nullopt}));
}

TEST(VersionFromOutputTest, FirstVersionLikePieceElseTheQuotedWhole) {
    struct Case {
        std::string_view output;
        std::string_view version;
    };
    for (const Case& c : {
             Case{"mysql  Ver 8.0.33 for macos13.3 on x86_64 (Homebrew)\n", "8.0.33"},
             Case{"\"26\"\n", "26"},
             Case{"RabbitMQ 3.12.4-beta\n", "3.12.4"},
             Case{"v1.2.3,\n", "1.2.3"},
             Case{"Erlang/OTP 26 [erts-14.1]\n", "14.1"},
             Case{".5 2.0\n", "2.0"},
             Case{"  no version here  \n", "no version here"},
             Case{"", ""},
         }) {
        EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
    }
}

TEST(InstallJsonTest, MembersInOrderWithNulls) {
    EXPECT_EQ(
        install_progress_to_json(event("MySQL", InstallStage::completed, "Installed (8.0.33)"))
            .dump(),
        "{\"software\":\"MySQL\",\"stage\":\"completed\",\"percent\":100,"
        "\"message\":\"Installed (8.0.33)\",\"bytes_downloaded\":null,\"bytes_total\":null}");
    EXPECT_EQ(install_result_to_json({"RabbitMQ", false, std::nullopt, "Skipped"}).dump(),
              R"({"software":"RabbitMQ","success":false,"version":null,"error":"Skipped"})");
    for (const auto stage : {InstallStage::installing, InstallStage::verifying,
                             InstallStage::completed, InstallStage::failed}) {
        EXPECT_EQ(install_progress_to_json(event("x", stage, "")).at("stage"),
                  install_stage_name(stage));
    }
}

}  // namespace
}  // namespace corlen::installer
