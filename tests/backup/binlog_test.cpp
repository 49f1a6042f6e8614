// Binary-log shipping against the test MariaDB server (scripts/test-mariadb, binary logging on),
// with a temporary directory as the LAN share. Other tests may close logs meanwhile; a closed log
// never changes, so each shipped file is compared with the server's file of its name.
#include "backup/binlog.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"
#include "support/scoped_env.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const config::UtcTime k_earlier = sys_days{year{2025} / March / 7} + 14h;

std::vector<std::string> sorted_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    if (std::filesystem::exists(dir)) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string gunzip(const std::filesystem::path& file) {
    const auto expanded =
        infra::run_process(infra::Command{.argv = {"gzip", "-dc", file.string()}}, 60s);
    return expanded && expanded->success() ? expanded->out : "<gzip -dc failed>";
}

class BinlogShipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_config = testutil::mariadb_config();
        m_config.lan = {true, (m_dir.path() / "share").string(), true};
        save();
        std::filesystem::create_directories(m_dir.path() / "tmp");
        m_pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 1);
    }
    void save() { ASSERT_OK(config::write_config(m_config)); }

    std::filesystem::path destination() const { return m_dir.path() / "share" / "H01" / "binlogs"; }
    // Closes the current log `count` times, so that many more wait to be shipped.
    void rotate(int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_OK(m_pool->execute("FLUSH BINARY LOGS"));
        }
    }
    std::string current_log() {
        const auto status = m_pool->query("SHOW MASTER STATUS");
        return status && !status->rows.empty() ? status->rows[0][0].value_or("") : "";
    }
    std::vector<std::string> closed_logs() {
        const std::string current = current_log();
        const auto listed = m_pool->query("SHOW BINARY LOGS");
        EXPECT_TRUE(listed.has_value());
        std::vector<std::string> names;
        for (const auto& row : listed->rows) {
            if (row[0] != current) {
                names.push_back(row[0].value_or(""));
            }
        }
        return names;
    }
    // Closes `count` + 1 logs and sets the marker so that only the last `count` closed logs are
    // still to ship; returns their names.
    std::vector<std::string> leave_to_ship(std::size_t count, std::uint64_t total = 40,
                                           std::optional<std::string> last_error = {}) {
        rotate(static_cast<int>(count) + 1);
        const auto closed = closed_logs();
        m_marker = closed.at(closed.size() - count - 1);
        write_state({m_marker, k_earlier, total, std::move(last_error)});
        return {closed.end() - static_cast<std::ptrdiff_t>(count), closed.end()};
    }
    static void write_state(const LanBinlogState& state) {
        std::filesystem::create_directories(config::config_dir());
        const auto text = binlog_state_json(state);
        ASSERT_OK(text);
        ASSERT_OK(infra::write_file_atomic(binlog_state_path(), *text));
    }
    std::string server_file(const std::string& name) {
        const auto dir = m_pool->query("SELECT @@datadir");
        EXPECT_TRUE(dir && !dir->rows.empty());
        return testutil::read_file(std::filesystem::path(dir->rows[0][0].value_or("")) / name);
    }
    // Each shipped file expands to the server's log of its name.
    void expect_shipped_as_on_server(const std::string& name) {
        const auto gz = destination() / (name + ".gz");
        ASSERT_TRUE(std::filesystem::exists(gz)) << name;
        const std::string original = server_file(name);
        ASSERT_FALSE(original.empty()) << name;
        EXPECT_TRUE(gunzip(gz) == original) << name;  // not EXPECT_EQ: binary, long
        struct stat info {};
        ASSERT_EQ(::stat(gz.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U) << name;
    }

    testutil::TempDir m_dir;
    // The fetched logs pass through a private directory below TMPDIR; none may stay behind.
    testutil::ScopedEnv m_tmpdir{"TMPDIR", (m_dir.path() / "tmp").string()};
    config::CorlenConfig m_config;
    std::unique_ptr<infra::MySqlPool> m_pool;
    std::string m_marker;
};

