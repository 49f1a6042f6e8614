// The systemd layer on this machine, where systemd is not the running manager: the unit file
// checked by Debian's own `systemd-analyze verify`, `systemctl show` answers read, and the calls
// and texts against the `systemctl` stand-in (tests/support/bin). The real manager runs the same
// code in tests/platform/systemd_container_test.sh.
#include "platform/linux/systemd.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/version.hpp"
#include "infra/process.hpp"
#include "platform/status_print.hpp"
#include "platform/system_service.hpp"
#include "support/child.hpp"
#include "support/daemon_health.hpp"
#include "support/program_stub.hpp"
#include "support/scoped_env.hpp"

namespace corlen::platform {

namespace linux {
namespace {

namespace fs = std::filesystem;

const std::string k_unit(k_unit_path);
const std::string k_legacy(k_legacy_unit_path);
const std::string k_program(k_service_executable);
const std::string k_policy(k_policy_helper);

std::string outcome(const ServiceResult<std::string>& result) {
    return result ? "ok: " + *result : "failed: " + result.error();
}

TEST(SystemdUnit, ExactText) {
    EXPECT_EQ(systemd_unit("/usr/local/lib/tavo-corlen/tavo-corlen"),
              "[Unit]\n"
              "Description=Tavo Corlen control center daemon\n"
              "Wants=network-online.target\n"
              "After=network-online.target docker.service\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/usr/local/lib/tavo-corlen/tavo-corlen\" daemon\n"
              "WorkingDirectory=-/usr/local/etc/tavo-corlen\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "RestartPreventExitStatus=78\n"
              "StandardOutput=append:/usr/local/var/log/tavo-corlen/tavo-corlen.log\n"
              "StandardError=append:/usr/local/var/log/tavo-corlen/tavo-corlen.err\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectHostname=yes\n"
              "RestrictRealtime=yes\n"
              "LockPersonality=yes\n"
              "SystemCallArchitectures=native\n"
              "SystemCallFilter=~@clock @cpu-emulation @module @obsolete @raw-io @swap\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// The package ships the unit of its own program, which the program would write for it.
TEST(SystemdUnit, PackagedUnitIsThePackagesForm) {
    EXPECT_EQ(testutil::read_file(CORLEN_SOURCE_DIR "/packaging/debian/tavo-corlen.service"),
              systemd_unit(k_package_executable, k_package_log_dir));
}

TEST(SystemdUnit, ProgramPathIsOneWordOfExecStart) {
    EXPECT_NE(systemd_unit("/a b/100%/$HOME/\"q\"\\x")
                  .find("ExecStart=\"/a b/100%%/$$HOME/\\\"q\\\"\\\\x\" daemon\n"),
              std::string::npos);
}

// systemd-analyze checks every setting and that the program exists and may run; it reports
// problems on standard error, often with status 0.
TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
    fs::create_directories(fs::path(k_program).parent_path());
    fs::copy_file("/bin/true", k_program, fs::copy_options::overwrite_existing);
    const testutil::TempDir dir;
    const fs::path unit = dir.path() / std::string(k_unit_name);
    std::ofstream(unit) << systemd_unit(k_service_executable);
    const auto verified = infra::run_process({.argv = {"systemd-analyze", "verify", unit.string()}},
                                             std::chrono::minutes(1));
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->exit_code, 0) << verified->err;
    EXPECT_EQ(verified->err, "");
}

TEST(SystemdShow, StateOfAnInstalledUnit) {
    struct Case {
        std::string name;
        std::string answer;
        SystemServiceStatus expected;
    };
    const std::string running =
        "MainPID=4242\nLoadState=loaded\nActiveState=active\nSubState=running\n"
        "UnitFileState=enabled\n";
    const std::string failed =
        "MainPID=0\nLoadState=loaded\nActiveState=failed\nSubState=failed\n"
        "UnitFileState=disabled\n";
    const std::string activating =
        "MainPID=0\nLoadState=loaded\nActiveState=activating\nSubState=auto-restart\n"
        "UnitFileState=enabled-runtime\n";
    const Case cases[] = {
        {"running",
         running,
         {.installed = true,
          .running = true,
          .enabled = true,
          .pid = 4242,
          .detail = "MainPID=4242\nLoadState=loaded\nActiveState=active\nSubState=running\n"
                    "UnitFileState=enabled"}},
        {"failed and disabled",
         failed,
         {.installed = true,
          .enabled = false,
          .detail = "MainPID=0\nLoadState=loaded\nActiveState=failed\nSubState=failed\n"
                    "UnitFileState=disabled"}},
        {"waiting to restart",
         activating,
         {.installed = true,
          .enabled = true,
          .detail = "MainPID=0\nLoadState=loaded\nActiveState=activating\n"
                    "SubState=auto-restart\nUnitFileState=enabled-runtime"}},
        {"file not read yet",
         "MainPID=0\nLoadState=not-found\nUnitFileState=\n",
         {.installed = true, .detail = "Installed but not loaded."}},
        {"no answer", "", {.installed = true, .detail = "Installed but not loaded."}},
        {"pid past 32 bits",
         "MainPID=4294967296\nLoadState=loaded\n",
         {.installed = true, .detail = "MainPID=4294967296\nLoadState=loaded"}},
        // A mask stops nothing: the daemon started before it still runs.
        {"masked while running",
         "MainPID=77\nLoadState=masked\nActiveState=active\nUnitFileState=masked\n",
         {.installed = true,
          .running = true,
          .pid = 77,
          .detail = "Masked: systemd will not start it (systemctl unmask tavo-corlen.service lifts "
                    "the mask). The daemon it started before still runs.\nMainPID=77\n"
                    "LoadState=masked\nActiveState=active\nUnitFileState=masked",
          .masked = true}},
        {"masked and stopped",
         "MainPID=0\nLoadState=masked\nUnitFileState=masked\n",
         {.installed = true,
          .detail = "Masked: systemd will not start it (systemctl unmask tavo-corlen.service lifts "
                    "the mask).\nMainPID=0\nLoadState=masked\nUnitFileState=masked",
          .masked = true}},
        // Until the next boot only: the plain unmask leaves it in place.
        {"masked at run time",
         "MainPID=0\nLoadState=masked\nUnitFileState=masked-runtime\n",
         {.installed = true,
          .detail = "Masked: systemd will not start it (systemctl unmask --runtime "
                    "tavo-corlen.service lifts the mask).\nMainPID=0\nLoadState=masked\n"
                    "UnitFileState=masked-runtime",
          .masked = true,
          .mask_runtime = true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_from_show(c.answer), c.expected) << c.name;
    }
}

// The unit of earlier versions is exactly the text this version would write for the same copy.
// Earlier versions wrote today's unit but for the refused configuration's exit status and the
// sandbox.
TEST(SystemdUnit, LegacyUnitIsWhatEarlierVersionsWrote) {
    std::string earlier = systemd_unit(k_service_executable);
    for (const std::string& added : {std::string("RestartPreventExitStatus=78\n"),
                                    earlier.substr(earlier.find("ProtectKernelTunables="),
                                                   earlier.find("\n[Install]") -
                                                       earlier.find("ProtectKernelTunables="))}) {
        ASSERT_NE(earlier.find(added), std::string::npos);
        earlier.erase(earlier.find(added), added.size());
    }
    EXPECT_EQ(legacy_unit(), earlier);
    // The package tests put this file where earlier versions wrote their unit.
    EXPECT_EQ(legacy_unit(),
              testutil::read_file(CORLEN_SOURCE_DIR "/tests/packaging/legacy-unit.service"));
}

// /usr/sbin is the machine's (whose policy-rc.d, in a container image, may forbid every start):
// the tests see it through an overlay of their own mount namespace (scripts/isolate), where
// they put a policy-rc.d or take it away.
void overlay_sbin() {
    static const bool done = [] {
        const fs::path layer = "/tmp/usr-sbin-layer";
        fs::create_directories(layer / "upper");
        fs::create_directories(layer / "work");
        const std::string options = "lowerdir=/usr/sbin,upperdir=" + (layer / "upper").string() +
                                    ",workdir=" + (layer / "work").string();
        return ::mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()) == 0;
    }();
    ASSERT_TRUE(done) << "cannot overlay /usr/sbin";
}

// Whether systemd runs is told by /run/systemd/system: the tests say it on a tmpfs of their own
// mount namespace over /run/systemd (its mount point made empty where the machine has none).
void systemd_runs(bool runs) {
    static const bool mounted = [] {
        std::error_code ignored;
        fs::create_directories("/run/systemd", ignored);
        return ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") == 0;
    }();
    ASSERT_TRUE(mounted) << "cannot mount a tmpfs over /run/systemd";
    if (runs) {
        fs::create_directories(k_systemd_running_marker);
    } else {
        fs::remove(k_systemd_running_marker);
    }
}

void write_policy(int status) {
    std::ofstream(k_policy) << "#!/bin/sh\necho \"$@\" >" << k_policy << ".asked\nexit " << status
                            << "\n";
    fs::permissions(k_policy, fs::perms::owner_all);
}

class SystemdTest : public testing::Test {
  protected:
    void SetUp() override {
        overlay_sbin();
        systemd_runs(true);
        fs::remove(k_policy);
        fs::remove_all(k_unit);
        fs::remove_all(k_legacy);
        fs::remove_all(k_service_log_dir);
        fs::remove_all(fs::path(k_program).parent_path());
        fs::create_directories(fs::path(k_unit).parent_path());
        fs::create_directories(fs::path(k_legacy).parent_path());
    }

