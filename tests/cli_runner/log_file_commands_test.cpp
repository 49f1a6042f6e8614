// The `log-file` subcommands of the built program against real files. Each test process has empty
// tmpfs mounts over "/usr/local/var/log", "/usr/local/etc/tavo-corlen" and "/opt/tavo"; the
// machine's own "/var/log" is only read.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::cli_runner {
namespace {

namespace fs = std::filesystem;
using testutil::EnvChange;
using testutil::ProgramResult;
using testutil::run_program;

const fs::path k_logs = "/usr/local/var/log";
const fs::path k_config = "/usr/local/etc/tavo-corlen";

void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void set_mtime(const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

ProgramResult tavo(const std::vector<std::string>& args, std::vector<EnvChange> env = {}) {
    env.push_back({"NO_COLOR", "1"});
    env.push_back({"HOME", "/home/op"});
    return run_program(args, env);
}

// The cells of a table's data rows, trimmed.
std::vector<std::vector<std::string>> table_rows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    const auto trim = [](std::string cell) {
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        return cell;
    };
    std::istringstream lines(out);
    bool header_seen = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("╞")) {
            header_seen = true;
        } else if (header_seen && line.starts_with("│")) {
            std::vector<std::string> cells;
            line = line.substr(std::string("│").size(), line.size() - 2 * std::string("│").size());
            for (std::size_t at = 0, next = 0; next != std::string::npos; at = next + 3) {
                next = line.find("┆", at);  // three bytes
                cells.push_back(trim(line.substr(at, next - at)));
            }
            rows.push_back(cells);
        }
    }
    return rows;
}

class LogFileCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = "/opt/tavo/missing/docker-compose.yml";
        ASSERT_OK(config::write_config(config));
    }
};

