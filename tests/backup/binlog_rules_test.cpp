// The binary-log shipping's rules that need no server: the pending rule, the state file and the
// JSON forms. The shipping itself is tested against the test server in binlog_test.cpp.
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/binlog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono;

std::vector<BinlogFile> logs_named(const std::vector<std::string>& names) {
    std::vector<BinlogFile> logs;
    for (const std::string& name : names) {
        logs.push_back(BinlogFile{name, 100});
    }
    return logs;
}

std::vector<std::string> names_of(const std::vector<BinlogFile>& logs) {
    std::vector<std::string> names;
    for (const BinlogFile& log : logs) {
        names.push_back(log.name);
    }
    return names;
}

TEST(BinlogPendingRuleTest, ClosedLogsAfterTheMarkerInServerOrder) {
    const std::vector<std::string> numbered = {"mysql-bin.000009", "mysql-bin.000010",
                                               "mysql-bin.000011", "mysql-bin.000012"};
    const struct {
        std::string label;
        std::vector<std::string> logs;
        std::string current;
        std::optional<std::string> marker;
        std::vector<std::string> pending;
    } cases[] = {
        {"no marker: all but the current",
         numbered,
         "mysql-bin.000012",
         std::nullopt,
         {"mysql-bin.000009", "mysql-bin.000010", "mysql-bin.000011"}},
        {"after the marker",
         numbered,
         "mysql-bin.000012",
         "mysql-bin.000009",
         {"mysql-bin.000010", "mysql-bin.000011"}},
        {"all shipped", numbered, "mysql-bin.000012", "mysql-bin.000011", {}},
        {"the current log is never pending, wherever it stands",
         numbered,
         "mysql-bin.000010",
         "mysql-bin.000009",
         {"mysql-bin.000011", "mysql-bin.000012"}},
        {"a prefix sorts before the longer name",
         numbered,
         "mysql-bin.000012",
         "mysql-bin.00001",
         {"mysql-bin.000010", "mysql-bin.000011"}},
        {"bytes compare unsigned", {"a", "b", "\xC3\xA9", "zz"}, "zz", "b", {"\xC3\xA9"}},
        {"the server's order is kept", {"b", "c", "a", "d"}, "d", std::nullopt, {"b", "c", "a"}},
        {"no logs", {}, "x", "w", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto logs = logs_named(c.logs);
        const auto pending = c.marker
                                 ? filter_binlogs_after_last_shipped(logs, c.current, *c.marker)
                                 : filter_closed_binlogs(logs, c.current);
        EXPECT_EQ(names_of(pending), c.pending);
    }
}

void write_state_file(const std::string& text) {
    std::filesystem::create_directories(binlog_state_path().parent_path());
    std::ofstream(binlog_state_path(), std::ios::binary | std::ios::trunc) << text;
}

const config::UtcTime k_march_7 = sys_days{year{2025} / March / 7} + 14h + 5min + 9s;

TEST(BinlogStateTest, LoadReadsValidFilesAndOtherwiseStartsEmpty) {
    const LanBinlogState full{"mysql-bin.000010", k_march_7 + 500ms, 7, "boom"};
    const LanBinlogState counted{std::nullopt, std::nullopt, 3, std::nullopt};
    const std::string valid =
        R"({"last_shipped_file": "mysql-bin.000010", "last_shipped_at": "2025-03-07T14:05:09.5Z",
            "total_shipped": 7, "last_error": "boom"})";
    const struct {
        std::string label;
        std::optional<std::string> text;  // absent: no file
        LanBinlogState expected;
    } cases[] = {
        {"no file", std::nullopt, {}},
        {"every field", valid, full},
        {"white space after the object", valid + "\n \t", full},
        {"any key order, unknown keys ignored",
         R"({"last_error": "boom", "extra": [1], "total_shipped": 7,
             "last_shipped_at": "2025-03-07T15:05:09.500+01:00",
             "last_shipped_file": "mysql-bin.000010"})",
         full},
        {"nulls and missing keys are absent",
         R"({"last_shipped_file": null, "last_shipped_at": null, "total_shipped": 3})", counted},
        {"only total_shipped", R"({"total_shipped": 3})", counted},
        {"total_shipped missing", R"({"last_shipped_file": "mysql-bin.000010"})", {}},
        {"invalid JSON", R"({"total_shipped": 3)", {}},
        {"duplicate key", R"({"total_shipped": 3, "total_shipped": 4})", {}},
        {"text after the object", R"({"total_shipped": 3} x)", {}},
        {"negative count", R"({"total_shipped": -1})", {}},
        {"count as text", R"({"total_shipped": "3"})", {}},
        {"marker of the wrong type", R"({"total_shipped": 3, "last_shipped_file": 10})", {}},
        {"unreadable time", R"({"total_shipped": 3, "last_shipped_at": "yesterday"})", {}},
        {"time beyond the range",
         R"({"total_shipped": 3, "last_shipped_at": "2300-01-01T00:00:00Z"})",
         {}},
        {"not an object", "[3]", {}},
        {"not UTF-8", "{\"total_shipped\": 3, \"last_error\": \"\xFF\"}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(binlog_state_path());
        if (c.text) {
            write_state_file(*c.text);
        }
        EXPECT_EQ(load_binlog_state(), c.expected);
    }
}

