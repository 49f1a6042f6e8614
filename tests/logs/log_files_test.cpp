// The log-file viewer against real files in the fixed roots. Each test process has empty tmpfs
// mounts over "/usr/local/var/log", "/usr/local/etc/tavo-corlen" and "/opt/tavo"; "/var/log" and
// "/etc" are the machine's own and are only read.
#include "logs/log_files.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

#include "config/config.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/scoped_env.hpp"

namespace corlen::logs {
namespace {

namespace fs = std::filesystem;

// Two of the three fixed roots, used as bases for the fixtures. The configured Compose directory
// is the fourth root, so a path below "/opt/tavo" is readable only where SetUp's configuration
// says so, not because of the mount it lies in.
const fs::path k_logs = "/usr/local/var/log";
const fs::path k_config = "/usr/local/etc/tavo-corlen";
const fs::path k_compose = "/opt/tavo/compose";  // made a root by the configuration below
const fs::path k_outside = "/opt/tavo/outside";  // inside a private mount, but no root

// Missing parent directories are created, and an existing file is cut to nothing first, so
// table-driven tests can reuse one name per case. Binary mode keeps the bytes as given. The
// temporary stream closes at the end of the statement, so the content is on disk before the caller
// reads it.
void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Sets the modification time of `path` itself (a link is not followed).
void set_mtime(const fs::path& path, std::time_t seconds) {
    // The first entry is the access time and the second the modification time; both get the same
    // whole second. The caller must set the time after its last write, since writing would move it
    // again.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += fmt::format("line {}\n", i);
    }
    return text;
}

// Folds success and failure into one string, so a table can hold either outcome in a single
// column. The "ok: " prefix keeps a file's content from being taken for an error text.
std::string error_text(const error::Result<LogFileContent>& result) {
    return result ? "ok: " + result->content : error::app_error_display(result.error());
}

// Has no TearDown: fixtures stay behind, and the tests count on the fresh mounts of their process.
// Run twice over the same mounts, create_symlink and mkfifo would fail on names that already
// exist.
class LogFilesTest : public ::testing::Test {
  protected:
    // Checks the mounts before the first write. A failed ASSERT here also keeps the test body from
    // running, so neither SetUp nor a test writes to a machine's real directories. A new fixture
    // directory outside these three needs its own entry in the loop.
    void SetUp() override {
        // Fixtures are written into fixed system directories: only ever into private mounts.
        for (const fs::path& dir : {k_logs, k_config, fs::path("/opt/tavo")}) {
            // The word "struct" is needed: the function statfs has the same name and hides the
            // type.
            struct statfs info {};
            ASSERT_EQ(::statfs(dir.c_str(), &info), 0) << dir;
            ASSERT_EQ(info.f_type, TMPFS_MAGIC) << dir << " is not a private tmpfs";
        }
        // Written only after the mount check, because the configuration file itself lies in one of
        // the fixed directories. The parent of the Compose file becomes a root; "outside" is its
        // sibling and stays out.
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = (k_compose / "docker-compose.yml").string();
        ASSERT_OK(config::write_config(config));
        fs::create_directories(k_compose);
        fs::create_directories(k_outside);
    }
};

TEST_F(LogFilesTest, KnownSourcesFollowTheConfiguration) {
    // Without a configuration file the Compose directory comes from the default below HOME, so
    // HOME is pinned to make the expected "/home/op/tavo/docker" the same on any machine.
    testutil::ScopedEnv home("HOME", "/home/op");
    // These three are expected whatever the configuration holds, even when it cannot be parsed.
    // The comparison is of whole vectors, so their order counts too, with the Compose source last.
    const std::vector<LogSource> fixed = {{"Corlen", k_config.string(), "corlen"},
                                          {"System Logs", "/var/log", "system"},
                                          {"Local Logs", "/usr/local/var/log", "system"}};
    struct Case {
        const char* what;
        std::optional<std::string> toml;  // absent: no configuration file
        // Absent means that no Compose source is listed. A broken file or a path without a
        // directory does not fall back to the default directory; only a configuration file that
        // does not exist does.
        std::optional<LogSource> compose;
    };
    const Case cases[] = {
        {"configured Compose file", std::nullopt,
         LogSource{"Docker Compose", "/opt/tavo/compose", "docker"}},
        {"no configuration file", "",
         LogSource{"Docker Compose", "/home/op/tavo/docker", "docker"}},
        {"unreadable configuration", "this is not toml = = =", std::nullopt},
        {"Compose path without a directory", "docker_compose_path = \"compose.yml\"\n",
         std::nullopt},
        {"empty Compose path", "docker_compose_path = \"\"\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No value keeps the file that SetUp wrote, an empty string removes it, and other text
        // replaces it. The cases run in sequence on the same file, so the one that relies on
        // SetUp's file must come first.
        if (c.toml) {
            fs::remove(config::config_file_path());
            if (!c.toml->empty()) {
                write(config::config_file_path(), *c.toml);
            }
        }
        std::vector<LogSource> expected = fixed;
        if (c.compose) {
            expected.push_back(*c.compose);
        }
        EXPECT_EQ(known_log_sources(), expected);
    }
}

TEST_F(LogFilesTest, ReadAllowsOnlyLogFilesInsideTheRoots) {
    write(k_logs / "app.log", "hello\n");
    write(k_logs / "sub" / "nested.err", "nested\n");
    write(k_config / "daemon.log", "daemon\n");
    write(k_compose / "worker.OUT", "worker\n");
    write(k_compose / "compose.env", "MYSQL_PASSWORD=secret\n");
    write(k_compose / "docker-compose.yml", "services: {}\n");
    write(k_outside / "secret.log", "secret\n");
    // Shares the leading characters of the root "/opt/tavo/compose" without being inside it. A
    // plain string prefix test would let it through; the comparison has to go by whole path
    // components.
    write(fs::path("/opt/tavo/compose-other") / "x.log", "other\n");
    write(k_logs / "AUTHORIZED_KEYS", "ssh-ed25519 AAAA\n");
    // The links have harmless log names, so each case shows that the resolved target is judged,
    // not the name that was asked for. The error texts accordingly name "corlen.toml" or
    // "compose.env", never "settings.log" or "env.log".
    fs::create_symlink(k_outside / "secret.log", k_logs / "escape.log");
    fs::create_symlink(k_outside, k_logs / "escape-dir");
    fs::create_symlink(k_config / "corlen.toml", k_logs / "settings.log");
    fs::create_symlink(k_compose / "compose.env", k_logs / "env.log");
    fs::create_symlink(k_compose / "worker.OUT", k_logs / "worker.log");

    struct Case {
        // A std::string rather than a C string, because the last case holds a NUL after 26
        // characters. Its length of 31 is passed explicitly to keep the ".txt" behind the NUL.
        std::string path;
        std::string expected;
    };
    // The texts also fix which refusal is reported first. "passwd" and "shadow" lie outside the
    // roots, yet are refused by name, while "/etc/hosts" is refused by place. Swapping those two
    // checks would change the messages.
    const Case cases[] = {
        {"/usr/local/var/log/app.log", "ok: hello"},
        {"/usr/local/var/log/sub/../sub/./nested.err", "ok: nested"},
        {"/usr/local/etc/tavo-corlen/daemon.log", "ok: daemon"},
        {"/opt/tavo/compose/worker.OUT", "ok: worker"},
        {"/usr/local/var/log/worker.log", "ok: worker"},  // a link from one root into another
        {"/var/log/../../etc/passwd", "Permission denied: Access to 'passwd' is not allowed"},
        {"/usr/local/var/log/../../../../etc/shadow",
         "Permission denied: Access to 'shadow' is not allowed"},
        {"/etc/hosts", "Permission denied: Path '/etc/hosts' is outside allowed log directories"},
        {"/opt/tavo/outside/secret.log",
         "Permission denied: Path '/opt/tavo/outside/secret.log' is outside allowed log "
         "directories"},
        {"/opt/tavo/compose-other/x.log",
         "Permission denied: Path '/opt/tavo/compose-other/x.log' is outside allowed log "
         "directories"},
        {"/usr/local/var/log/escape.log",
         "Permission denied: Path '/opt/tavo/outside/secret.log' is outside allowed log "
         "directories"},
        {"/usr/local/var/log/escape-dir/secret.log",
         "Permission denied: Path '/opt/tavo/outside/secret.log' is outside allowed log "
         "directories"},
        {"/usr/local/var/log/AUTHORIZED_KEYS",
         "Permission denied: Access to 'AUTHORIZED_KEYS' is not allowed"},
        {"/usr/local/var/log/settings.log",
         "Permission denied: Access to 'corlen.toml' is not allowed"},
        {"/opt/tavo/compose/compose.env",
         "Permission denied: Access to 'compose.env' is not allowed"},
        {"/usr/local/var/log/env.log", "Permission denied: Access to 'compose.env' is not allowed"},
        {"/opt/tavo/compose/docker-compose.yml",
         "Permission denied: Access to 'docker-compose.yml' is not allowed"},
        {"/usr/local/var/log/missing.log",
         "Validation failed: Cannot resolve path '/usr/local/var/log/missing.log': No such file or "
         "directory"},
        // The system would stop at the NUL and read app.log under another name.
        {std::string("/usr/local/var/log/app.log\0.txt", 31),
         "Validation failed: Cannot resolve path '/usr/local/var/log/app.log\\x00.txt': the path "
         "holds a NUL byte"},
    };
    for (const Case& c : cases) {
        // With neither tail, offset nor limit the whole file is returned. The final line feed is
        // not part of the content, so "hello\n" comes back as "hello".
        EXPECT_EQ(error_text(read_log_page(c.path, std::nullopt, std::nullopt, std::nullopt)),
                  c.expected)
            << c.path;
    }
}

// A hard link passes the name and path checks under any name: "leak.log" to `corlen.toml` would
// print the database password.
TEST_F(LogFilesTest, ReadRefusesFilesWithMoreThanOneLink) {
    write(k_config / "daemon.log", "daemon\n");
    fs::create_hard_link(config::config_file_path(), k_config / "leak.log");
    // A link count belongs to the file, not to a name. From here on "daemon.log" has a count of 2
    // as well and is refused under both of its names, although its content is an ordinary log.
    fs::create_hard_link(k_config / "daemon.log", k_config / "daemon.1.log");
    const std::pair<const char*, const char*> cases[] = {
        {"leak.log",
         "Permission denied: Access to 'leak.log' is not allowed: the file has more "
         "than one hard link"},
        {"daemon.log",
         "Permission denied: Access to 'daemon.log' is not allowed: the file has "
         "more than one hard link"},
        {"daemon.1.log",
         "Permission denied: Access to 'daemon.1.log' is not allowed: the file "
         "has more than one hard link"},
    };
    // Runs every name through a whole-file read and a tail read, so that neither way of reading
    // can skip the link check.
    const std::optional<std::uint64_t> tails[] = {std::nullopt, 1};
    for (const auto& [name, expected] : cases) {
        for (const auto tail : tails) {
            EXPECT_EQ(error_text(read_log_page((k_config / name).string(), tail, {}, {})), expected)
                << name;
        }
    }
    // A symbolic link inside a root to the linked file is refused as well.
    fs::create_symlink(k_config / "leak.log", k_logs / "leak-link.log");
    // The message names "leak.log", the target of the symbolic link: the link is resolved first
    // and the count is then taken from the file it leads to.
    EXPECT_EQ(error_text(read_log_page("/usr/local/var/log/leak-link.log", {}, {}, {})),
              "Permission denied: Access to 'leak.log' is not allowed: the file has more than one "
              "hard link");

    // Listing shows them: only their own size and time, never their content.
    const auto listed = list_log_dir(k_config.string());
    ASSERT_OK(listed);
    // "leak.log", "daemon.log" and "daemon.1.log". The configuration file lies in the same
    // directory but has no log extension.
    EXPECT_EQ(listed->size(), 3u);

    // Removing one name brings the count back to 1, and the next read succeeds: the count is
    // looked up at each read and a refusal is not remembered.
    fs::remove(k_config / "daemon.1.log");
    EXPECT_EQ(error_text(read_log_page((k_config / "daemon.log").string(), {}, {}, {})),
              "ok: daemon");
}

// A Compose file at "/" or above the configuration directory would make that directory a root.
TEST_F(LogFilesTest, ComposeDirectoryTooWideIsNoRoot) {
    write(k_outside / "secret.log", "secret\n");
    // Makes "/opt/tavo/up" another spelling of "/". A check on the written path would see an
    // ordinary directory three levels down, so the width has to be judged after links and ".." are
    // resolved.
    fs::create_directory_symlink("/", "/opt/tavo/up");
    struct Case {
        const char* compose_path;
        const char* refused;  // allowed were the directory a root
    };
    const Case cases[] = {
        {"/docker-compose.yml", "/opt/tavo/outside/secret.log"},
        {"/opt/../docker-compose.yml", "/opt/tavo/outside/secret.log"},
        {"/opt/tavo/up/docker-compose.yml", "/opt/tavo/outside/secret.log"},
        {"/usr/local/etc/docker-compose.yml", "/usr/local/etc"},
        {"/usr/local/docker-compose.yml", "/usr/local/etc"},
        {"/usr/docker-compose.yml", "/usr/local/etc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compose_path);
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = c.compose_path;
        ASSERT_OK(config::write_config(config));
        // The three fixed sources: a Compose directory that is too wide is left out of the listed
        // sources as well as out of the roots.
        EXPECT_EQ(known_log_sources().size(), 3u);
        const auto validated = validate_log_path(c.refused);
        // The streamed text is evaluated only if the assertion fails, which is when a path is
        // there to print. The next statement needs the error, so this must be an ASSERT.
        ASSERT_FALSE(validated) << validated->string();
        EXPECT_EQ(error::app_error_display(validated.error()),
                  fmt::format("Permission denied: Path '{}' is outside allowed log directories",
                              c.refused));
        // A Compose path that is turned down costs only its own root. The fixed roots must go on
        // working, or one bad setting would shut off every log.
        EXPECT_OK(validate_log_path("/usr/local/var/log"));
        EXPECT_OK(validate_log_path(k_config.string()));
    }
}

TEST_F(LogFilesTest, ValidateReturnsTheCanonicalPath) {
    // The file must exist, even if empty: resolving a path that is not there is an error, not a
    // canonical path.
    write(k_logs / "a" / "app.log", "");
    fs::create_symlink(k_logs / "a", k_logs / "b");
    // In the first case "b" leads to "a", so "b/.." is the log directory and the rest ends at
    // "a/app.log". The last two show that a root itself passes and that a trailing slash is
    // dropped; directories need no log extension here.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/var/log/b/../a/./app.log", "/usr/local/var/log/a/app.log"},
        {"/usr/local/var/log/b/app.log", "/usr/local/var/log/a/app.log"},
        {"/usr/local/var/log/", "/usr/local/var/log"},
        {"/var/log", "/var/log"},
    };
    for (const auto& [given, canonical] : cases) {
        const auto validated = validate_log_path(given);
        ASSERT_OK(validated);
        EXPECT_EQ(validated->string(), canonical) << given;
    }
}

TEST_F(LogFilesTest, ReadRefusesWhatIsNotARegularFile) {
    // Both entries get a ".log" name inside a root, so the name and place checks let them pass and
    // the file type alone decides.
    fs::create_directories(k_logs / "folder.log");
    ASSERT_EQ(::mkfifo((k_logs / "pipe.log").c_str(), 0644), 0);
    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_EQ(error_text(read_log_page("/usr/local/var/log/pipe.log", std::nullopt, std::nullopt,
                                       std::nullopt)),
              "File operation failed: /usr/local/var/log/pipe.log: Invalid argument");
    EXPECT_EQ(error_text(read_log_page("/usr/local/var/log/folder.log", std::nullopt, std::nullopt,
                                       std::nullopt)),
              "File operation failed: /usr/local/var/log/folder.log: Is a directory");
}

// While another thread keeps swapping a checked path for a link out of the roots, a read gives
// the file's own content or an error, never the outside file.
TEST_F(LogFilesTest, ReadNeverFollowsALinkSwappedInAfterTheCheck) {
    // Has the same file name as the inside files, so that a swapped directory link leads to a file
    // that exists. Otherwise following the link would merely give an error and the test would
    // notice nothing.
    write(k_outside / "app.log", "secret\n");
    write(k_logs / "dir" / "app.log", "safe\n");
    write(k_logs / "file" / "app.log", "safe\n");
    struct Swap {
        fs::path checked;  // replaced by a link
        fs::path target;   // where the link points
    };
    // Covers both places where a link can slip in: a directory on the way to the file, and the
    // file itself. Guarding only the last component at opening would still leave the first open.
    const Swap swaps[] = {{k_logs / "dir", k_outside},
                          {k_logs / "file" / "app.log", k_outside / "app.log"}};
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.checked);
        const fs::path read_path =
            swap.checked.filename() == "app.log" ? swap.checked : swap.checked / "app.log";
        // Lies next to the swapped entry, so both renames stay within one file system.
        const fs::path aside = swap.checked.string() + ".aside";
        std::atomic<bool> stop = false;
        std::thread swapper([&] {
            // Each round moves the real entry aside, puts the link in its place, removes the link
            // (not its target) and moves the entry back. In between the path briefly does not
            // exist, so reads may fail. The flag is tested only between rounds, so the thread ends
            // with the real entry in place.
            while (!stop) {
                fs::rename(swap.checked, aside);
                fs::create_symlink(swap.target, swap.checked);
                fs::remove(swap.checked);
                fs::rename(aside, swap.checked);
            }
        });
        int safe = 0;
        for (int i = 0; i < 20000; ++i) {
            const auto page =
                read_log_page(read_path.string(), std::nullopt, std::nullopt, std::nullopt);
            // An error is an accepted outcome; only foreign content fails the test. It leaves the
            // loop with break rather than an ASSERT, because returning before the join would
            // destroy a running std::thread and end the process.
            if (page && page->content != "safe") {
                ADD_FAILURE() << "read through the link: " << page->content;
                break;
            }
            safe += page ? 1 : 0;
        }
        stop = true;
        swapper.join();
        // Without this the test would also pass if all 20000 reads had failed and no content had
        // ever been compared.
        EXPECT_GT(safe, 0);
    }
}