    void use_stub() { m_stub.use(); }
    void hide_systemctl() { m_stub.hide(); }

    testutil::InProcessStub m_stub;
};

TEST_F(SystemdTest, InstallCopiesTheProgramWritesTheUnitThenEnablesAndRestarts) {
    use_stub();
    // A program copy left by an older installation, and a mask that would narrow modes.
    fs::create_directories(fs::path(k_program).parent_path());
    std::ofstream(k_program) << "old";
    ::chmod(fs::path(k_program).parent_path().c_str(), 0777);
    const mode_t mask = ::umask(077);
    const auto result = systemd_install();
    ::umask(mask);
    EXPECT_EQ(outcome(result),
              "ok: Service tavo-corlen.service installed at "
              "/usr/local/lib/systemd/system/tavo-corlen.service and started.");
    EXPECT_EQ(m_stub.calls(),
              (std::vector<std::string>{"[daemon-reload]", "[enable][tavo-corlen.service]",
                                        "[restart][tavo-corlen.service]"}));
    EXPECT_EQ(testutil::read_file(k_unit), systemd_unit(k_service_executable));
    EXPECT_EQ(testutil::read_file(k_program),
              testutil::read_file(fs::read_symlink("/proc/self/exe")));
    const auto mode_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(k_unit), 0644u);
    EXPECT_EQ(mode_of(k_program), 0755u);
    // Whoever may write the program's folder could swap the program that root runs.
    EXPECT_EQ(mode_of(fs::path(k_program).parent_path()), 0755u);
    EXPECT_TRUE(fs::is_directory(k_service_log_dir));
}

TEST_F(SystemdTest, InstallStopsAtTheFirstFailingStep) {
    use_stub();
    m_stub.answer("enable", 1, "",
                  "Failed to enable unit: Unit file tavo-corlen.service does "
                  "not exist.\n");
    EXPECT_EQ(outcome(systemd_install()),
              "failed: systemctl enable failed: Failed to enable unit: Unit file "
              "tavo-corlen.service does not exist.");
    EXPECT_EQ(m_stub.calls(),
              (std::vector<std::string>{"[daemon-reload]", "[enable][tavo-corlen.service]"}));
    EXPECT_TRUE(fs::is_regular_file(k_unit));

    fs::remove(k_unit);
    fs::create_directories(k_unit + "/keep");
    EXPECT_EQ(outcome(systemd_install()),
              "failed: Failed to write unit file (run as root?): Is a directory");
    fs::remove_all(k_unit);

    fs::remove_all(k_service_log_dir);
    std::ofstream(std::string(k_service_log_dir)) << "";
    EXPECT_EQ(outcome(systemd_install()),
              "failed: Failed to create log directory /usr/local/var/log/tavo-corlen: Not a "
              "directory");
    fs::remove(k_service_log_dir);

    fs::remove_all(fs::path(k_program).parent_path());
    fs::create_symlink("/tmp", fs::path(k_program).parent_path());
    EXPECT_EQ(
        outcome(systemd_install()),
        "failed: Failed to install executable /usr/local/lib/tavo-corlen/tavo-corlen (run as "
        "root?): /usr/local/lib/tavo-corlen is a link where the program keeps a folder: it is "
        "not followed");
    EXPECT_FALSE(fs::exists("/tmp/tavo-corlen"));
}

TEST_F(SystemdTest, UninstallDisablesRemovesAndIgnoresSystemdsAnswers) {
    use_stub();
    ASSERT_TRUE(systemd_install().has_value());
    m_stub.answer("disable", 1, "", "Unit tavo-corlen.service not loaded.\n");
    EXPECT_EQ(outcome(systemd_uninstall()), "ok: Service tavo-corlen.service uninstalled.");
    EXPECT_FALSE(fs::exists(k_unit));
    EXPECT_FALSE(fs::exists(fs::path(k_program).parent_path()));
    const auto calls = m_stub.calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.end() - 2, calls.end()),
        (std::vector<std::string>{"[disable][--now][tavo-corlen.service]", "[daemon-reload]"}));
    // Nothing left to remove is no failure, and is not called an uninstallation.
    EXPECT_EQ(outcome(systemd_uninstall()),
              "ok: No system service is installed; nothing to uninstall.");
    EXPECT_EQ(m_stub.calls().size(), calls.size()) << "systemctl not asked";
}