TEST_F(BinlogShipTest, WithoutStateEveryClosedLogShipsOnceInServerOrder) {
    rotate(1);
    const auto closed_before = closed_logs();
    const auto started = config::now_utc();
    const auto result = ship_binlogs_to_lan();
    ASSERT_OK(result);
    EXPECT_TRUE(result->errors.empty()) << result->errors.front();

    std::vector<std::string> shipped;
    std::uint64_t bytes = 0;
    for (const std::string& entry : sorted_entries(destination())) {
        ASSERT_TRUE(entry.ends_with(".gz")) << entry;
        shipped.push_back(entry.substr(0, entry.size() - 3));
        bytes += std::filesystem::file_size(destination() / entry);
    }
    EXPECT_EQ(shipped.size(), result->files_shipped);
    EXPECT_EQ(bytes, result->bytes_shipped);
    // Exactly the logs closed when the run asked, which begin the server's list.
    auto closed_after = closed_logs();
    ASSERT_GE(closed_after.size(), shipped.size());
    closed_after.resize(shipped.size());
    EXPECT_EQ(shipped, closed_after);
    for (const std::string& name : closed_before) {
        expect_shipped_as_on_server(name);
    }
    EXPECT_TRUE(sorted_entries(m_dir.path() / "tmp").empty());

    const LanBinlogState state = load_binlog_state();
    EXPECT_EQ(state.last_shipped_file, shipped.back());
    ASSERT_TRUE(state.last_shipped_at.has_value());
    EXPECT_GE(*state.last_shipped_at, started);
    EXPECT_LE(*state.last_shipped_at, config::now_utc());
    EXPECT_EQ(state.total_shipped, shipped.size());
    EXPECT_EQ(state.last_error, std::nullopt);

    // Nothing new: nothing shipped and the state file not even rewritten.
    const std::string text = testutil::read_file(binlog_state_path());
    const auto written_at = std::filesystem::last_write_time(binlog_state_path());
    const std::string current = current_log();
    const auto again = ship_binlogs_to_lan();
    ASSERT_OK(again);
    if (current_log() != current) {
        GTEST_SKIP() << "another test closed a log meanwhile";
    }
    EXPECT_EQ(*again, (BinlogShipResult{0, 0, again->duration_seconds, {}}));
    EXPECT_EQ(testutil::read_file(binlog_state_path()), text);
    EXPECT_EQ(std::filesystem::last_write_time(binlog_state_path()), written_at);
}

TEST_F(BinlogShipTest, ShipsOnlyAfterTheMarkerAndClearsTheLastError) {
    const auto expected = leave_to_ship(2, 40, "Failed to read x: old");
    const auto result = ship_binlogs_to_lan();
    ASSERT_OK(result);
    EXPECT_TRUE(result->errors.empty());
    ASSERT_GE(result->files_shipped, 2U);
    const auto entries = sorted_entries(destination());
    EXPECT_EQ(entries.size(), result->files_shipped);
    EXPECT_FALSE(std::filesystem::exists(destination() / (m_marker + ".gz")));
    for (const std::string& name : expected) {
        expect_shipped_as_on_server(name);
    }
    const LanBinlogState state = load_binlog_state();
    EXPECT_EQ(state.last_shipped_file, entries.back().substr(0, entries.back().size() - 3));
    EXPECT_EQ(state.total_shipped, 40 + result->files_shipped);
    EXPECT_EQ(state.last_error, std::nullopt);
}

// Others write to the share too: a link in place of the hospital's folder or of its binlogs
// folder is refused by name and nothing is shipped to where it points.
TEST_F(BinlogShipTest, ALinkPlantedOnTheShareIsNotFollowed) {
    const testutil::TempDir outside;
    const auto share = m_dir.path() / "share";
    for (const auto& planted : {share / "H01", destination()}) {
        SCOPED_TRACE(planted);
        leave_to_ship(1);
        std::filesystem::remove_all(share);
        std::filesystem::create_directories(planted.parent_path());
        std::filesystem::create_symlink(outside.path(), planted);
        const auto refused = ship_binlogs_to_lan();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(error::app_error_display(refused.error()),
                  "File operation failed: " + planted.string() +
                      " is a link where the program keeps a folder: it is not followed");
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
        EXPECT_EQ(load_binlog_state().last_shipped_file, m_marker);
    }
}

// A `mysqlbinlog` stand-in first on PATH.
class BinlogFailingFetchTest : public BinlogShipTest {
  protected:
    void use_stand_in(const std::string& body) {
        const auto bin = m_dir.path() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::remove(bin / "mysqlbinlog");
        if (!body.empty()) {
            testutil::write_script(bin / "mysqlbinlog", body);
        }
        m_path.emplace("PATH", bin.string() + (body.empty() ? "" : ":/bin:/usr/bin"));
    }
    std::optional<testutil::ScopedEnv> m_path;
};

