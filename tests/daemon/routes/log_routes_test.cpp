// The host log-file routes of the built daemon against real files in all four sources. "/var/log"
// gets a private tmpfs of its own here (the process has a private mount namespace), so the merged
// listing holds only what the test writes.
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "daemon/test_daemon.hpp"

namespace corlen::daemon {
namespace {

namespace fs = std::filesystem;
using testutil::TestDaemon;

// The folder of the compose file, which the daemon offers as its Docker log source. SetUp puts the
// file's path in the configuration, though no such file is written.
const fs::path k_compose_dir = "/opt/tavo/docker";

// Gives the file a fixed modification time in seconds since 1970, so the order of a listing does
// not depend on how fast the test runs. An ASSERT here ends only this helper, not the test that
// called it.
void write(const fs::path& path, std::string_view content, std::time_t modified) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and is closed at the end of this statement. The time must be set
    // after that, because a later write would set it to the present again.
    std::ofstream(path, std::ios::binary) << content;
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

class LogRoutesTest : public testutil::PrivateNetwork, public ::testing::Test {
  protected:
    void SetUp() override {
        // Mounted before the daemon starts and before any file is written, since files already in
        // /var/log would be hidden by it. TearDown takes it away again.
        ASSERT_EQ(::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = (k_compose_dir / "docker-compose.yml").string();
        m_daemon.write_config(config);
        m_daemon.start();
    }
    void TearDown() override { ::umount("/var/log"); }

    TestDaemon m_daemon;
};

TEST_F(LogRoutesTest, SourcesFollowTheConfiguration) {
    EXPECT_EQ(m_daemon.get("/api/logs/sources").body,
              R"([{"name":"Corlen","path":"/usr/local/etc/tavo-corlen","source_type":"corlen"},)"
              R"({"name":"System Logs","path":"/var/log","source_type":"system"},)"
              R"({"name":"Local Logs","path":"/usr/local/var/log","source_type":"system"},)"
              R"({"name":"Docker Compose","path":"/opt/tavo/docker","source_type":"docker"}])");
    config::CorlenConfig config = TestDaemon::read_config();
    // Without a compose path there is no Docker source, so three of the four are left. The daemon
    // is not restarted for this.
    config.docker_compose_path.clear();
    m_daemon.write_config(config);
    EXPECT_EQ(testutil::json_body(m_daemon.get("/api/logs/sources")).size(), 3U);
}

TEST_F(LogRoutesTest, EverySourceMergedNewestFirstInSourceOrderOnEqualTimes) {
    // Three files share the time 2000, one in each of the last three sources, so only the order of
    // the sources can decide between them. The text file is newer than all of these but has no log
    // extension, so it must not appear.
    write("/usr/local/etc/tavo-corlen/old.log", "a\n", 1000);
    write("/var/log/b.log", "b\n", 3000);
    write("/var/log/sub/e.err", "e\n", 2000);
    write("/var/log/notes.txt", "not a log\n", 5000);
    write("/usr/local/var/log/c.log", "c\n", 2000);
    write(k_compose_dir / "d.log", "d\n", 2000);
    // The daemon's own log is the newest of all: it is being written now.
    const auto listed = testutil::json_body(m_daemon.get("/api/logs/files"));
    std::vector<std::string> paths;
    for (const auto& file : listed) {
        paths.push_back(file["path"]);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/usr/local/etc/tavo-corlen/daemon.log",
                                               "/var/log/b.log", "/var/log/sub/e.err",
                                               "/usr/local/var/log/c.log", "/opt/tavo/docker/d.log",
                                               "/usr/local/etc/tavo-corlen/old.log"}));
    // The time is given in UTC: 3000 seconds are 50 minutes after midnight on 1 January 1970. The
    // size of 2 is the letter and its line end.
    EXPECT_EQ(listed[1].dump(), R"({"name":"b.log","path":"/var/log/b.log","size_bytes":2,)"
                                R"("modified_at":"1970-01-01 00:50:00"})");

    const auto one = m_daemon.get("/api/logs/files?path=%2Fvar%2Flog");
    EXPECT_EQ(one.status, 200);
    // b.log and sub/e.err: subfolders are searched, and notes.txt is left out here too.
    EXPECT_EQ(testutil::json_body(one).size(), 2U);