TEST_F(LogFilesTest, PagesOfAThousandLineFile) {
    write(k_logs / "big.log", numbered_lines(1000));
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::optional<std::uint64_t> tail, offset, limit;
        std::uint64_t first, count;  // of the lines expected
    };
    // Positions count from 0, so the last ten of 1000 lines start at 990. An offset past the end
    // is reported as 1000, not as given. With offset 5 and the largest limit a plain sum would
    // wrap round to 4; the page must instead run to the end, 995 lines.
    const Case cases[] = {
        {"everything", {}, {}, {}, 0, 1000},
        {"last ten", 10, {}, {}, 990, 10},
        {"tail 0 is everything", 0, {}, {}, 0, 1000},
        {"tail longer than the file", 5000, {}, {}, 0, 1000},
        {"tail wins over offset", 2, 5, 1, 998, 2},
        {"tail 0 wins over offset", 0, 5, 1, 0, 1000},
        {"default page", {}, 0, {}, 0, 500},
        {"page cut by the end", {}, 990, 50, 990, 10},
        {"offset past the end", {}, 2000, {}, 1000, 0},
        {"offset at the end", {}, 1000, 5, 1000, 0},
        {"empty page", {}, 10, 0, 10, 0},
        {"limit saturates", {}, 5, k_max, 5, 995},
        {"offset and limit at the maximum", {}, k_max, k_max, 1000, 0},
        {"limit alone has no effect", {}, {}, 3, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto page = read_log_page("/usr/local/var/log/big.log", c.tail, c.offset, c.limit);
        ASSERT_OK(page);
        std::string expected;
        for (std::uint64_t i = c.first; i < c.first + c.count; ++i) {
            // Line feeds stand between lines and not after the last one. With a count of 0 the
            // loop does not run and the expected content is empty.
            expected += fmt::format("{}line {}", i == c.first ? "" : "\n", i);
        }
        EXPECT_EQ(page->path, "/usr/local/var/log/big.log");
        EXPECT_EQ(page->content, expected);
        // The total is that of the whole file however small the page, so a caller can work out how
        // many pages there are.
        EXPECT_EQ(page->total_lines, 1000u);
        EXPECT_EQ(page->offset, c.first);
        EXPECT_EQ(page->lines_returned, c.count);
    }
}