TEST_F(BinlogFailingFetchTest, EveryFailureIsReportedAndTheRunGoesOn) {
    const std::string calls = (m_dir.path() / "calls.log").string();
    const struct {
        std::string label;
        std::string script;  // empty: no mysqlbinlog at all
        std::string detail;  // in each error after "Failed to read {name}: "
    } cases[] = {
        {"exits 1",
         "echo \"$MYSQL_PWD|$*\" >> " + calls +
             "\necho 'ERROR: Could not read entry at offset 4: boom' >&2; exit 1",
         "mysqlbinlog failed for {}: ERROR: Could not read entry at offset 4: boom"},
        {"succeeds but writes nothing", "exit 0",
         "mysqlbinlog exited successfully but wrote no data for {}"},
        {"not installed", "", "Failed to run mysqlbinlog: "},
    };
    std::vector<std::string> first_names;  // those the first stand-in was asked for
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto names = leave_to_ship(2, 40, "older");
        if (first_names.empty()) {
            first_names = names;
        }
        use_stand_in(c.script);
        const auto result = ship_binlogs_to_lan();
        ASSERT_OK(result);
        EXPECT_EQ(result->files_shipped, 0U);
        EXPECT_EQ(result->bytes_shipped, 0U);
        ASSERT_EQ(result->errors.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            const std::string prefix = "Failed to read " + name + ": MySQL connection failed: ";
            EXPECT_TRUE(result->errors[i].starts_with(prefix)) << result->errors[i];
            std::string detail = c.detail;
            if (const auto at = detail.find("{}"); at != std::string::npos) {
                detail.replace(at, 2, name);
            }
            EXPECT_NE(result->errors[i].find(detail), std::string::npos) << result->errors[i];
        }
        EXPECT_EQ(load_binlog_state(),
                  (LanBinlogState{m_marker, k_earlier, 40, result->errors.back()}));
        EXPECT_TRUE(std::filesystem::is_directory(destination()));
        EXPECT_EQ(sorted_entries(destination()), std::vector<std::string>{});
        EXPECT_TRUE(sorted_entries(m_dir.path() / "tmp").empty());
    }
    // The password went through the environment only; the log was asked for by name, after "--".
    const std::string password(testutil::k_mariadb_root_password);
    const std::string arguments =
        "--read-from-remote-server --host=127.0.0.1 --port=" +
        std::to_string(testutil::mariadb_port()) +
        " --user=root --raw --result-file=" + (m_dir.path() / "tmp").string() + "/tavo-binlog-";
    const std::string logged = testutil::read_file(calls);
    const auto lines = infra::split_lines(logged);
    ASSERT_EQ(lines.size(), 2U) << logged;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(password + "|" + arguments)) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("/ -- " + first_names.at(i))) << lines[i];
        EXPECT_EQ(lines[i].find(password, password.size()), std::string::npos) << lines[i];
    }
}

TEST_F(BinlogFailingFetchTest, AFailedLogHoldsTheMarkerAndIsShippedByTheNextRun) {
    const auto names = leave_to_ship(3);
    // The middle one fails: the first still moves the marker, the last does not.
    use_stand_in("case \" $* \" in *' " + names[1] +
                 " '*) echo 'boom: cannot read' >&2; exit 1 ;; esac\n"
                 "exec /usr/bin/mysqlbinlog \"$@\"");
    const auto result = ship_binlogs_to_lan();
    ASSERT_OK(result);
    ASSERT_EQ(result->errors.size(), 1U);
    EXPECT_TRUE(result->errors[0].starts_with("Failed to read " + names[1] + ": "));
    EXPECT_NE(result->errors[0].find("boom: cannot read"), std::string::npos);
    EXPECT_EQ(result->files_shipped, sorted_entries(destination()).size());
    EXPECT_FALSE(std::filesystem::exists(destination() / (names[1] + ".gz")));
    expect_shipped_as_on_server(names[0]);
    expect_shipped_as_on_server(names[2]);
    LanBinlogState state = load_binlog_state();
    EXPECT_EQ(state.last_shipped_file, names[0]);
    EXPECT_EQ(state.total_shipped, 40 + result->files_shipped);
    EXPECT_EQ(state.last_error, result->errors[0]);

    m_path.reset();
    const auto retried = ship_binlogs_to_lan();
    ASSERT_OK(retried);
    EXPECT_TRUE(retried->errors.empty());
    EXPECT_GE(retried->files_shipped, 2U);
    expect_shipped_as_on_server(names[1]);
    expect_shipped_as_on_server(names[2]);
    const auto before = state.total_shipped;
    state = load_binlog_state();
    EXPECT_GE(state.last_shipped_file, names[2]);
    EXPECT_EQ(state.total_shipped, before + retried->files_shipped);
    EXPECT_EQ(state.last_error, std::nullopt);
}