// After an installation or upgrade the package's scripts bring an installed service onto the new
// program, which counts once the daemon answers with this program's version.
TEST_F(SystemdTest, RefreshRestartsAnInstalledServiceOnThisProgram) {
    use_stub();
    testutil::DaemonHealth daemon;
    auto config = config::default_config();
    config.daemon = config::default_daemon_config();
    config.daemon->port = daemon.port();
    ASSERT_TRUE(config::write_config(config).has_value());
    const auto refresh = [] {
        return outcome(refresh_system_service(std::chrono::milliseconds(300)));
    };

    EXPECT_EQ(refresh(),
              "ok: No system service is installed; install one with: tavo-corlen service install");
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(k_program));

    std::ofstream(k_unit) << "[Unit]\nDescription=an older definition\n";
    fs::create_directories(fs::path(k_program).parent_path());
    std::ofstream(k_program) << "the older program";
    m_stub.answer("show", 0, "UnitFileState=enabled\nActiveState=active\n");
    const std::string version(config::k_version);
    const struct {
        std::string reported;
        std::string outcome;
    } cases[] = {
        {version, "ok: Service restarted on version " + version + "."},
        {"0.3.10", "failed: Restarted, but the service still runs version 0.3.10, not " + version},
        {"", fmt::format("failed: Restarted, but the service did not answer on port {} within "
                         "0.3 s",
                         daemon.port())},
    };
    for (const auto& c : cases) {
        daemon.reports(c.reported);
        EXPECT_EQ(refresh(), c.outcome) << c.reported;
    }
    EXPECT_EQ(testutil::read_file(k_unit), systemd_unit(k_service_executable));
    EXPECT_EQ(testutil::read_file(k_program),
              testutil::read_file(fs::read_symlink("/proc/self/exe")));
    // Neither enabled again nor the configuration's group touched: the administrator's choices.
    std::vector<std::string> restarts;
    for (const auto& c : cases) {
        restarts.insert(
            restarts.end(),
            {"[daemon-reload]", "[show][tavo-corlen.service][--property=UnitFileState,ActiveState]",
             "[restart][tavo-corlen.service]"});
        // An answer is asked whether it is the service's own.
        if (!c.reported.empty()) {
            restarts.emplace_back("[show][tavo-corlen.service][--property=MainPID]");
        }
    }
    EXPECT_EQ(m_stub.calls(), restarts);

    m_stub.answer("restart", 1, "", "Job for tavo-corlen.service failed.\n");
    EXPECT_EQ(refresh(), "failed: systemctl restart failed: Job for tavo-corlen.service failed.");
}