    // A source that is not there is left out without an error.
    fs::remove_all(k_compose_dir);
    // Here only the file goes and its folder stays. Of the six files listed before, d.log and
    // c.log are now gone, which leaves four.
    fs::remove_all("/usr/local/var/log/c.log");
    EXPECT_EQ(testutil::json_body(m_daemon.get("/api/logs/files")).size(), 4U);
}

TEST_F(LogRoutesTest, OneFileWholeAsATailOrAsAPage) {
    write("/var/log/app.log", numbered_lines(600), 1000);
    const auto page = [&](const std::string& query) {
        return testutil::json_body(m_daemon.get("/api/logs/file?path=/var/log/app.log" + query));
    };
    const auto whole = page("");
    EXPECT_EQ(whole["total_lines"], 600);
    EXPECT_EQ(whole["lines_returned"], 600);
    EXPECT_EQ(page("&limit=5")["lines_returned"], 600) << "a limit needs an offset";
    // A tail of 0 counts as no tail and gives the whole file, not an empty page.
    EXPECT_EQ(page("&tail=0")["lines_returned"], 600);
    // The tail wins over the offset. It starts at 600 - 2 = 598, and that is the offset reported,
    // not the 7 that was asked for.
    const auto tail = page("&tail=2&offset=7");
    EXPECT_EQ(tail.dump(), R"({"path":"/var/log/app.log","content":"line 598\nline 599",)"
                           R"("total_lines":600,"offset":598,"lines_returned":2})");
    const auto from_ten = page("&offset=10");
    EXPECT_EQ(from_ten["offset"], 10);
    EXPECT_EQ(from_ten["lines_returned"], 500);
    // "%2B" is an encoded plus sign, so the value read is "+700", which is accepted as a number.
    // It lies past the end and is cut back to the line count, which gives an empty page at 600 and
    // not an error.
    const auto past_end = page("&offset=%2B700&limit=3");
    EXPECT_EQ(past_end["offset"], 600);
    EXPECT_EQ(past_end["lines_returned"], 0);
}

TEST_F(LogRoutesTest, QueriesThatCannotBeReadAreRefused) {
    // Names are matched with their case, so "Path" does not count as the path. The numbers must be
    // unsigned, and an empty value is an error, not a missing one. A path given twice is refused,
    // so neither of the two is silently chosen.
    const testutil::Refusal refusals[] = {
        {"/api/logs/file", "missing field `path`"},
        {"/api/logs/file?Path=/var/log/app.log", "missing field `path`"},
        {"/api/logs/file?path=/var/log/app.log&tail=abc", "tail: invalid digit found in string"},
        {"/api/logs/file?path=/var/log/app.log&offset=-1", "offset: invalid digit found in string"},
        {"/api/logs/file?path=/var/log/app.log&limit=",
         "limit: cannot parse integer from empty string"},
        {"/api/logs/file?path=a&path=b", "duplicate field `path`"},
        {"/api/logs/files?path=a&path=b", "duplicate field `path`"},
    };
    testutil::expect_refusals([&](const std::string& target) { return m_daemon.get(target); }, 400,
                              testutil::k_query_rejection, refusals);
}

TEST_F(LogRoutesTest, CraftedPathsAreRefusedAndNothingOutsideIsRead) {
    write("/var/log/app.log", "inside\n", 1000);
    // The first link stands for a single file and the second for a whole folder. Both lie inside
    // an allowed folder and lead out of it.
    fs::create_symlink("/etc/hostname", "/var/log/host.log");
    fs::create_symlink("/etc", "/var/log/etc");
    // A path is resolved before it is judged, so the answers name the target: host.log is refused
    // as /etc/hostname, and "/var/log/.." as /var. File names are judged as well, since
    // corlen.toml is refused although its folder is a log source, and passwd is refused by its
    // name and not by its place.
    const struct {
        const char* query;
        const char* answer;
    } cases[] = {
        {"path=", "Validation failed: Cannot resolve path '': Invalid argument"},
        {"path=/var/log/../../etc/passwd", "Permission denied: Access to 'passwd' is not allowed"},
        {"path=%2Fvar%2Flog%2F..%2F..%2Fetc%2Fhostname",
         "Permission denied: Path '/etc/hostname' is outside allowed log directories"},
        {"path=/var/log/host.log",
         "Permission denied: Path '/etc/hostname' is outside allowed log directories"},
        {"path=/var/log/etc/hostname",
         "Permission denied: Path '/etc/hostname' is outside allowed log directories"},
        {"path=/var/log/app.log%00.txt",
         "Validation failed: Cannot resolve path '/var/log/app.log\\x00.txt': the path holds a NUL "
         "byte"},
        {"path=-app.log",
         "Validation failed: Cannot resolve path '-app.log': No such file or "
         "directory"},
        {"path=/usr/local/etc/tavo-corlen/corlen.toml",
         "Permission denied: Access to 'corlen.toml' is not allowed"},
        {"path=/var/log/..", "Permission denied: Path '/var' is outside allowed log directories"},
    };
    // The listing route has to apply the same checks as the reading route, so every case is sent
    // to both and must get the same answer word for word.
    for (const char* route : {"/api/logs/file?", "/api/logs/files?"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + c.query);
            const auto reply = m_daemon.get(std::string(route) + c.query);
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.body, c.answer);
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

}  // namespace
}  // namespace corlen::daemon
