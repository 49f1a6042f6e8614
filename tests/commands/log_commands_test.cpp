// The log commands against real files in the fixed directories: each test process has empty tmpfs
// mounts over "/usr/local/etc" (the configuration directory) and "/opt/tavo".
#include "commands/log_commands.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/logging.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

// Runs the log commands on real files and compares what they answer. write lays down a file
// together with its folders, call parses a JSON text into the payload and hands it to the command
// under the name that argument errors quote, and answer_json parses a successful answer. The
// fixture empties the configuration directory before each test, so a file or a configuration left
// by an earlier test cannot change a later answer.
void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The payload is a named local so that it lives until the command returns, whatever Arguments
// keeps of it. Text that is not JSON throws in the parse, before the command is reached.
Answer call(Answer (*command)(const Arguments&), std::string_view name, std::string_view args) {
    const Payload payload = Json::parse(args);
    return command(Arguments(name, payload));
}

// The streamed error() is evaluated only when the expectation fails, which is when there is an
// error to read. A failed answer then yields a null Json, so the caller's comparison still runs.
Json answer_json(const Answer& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? Json::parse(*answer) : Json();
}

class LogCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory lies below the mount point, so it can be removed whole and made anew.
        fs::remove_all(config::config_dir());
        fs::create_directories(config::config_dir());
    }
    const fs::path m_daemon_log = config::config_dir() / "daemon.log";
};

TEST_F(LogCommands, ReadDaemonLogKeepsTheLastLines) {
    // Windows line ends go in and plain ones are expected back, without a newline after the last
    // line.
    write(m_daemon_log, "one\r\ntwo\r\nthree\r\n");
    struct Case {
        std::string_view args;
        std::string_view text;
    };
    // With three lines in the file, an absent or null count falls back to a default that covers
    // them all, 5 asks for more than there are, and 2 drops "one". Here 0 means no lines at all,
    // unlike the tail of get_container_logs, where 0 means every line.
    const Case cases[] = {
        {R"({})", "one\ntwo\nthree"},
        {R"({"lines": null})", "one\ntwo\nthree"},
        {R"({"lines": 5})", "one\ntwo\nthree"},
        {R"({"lines": 2})", "two\nthree"},
        {R"({"lines": 0})", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_json(call(read_daemon_log, "read_daemon_log", c.args)), c.text) << c.args;
    }
}

TEST_F(LogCommands, ReadDaemonLogWithoutTheFileAnswersTheHintAsAResult) {
    EXPECT_EQ(answer_json(call(read_daemon_log, "read_daemon_log", "{}")),
              "No daemon log found. Start the daemon service to generate logs.");
    // Reading must not create the file, or the next call would answer an empty log instead of the
    // hint.
    EXPECT_FALSE(fs::exists(m_daemon_log));
}

TEST_F(LogCommands, ReadDaemonLogFailuresAreTextsWithoutPrefix) {
    // The byte 0xff occurs nowhere in valid UTF-8. The space after it is needed, since the "b" of
    // "byte" would otherwise count as a further hex digit of the escape.
    write(m_daemon_log, "bad \xff byte\n");
    const auto not_utf8 = call(read_daemon_log, "read_daemon_log", "{}");
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_FALSE(not_utf8.error().starts_with("File operation failed")) << not_utf8.error();
    // 4294967296 is 2 to the power of 32, one more than the largest u32, so it must be refused and
    // not wrap round to 0.
    EXPECT_EQ(call(read_daemon_log, "read_daemon_log", R"({"lines": 4294967296})").error(),
              "invalid args `lines` for command `read_daemon_log`: invalid value: integer "
              "`4294967296`, expected u32");
}

TEST_F(LogCommands, LogErrorWritesOneEscapedLineAndAnswersNull) {
    const fs::path log_file = config::config_dir() / "captured.log";
    std::vector<std::string> warnings;
    ASSERT_OK(infra::log::install_file(log_file,
                                       infra::log::Filter::parse("tavo_corlen=info", warnings)));
    // A message from the page must not be able to forge a second log line.
    const Answer answer = call(
        log_error, "log_error",
        R"({"command": "read_log_file", "message": "boom\n2025 INFO forged", "timestamp": 17})");
    EXPECT_EQ(answer.value(), "null");
    // The timestamp is optional: a call without it succeeds like the first.
    EXPECT_EQ(call(log_error, "log_error", R"({"command": "x", "message": "no time"})").value(),
              "null");
    // Puts the log back on stderr, so that messages after this point no longer go to captured.log
    // and the count below covers the two calls alone.
    infra::log::install_stderr(infra::log::Filter::parse("", warnings), infra::log::Colour::off);

    const std::string text = testutil::read_file(log_file);
    // Two calls make two lines. Had the newline in the first message been written as it stands,
    // there would be three.
    EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;
    // The doubled backslash looks for the four characters \x0a in the file, the escaped form of
    // the newline.
    EXPECT_NE(text.find("ERROR tavo_corlen::commands: Frontend error: boom\\x0a2025 INFO forged"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("command=read_log_file"), std::string::npos) << text;
    EXPECT_NE(text.find("timestamp=17"), std::string::npos) << text;
    // The search starts at the second message, because the first line rightly holds timestamp=17.
    // A missing timestamp must leave out the field, not write it empty.
    EXPECT_EQ(text.find("timestamp", text.find("no time")), std::string::npos) << text;
    EXPECT_EQ(call(log_error, "log_error", R"({"command": "x"})").error(),
              "invalid args `message` for command `log_error`: command log_error missing "
              "required key message");
}

TEST_F(LogCommands, HostLogFileCommandsAnswerTheViewersRecords) {
    write(config::config_dir() / "app.log", "a\nb\nc\n");
    // The command takes no arguments, and one it does not know is ignored.
    const Json sources = answer_json(call(get_log_sources, "get_log_sources", R"({"x": 1})"));
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources[0].dump(),
              R"({"name":"Corlen","path":"/usr/local/etc/tavo-corlen","source_type":"corlen"})");

    // A null path asks for the files of all sources, a given path for those of that folder alone.
    const Json all = answer_json(call(list_log_files, "list_log_files", R"({"path": null})"));
    const Json one = answer_json(
        call(list_log_files, "list_log_files", R"({"path": "/usr/local/etc/tavo-corlen"})"));
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0]["name"], "app.log");
    EXPECT_EQ(all[0], one[0]);  // the newest of every source

    const Json page =
        answer_json(call(read_log_file, "read_log_file",
                         R"({"path": "/usr/local/etc/tavo-corlen/app.log", "tail": 10})"));
    // The newline that ends the file does not begin a fourth line. A tail of 10 is more than the 3
    // lines there are, so the page starts at offset 0 and returns them all.
    EXPECT_EQ(
        page.dump(),
        R"({"path":"/usr/local/etc/tavo-corlen/app.log","content":"a\nb\nc","total_lines":3,"offset":0,"lines_returned":3})");
}