// After an upgrade the service restarts only where deb-systemd-invoke would restart it: the
// administrator's disabled and stopped, or masked, service stays as it was.
TEST_F(SystemdTest, RefreshRestartsOnlyAServiceThatIsEnabledOrRunning) {
    use_stub();
    ASSERT_TRUE(systemd_install().has_value());
    const struct {
        std::string state;
        std::string activity;
        bool restarted;
        std::string outcome;
    } cases[] = {
        {"enabled", "inactive", true, ""},
        {"enabled-runtime", "failed", true, ""},
        {"disabled", "active", true, ""},
        {"disabled", "activating", true, ""},
        {"disabled", "inactive", false,
         "ok: Service tavo-corlen.service is disabled and stopped: not started."},
        {"disabled", "failed", false,
         "ok: Service tavo-corlen.service is disabled and stopped: not started."},
        {"masked", "active", false, "ok: Service tavo-corlen.service is masked: not restarted."},
        {"masked-runtime", "inactive", false,
         "ok: Service tavo-corlen.service is masked: not restarted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + " " + c.activity);
        m_stub.answer("show", 0, "UnitFileState=" + c.state + "\nActiveState=" + c.activity + "\n");
        const auto before = m_stub.calls().size();
        const auto result = refresh_system_service(std::chrono::milliseconds(1));
        const auto calls = m_stub.calls();
        const bool restarted = calls.back() == "[restart][tavo-corlen.service]";
        EXPECT_EQ(restarted, c.restarted);
        // A masked one is asked again what still runs.
        const bool masked = c.state.starts_with("masked");
        EXPECT_EQ(calls.size() - before, c.restarted ? 3U : masked ? 3U : 2U);
        if (!c.restarted) {
            EXPECT_EQ(outcome(result), c.outcome);
        }
    }
}

// Debian's policy layer decides first (policy-rc.d; 101 forbids, anything else lets it run).
TEST_F(SystemdTest, RefreshAsksPolicyRcDBeforeRestarting) {
    use_stub();
    ASSERT_TRUE(systemd_install().has_value());
    m_stub.answer("show", 0, "UnitFileState=enabled\nActiveState=active\n");
    write_policy(101);
    const auto before = m_stub.calls().size();
    EXPECT_EQ(outcome(refresh_system_service(std::chrono::milliseconds(1))),
              "ok: Service tavo-corlen.service not restarted: /usr/sbin/policy-rc.d forbids "
              "starting services here; restart it with: systemctl restart tavo-corlen.service");
    EXPECT_EQ(testutil::read_file(k_policy + ".asked"), "tavo-corlen.service restart\n");
    const auto calls = m_stub.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              std::vector<std::string>{"[daemon-reload]"})
        << "the files are new, the service is not restarted";
    EXPECT_EQ(testutil::read_file(k_unit), systemd_unit(k_service_executable));

    for (const int allowing : {0, 104, 1}) {
        write_policy(allowing);
        (void)refresh_system_service(std::chrono::milliseconds(1));
        EXPECT_EQ(m_stub.calls().back(), "[restart][tavo-corlen.service]") << allowing;
    }
    // One that may not run is no policy.
    fs::permissions(k_policy, fs::perms::owner_read | fs::perms::owner_write);
    (void)refresh_system_service(std::chrono::milliseconds(1));
    EXPECT_EQ(m_stub.calls().back(), "[restart][tavo-corlen.service]");
}

