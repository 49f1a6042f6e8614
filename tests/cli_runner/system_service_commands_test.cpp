// The `service` subcommands of the built program, with the `systemctl` stand-in first on PATH.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/version.hpp"
#include "support/child.hpp"
#include "support/daemon_health.hpp"
#include "support/program_stub.hpp"

namespace corlen::cli_runner {
namespace {

namespace fs = std::filesystem;
using testutil::EnvChange;
using testutil::ProgramResult;
using testutil::ProgramStub;

const std::string k_unit = "/usr/local/lib/systemd/system/tavo-corlen.service";
const std::string k_installing =
    "  Installing tavo-corlen as a system service (Linux (systemd))...\n";
const std::string k_heading = "\nTAVO CORLEN SERVICE STATUS\n" + std::string(50, '=') + "\n\n";

enum class Systemctl { stub, missing };

class SystemServiceCommands : public testing::Test {
  protected:
    // An installation counts once the daemon answers with this version: a stand-in answers.
    void SetUp() override {
        m_daemon.reports(std::string(config::k_version));
        fs::create_directories("/usr/local/etc/tavo-corlen");
        std::ofstream("/usr/local/etc/tavo-corlen/corlen.toml")
            << "[daemon]\nport = " << m_daemon.port() << "\n";
    }

    ProgramResult tavo(const std::vector<std::string>& args, Systemctl systemctl = Systemctl::stub,
                       std::vector<EnvChange> env = {{"NO_COLOR", "1"}}) const {
        for (EnvChange& variable : m_stub.variables()) {
            env.push_back(std::move(variable));
        }
        env.push_back({"PATH", systemctl == Systemctl::stub
                                   ? ProgramStub::path_with_stub()
                                   : std::string(ProgramStub::k_path_without_stubbed)});
        return testutil::run_program(args, env);
    }

    static void write_unit() {
        fs::create_directories(fs::path(k_unit).parent_path());
        std::ofstream(k_unit) << "[Unit]\n";
    }