// A state file that is a FIFO or a link to a device is unusable: the empty state, at once.
TEST(BinlogStateTest, SpecialFilesStartEmptyWithoutWaiting) {
    const auto path = binlog_state_path();
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    const auto outcome = [] {
        return testutil::run_bounded(
            [] { return load_binlog_state() == LanBinlogState{} ? "empty" : "not empty"; });
    };
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(outcome(), "empty") << "FIFO";
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/zero", path);
    EXPECT_EQ(outcome(), "empty") << "link to /dev/zero";
    std::filesystem::remove(path);
}

TEST(BinlogStateTest, FileTextIsFixedAndReadsBack) {
    const struct {
        std::string label;
        LanBinlogState state;
        std::string text;
    } cases[] = {
        {"empty",
         {},
         "{\n"
         "  \"last_shipped_file\": null,\n"
         "  \"last_shipped_at\": null,\n"
         "  \"total_shipped\": 0,\n"
         "  \"last_error\": null\n"
         "}"},
        {"whole seconds",
         {"mysql-bin.000010", k_march_7, 12, std::nullopt},
         "{\n"
         "  \"last_shipped_file\": \"mysql-bin.000010\",\n"
         "  \"last_shipped_at\": \"2025-03-07T14:05:09Z\",\n"
         "  \"total_shipped\": 12,\n"
         "  \"last_error\": null\n"
         "}"},
        {"nanoseconds and an error with quotes",
         {"mysql-bin.000010", k_march_7 + 123456789ns, 1, "Failed to read \"x\": Zürich"},
         "{\n"
         "  \"last_shipped_file\": \"mysql-bin.000010\",\n"
         "  \"last_shipped_at\": \"2025-03-07T14:05:09.123456789Z\",\n"
         "  \"total_shipped\": 1,\n"
         "  \"last_error\": \"Failed to read \\\"x\\\": Zürich\"\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto text = binlog_state_json(c.state);
        ASSERT_OK(text);
        EXPECT_EQ(*text, c.text);
        write_state_file(*text);
        EXPECT_EQ(load_binlog_state(), c.state);
    }
    const auto refused = binlog_state_json({"bad\xFF", std::nullopt, 1, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<error::Json>());
}

TEST(BinlogJsonTest, ResultAndStatusMembersInOrder) {
    EXPECT_EQ(to_json(BinlogShipResult{2, 4096, 3, {"Failed to read a: b"}}).dump(),
              R"({"files_shipped":2,"bytes_shipped":4096,"duration_seconds":3,)"
              R"("errors":["Failed to read a: b"]})");
    EXPECT_EQ(to_json(BinlogStatus{}).dump(),
              R"({"lan_enabled":false,"lan_last_shipped_file":null,"lan_last_shipped_at":null,)"
              R"("lan_total_shipped":0,"lan_last_error":null,"current_master_file":null,)"
              R"("current_master_position":null,"files_pending":0})");
    EXPECT_EQ(to_json(BinlogStatus{true, "b.1", k_march_7, 5, "e", "b.2", 330, 1}).dump(),
              R"({"lan_enabled":true,"lan_last_shipped_file":"b.1",)"
              R"("lan_last_shipped_at":"2025-03-07T14:05:09Z","lan_total_shipped":5,)"
              R"("lan_last_error":"e","current_master_file":"b.2",)"
              R"("current_master_position":330,"files_pending":1})");
}

// While another process ships, a second run is refused before it asks the server anything.
TEST(BinlogShipLockTest, OneRunAtATime) {
    testutil::TempDir share;
    config::CorlenConfig config = config::default_config();
    config.hospital_code = "H01";
    config.mysql_port = 1;  // nothing listens: a run that got past the lock would fail here
    config.lan = {true, share.path().string(), true};
    ASSERT_OK(config::write_config(config));
    const int fd =
        ::open((config::config_dir() / "binlog-ship.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto refused = ship_binlogs_to_lan();
    ::close(fd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error::app_error_display(refused.error()),
              "LAN binlog shipping is already running. Try again later.");
    // Released: the run gets past the lock and fails on the missing server instead.
    const auto unlocked = ship_binlogs_to_lan();
    ASSERT_FALSE(unlocked.has_value());
    EXPECT_TRUE(unlocked.error().is<error::MySqlConnection>());
}

}  // namespace
}  // namespace corlen::backup
