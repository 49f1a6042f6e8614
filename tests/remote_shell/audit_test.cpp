// The audit file `shell_audit.toml` in the configuration directory, which is an empty tmpfs in
// each test process.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "remote_shell/shell.hpp"
#include "support/expected.hpp"

namespace corlen::remote_shell {
namespace {

using namespace std::chrono;

const config::UtcTime k_base = sys_days{year{2025} / March / 7} + 14h;

config::ShellAuditEntry entry(std::string command, config::UtcTime time) {
    return {.command = std::move(command),
            .exit_code = 0,
            .duration_ms = 5,
            .timestamp = time,
            .success = true};
}

void write_audit_file(std::string_view text) {
    std::ofstream(shell_audit_path(), std::ios::binary) << text;
}

class RemoteShellAuditTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::remove(shell_audit_path()); }
};

TEST_F(RemoteShellAuditTest, MissingFileIsAnEmptyLog) {
    const auto log = load_audit_log();
    ASSERT_OK(log);
    EXPECT_TRUE(log->entries.empty());
    const auto listed = list_audit_entries();
    ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(RemoteShellAuditTest, KeepsTheLast500Entries) {
    for (int i = 1; i <= 505; ++i) {
        ASSERT_OK(append_audit_entry(entry("run " + std::to_string(i), k_base + seconds(i))));
    }
    const auto log = load_audit_log();
    ASSERT_OK(log);
    ASSERT_EQ(log->entries.size(), 500U);
    EXPECT_EQ(log->entries.front().command, "run 6");
    EXPECT_EQ(log->entries.back().command, "run 505");

    struct stat info {};
    ASSERT_EQ(::stat(shell_audit_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);  // it holds command lines
}

TEST_F(RemoteShellAuditTest, ListsNewestFirstKeepingFileOrderForEqualTimes) {
    for (const auto& [command, time] : std::vector<std::pair<std::string, config::UtcTime>>{
             {"b", k_base + 2s}, {"a", k_base + 1s}, {"c", k_base + 3s}, {"b2", k_base + 2s}}) {
        ASSERT_OK(append_audit_entry(entry(command, time)));
    }
    const auto listed = list_audit_entries();
    ASSERT_OK(listed);
    std::vector<std::string> commands;
    for (const auto& listed_entry : *listed) {
        commands.push_back(listed_entry.command);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"c", "b", "b2", "a"}));
    // The file itself stays oldest-appended first.
    EXPECT_EQ(load_audit_log()->entries.front().command, "b");
}

TEST_F(RemoteShellAuditTest, UnparsableFile) {
    const struct {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {"", "Invalid configuration: Failed to parse shell audit log: missing field `entries`"},
        {"entries = 3\n",
         "Invalid configuration: Failed to parse shell audit log: TOML parse error at line 1, "
         "column 11\n  |\n1 | entries = 3\n  |           ^\ninvalid type: integer `3`, expected a "
         "sequence"},
    };
    for (const auto& [text, message] : cases) {
        write_audit_file(text);
        const auto log = load_audit_log();
        ASSERT_FALSE(log.has_value()) << text;
        EXPECT_TRUE(log.error().is<error::InvalidConfig>());
        EXPECT_EQ(error::app_error_display(log.error()), message);
        const auto listed = list_audit_entries();
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(error::app_error_display(listed.error()), error::app_error_display(log.error()));

        // An append passes the error on and leaves the file as it was.
        const auto appended = append_audit_entry(entry("uptime", k_base));
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(error::app_error_display(appended.error()),
                  error::app_error_display(log.error()));
        std::ifstream in(shell_audit_path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST_F(RemoteShellAuditTest, FileThatIsNotUtf8IsAnIoError) {
    write_audit_file("entries = []\n# \xff\n");
    const auto log = load_audit_log();
    ASSERT_FALSE(log.has_value());
    EXPECT_TRUE(log.error().is<error::Io>());
}

TEST_F(RemoteShellAuditTest, AppendsFromManyThreadsAreAllKept) {
    constexpr int k_threads = 8;
    constexpr int k_each = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_each; ++i) {
                EXPECT_OK(append_audit_entry(
                    entry(std::to_string(t) + "/" + std::to_string(i), k_base + seconds(i))));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto log = load_audit_log();
    ASSERT_OK(log);
    EXPECT_EQ(log->entries.size(), static_cast<std::size_t>(k_threads * k_each));
}

// The daemon, the command line and the desktop are separate processes appending to one file.
TEST_F(RemoteShellAuditTest, AppendsFromSeveralProcessesAreAllKept) {
    constexpr int k_processes = 6;
    constexpr int k_each = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < k_processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < k_each; ++i) {
                if (!append_audit_entry(
                        entry(std::to_string(p) + "/" + std::to_string(i), k_base + seconds(i)))) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto log = load_audit_log();
    ASSERT_OK(log);
    EXPECT_EQ(log->entries.size(), static_cast<std::size_t>(k_processes * k_each));
}

}  // namespace
}  // namespace corlen::remote_shell
