// The launchd layer against the `launchctl` stand-in: the property list it writes, the calls it
// makes, and how it reads launchctl's answers.
#include "platform/macos/launchd.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/status_print.hpp"
#include "support/child.hpp"
#include "support/program_stub.hpp"
#include "support/scoped_env.hpp"

namespace corlen::platform::macos {

namespace {

namespace fs = std::filesystem;

// Defined before the call texts because they are built from it: objects of one source file are
// initialised in the order of their definitions.
const std::string k_plist(k_plist_path);
// The stub's record of one call: each argument in its own brackets, without the program's name.
const std::string k_load_call = "[load][" + k_plist + "]";
const std::string k_unload_call = "[unload][" + k_plist + "]";
const std::string k_list_call = "[list][com.tavo.corlen]";

// What launchctl prints for one label of a running system daemon.
const std::string k_running_dictionary =
    "{\n"
    "\t\"LimitLoadToSessionType\" = \"System\";\n"
    "\t\"Label\" = \"com.tavo.corlen\";\n"
    "\t\"OnDemand\" = false;\n"
    "\t\"LastExitStatus\" = 0;\n"
    "\t\"PID\" = 4242;\n"
    "\t\"Program\" = \"/usr/local/bin/tavo-corlen\";\n"
    "\t\"ProgramArguments\" = (\n"
    "\t\t\"/usr/local/bin/tavo-corlen\";\n"
    "\t\t\"daemon\";\n"
    "\t);\n"
    "};\n";

// The same daemon after it ended and before launchd restarted it.
const std::string k_stopped_dictionary =
    "{\n"
    "\t\"LimitLoadToSessionType\" = \"System\";\n"
    "\t\"Label\" = \"com.tavo.corlen\";\n"
    "\t\"OnDemand\" = false;\n"
    "\t\"LastExitStatus\" = 256;\n"
    "\t\"ProgramArguments\" = (\n"
    "\t\t\"/usr/local/bin/tavo-corlen\";\n"
    "\t\t\"daemon\";\n"
    "\t);\n"
    "};\n";

// Text of blanks alone becomes empty: the first search finds nothing and returns npos, so
// everything is erased; the second also returns npos, and npos + 1 wraps to 0, a valid position in
// an empty string.
std::string trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

// "ok: <text>" or "failed: <text>", so that a mismatch shows both texts.
std::string outcome(const LaunchdResult<std::string>& result) {
    return result ? "ok: " + *result : "failed: " + result.error();
}

TEST(LaunchdPlist, ExactTextForAPlainPath) {
    // The whole text is compared, so order and indentation count too, and no newline follows the
    // closing plist tag.
    EXPECT_EQ(launchd_plist("/usr/local/bin/tavo-corlen"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "    <key>Label</key>\n"
              "    <string>com.tavo.corlen</string>\n"
              "    <key>ProgramArguments</key>\n"
              "    <array>\n"
              "        <string>/usr/local/bin/tavo-corlen</string>\n"
              "        <string>daemon</string>\n"
              "    </array>\n"
              "    <key>RunAtLoad</key>\n"
              "    <true/>\n"
              "    <key>KeepAlive</key>\n"
              "    <true/>\n"
              "    <key>StandardOutPath</key>\n"
              "    <string>/usr/local/var/log/tavo-corlen/tavo-corlen.log</string>\n"
              "    <key>StandardErrorPath</key>\n"
              "    <string>/usr/local/var/log/tavo-corlen/tavo-corlen.err</string>\n"
              "    <key>WorkingDirectory</key>\n"
              "    <string>/usr/local/etc/tavo-corlen</string>\n"
              "</dict>\n"
              "</plist>");
}

TEST(LaunchdPlist, ProgramPathIsXmlEscaped) {
    struct Case {
        std::string path;
        std::string element;
    };
    // The path is taken literally: one that already holds "&amp;" has its ampersand escaped again.
    // Valid UTF-8 passes unchanged, while the lone byte FF, which is not UTF-8, becomes the
    // replacement character U+FFFD (EF BF BD).
    const Case cases[] = {
        {"/Apps/R&D <test>/tavo-corlen", "/Apps/R&amp;D &lt;test&gt;/tavo-corlen"},
        {"/Users/o'brien/\"quoted\"/tavo", "/Users/o&apos;brien/&quot;quoted&quot;/tavo"},
        {"/x/&amp;/tavo", "/x/&amp;amp;/tavo"},
        {"/Programme/Grüße/tavo", "/Programme/Grüße/tavo"},
        {"/bad/\xFF/tavo", "/bad/\xEF\xBF\xBD/tavo"},
    };
    // Each expected text is the plain one with only the program element swapped, so a path that
    // disturbed another part of the list would show. The 8 below is the length of "/PROGRAM".
    const std::string plain = launchd_plist("/PROGRAM");
    for (const Case& c : cases) {
        std::string expected = plain;
        expected.replace(expected.find("/PROGRAM"), 8, c.element);
        EXPECT_EQ(launchd_plist(c.path), expected) << c.path;
    }
}

// Works on the real system paths, as root, so it belongs in an isolated environment. SetUp does
// not choose what launchctl is: each test calls use_stub() or hide_launchctl() before it runs an
// operation.
class LaunchdTest : public testing::Test {
  protected:
    // Each test runs in its own mount namespace; the clean-up also keeps tests apart when the
    // executable runs them all in one.
    void SetUp() override {
        // remove_all rather than remove, because some tests put a folder with content where the
        // plist belongs, or a plain file where the log folder belongs. It also accepts a path that
        // does not exist.
        fs::remove_all(k_plist);
        fs::remove_all(k_log_dir);
        fs::remove_all(fs::path(k_service_executable).parent_path());
    }

    void use_stub() { m_stub.use(); }
    void hide_launchctl() { m_stub.hide(); }

    static void write_plist(const std::string& text) { std::ofstream(k_plist) << text; }

    // GoogleTest builds a new fixture object for each test, so each test has its own stub object.
    testutil::InProcessStub m_stub;
};

TEST_F(LaunchdTest, InstallWritesThePlistThenLoadsIt) {
    use_stub();
    const auto result = launchd_install();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(
        *result,
        "Launch daemon installed at /Library/LaunchDaemons/com.tavo.corlen.plist and loaded.");
    // A first installation makes this one call; it does not unload anything beforehand.
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{k_load_call});
    const std::string expected = launchd_plist(k_service_executable);
    // What the plist held while load was running: this proves the order, which the file's content
    // after the installation could not.
    EXPECT_EQ(m_stub.plist_seen_by("load"), expected);
    EXPECT_EQ(testutil::read_file(k_plist), expected);
    EXPECT_TRUE(fs::is_directory(k_log_dir));
    // launchd runs a copy only root may change, not the file that ran the installation.
    EXPECT_EQ(testutil::read_file(std::string(k_service_executable)),
              testutil::read_file(fs::read_symlink("/proc/self/exe")));
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so the
    // comparison with 0755 also rules those out.
    struct stat info {};
    ASSERT_EQ(::stat(std::string(k_service_executable).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);

    EXPECT_EQ(outcome(launchd_uninstall()), "ok: Launch daemon uninstalled.");
    EXPECT_FALSE(fs::exists(k_service_executable));
}

TEST_F(LaunchdTest, InstallLeavesAPlistOnlyRootMayWrite) {
    use_stub();
    // An old plist that others could write, and a mask that would narrow the mode further.
    write_plist("old");
    ::chmod(k_plist.c_str(), 0666);
    // With this mask a file created as 0644 would end as 0600. The mask belongs to the whole
    // process, so it is put back before the first ASSERT, which would leave the test early.
    const mode_t mask = ::umask(077);
    const auto result = launchd_install();
    ::umask(mask);
    ASSERT_TRUE(result.has_value()) << result.error();
    struct stat info {};
    ASSERT_EQ(::stat(k_plist.c_str(), &info), 0);
    // Neither 0666, as the old file had, nor 0600, as the mask would make it: the mode does not
    // depend on what was there before.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_NE(testutil::read_file(k_plist), "old");
}

TEST_F(LaunchdTest, InstallOutcomeFollowsLoadAnswer) {
    struct Case {
        int status;
        std::string err;
        std::string expected;
    };
    const std::string installed =
        "ok: Launch daemon installed at /Library/LaunchDaemons/com.tavo.corlen.plist and loaded.";
    // Status 0 succeeds whatever standard error says. A failing status still counts as success
    // when the message says "service already loaded", but "Already Loaded" is not that phrase and
    // stays a failure. Other messages are trimmed and quoted, with invalid bytes replaced.
    const Case cases[] = {
        {0, "", installed},
        {0, "some warning", installed},
        {1, "/Library/LaunchDaemons/com.tavo.corlen.plist: service already loaded\n", installed},
        {5, "  Load failed: 5: Input/output error\n",
         "failed: launchctl load failed: Load failed: 5: Input/output error"},
        {1, "Already Loaded", "failed: launchctl load failed: Already Loaded"},
        // A silent failure still gives a reason.
        {1, "", "failed: launchctl load failed: exited with status 1"},
        {2, "bad \xFF byte", "failed: launchctl load failed: bad \xEF\xBF\xBD byte"},
    };
    use_stub();
    for (const Case& c : cases) {
        // From the second round on, the installation runs over the plist and program copy left by
        // the round before, so repeating an installation is covered as well.
        m_stub.answer("load", c.status, "", c.err);
        EXPECT_EQ(outcome(launchd_install()), c.expected) << c.err;
        // A failed load keeps the plist for the next attempt.
        EXPECT_TRUE(fs::is_regular_file(k_plist)) << c.err;
    }
}

TEST_F(LaunchdTest, InstallStopsAtTheFirstFailingStep) {
    use_stub();
    // A file where the log directory belongs.
    fs::create_directories(fs::path(k_log_dir).parent_path());
    // Opening the stream is what creates the file; nothing is written to it.
    std::ofstream(std::string(k_log_dir)) << "";
    EXPECT_EQ(outcome(launchd_install()),
              "failed: "
              "Failed to create log directory "
              "/usr/local/var/log/tavo-corlen: Not a directory");
    // The log folder is made before the plist is written, so this failure leaves no plist behind.
    EXPECT_FALSE(fs::exists(k_plist));
    // Clears the first obstacle, so that the next installation gets past the log folder and fails
    // at the plist.
    fs::remove(k_log_dir);

    // A directory where the plist belongs: nothing can be renamed over it.
    fs::create_directories(k_plist + "/keep");
    EXPECT_EQ(outcome(launchd_install()),
              "failed: Failed to write plist (run as root?): Is a directory");
    EXPECT_TRUE(fs::is_directory(k_log_dir));
    // Neither attempt got as far as launchctl: load is the last step and is skipped once an
    // earlier one fails.
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
}

TEST_F(LaunchdTest, UninstallUnloadsWhileThePlistExistsThenRemovesIt) {
    use_stub();
    write_plist("<plist/>");
    EXPECT_EQ(outcome(launchd_uninstall()), "ok: Launch daemon uninstalled.");
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{k_unload_call});
    // unload is given the plist's path, so the file must still be there when it runs. Removing it
    // first would leave this text missing.
    EXPECT_EQ(m_stub.plist_seen_by("unload"), "<plist/>");
    EXPECT_FALSE(fs::exists(k_plist));
}

TEST_F(LaunchdTest, UninstallIgnoresTheUnloadOutcome) {
    use_stub();
    // The answer stays in force for both uninstallations below.
    m_stub.answer("unload", 113, "", "Could not find specified service\n");
    write_plist("<plist/>");
    EXPECT_EQ(outcome(launchd_uninstall()), "ok: Launch daemon uninstalled.");
    EXPECT_FALSE(fs::exists(k_plist));

    // Nothing to remove is no failure; launchd is still asked to unload.
    EXPECT_EQ(outcome(launchd_uninstall()), "ok: Launch daemon uninstalled.");
    EXPECT_EQ(m_stub.calls(), (std::vector<std::string>{k_unload_call, k_unload_call}));
}

TEST_F(LaunchdTest, UninstallReportsAPlistItCannotRemove) {
    use_stub();
    // A folder that is not empty cannot be removed as a file can. Unlike a plist that is already
    // gone, this is reported as a failure.
    fs::create_directories(k_plist + "/keep");
    EXPECT_EQ(outcome(launchd_uninstall()), "failed: Failed to remove plist: Directory not empty");
}

TEST_F(LaunchdTest, StartAndStopAnswers) {
    using Operation = LaunchdResult<std::string> (*)();
    struct Case {
        Operation operation;
        std::string verb;
        int status;
        std::string err;
        std::string expected;
    };
    // The exit status alone decides: stop with status 0 succeeds although it wrote to standard
    // error. On failure that text is the reason, or the status when there is no text.
    const Case cases[] = {
        {launchd_start, "start", 0, "", "ok: com.tavo.corlen started."},
        {launchd_stop, "stop", 0, "ignored\n", "ok: com.tavo.corlen stopped."},
        {launchd_stop, "stop", 3, "Could not find service \"com.tavo.corlen\" in domain for port\n",
         "failed: launchctl stop failed: Could not find service \"com.tavo.corlen\" in domain "
         "for port"},
        {launchd_start, "start", 1, "", "failed: launchctl start failed: exited with status 1"},
    };
    use_stub();
    for (const Case& c : cases) {
        m_stub.answer(c.verb, c.status, "", c.err);
        EXPECT_EQ(outcome(c.operation()), c.expected) << c.verb << " " << c.status;
    }
    // The plist is never looked at: there is none.
    EXPECT_EQ(m_stub.calls(),
              (std::vector<std::string>{"[start][com.tavo.corlen]", "[stop][com.tavo.corlen]",
                                        "[stop][com.tavo.corlen]", "[start][com.tavo.corlen]"}));
}

TEST_F(LaunchdTest, StatusWithoutPlistDoesNotAskLaunchd) {
    use_stub();
    // The fields not named keep their defaults, so the comparison also requires that the service
    // is neither installed, running nor enabled and has no PID.
    EXPECT_EQ(launchd_status(), SystemServiceStatus{.detail = "Service not installed."});
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
}

TEST_F(LaunchdTest, StatusReadsLaunchctlList) {
    struct Case {
        std::string name;
        int status;
        std::string out;
        bool enabled;
        std::optional<std::uint32_t> pid;
        std::string detail;  // empty: the answer trimmed
    };
    // The exit status decides whether the daemon is loaded, and the output is searched for a PID
    // only when it is 0: the last case prints PID 9 and still gives none. Only a PID at the
    // dictionary's top level counts, or a number in the first column of a tab row. 4294967296 is
    // 2^32, one more than 32 bits hold, so it is dropped rather than cut down to 0.
    const Case cases[] = {
        {"dictionary of a running daemon", 0, k_running_dictionary, true, 4242, ""},
        {"dictionary without a PID", 0, k_stopped_dictionary, true, std::nullopt, ""},
        {"dictionary with CRLF", 0, "{\r\n\t\"PID\" = 77;\r\n};\r\n", true, 77, ""},
        {"PID only in a nested dictionary", 0,
         "{\n\t\"MachServices\" = {\n\t\t\"PID\" = 5;\n\t};\n};\n", true, std::nullopt, ""},
        {"tab row of a running daemon", 0, " 123 \t0\tcom.tavo.corlen\n", true, 123, ""},
        {"tab row without a PID", 0, "-\t0\tcom.tavo.corlen\n", true, std::nullopt, ""},
        {"PID past 32 bits", 0, "4294967296\t0\tcom.tavo.corlen\n", true, std::nullopt, ""},
        {"answer that is no PID", 0, "Label = com.tavo.corlen\n", true, std::nullopt, ""},
        {"empty answer", 0, "", true, std::nullopt, ""},
        {"unknown label", 113, "", false, std::nullopt, "Installed but not loaded."},
        {"not loaded, with output", 1, "{\n\t\"PID\" = 9;\n};\n", false, std::nullopt,
         "Installed but not loaded."},
    };
    use_stub();
    write_plist("<plist/>");
    for (const Case& c : cases) {
        m_stub.answer("list", c.status, c.out,
                      c.status == 0 ? "" : "Could not find service \"com.tavo.corlen\"\n");
        // Running follows from the PID alone, so a loaded daemon without a readable one is enabled
        // but not running. For a loaded daemon the detail is launchctl's own answer, trimmed.
        const SystemServiceStatus expected{
            .installed = true,
            .running = c.pid.has_value(),
            .enabled = c.enabled,
            .pid = c.pid,
            .detail = c.detail.empty() ? trimmed(c.out) : c.detail,
        };
        EXPECT_EQ(launchd_status(), expected) << c.name;
    }
    // The arguments are the same in each round, so looking at the last call is enough.
    EXPECT_EQ(m_stub.calls().back(), k_list_call);
}

TEST_F(LaunchdTest, WithoutLaunchctlEveryCallAnswersItsFailureText) {
    // The order of the steps below matters: the status changes from "not installed" to an error
    // only because the failed installation leaves its plist behind, and the uninstallation then
    // has that plist to remove.
    hide_launchctl();
    EXPECT_EQ(outcome(launchd_start()),
              "failed: launchctl start failed: No such file or directory");
    EXPECT_EQ(outcome(launchd_stop()), "failed: launchctl stop failed: No such file or directory");
    EXPECT_EQ(launchd_status(), SystemServiceStatus{.detail = "Service not installed."});
    EXPECT_EQ(outcome(launchd_install()),
              "failed: launchctl load failed: No such file or directory");
    EXPECT_TRUE(fs::is_regular_file(k_plist));
    // With a plist present the status has to ask launchctl, and being unable to run it is an
    // error, unlike a failing exit status, which reads as "not loaded".
    EXPECT_EQ(launchd_status(),
              std::unexpected(std::string("launchctl list failed: No such file or directory")));
    // The unload cannot run either, but its outcome is ignored, so the files still go.
    EXPECT_EQ(outcome(launchd_uninstall()), "ok: Launch daemon uninstalled.");
    EXPECT_FALSE(fs::exists(k_plist));
    EXPECT_EQ(m_stub.calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corlen::platform::macos