    ProgramStub m_stub;
    testutil::DaemonHealth m_daemon;
};

TEST_F(SystemServiceCommands, InstallThenUninstall) {
    ProgramResult result = tavo({"service", "install"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, k_installing +
                              "  ✓ Service tavo-corlen.service installed at "
                              "/usr/local/lib/systemd/system/tavo-corlen.service and started.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_NE(testutil::read_file(k_unit).find(
                  "\nExecStart=\"/usr/local/lib/tavo-corlen/tavo-corlen\" daemon\n"),
              std::string::npos);
    EXPECT_EQ(testutil::read_file("/usr/local/lib/tavo-corlen/tavo-corlen"),
              testutil::read_file(testutil::program_path()));

    result = tavo({"service", "uninstall"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "  Uninstalling tavo-corlen system service...\n  ✓ Service "
              "tavo-corlen.service uninstalled.\n");
    EXPECT_FALSE(fs::exists(k_unit));
    EXPECT_EQ(m_stub.calls(), (std::vector<std::string>{
                                  "[daemon-reload]", "[enable][tavo-corlen.service]",
                                  "[restart][tavo-corlen.service]",
                                  "[show][tavo-corlen.service][--property=MainPID]",
                                  "[disable][--now][tavo-corlen.service]", "[daemon-reload]"}));
}

// What the package's postinst prints; the restart itself runs in the systemd container's test.
TEST_F(SystemServiceCommands, RefreshWithoutAServiceDoesNothing) {
    const ProgramResult result = tavo({"service", "refresh"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "  Refreshing the tavo-corlen system service...\n  ✓ No system service is installed; "
              "install one with: tavo-corlen service install\n");
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/usr/local/lib/tavo-corlen"));
}

// What the window runs as root on a new machine: the directory made and shared, the service left
// alone; the account that asked through sudo gets its own entries (see config_group_test).
TEST_F(SystemServiceCommands, ShareConfigMakesTheDirectoryWithoutTheService) {
    const ProgramResult result = tavo({"service", "share-config"}, Systemctl::stub,
                                      {{"NO_COLOR", "1"}, {"SUDO_USER", std::nullopt}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "  Sharing the configuration directory...\n  ✓ Configuration directory "
              "/usr/local/etc/tavo-corlen shared with the group tavo-corlen.\n");
    struct stat info {};
    ASSERT_EQ(::stat("/usr/local/etc/tavo-corlen", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 02770u);
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(k_unit));
}

TEST_F(SystemServiceCommands, InstallFailuresEndWithTheErrorLine) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        Systemctl systemctl;
        std::string err;
    };
    const Case cases[] = {
        {"restart refused",
         [this] {
             m_stub.answer("restart", 1, "",
                           "Job for tavo-corlen.service failed because the control process "
                           "exited with error code.\n");
         },
         Systemctl::stub,
         "Error: systemctl restart failed: Job for tavo-corlen.service failed because the "
         "control process exited with error code.\n"},
        {"no systemctl", [] {}, Systemctl::missing,
         "Error: systemctl daemon-reload failed: No such file or directory\n"},
        {"unit path taken", [] { fs::create_directories(k_unit + "/keep"); }, Systemctl::stub,
         "Error: Failed to write unit file (run as root?): Is a directory\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(k_unit);
        c.arrange();
        const ProgramResult result = tavo({"service", "install"}, c.systemctl);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, k_installing) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
}

TEST_F(SystemServiceCommands, StartAndStopShowOnlyOkOrFailed) {
    const std::string not_loaded =
        "Failed to stop tavo-corlen.service: Unit tavo-corlen.service not loaded.\n";
    struct Case {
        std::string action;
        int answer;
        std::string answer_err;
        Systemctl systemctl;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"start", 0, "", Systemctl::stub, 0, "  Starting tavo-corlen service... OK\n", ""},
        {"stop", 0, "", Systemctl::stub, 0, "  Stopping tavo-corlen service... OK\n", ""},
        {"stop", 5, not_loaded, Systemctl::stub, 1, "  Stopping tavo-corlen service... FAILED\n",
         "  systemctl stop failed: " + not_loaded},
        // A silent failure still gives a reason.
        {"start", 3, "", Systemctl::stub, 1, "  Starting tavo-corlen service... FAILED\n",
         "  systemctl start failed: exited with status 3\n"},
        {"start", 0, "", Systemctl::missing, 1, "  Starting tavo-corlen service... FAILED\n",
         "  systemctl start failed: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        m_stub.answer(c.action, c.answer, "", c.answer_err);
        const ProgramResult result = tavo({"service", c.action}, c.systemctl);
        const std::string name = c.action + " " + std::to_string(c.answer);
        EXPECT_EQ(result.status, c.status) << name;
        EXPECT_EQ(result.out, c.out) << name;
        EXPECT_EQ(result.err, c.err) << name;
    }
}

TEST_F(SystemServiceCommands, StatusTables) {
    struct Case {
        std::string name;
        bool installed;
        int answer;
        std::string show_out;
        std::string table;
    };
    const Case cases[] = {
        {"not installed", false, 0, "",
         "┌───────────┬────────────────────────┐\n"
         "│ Property  ┆ Value                  │\n"
         "╞═══════════╪════════════════════════╡\n"
         "│ Platform  ┆ Linux (systemd)        │\n"
         "│ Installed ┆ No                     │\n"
         "│ Running   ┆ No                     │\n"
         "│ Enabled   ┆ No                     │\n"
         "│ Detail    ┆ Service not installed. │\n"
         "└───────────┴────────────────────────┘\n"},
        {"not loaded", true, 0, "MainPID=0\nLoadState=not-found\n",
         "┌───────────┬───────────────────────────┐\n"
         "│ Property  ┆ Value                     │\n"
         "╞═══════════╪═══════════════════════════╡\n"
         "│ Platform  ┆ Linux (systemd)           │\n"
         "│ Installed ┆ Yes                       │\n"
         "│ Running   ┆ No                        │\n"
         "│ Enabled   ┆ No                        │\n"
         "│ Detail    ┆ Installed but not loaded. │\n"
         "└───────────┴───────────────────────────┘\n"},
        {"running", true, 0,
         "MainPID=4242\nLoadState=loaded\nActiveState=active\nSubState=running\n"
         "UnitFileState=enabled\n",
         "┌───────────┬───────────────────────┐\n"
         "│ Property  ┆ Value                 │\n"
         "╞═══════════╪═══════════════════════╡\n"
         "│ Platform  ┆ Linux (systemd)       │\n"
         "│ Installed ┆ Yes                   │\n"
         "│ Running   ┆ Yes                   │\n"
         "│ Enabled   ┆ Yes                   │\n"
         "│ PID       ┆ 4242                  │\n"
         "│ Detail    ┆ MainPID=4242          │\n"
         "│           ┆ LoadState=loaded      │\n"
         "│           ┆ ActiveState=active    │\n"
         "│           ┆ SubState=running      │\n"
         "│           ┆ UnitFileState=enabled │\n"
         "└───────────┴───────────────────────┘\n"},
        {"failed, disabled", true, 0,
         "MainPID=0\nLoadState=loaded\nActiveState=failed\nUnitFileState=disabled\n",
         "┌───────────┬────────────────────────┐\n"
         "│ Property  ┆ Value                  │\n"
         "╞═══════════╪════════════════════════╡\n"
         "│ Platform  ┆ Linux (systemd)        │\n"
         "│ Installed ┆ Yes                    │\n"
         "│ Running   ┆ No                     │\n"
         "│ Enabled   ┆ No                     │\n"
         "│ Detail    ┆ MainPID=0              │\n"
         "│           ┆ LoadState=loaded       │\n"
         "│           ┆ ActiveState=failed     │\n"
         "│           ┆ UnitFileState=disabled │\n"
         "└───────────┴────────────────────────┘\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(k_unit);
        if (c.installed) {
            write_unit();
        }
        m_stub.answer("show", c.answer, c.show_out,
                      c.answer == 0 ? "" : "System has not been booted with systemd.\n");
        const ProgramResult result = tavo({"service", "status"});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, k_heading + c.table + "\n") << c.name;
    }
}

TEST_F(SystemServiceCommands, StatusFailsWhenSystemctlCannotAnswer) {
    write_unit();
    ProgramResult result = tavo({"service", "status"}, Systemctl::missing);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: systemctl show failed: No such file or directory\n");

    // Where no systemd runs (an image being built) the status says so, with the enablement the
    // unit's links give.
    m_stub.answer("show", 1, "", "System has not been booted with systemd.\n");
    m_stub.answer("is-enabled", 0, "enabled\n");
    result = tavo({"service", "status"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("│ Enabled   ┆ Yes"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("systemd is not running here (an image or a chroot), so nothing"),
              std::string::npos)
        << result.out;
}

// A misspelt key leaves its setting at the default: the status names it below the table.
TEST_F(SystemServiceCommands, StatusNamesUnknownKeysOfTheConfiguration) {
    std::ofstream("/usr/local/etc/tavo-corlen/corlen.toml", std::ios::app)
        << "api-key = \"k\"\n[deamon]\n";
    const ProgramResult result = tavo({"service", "status"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with(
        "└───────────┴────────────────────────┘\n\n  Warning: Unknown keys in "
        "/usr/local/etc/tavo-corlen/corlen.toml are ignored, so the settings they may be meant "
        "for keep their defaults: daemon.api-key, [deamon]\n\n"))
        << result.out;
}

TEST_F(SystemServiceCommands, ColourOnlyInWordsWhenPiped) {
    const std::vector<EnvChange> forced{{"CLICOLOR_FORCE", "1"}};
    ProgramResult result = tavo({"service", "install"}, Systemctl::stub, forced);
    EXPECT_EQ(result.out, k_installing +
                              "  \x1b[1;32m✓\x1b[0m Service tavo-corlen.service installed at "
                              "/usr/local/lib/systemd/system/tavo-corlen.service and started.\n");

    m_stub.answer("stop", 1, "", "nope\n");
    result = tavo({"service", "stop"}, Systemctl::stub, forced);
    EXPECT_EQ(result.out, "  Stopping tavo-corlen service... \x1b[31mFAILED\x1b[0m\n");
    EXPECT_EQ(result.err, "  systemctl stop failed: nope\n");

    // Table cells are coloured only on a terminal.
    m_stub.answer("show", 0, "MainPID=7\nLoadState=loaded\nUnitFileState=enabled\n");
    result = tavo({"service", "status"}, Systemctl::stub, forced);
    EXPECT_TRUE(result.out.starts_with("\n\x1b[1;32mTAVO CORLEN SERVICE STATUS\x1b[0m\n"))
        << result.out;
    EXPECT_NE(result.out.find("│ Installed ┆ Yes                   │\n"), std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace corlen::cli_runner