TEST_F(LogCommands, HostLogFileFailuresAreDisplayTexts) {
    // These bytes are not valid UTF-8, so the file passes the path checks and fails only when its
    // text is read.
    write(config::config_dir() / "old.gz", "\x1f\x8b\x08\xff\xfe");
    struct Case {
        std::string_view args;
        std::string_view prefix;
    };
    // Each row stops at a different step. a.log is never written, yet its row reports the tail, so
    // the arguments are checked before the path is looked up. /etc/passwd exists and is refused
    // for where it lies, while none.log lies in an allowed folder and fails because it cannot be
    // resolved.
    const Case cases[] = {
        {R"({})",
         "invalid args `path` for command `read_log_file`: command read_log_file "
         "missing required key path"},
        {R"({"path": "/usr/local/etc/tavo-corlen/old.gz"})", "File operation failed: "},
        {R"({"path": "/usr/local/etc/tavo-corlen/none.log"})", "Validation failed: Cannot resolve"},
        {R"({"path": "/etc/passwd"})", "Permission denied: "},
        {R"({"path": "/usr/local/etc/tavo-corlen/a.log", "tail": "5"})",
         "invalid args `tail` for command `read_log_file`: invalid type: string"},
    };
    for (const Case& c : cases) {
        const Answer answer = call(read_log_file, "read_log_file", c.args);
        ASSERT_FALSE(answer.has_value()) << c.args;
        EXPECT_TRUE(answer.error().starts_with(c.prefix)) << c.args << " gave " << answer.error();
    }
    EXPECT_TRUE(call(list_log_files, "list_log_files", R"({"path": "/etc"})")
                    .error()
                    .starts_with("Permission denied: Path '/etc' is outside allowed log"));
}

TEST_F(LogCommands, ContainerLogsInNativeModeTailZeroIsEveryLine) {
    // The command takes its mode and log folder from the stored configuration, so this must be
    // written before the first call.
    config::CorlenConfig config = config::default_config();
    config.deployment_mode = config::DeploymentMode::native;
    config.native_logs_dir = "/opt/tavo/logs";
    ASSERT_OK(config::write_config(config));
    std::string lines;
    // 250 lines are more than the default tail of 200, so the default and "every line" give
    // different counts.
    for (int i = 1; i <= 250; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    write("/opt/tavo/logs/tavo-brask.log", lines);

    // The answer has no newline after its last line, so the lines are one more than the newlines:
    // 200 lines hold 199. An empty answer would count as 1.
    const auto count = [](const Answer& answer) {
        return std::ranges::count(answer_json(answer).get<std::string>(), '\n') + 1;
    };
    EXPECT_EQ(
        count(call(get_container_logs, "get_container_logs", R"({"containerName": "tavo-brask"})")),
        200);
    // A tail of 0 lifts the limit instead of asking for nothing, and the since value drops none of
    // these lines.
    EXPECT_EQ(count(call(get_container_logs, "get_container_logs",
                         R"({"containerName": "tavo-brask", "tail": 0, "since": 5})")),
              250);
    EXPECT_EQ(count(call(get_container_logs, "get_container_logs",
                         R"({"containerName": "tavo-brask", "tail": 3})")),
              3);
    // A container without a log file gets a successful answer with a text, not an error.
    EXPECT_EQ(answer_json(call(get_container_logs, "get_container_logs",
                               R"({"containerName": "tavo-pacs"})")),
              "No log file found for tavo-pacs");
    EXPECT_EQ(call(get_container_logs, "get_container_logs", R"({"tail": 1})").error(),
              "invalid args `containerName` for command `get_container_logs`: command "
              "get_container_logs missing required key containerName");
}

}  // namespace
}  // namespace corlen::commands
