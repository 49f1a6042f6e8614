// The remote shell commands with the real shell module: what the page receives for a run, a
// refusal, the audit log and the allowed prefixes.
#include "commands/remote_shell.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "config/paths.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Calls the shell commands with the real shell module behind them, so an allowed command truly
// runs on the host. audit reads the record back through get_shell_audit_log, and the tests use it
// to see what a call left behind: one entry after a run, none after a refusal. The fixture empties
// the configuration directory before each test.
Json audit() {
    return Json::parse(call(get_shell_audit_log, "get_shell_audit_log").value());
}

class RemoteShellCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(config::config_dir());
        fs::create_directories(config::config_dir());
    }
};

TEST_F(RemoteShellCommands, RunsAnAllowedCommandAndRecordsIt) {
    // Before the first run the log reads as an empty list, not as an error.
    EXPECT_EQ(audit(), Json::array());
    const Json run = Json::parse(
        call(execute_shell_command, "execute_shell_command", {{"command", "  date +%Y  "}}).value());
    // The spaces around the command are trimmed, and the audit entry below holds the same trimmed
    // text.
    EXPECT_EQ(run["command"], "date +%Y");
    EXPECT_EQ(run["exit_code"], 0);
    // Four digits of the year and the newline make 5, so the output is passed on untrimmed and the
    // check holds in any year.
    EXPECT_EQ(run["stdout"].get<std::string>().size(), 5U) << run.dump();
    EXPECT_EQ(run["stderr"], "");
    std::vector<std::string> keys;
    for (const auto& [key, value] : run.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "stdout", "stderr", "exit_code", "duration_ms"}));

    const Json entries = audit();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["command"], "date +%Y");
    EXPECT_EQ(entries[0]["exit_code"], 0);
    EXPECT_EQ(entries[0]["success"], true);
}

TEST_F(RemoteShellCommands, ARefusedCommandIsNeitherRunNorRecorded) {
    // The blocked pattern is found whatever the case, as "RM -RF" shows, while the allowed
    // prefixes are case-sensitive, so "Docker ps" is refused. A pipeline is checked segment by
    // segment: "docker ps" would pass, but "grep web" does not, and the error names that segment.
    // A command of spaces alone counts as empty.
    const struct {
        std::string command;
        std::string error;
    } cases[] = {
        {"RM -RF /tmp/x",
         "Validation failed: Command contains blocked pattern 'rm -rf'. This operation is not "
         "allowed for safety."},
        {"docker ps | grep web",
         "Validation failed: Command segment 'grep web' is not in the allowed list. Run "
         "'get_allowed_shell_commands' to see allowed commands."},
        {"Docker ps",
         "Validation failed: Command segment 'Docker ps' is not in the allowed list. Run "
         "'get_allowed_shell_commands' to see allowed commands."},
        {"   ", "Validation failed: Command cannot be empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(execute_shell_command, "execute_shell_command", {{"command", c.command}})
                      .error(),
                  c.error);
    }
    EXPECT_EQ(call(execute_shell_command, "execute_shell_command").error(),
              "invalid args `command` for command `execute_shell_command`: command "
              "execute_shell_command missing required key command");
    EXPECT_EQ(audit(), Json::array());
    // The empty list above would also be answered for a file without entries. This shows that a
    // refusal does not even create the file.
    EXPECT_FALSE(fs::exists(remote_shell::shell_audit_path()));
}

TEST_F(RemoteShellCommands, AllowedPrefixesAndAnUnreadableAuditLog) {
    const Json allowed =
        Json::parse(call(get_allowed_shell_commands, "get_allowed_shell_commands").value());
    // The count and both ends are fixed here, so a prefix added or removed must be matched in this
    // test.
    ASSERT_EQ(allowed.size(), 25U);
    EXPECT_EQ(allowed.front(), "docker ps");
    EXPECT_EQ(allowed.back(), "docker-compose logs");

    // The entries are a number where a list of records belongs. The command must report that and
    // not answer as if nothing had been run.
    std::ofstream(remote_shell::shell_audit_path()) << "entries = 5\n";
    EXPECT_TRUE(call(get_shell_audit_log, "get_shell_audit_log")
                    .error()
                    .starts_with("Invalid configuration: Failed to parse shell audit log: "));
}

}  // namespace
}  // namespace corlen::commands