TEST_F(BinlogShipTest, RefusedConfigurationWritesNothing) {
    using Change = std::function<void(config::CorlenConfig&)>;
    const struct {
        std::string label;
        Change change;
        std::string text;
    } cases[] = {
        {"no hospital code, checked first",
         [](auto& c) {
             c.hospital_code.clear();
             c.lan = {};
         },
         "Invalid configuration: Hospital code is not set. Configure it in Settings."},
        {"hospital code leaving the share", [](auto& c) { c.hospital_code = "../H01"; },
         "Invalid configuration: Hospital code must not contain '/' or '\\' nor start with '.'."},
        {"LAN off",
         [](auto& c) {
             c.lan = {false, c.lan.path, false};
         },
         "Invalid configuration: LAN backup is not enabled or path is not configured."},
        {"no share path", [](auto& c) { c.lan.path.clear(); },
         "Invalid configuration: LAN backup is not enabled or path is not configured."},
        {"shipping off", [](auto& c) { c.lan.binlog_enabled = false; },
         "Invalid configuration: LAN binlog shipping is not enabled in configuration."},
    };
    const config::CorlenConfig good = m_config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_config = good;
        c.change(m_config);
        save();
        const auto refused = ship_binlogs_to_lan();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(error::app_error_display(refused.error()), c.text);
    }
    std::ofstream(config::config_file_path()) << "hospital_code = [";
    const auto unreadable_ship = ship_binlogs_to_lan();
    const auto unreadable_status = binlog_status();
    ASSERT_FALSE(unreadable_ship.has_value());
    ASSERT_FALSE(unreadable_status.has_value());
    EXPECT_TRUE(unreadable_ship.error().is<error::InvalidConfig>());
    EXPECT_TRUE(unreadable_status.error().is<error::InvalidConfig>());
    EXPECT_FALSE(std::filesystem::exists(binlog_state_path()));
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "share"));
}

TEST_F(BinlogShipTest, RunsEndingBeforeShippingWriteNothing) {
    rotate(1);
    const struct {
        std::string label;
        std::uint16_t port;
        std::string share;
        bool mysql_error;  // else the share's `Io`
    } cases[] = {
        {"server unreachable", 1, (m_dir.path() / "share").string(), true},
        {"share cannot be made", testutil::mariadb_port(), "/proc/no-such-share", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_config.mysql_port = c.port;
        m_config.lan.path = c.share;
        save();
        const auto failed = ship_binlogs_to_lan();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().is<error::MySqlConnection>(), c.mysql_error)
            << error::app_error_display(failed.error());
        EXPECT_EQ(failed.error().is<error::Io>(), !c.mysql_error);
        EXPECT_FALSE(std::filesystem::exists(binlog_state_path()));
        EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "share"));
    }
}

TEST_F(BinlogShipTest, StatusShowsTheStoredStateAndAsksTheServerOnlyWhenShipping) {
    leave_to_ship(2, 9, "Failed to read x: old");
    const LanBinlogState stored = load_binlog_state();
    const struct {
        std::string label;
        bool lan;
        bool shipping;
        std::uint16_t port;
        bool server_known;
    } cases[] = {
        {"shipping on", true, true, testutil::mariadb_port(), true},
        {"shipping off", true, false, testutil::mariadb_port(), false},
        {"LAN off", false, true, testutil::mariadb_port(), false},
        {"server unreachable", true, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_config.lan.enabled = c.lan;
        m_config.lan.binlog_enabled = c.shipping;
        m_config.mysql_port = c.port;
        save();
        const std::string current = current_log();
        const auto status = binlog_status();
        ASSERT_OK(status);
        EXPECT_EQ(status->lan_enabled, c.lan && c.shipping);
        EXPECT_EQ(status->lan_last_shipped_file, stored.last_shipped_file);
        EXPECT_EQ(status->lan_last_shipped_at, k_earlier);
        EXPECT_EQ(status->lan_total_shipped, 9U);
        EXPECT_EQ(status->lan_last_error, "Failed to read x: old");
        if (c.server_known) {
            EXPECT_EQ(status->current_master_file, current);
            EXPECT_TRUE(status->current_master_position.has_value());
            EXPECT_EQ(status->files_pending, 2U);
        } else {
            EXPECT_EQ(status->current_master_file, std::nullopt);
            EXPECT_EQ(status->current_master_position, std::nullopt);
            EXPECT_EQ(status->files_pending, 0U);
        }
    }
    EXPECT_EQ(load_binlog_state(), stored);
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "share"));
}

}  // namespace
}  // namespace corlen::backup