// Earlier versions wrote the unit to /etc/systemd/system, where it hid the administrator's own
// changes and blocked `systemctl mask`: it moves, keeping its enablement.
TEST_F(SystemdTest, UnitOfEarlierVersionsMovesOutOfEtc) {
    use_stub();
    const auto earlier_install = [] {
        std::ofstream(k_legacy) << legacy_unit();
        fs::create_directories(fs::path(k_program).parent_path());
        std::ofstream(k_program) << "the older program";
    };
    earlier_install();
    m_stub.answer("is-enabled", 0, "enabled\n");
    m_stub.answer("show", 0, "UnitFileState=enabled\nActiveState=active\n");
    EXPECT_EQ(systemd_refresh(), ServiceRefresh::restarted);
    EXPECT_FALSE(fs::exists(k_legacy));
    EXPECT_EQ(testutil::read_file(k_unit), systemd_unit(k_service_executable));
    EXPECT_EQ(m_stub.calls(),
              (std::vector<std::string>{
                  "[is-enabled][tavo-corlen.service]", "[disable][tavo-corlen.service]",
                  "[daemon-reload]", "[enable][tavo-corlen.service]",
                  "[show][tavo-corlen.service][--property=UnitFileState,ActiveState]",
                  "[restart][tavo-corlen.service]"}));

    // A disabled one stays disabled (is-enabled says so with a failing status).
    fs::remove(k_unit);
    earlier_install();
    m_stub.answer("is-enabled", 1, "disabled\n");
    m_stub.answer("show", 0, "UnitFileState=disabled\nActiveState=inactive\n");
    const auto before = m_stub.calls().size();
    EXPECT_TRUE(systemd_refresh().has_value());
    const auto calls = m_stub.calls();
    EXPECT_EQ(std::count(calls.begin() + static_cast<long>(before), calls.end(),
                         "[enable][tavo-corlen.service]"),
              0);
    EXPECT_FALSE(fs::exists(k_legacy));

    // An uninstall before any refresh takes it too.
    earlier_install();
    EXPECT_EQ(outcome(systemd_uninstall()), "ok: Service tavo-corlen.service uninstalled.");
    EXPECT_FALSE(fs::exists(k_legacy));
    EXPECT_FALSE(fs::exists(k_unit));
}

// A file of other content there is the administrator's: never rewritten nor removed.
TEST_F(SystemdTest, AdministratorsUnitInEtcIsKept) {
    use_stub();
    const std::string edited = std::string(legacy_unit()) + "[Service]\nEnvironment=A=1\n";
    std::ofstream(k_legacy) << edited;
    EXPECT_EQ(systemd_status(), SystemServiceStatus{.detail = "Service not installed."})
        << "an administrator's unit alone is no installation of the program's";
    ASSERT_TRUE(systemd_install().has_value());
    m_stub.answer("show", 0, "UnitFileState=enabled\nActiveState=active\n");
    ASSERT_TRUE(systemd_refresh().has_value());
    EXPECT_EQ(testutil::read_file(k_legacy), edited);
    for (const std::string& call : m_stub.calls()) {
        EXPECT_NE(call, "[disable][tavo-corlen.service]");
    }
    EXPECT_EQ(outcome(systemd_uninstall()), "ok: Service tavo-corlen.service uninstalled.");
    EXPECT_EQ(testutil::read_file(k_legacy), edited);
    EXPECT_FALSE(fs::exists(k_unit));
    EXPECT_EQ(outcome(systemd_uninstall()),
              "ok: No system service is installed; nothing to uninstall.");
}