TEST_F(LogFileCommandsTest, SourcesTable) {
    fs::remove(config::config_file_path());  // the Compose directory then comes from HOME
    const ProgramResult result = tavo({"log-file", "sources"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "\nLOG SOURCES\n\n"
              "┌────────────────┬────────────────────────────┬────────┐\n"
              "│ Name           ┆ Path                       ┆ Type   │\n"
              "╞════════════════╪════════════════════════════╪════════╡\n"
              "│ Corlen         ┆ /usr/local/etc/tavo-corlen ┆ corlen │\n"
              "│ System Logs    ┆ /var/log                   ┆ system │\n"
              "│ Local Logs     ┆ /usr/local/var/log         ┆ system │\n"
              "│ Docker Compose ┆ /home/op/tavo/docker       ┆ docker │\n"
              "└────────────────┴────────────────────────────┴────────┘\n"
              "\n");
}

TEST_F(LogFileCommandsTest, ListOneDirectoryWithSizes) {
    const fs::path dir = k_logs / "sizes";
    const std::tuple<const char*, std::uint64_t, std::time_t> files[] = {
        {"small.log", 1023, 1'772'618'402},  // 2026-03-04 10:00:02
        {"kilo.log", 1024, 1'772'618'401},     {"mega.log", 1'048'576, 1'772'618'400},
        {"odd.err", 1'572'863, 1'772'618'399}, {"empty.log", 0, -1},
        {"notes.txt", 10, 1'772'618'500},
    };
    for (const auto& [name, size, time] : files) {
        write(dir / name, "");
        fs::resize_file(dir / name, size);
        set_mtime(dir / name, time);
    }
    const ProgramResult result = tavo({"log-file", "list", "--path", dir.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "\nLOG FILES\n\n"
              "┌───────────┬────────┬─────────────────────┬────────────────────────────────────┐\n"
              "│ Name      ┆ Size   ┆ Modified            ┆ Path                               │\n"
              "╞═══════════╪════════╪═════════════════════╪════════════════════════════════════╡\n"
              "│ small.log ┆ 1023 B ┆ 2026-03-04 10:00:02 ┆ /usr/local/var/log/sizes/small.log │\n"
              "│ kilo.log  ┆ 1.0 KB ┆ 2026-03-04 10:00:01 ┆ /usr/local/var/log/sizes/kilo.log  │\n"
              "│ mega.log  ┆ 1.0 MB ┆ 2026-03-04 10:00:00 ┆ /usr/local/var/log/sizes/mega.log  │\n"
              "│ odd.err   ┆ 1.5 MB ┆ 2026-03-04 09:59:59 ┆ /usr/local/var/log/sizes/odd.err   │\n"
              "│ empty.log ┆    0 B ┆                     ┆ /usr/local/var/log/sizes/empty.log │\n"
              "└───────────┴────────┴─────────────────────┴────────────────────────────────────┘\n"
              "\n");
}

TEST_F(LogFileCommandsTest, ListEverySourcePassesOverAMissingOne) {
    // The configured Compose directory does not exist; the other sources are still listed.
    constexpr std::time_t k_year_2100 = 4'102'444'800;  // newer than anything in /var/log
    write(k_config / "daemon.log", "d\n");
    set_mtime(k_config / "daemon.log", k_year_2100 + 60);
    write(k_logs / "brew" / "brew.log", "b\n");
    set_mtime(k_logs / "brew" / "brew.log", k_year_2100);
    const ProgramResult result = tavo({"log-file", "list"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("\nLOG FILES\n\n┌")) << result.out;
    EXPECT_TRUE(result.out.ends_with("┘\n\n")) << result.out;
    const auto rows = table_rows(result.out);
    ASSERT_GE(rows.size(), 2u) << result.out;
    using Row = std::vector<std::string>;
    EXPECT_EQ(rows[0], (Row{"daemon.log", "2 B", "2100-01-01 00:01:00",
                            "/usr/local/etc/tavo-corlen/daemon.log"}));
    EXPECT_EQ(rows[1],
              (Row{"brew.log", "2 B", "2100-01-01 00:00:00", "/usr/local/var/log/brew/brew.log"}));
    for (const Row& row : rows) {
        EXPECT_NE(row[0], "corlen.toml");
    }
}

// File names are anyone's who can write into a log directory: their control characters must
// not reach the terminal, where they could clear it, retitle it or hide rows.
TEST_F(LogFileCommandsTest, NamesWithControlCharactersAreShownEscaped) {
    const fs::path dir = k_logs / "hostile";
    write(dir / "clear\x1b[2J\x1b[H.log", "a\n");
    write(dir / "title\x1b]0;owned\x07.log", "b\n");
    write(dir /
              "csi\xC2\x9B"
              "31m\r\n.log",
          "c\n");
    write(dir / "caf\xC3\xA9.log", "d\n");
    set_mtime(dir / "clear\x1b[2J\x1b[H.log", 1'772'618'403);
    set_mtime(dir / "title\x1b]0;owned\x07.log", 1'772'618'402);
    set_mtime(dir /
                  "csi\xC2\x9B"
                  "31m\r\n.log",
              1'772'618'401);
    set_mtime(dir / "caf\xC3\xA9.log", 1'772'618'400);

    const ProgramResult list = tavo({"log-file", "list", "--path", dir.string()});
    EXPECT_EQ(list.status, 0) << list.err;
    for (const char control : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(list.out.find(control), std::string::npos) << list.out;
    }
    EXPECT_EQ(list.out.find("\xC2\x9B"), std::string::npos) << list.out;
    const auto rows = table_rows(list.out);
    ASSERT_EQ(rows.size(), 4u) << list.out;
    const std::string shown[] = {R"(clear\x1b[2J\x1b[H.log)", R"(title\x1b]0;owned\x07.log)",
                                 R"(csi\x9b31m\x0d\x0a.log)", "caf\xC3\xA9.log"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], shown[i]);
        EXPECT_EQ(rows[i][3], "/usr/local/var/log/hostile/" + shown[i]);
    }

    const ProgramResult read =
        tavo({"log-file", "read", (dir / "title\x1b]0;owned\x07.log").string()});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out,
              "FILE: Lines 1-1 of 1 (/usr/local/var/log/hostile/" + shown[1] + ")\n\nb\n");
}

TEST_F(LogFileCommandsTest, ListFailuresAndEmptyResult) {
    fs::create_directories(k_logs / "empty");
    struct Case {
        std::string path;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"/usr/local/var/log/empty", 0, "No log files found.\n", ""},
        {"/usr/local/var/log/nope", 1, "",
         "Error: Validation failed: Cannot resolve path '/usr/local/var/log/nope': No such file "
         "or directory\n"},
        {"/etc", 1, "",
         "Error: Permission denied: Path '/etc' is outside allowed log directories\n"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = tavo({"log-file", "list", "--path", c.path});
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(result.out, c.out) << c.path;
        EXPECT_EQ(result.err, c.err) << c.path;
    }
}

TEST_F(LogFileCommandsTest, ReadPagesAndErrors) {
    write(k_logs / "empty.log", "");
    write(k_logs / "open.log", "a\nb");
    write(k_logs / "closed.log", "a\r\nb\n");
    write(k_logs / "blank-end.log", "a\n\n");
    write(k_logs / "three.log", "one\ntwo\nthree\n");
    write(k_logs / "packed.log.gz", std::string("\x1F\x8B\x08\x00", 4));
    write(k_config / "compose.env", "MYSQL_PASSWORD=secret\n");
    write(k_logs / "huge.log", "");
    fs::resize_file(k_logs / "huge.log", 60 * 1'048'576);
    const std::string header = "FILE: Lines ";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"/usr/local/var/log/empty.log"}, 0, "File is empty.\n", ""},
        {{"/usr/local/var/log/open.log"},
         0,
         header + "1-2 of 2 (/usr/local/var/log/open.log)\n\na\nb\n",
         ""},
        {{"/usr/local/var/log/closed.log"},
         0,
         header + "1-2 of 2 (/usr/local/var/log/closed.log)\n\na\nb\n",
         ""},
        // The content ends with the empty last line's separator: no second line break.
        {{"/usr/local/var/log/blank-end.log"},
         0,
         header + "1-2 of 2 (/usr/local/var/log/blank-end.log)\n\na\n",
         ""},
        {{"/usr/local/var/log/three.log", "--tail", "2"},
         0,
         header + "2-3 of 3 (/usr/local/var/log/three.log)\n\ntwo\nthree\n",
         ""},
        {{"/usr/local/var/log/../log/three.log", "-n", "1"},
         0,
         header + "3-3 of 3 (/usr/local/var/log/three.log)\n\nthree\n",
         ""},
        {{"/usr/local/var/log/three.log", "--offset", "1", "--limit", "1"},
         0,
         header + "2-2 of 3 (/usr/local/var/log/three.log)\n\ntwo\n",
         ""},
        {{"/usr/local/var/log/three.log", "--offset", "7"}, 0, "File is empty.\n", ""},
        {{"/usr/local/var/log/huge.log"},
         1,
         "",
         "Error: Validation failed: File is 60 MB \u2014 use tail or pagination to read large "
         "files\n"},
        {{"/usr/local/var/log/packed.log.gz"},
         1,
         "",
         "Error: File operation failed: /usr/local/var/log/packed.log.gz: stream did not contain "
         "valid UTF-8\n"},
        {{"/usr/local/etc/tavo-corlen/compose.env"},
         1,
         "",
         "Error: Permission denied: Access to 'compose.env' is not allowed\n"},
        {{"/usr/local/etc/tavo-corlen/corlen.toml"},
         1,
         "",
         "Error: Permission denied: Access to 'corlen.toml' is not allowed\n"},
        {{"/etc/hosts"},
         1,
         "",
         "Error: Permission denied: Path '/etc/hosts' is outside allowed log directories\n"},
        {{"/usr/local/var/log/gone.log"},
         1,
         "",
         "Error: Validation failed: Cannot resolve path '/usr/local/var/log/gone.log': No such "
         "file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"log-file", "read"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = tavo(args);
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_EQ(result.err, c.err) << c.args[0];
    }
}

TEST_F(LogFileCommandsTest, ReadTitleAndNoticeInColour) {
    write(k_logs / "one.log", "x\n");
    write(k_logs / "empty.log", "");
    const std::vector<EnvChange> forced = {{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}};
    EXPECT_EQ(run_program({"log-file", "read", "/usr/local/var/log/one.log"}, forced).out,
              "\x1b[1;32mFILE:\x1b[0m Lines 1-1 of 1 (/usr/local/var/log/one.log)\n\nx\n");
    EXPECT_EQ(run_program({"log-file", "read", "/usr/local/var/log/empty.log"}, forced).out,
              "\x1b[33mFile is empty.\x1b[0m\n");
}

}  // namespace
}  // namespace corlen::cli_runner