TEST_F(LogFilesTest, LineRuleAtTheEdges) {
    const std::string long_line(200'000, 'x');  // spans several read blocks
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::uint64_t> tail;
        std::string content;
        std::uint64_t total, offset, returned;
    };
    // A line feed ends a line and does not start another, so "\n" is one empty line. The tail of
    // "a\n\n" is empty content with one line returned, and only the line count tells that from an
    // empty page. A carriage return is dropped only directly before a line feed.
    const Case cases[] = {
        {"empty file", "", {}, "", 0, 0, 0},
        {"empty file, tail", "", 3, "", 0, 0, 0},
        {"one line feed", "\n", {}, "", 1, 0, 1},
        {"carriage returns before line feeds", "a\r\nb\r\n", {}, "a\nb", 2, 0, 2},
        {"a lone carriage return stays", "a\rb\r", {}, "a\rb\r", 1, 0, 1},
        {"no final line feed", "a\nb", {}, "a\nb", 2, 0, 2},
        {"no final line feed, tail", "a\nb", 1, "b", 2, 1, 1},
        {"final line feed, tail", "a\nb\n", 1, "b", 2, 1, 1},
        {"empty last line, tail", "a\n\n", 1, "", 2, 1, 1},
        {"tail of the whole file", "a\nb\n", 2, "a\nb", 2, 0, 2},
        {"tail across blocks", long_line + "\nend\n", 2, long_line + "\nend", 2, 0, 2},
        {"tail inside a long last line", "start\n" + long_line, 1, long_line, 2, 1, 1},
        {"line feeds only, tail", "\n\n\n", 2, "\n", 3, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(k_logs / "edge.log", c.file);
        const auto page = read_log_page("/usr/local/var/log/edge.log", c.tail, {}, {});
        ASSERT_OK(page);
        EXPECT_EQ(page->content, c.content);
        EXPECT_EQ(page->total_lines, c.total);
        EXPECT_EQ(page->offset, c.offset);
        EXPECT_EQ(page->lines_returned, c.returned);
    }
}

TEST_F(LogFilesTest, WholeFileMustBeUtf8) {
    // With 65,535 bytes in front, the first byte of the next character is byte 65,536, the last of
    // a 64 KiB block, and its other bytes fall into the next one. A check that treated each block
    // alone would refuse valid text.
    const std::string before_edge(65'535, 'a');  // puts the next character across a block edge
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::uint64_t> tail;
        bool valid;
    };
    // The bad byte before the tail shows that the whole file is checked, not just the lines
    // returned. A character left unfinished at the end of the file or before a line feed is
    // invalid too. The gzip bytes are given with their length because they contain zeros.
    const Case cases[] = {
        {"two-byte character across a block edge", before_edge + "\xC3\xA9\n", {}, true},
        {"four-byte character across a block edge", before_edge + "\xF0\x9F\x98\x80\n", 1, true},
        {"bad byte outside the tail", "ab\xFF\nfine\n", 1, false},
        {"character cut by the end of the file", "abc\xC3", {}, false},
        {"character cut by a line feed", before_edge + "\xE2\x82\n", {}, false},
        {"gzip data", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ".log.gz" name is accepted for any content and nothing is unpacked: plain text under
        // it is read as usual, and compressed data is refused for its bytes.
        write(k_logs / "text.log.gz", c.file);
        const auto page = read_log_page("/usr/local/var/log/text.log.gz", c.tail, {}, {});
        if (c.valid) {
            EXPECT_OK(page);
        } else {
            EXPECT_EQ(error_text(page),
                      "File operation failed: /usr/local/var/log/text.log.gz: stream did not "
                      "contain valid UTF-8");
        }
    }
}

TEST_F(LogFilesTest, LargeFilesOnlyAsTailOrPage) {
    // Sparse: the zeros cost nothing. Lines: "first", zeros ending in "line 0", "line 1", ...
    const fs::path big = k_logs / "big.log";
    write(big, "first\n");
    // Leaves exactly 1690 bytes for the numbered lines, so the file ends up at 60 MiB to the byte.
    // Append mode is needed next, as a plain open would cut the file to nothing.
    fs::resize_file(big, 60 * 1'048'576 - numbered_lines(200).size());
    std::ofstream(big, std::ios::binary | std::ios::app) << numbered_lines(200);
    ASSERT_EQ(fs::file_size(big), 60u * 1'048'576);
    const std::string refused =
        "Validation failed: File is 60 MB \u2014 use tail or pagination to read large files";
    // None of these four asks for a part of the file: a tail of 0 means everything and overrides
    // an offset, and a limit without an offset is ignored. The size limit therefore applies to
    // each of them.
    EXPECT_EQ(error_text(read_log_page(big.string(), {}, {}, {})), refused);
    EXPECT_EQ(error_text(read_log_page(big.string(), 0, {}, {})), refused);
    EXPECT_EQ(error_text(read_log_page(big.string(), 0, 5, 1)), refused);  // a zero tail wins
    EXPECT_EQ(error_text(read_log_page(big.string(), {}, {}, 10)), refused);

    auto tail = read_log_page(big.string(), 100, {}, {});
    ASSERT_OK(tail);
    EXPECT_EQ(tail->total_lines, 201u);
    EXPECT_EQ(tail->offset, 101u);
    EXPECT_EQ(tail->lines_returned, 100u);
    EXPECT_TRUE(tail->content.starts_with("line 100\nline 101\n")) << tail->content.substr(0, 20);
    EXPECT_TRUE(tail->content.ends_with("\nline 199"));

    auto page = read_log_page(big.string(), {}, 150, 2);
    ASSERT_OK(page);
    EXPECT_EQ(page->content, "line 149\nline 150");
    EXPECT_EQ(page->offset, 150u);
    EXPECT_EQ(page->total_lines, 201u);
}

TEST_F(LogFilesTest, SizeLimitIsFiftyMebibytes) {
    const fs::path file = k_logs / "edge.log";
    write(file, "");
    // One byte above 50 * 1,048,576 = 52,428,800. The message still says 50 MB because the size is
    // shown in whole units. The next step shrinks the file to the limit itself, which is allowed.
    fs::resize_file(file, 52'428'801);
    EXPECT_EQ(error_text(read_log_page(file.string(), {}, {}, {})),
              "Validation failed: File is 50 MB \u2014 use tail or pagination to read large files");
    fs::resize_file(file, 52'428'800);
    const auto whole = read_log_page(file.string(), {}, {}, {});
    ASSERT_OK(whole);
    EXPECT_EQ(whole->content.size(), 52'428'800u);
    // The file holds nothing but zero bytes, which are valid UTF-8, and has no line feed: a last
    // line without one still counts.
    EXPECT_EQ(whole->total_lines, 1u);
}

// However many lines a tail or a limit asks for, a page holds the whole lines that fit in 50 MiB,
// and memory follows the page, not the request or the file.
TEST_F(LogFilesTest, PageHoldsAtMostFiftyMebibytesOfWholeLines) {
    constexpr std::uint64_t k_all = std::numeric_limits<std::uint64_t>::max();
    const fs::path wide = k_logs / "wide.log";  // 200 lines of 1 MiB, line feed included
    {
        // The inner scope closes the stream, so all 200 MiB are written out before the reads
        // begin.
        std::ofstream out(wide, std::ios::binary);
        const std::string line = std::string(1'048'575, 'x') + "\n";
        for (int i = 0; i < 200; ++i) {
            out << line;
        }
    }
    // Both pages are alive at once, about 100 MiB together, while loading the 200 MiB file whole
    // for each would take 400 MiB against the 300 MiB passed below. The result comes back as one
    // string, so the lambda reports figures, or both outcomes if a read fails.
    const std::string pages = testutil::run_bounded(
        [&] {
            const auto tail = read_log_page(wide.string(), k_all, {}, {});
            const auto page = read_log_page(wide.string(), {}, 10, k_all);
            if (!tail || !page) {
                return error_text(tail) + " / " + error_text(page);
            }
            return fmt::format("tail: {} lines from {}, {} bytes; page: {} lines from {}",
                               tail->lines_returned, tail->offset, tail->content.size(),
                               page->lines_returned, page->offset);
        },
        std::chrono::seconds(60), std::size_t{300} << 20);
    // Fifty lines of 1,048,575 bytes with 49 line feeds between them make 52,428,799 bytes, one
    // under the limit; a 51st would not fit. A tail gives up its earliest lines and so starts at
    // 200 - 50 = 150, while a page keeps its start at 10 and gives up the later ones.
    EXPECT_EQ(pages, "tail: 50 lines from 150, 52428799 bytes; page: 50 lines from 10");

    // "first", then one line of 60 MiB (sparse zeros ending in "last"): never cut, refused.
    const fs::path huge = k_logs / "huge.log";
    write(huge, "first\n");
    fs::resize_file(huge, 60 * 1'048'576);
    std::ofstream(huge, std::ios::binary | std::ios::app) << "last";
    const std::string too_long =
        "Validation failed: Line 2 is longer than 50 MB \u2014 too long to show";
    EXPECT_EQ(error_text(read_log_page(huge.string(), 1, {}, {})), too_long);
    // A tail is filled from the end, so the oversized last line comes first and the read is
    // refused, though "first" alone would fit.
    EXPECT_EQ(error_text(read_log_page(huge.string(), k_all, {}, {})), too_long);
    EXPECT_EQ(error_text(read_log_page(huge.string(), {}, 1, {})), too_long);
    // Read forwards, the page already holds "first" when it meets the oversized line, so it ends
    // there without an error. The refusal is for a page that could not hold even its first line.
    EXPECT_EQ(error_text(read_log_page(huge.string(), {}, 0, k_all)), "ok: first");
}

TEST_F(LogFilesTest, ListingKeepsLogExtensionsNewestFirst) {
    const fs::path dir = k_logs / "list";
    const std::pair<const char*, std::time_t> files[] = {
        {"app.log", 1'772'618'400},  // 2026-03-04 10:00:00
        {"UPPER.LOG", 1'772'618'460},
        {"notes.txt", 1'772'618'520},
        {"old.log.gz", 1'700'000'000},
        {"worker.err", 1'772'618'401},
        {"worker.Out", 1'772'618'399},
        {".log", 1'772'618'400},  // a leading dot alone is no extension
        {"compose.env", 1'772'618'400},
        {"trailing.", 1'772'618'400},
        {"ancient.log", -86'400},  // before 1970: no time, listed last
        {"bad\xFFname.log", 1'600'000'000},
    };
    for (const auto& [name, time] : files) {
        write(dir / name, std::string(100, 'x'));
        // Must follow the write, which sets the time to now. The times of "worker.err", "app.log"
        // and "worker.Out" differ by one second each, so the expected order is exact.
        set_mtime(dir / name, time);
    }
    fs::create_symlink("app.log", dir / "link.log");
    set_mtime(dir / "link.log", 1'500'000'000);

    const auto listed = list_log_dir(dir.string());
    ASSERT_OK(listed);
    // Compared in order, newest first. Extensions match in any letter case, and the times are in
    // UTC. The byte that is not valid UTF-8 appears as U+FFFD in both name and path, so the result
    // can be written as JSON.
    const std::vector<LogFileInfo> expected = {
        {"UPPER.LOG", "/usr/local/var/log/list/UPPER.LOG", 100, "2026-03-04 10:01:00"},
        {"worker.err", "/usr/local/var/log/list/worker.err", 100, "2026-03-04 10:00:01"},
        {"app.log", "/usr/local/var/log/list/app.log", 100, "2026-03-04 10:00:00"},
        {"worker.Out", "/usr/local/var/log/list/worker.Out", 100, "2026-03-04 09:59:59"},
        {"old.log.gz", "/usr/local/var/log/list/old.log.gz", 100, "2023-11-14 22:13:20"},
        {"bad\uFFFDname.log", "/usr/local/var/log/list/bad\uFFFDname.log", 100,
         "2020-09-13 12:26:40"},
        // The link's own size and time: "app.log" is 7 bytes.
        {"link.log", "/usr/local/var/log/list/link.log", 7, "2017-07-14 02:40:00"},
        {"ancient.log", "/usr/local/var/log/list/ancient.log", 100, ""},
    };
    EXPECT_EQ(*listed, expected);
}

TEST_F(LogFilesTest, ListingDepthAndPaths) {
    // Directories down to three levels below the listed one are scanned.
    write(k_logs / "deep" / "d1" / "d2" / "d3" / "three.log", "");
    // "d4" is four levels below "deep", so its file is left out there. Listed from "d1" it is only
    // three levels down and appears: the depth counts from the directory asked for, not from the
    // root.
    write(k_logs / "deep" / "d1" / "d2" / "d3" / "d4" / "four.log", "");
    write(k_logs / "loop" / "app.log", "");
    // Links to directories are followed, and the paths keep the link's name. The same file is
    // therefore listed four times, at depths 0 to 3.
    fs::create_symlink(".", k_logs / "loop" / "again");  // ended by the depth limit
    struct Case {
        std::string path;
        std::vector<std::string> expected;  // listed paths, in any order
    };
    const Case cases[] = {
        {"/usr/local/var/log/deep", {"/usr/local/var/log/deep/d1/d2/d3/three.log"}},
        {"/usr/local/var/log/deep/d1/../d1",
         {"/usr/local/var/log/deep/d1/d2/d3/three.log",
          "/usr/local/var/log/deep/d1/d2/d3/d4/four.log"}},
        {"/usr/local/var/log/loop",
         {"/usr/local/var/log/loop/app.log", "/usr/local/var/log/loop/again/app.log",
          "/usr/local/var/log/loop/again/again/app.log",
          "/usr/local/var/log/loop/again/again/again/app.log"}},
        {"/usr/local/var/log/loop/app.log", {}},  // a file, not a directory
    };
    for (const Case& c : cases) {
        const auto listed = list_log_dir(c.path);
        ASSERT_OK(listed);
        std::vector<std::string> paths;
        for (const LogFileInfo& info : *listed) {
            paths.push_back(info.path);
        }
        // The files are written moments apart, so the newest-first order is not predictable here;
        // both sides are sorted to compare the paths alone.
        std::ranges::sort(paths);
        std::vector<std::string> expected = c.expected;
        std::ranges::sort(expected);
        EXPECT_EQ(paths, expected) << c.path;
    }
}

TEST_F(LogFilesTest, ListingRefusesLikeReading) {
    const std::pair<std::string, std::string> cases[] = {
        {"/etc", "Permission denied: Path '/etc' is outside allowed log directories"},
        {"/opt/tavo/outside",
         "Permission denied: Path '/opt/tavo/outside' is outside allowed log "
         "directories"},
        {"/usr/local/var/log/nope",
         "Validation failed: Cannot resolve path '/usr/local/var/log/nope': No such file or "
         "directory"},
    };
    for (const auto& [path, text] : cases) {
        const auto listed = list_log_dir(path);
        // The error may only be taken from a failed result, so the test must stop here if the
        // listing succeeds.
        ASSERT_FALSE(listed) << path;
        EXPECT_EQ(error::app_error_display(listed.error()), text);
    }
}

TEST_F(LogFilesTest, JsonKeysInFieldOrder) {
    // Compares the dumped text rather than parsed values, since parsed objects could be equal with
    // their keys in another order.
    EXPECT_EQ(to_json(LogSource{"Corlen", "/c", "corlen"}).dump(),
              R"({"name":"Corlen","path":"/c","source_type":"corlen"})");
    EXPECT_EQ(to_json(LogFileInfo{"a.log", "/l/a.log", 3, ""}).dump(),
              R"({"name":"a.log","path":"/l/a.log","size_bytes":3,"modified_at":""})");
    // The three numbers differ, so two exchanged fields would show. In the raw string "\n" is a
    // backslash and an "n", the JSON escape for the line feed in the content.
    EXPECT_EQ(to_json(LogFileContent{"/l/a.log", "x\ny", 9, 7, 2}).dump(),
              R"({"path":"/l/a.log","content":"x\ny","total_lines":9,"offset":7,)"
              R"("lines_returned":2})");
}

}  // namespace
}  // namespace corlen::logs