// A daemon refuses to start on a configuration file that does not read; the refresh says so,
// not that the daemon did not answer on the defaults' port (where another daemon may answer).
TEST_F(SystemdTest, RefreshNamesTheConfigurationTheDaemonRefuses) {
    use_stub();
    testutil::DaemonHealth daemon;
    daemon.reports(std::string(config::k_version));
    std::ofstream(k_unit) << "[Unit]\n";
    m_stub.answer("show", 0, "UnitFileState=enabled\nActiveState=active\n");
    std::ofstream(config::config_file_path())
        << "[daemon]\nport = " << daemon.port() << "\n[daemon]\n";
    const std::string text = outcome(refresh_system_service(std::chrono::milliseconds(300)));
    EXPECT_TRUE(text.starts_with(
        "failed: Restarted, but the daemon did not start: the configuration file "
        "/usr/local/etc/tavo-corlen/corlen.toml cannot be used: Invalid configuration: Failed to "
        "parse config: TOML parse error at line 3, column 1\n"))
        << text;
    EXPECT_TRUE(
        text.ends_with("cannot redefine existing table 'daemon' (the journal and "
                       "daemon.log hold its report)"))
        << text;
    EXPECT_EQ(
        m_stub.calls(),
        (std::vector<std::string>{
            "[daemon-reload]", "[show][tavo-corlen.service][--property=UnitFileState,ActiveState]",
            "[restart][tavo-corlen.service]"}));
}

// An image being built or a rescue chroot: no systemd runs. The service's files are written (an
// earlier version's unit moved, its enablement kept by the links alone), nothing is reloaded or
// restarted, and whatever policy-rc.d answers the refresh succeeds with one line.
TEST_F(SystemdTest, RefreshWhereSystemdIsNotRunningWritesTheFilesOnly) {
    use_stub();
    systemd_runs(false);
    std::ofstream(k_legacy) << legacy_unit();
    fs::create_directories(fs::path(k_program).parent_path());
    std::ofstream(k_program) << "the older program";
    m_stub.answer("is-enabled", 0, "enabled\n");
    const std::string offline =
        "ok: Service tavo-corlen.service written; systemd is not running here (an image or a "
        "chroot), so it was neither reloaded nor restarted.";
    EXPECT_EQ(outcome(refresh_system_service(std::chrono::milliseconds(1))), offline);
    EXPECT_EQ(m_stub.calls(), (std::vector<std::string>{"[is-enabled][tavo-corlen.service]",
                                                        "[disable][tavo-corlen.service]",
                                                        "[enable][tavo-corlen.service]"}));
    EXPECT_FALSE(fs::exists(k_legacy));
    EXPECT_EQ(testutil::read_file(k_unit), systemd_unit(k_service_executable));
    EXPECT_EQ(testutil::read_file(k_program),
              testutil::read_file(fs::read_symlink("/proc/self/exe")));

    for (const int policy : {101, 0}) {
        SCOPED_TRACE(policy);
        write_policy(policy);
        const auto before = m_stub.calls().size();
        EXPECT_EQ(outcome(refresh_system_service(std::chrono::milliseconds(1))), offline);
        EXPECT_EQ(m_stub.calls().size(), before) << "systemctl has nothing to do";
    }
}

// The installation counts once the daemon answers with this version; where it refuses to start,
// the installation fails with the daemon's own reason (its configuration, read here as the
// daemon reads it, or the line it wrote to the service's standard error).
TEST_F(SystemdTest, InstallCountsOnceTheDaemonAnswers) {
    use_stub();
    testutil::DaemonHealth daemon;
    // The service's main process is the one listening: this test's.
    m_stub.answer("show", 0, fmt::format("MainPID={}\n", ::getpid()));
    std::ofstream(config::config_file_path()) << "[daemon]\nport = " << daemon.port() << "\n";
    daemon.reports(std::string(config::k_version));
    EXPECT_EQ(outcome(install_system_service(std::chrono::seconds(5))),
              "ok: Service tavo-corlen.service installed at "
              "/usr/local/lib/systemd/system/tavo-corlen.service and started.");

    daemon.reports("");
    // An earlier refusal in the file is not this start's.
    std::ofstream(std::string(k_service_error_file), std::ios::app)
        << "Cannot start: an older reason\n";
    // Written once the installation restarts the service, as the daemon would.
    const auto calls_before = m_stub.calls().size();
    std::thread refused([this, calls_before] {
        (void)testutil::eventually(
            [&] {
                const auto calls = m_stub.calls();
                return std::find(calls.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(calls_before, calls.size())),
                                 calls.end(), "[restart][tavo-corlen.service]") != calls.end();
            },
            std::chrono::seconds(30));
        std::ofstream(std::string(k_service_error_file), std::ios::app)
            << "Cannot start: port 9090 cannot be bound: Address already in use\n";
    });
    const std::string port_held = outcome(install_system_service(std::chrono::seconds(30)));
    refused.join();
    EXPECT_EQ(port_held,
              "failed: Service tavo-corlen.service installed, but the daemon did not start: port "
              "9090 cannot be bound: Address already in use");

    std::ofstream(config::config_file_path(), std::ios::app) << "bad line\n";
    const std::string refused_config = outcome(install_system_service(std::chrono::seconds(30)));
    EXPECT_TRUE(refused_config.starts_with(
        "failed: Service tavo-corlen.service installed, but the daemon did not start: the "
        "configuration file /usr/local/etc/tavo-corlen/corlen.toml cannot be used: Invalid "
        "configuration: Failed to parse config: "))
        << refused_config;
    EXPECT_EQ(m_stub.calls().back(), "[restart][tavo-corlen.service]");
}

// Another daemon on the service's port (started by hand, here with this very version) answers
// for the service, which cannot listen: the installation waits for the service's own answer and
// fails with the reason the service gives, never "started", nor blaming a version.
TEST_F(SystemdTest, AnotherDaemonOnThePortIsNotTheService) {
    use_stub();
    testutil::DaemonHealth other;
    std::ofstream(config::config_file_path()) << "[daemon]\nport = " << other.port() << "\n";
    other.reports(std::string(config::k_version));
    // The service restarts on its own, without a main process between its tries.
    m_stub.answer("show", 0, "MainPID=0\n");
    std::thread refused([this] {
        (void)testutil::eventually(
            [&] {
                const auto calls = m_stub.calls();
                return std::find(calls.begin(), calls.end(), "[restart][tavo-corlen.service]") !=
                       calls.end();
            },
            std::chrono::seconds(30));
        std::ofstream(std::string(k_service_error_file), std::ios::app)
            << "Cannot start: port 9090 cannot be bound: Address already in use\n";
    });
    const std::string held = outcome(install_system_service(std::chrono::seconds(30)));
    refused.join();
    EXPECT_EQ(held,
              "failed: Service tavo-corlen.service installed, but the daemon did not start: port "
              "9090 cannot be bound: Address already in use");

    // Without a reason the time runs out, and what answers is named as another program.
    const std::string silent = outcome(install_system_service(std::chrono::milliseconds(500)));
    EXPECT_EQ(silent, fmt::format("failed: Service tavo-corlen.service installed, but the service "
                                  "did not answer on port {} within 0.5 s (another program "
                                  "answers there)",
                                  other.port()));
}

// Port 0 would have the daemon listen where nobody finds it: refused at once, as the daemon
// refuses to start with it.
TEST_F(SystemdTest, InstallRefusesPortZeroAtOnce) {
    use_stub();
    std::ofstream(config::config_file_path()) << "[daemon]\nport = 0\n";
    EXPECT_EQ(outcome(install_system_service(std::chrono::seconds(60))),
              "failed: Service tavo-corlen.service installed, but the daemon did not start: the "
              "configuration file /usr/local/etc/tavo-corlen/corlen.toml cannot be used: "
              "Validation failed: API port must be between 1 and 65535 (the journal and "
              "daemon.log hold its report)");
}

// An image being built (a Dockerfile's RUN step) or a chroot: the service is written and enabled
// for the next boot, nothing is reloaded or started or awaited, and one line says so.
TEST_F(SystemdTest, InstallWhereSystemdIsNotRunningWritesAndEnablesOnly) {
    use_stub();
    systemd_runs(false);
    const std::string refused =
        "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
    m_stub.answer("daemon-reload", 1, "", refused);
    EXPECT_EQ(outcome(install_system_service(std::chrono::seconds(60))),
              "ok: Service tavo-corlen.service installed at "
              "/usr/local/lib/systemd/system/tavo-corlen.service and enabled; systemd is not "
              "running here (an image or a chroot), so it was not started.");
    EXPECT_EQ(m_stub.calls(),
              (std::vector<std::string>{"[daemon-reload]", "[enable][tavo-corlen.service]"}));
    EXPECT_EQ(testutil::read_file(k_unit), systemd_unit(k_service_executable));

    // The status says where it is, and reads the enablement from the unit's links.
    m_stub.answer("show", 1, "", refused);
    m_stub.answer("is-enabled", 0, "enabled\n");
    EXPECT_EQ(systemd_status(),
              (SystemServiceStatus{.installed = true,
                                   .enabled = true,
                                   .detail = "systemd is not running here (an image or a "
                                             "chroot), so nothing runs the service; it is "
                                             "enabled to start at boot."}));
    m_stub.answer("is-enabled", 1, "disabled\n");
    EXPECT_EQ(systemd_status()->detail,
              "systemd is not running here (an image or a chroot), so nothing runs the service; "
              "it is not enabled.");
}

// A service masked while it runs keeps running the daemon it started: the refresh says so, with
// the version that daemon answers and its process.
TEST_F(SystemdTest, RefreshOfAMaskedServiceNamesWhatStillRuns) {
    use_stub();
    testutil::DaemonHealth daemon;
    std::ofstream(config::config_file_path()) << "[daemon]\nport = " << daemon.port() << "\n";
    daemon.reports("0.3.10");
    ASSERT_TRUE(systemd_install().has_value());
    m_stub.answer("show", 0,
                  "LoadState=masked\nActiveState=active\nMainPID=4242\nUnitFileState=masked\n");
    EXPECT_EQ(outcome(refresh_system_service(std::chrono::milliseconds(1))),
              "ok: Service tavo-corlen.service is masked: not restarted. It still runs version "
              "0.3.10 (PID 4242); to run this version: systemctl unmask tavo-corlen.service && "
              "systemctl restart tavo-corlen.service");
    EXPECT_NE(m_stub.calls().back(), "[restart][tavo-corlen.service]");

    // A mask until the next boot is lifted only with --runtime.
    m_stub.answer("show", 0,
                  "LoadState=masked\nActiveState=active\nMainPID=4242\n"
                  "UnitFileState=masked-runtime\n");
    EXPECT_EQ(outcome(refresh_system_service(std::chrono::milliseconds(1))),
              "ok: Service tavo-corlen.service is masked: not restarted. It still runs version "
              "0.3.10 (PID 4242); to run this version: systemctl unmask --runtime "
              "tavo-corlen.service && systemctl restart tavo-corlen.service");
}

TEST_F(SystemdTest, StartAndStopAnswers) {
    using Operation = ServiceResult<std::string> (*)();
    struct Case {
        Operation operation;
        std::string verb;
        int status;
        std::string err;
        std::string expected;
    };
    const Case cases[] = {
        {systemd_start, "start", 0, "", "ok: tavo-corlen.service started."},
        {systemd_stop, "stop", 0, "", "ok: tavo-corlen.service stopped."},
        {systemd_start, "start", 5,
         "Failed to start tavo-corlen.service: Unit tavo-corlen.service "
         "not found.\n",
         "failed: systemctl start failed: Failed to start tavo-corlen.service: Unit "
         "tavo-corlen.service not found."},
        {systemd_stop, "stop", 1, "bad \xFF byte",
         "failed: systemctl stop failed: bad \xEF\xBF\xBD byte"},
    };
    use_stub();
    for (const Case& c : cases) {
        m_stub.answer(c.verb, c.status, "", c.err);
        EXPECT_EQ(outcome(c.operation()), c.expected) << c.verb << " " << c.status;
    }
    EXPECT_EQ(m_stub.calls(), (std::vector<std::string>{
                                  "[start][tavo-corlen.service]", "[stop][tavo-corlen.service]",
                                  "[start][tavo-corlen.service]", "[stop][tavo-corlen.service]"}));
}

TEST_F(SystemdTest, StatusAsksSystemdOnlyWhenTheUnitExists) {
    use_stub();
    EXPECT_EQ(systemd_status(), SystemServiceStatus{.detail = "Service not installed."});
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});

    std::ofstream(k_unit) << "[Unit]\n";
    m_stub.answer("show", 0, "MainPID=31\nLoadState=loaded\nUnitFileState=enabled\n");
    EXPECT_EQ(systemd_status(), (SystemServiceStatus{.installed = true,
                                                     .running = true,
                                                     .enabled = true,
                                                     .pid = 31,
                                                     .detail = "MainPID=31\nLoadState=loaded\n"
                                                               "UnitFileState=enabled"}));
    EXPECT_EQ(m_stub.calls(),
              std::vector<std::string>{"[show][tavo-corlen.service][--property=LoadState,"
                                       "ActiveState,SubState,MainPID,UnitFileState]"});

    // A unit systemd has not read is a successful answer.
    m_stub.answer("show", 0, "MainPID=0\nLoadState=not-found\nUnitFileState=\n");
    EXPECT_EQ(systemd_status(),
              (SystemServiceStatus{.installed = true, .detail = "Installed but not loaded."}));

    // Where systemd is not the running manager, nothing is known of the service.
    m_stub.answer(
        "show", 1, "",
        "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
    EXPECT_EQ(systemd_status(),
              std::unexpected(std::string(
                  "systemctl show failed: System has not been booted with systemd as init system "
                  "(PID 1). Can't operate.")));
}

TEST_F(SystemdTest, WithoutSystemctlEveryCallAnswersItsFailureText) {
    hide_systemctl();
    EXPECT_EQ(outcome(systemd_start()),
              "failed: systemctl start failed: No such file or directory");
    EXPECT_EQ(outcome(systemd_stop()), "failed: systemctl stop failed: No such file or directory");
    EXPECT_EQ(outcome(systemd_install()),
              "failed: systemctl daemon-reload failed: No such file or directory");
    ASSERT_TRUE(fs::is_regular_file(k_unit));
    EXPECT_EQ(systemd_status(),
              std::unexpected(std::string("systemctl show failed: No such file or directory")));
    EXPECT_EQ(outcome(systemd_uninstall()), "ok: Service tavo-corlen.service uninstalled.");
    EXPECT_FALSE(fs::exists(k_unit));
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace linux
}  // namespace corlen::platform
