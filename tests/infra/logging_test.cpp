/*
 * Checks which records a log filter lets through, how a record becomes one line, and how the file
 * that receives the lines is opened, rotated and protected. Directive text goes through
 * program_filter or Filter::parse, which return a filter and collect warnings for what they could
 * not read. format_line needs no destination and is compared text for text. install_file takes a
 * filter and sets the destination for the whole process, after which the logging calls, and
 * spdlog's own, write there. That destination is shared state, so a test installs its own file
 * before it logs.
 */
#include "infra/logging.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra::log {
namespace {

using namespace std::chrono;

// One question to a filter: whether a record of this target and level gets through.
struct Expectation {
    std::string_view target;
    Level level;
    bool logged;
};

// Unset and empty give the same defaults: info for the program, error for others. A bare level
// moves the others and leaves the program at info. A directive for tavo_corlen itself does not
// change that either, but one for a longer module path does, for that module and those below it.
// Blank items are skipped without a warning, a target without a level lets trace through, and
// level names may be in capitals.
TEST(LogFilterTest, ProgramFilterCases) {
    const struct {
        std::optional<std::string_view> variable;
        std::vector<Expectation> expectations;
        // How many directives are refused. A refused one does not spoil its neighbours: of the
        // four in the last case three are dropped and WARN still applies.
        std::size_t warnings;
    } cases[] = {
        {std::nullopt,
         {{"tavo_corlen", Level::info, true},
          {"tavo_corlen::backup", Level::info, true},
          {"tavo_corlen::backup", Level::debug, false},
          {"hyper", Level::info, false},
          {"hyper", Level::error, true}},
         0},
        {"",
         {{"tavo_corlen", Level::info, true},
          {"hyper", Level::warn, false},
          {"hyper", Level::error, true}},
         0},
        {"debug",
         {{"hyper", Level::debug, true},
          {"hyper", Level::trace, false},
          {"tavo_corlen", Level::debug, false},
          {"tavo_corlen::daemon", Level::debug, false},
          {"tavo_corlen::daemon", Level::info, true}},
         0},
        {"tavo_corlen::backup=debug",
         {{"tavo_corlen::backup", Level::debug, true},
          {"tavo_corlen::backup::binlog", Level::debug, true},
          {"tavo_corlen::services", Level::debug, false},
          {"tavo_corlen::services", Level::info, true},
          // A target only shares a prefix of letters, not a module path.
          {"tavo_corlen::backupx", Level::debug, false}},
         0},
        {"tavo_corlen=loud,error",
         {{"tavo_corlen", Level::info, true},
          {"tavo_corlen", Level::debug, false},
          {"hyper", Level::warn, false},
          {"hyper", Level::error, true}},
         1},
        {"tavo_corlen=trace",
         {{"tavo_corlen", Level::debug, false}, {"tavo_corlen", Level::info, true}},
         0},
        {" hyper , ,off",
         {{"hyper", Level::trace, true},
          {"mio", Level::error, false},
          {"tavo_corlen", Level::info, true}},
         0},
        {"a b=info,=debug,x=,WARN",
         {{"other", Level::warn, true}, {"other", Level::info, false}},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? std::string(*c.variable) : "<unset>");
        // Fresh for each case, since the filter's warnings are counted below.
        std::vector<std::string> warnings;
        const Filter filter = program_filter(c.variable, warnings);
        EXPECT_EQ(warnings.size(), c.warnings);
        for (const Expectation& e : c.expectations) {
            EXPECT_EQ(filter.enabled(e.target, e.level), e.logged)
                << e.target << " at level " << static_cast<int>(e.level);
        }
    }
}

TEST(LogFilterTest, InvalidDirectiveWarningNamesIt) {
    std::vector<std::string> warnings;
    const Filter filter = Filter::parse("tavo_corlen=loud", warnings);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with("ignoring `tavo_corlen=loud`: ")) << warnings[0];
    EXPECT_NE(warnings[0].find("loud"), std::string::npos);
    // Filter::parse adds no defaults of the program, so with its one directive dropped nothing is
    // left.
    EXPECT_TRUE(filter.empty());
}

TEST(LogLineTest, ExactLayout) {
    // Six digits of microseconds are expected, and the Z marks the time as UTC.
    const system_clock::time_point moment =
        sys_days{year{2025} / January / 31} + 9h + 5min + 7s + microseconds{123456};
    EXPECT_EQ(
        format_line(moment, Level::info, "tavo_corlen", "Starting tavo-corlen", {}, Colour::off),
        "2025-01-31T09:05:07.123456Z  INFO tavo_corlen: Starting tavo-corlen");
    const Field fields[] = {{"service", "backend"}, {"attempt", "2"}};
    // Without a time a placeholder takes its place. Fields follow the message as key=value in the
    // order given.
    EXPECT_EQ(format_line(std::nullopt, Level::error, "tavo_corlen::services", "restart failed",
                          fields, Colour::off),
              "<unknown time> ERROR tavo_corlen::services: restart failed service=backend "
              "attempt=2");
    // The time takes 27 characters and a space follows, so the level starts at index 28. It is
    // padded on the left to five characters: TRACE fills them, WARN gets one blank.
    EXPECT_EQ(format_line(moment, Level::trace, "t", "m", {}, Colour::off).substr(28),
              "TRACE t: m");
    EXPECT_EQ(format_line(moment, Level::warn, "t", "m", {}, Colour::off).substr(28), " WARN t: m");
}

// Outside text in a message (a document field, a file name) cannot forge a second line or send a
// sequence to the terminal.
TEST(LogLineTest, ControlCharactersOfMessageAndFieldsAreEscaped) {
    const Field fields[] = {{"id", "a\nb"}};
    // A newline comes out as the four characters \x0a and an escape as \x1b, in the message and in
    // the field's value alike, so the whole record stays on one line.
    EXPECT_EQ(format_line(std::nullopt, Level::info, "t",
                          "subject\n2025-01-31T09:05:07Z ERROR forged\x1b[2J", fields, Colour::off),
              "<unknown time>  INFO t: subject\\x0a2025-01-31T09:05:07Z ERROR forged\\x1b[2J "
              "id=a\\x0ab");
}

TEST(LogLineTest, ColourAddsOnlyEscapeSequences) {
    const system_clock::time_point moment = sys_days{year{2025} / January / 31};
    const std::string coloured =
        format_line(moment, Level::warn, "tavo_corlen", "disk almost full", {}, Colour::on);
    ASSERT_NE(coloured.find('\x1b'), std::string::npos);
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // A colour sequence runs from the escape character to the next m. The index is left on
            // that m and the loop's own step moves past it, so each sequence needs its closing m.
            i = coloured.find('m', i);
            continue;
        }
        stripped += coloured[i];
    }
    EXPECT_EQ(stripped,
              format_line(moment, Level::warn, "tavo_corlen", "disk almost full", {}, Colour::off));
}

TEST(LogDestinationTest, FileIsAppendedWithoutColourAndForwardsOtherLoggers) {
    testutil::TempDir dir;
    const auto path = dir.path() / "daemon.log";
    {
        // The inner scope closes this stream, so the earlier line is in the file before the log
        // opens it.
        std::ofstream earlier(path);
        earlier << "line from an earlier run\n";
    }
    std::vector<std::string> warnings;
    // The default filter lets the program log from info and others from error, which decides the
    // four records below.
    ASSERT_OK(install_file(path, program_filter(std::nullopt, warnings)));
    info(k_program_target, "hello {}", 42);
    debug(k_program_target, "not shown");
    // Records of components that log through spdlog follow the same filter.
    spdlog::info("component info is filtered out");
    spdlog::error("component error {}", "shown");

    // The file is read while it is still the destination, so a record has to be written out by the
    // time its logging call returns.
    const std::string content = testutil::read_file(path);
    EXPECT_TRUE(content.starts_with("line from an earlier run\n")) << content;
    EXPECT_NE(content.find(" INFO tavo_corlen: hello 42\n"), std::string::npos) << content;
    EXPECT_NE(content.find("ERROR spdlog: component error shown\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("not shown"), std::string::npos);
    EXPECT_EQ(content.find("filtered out"), std::string::npos);
    EXPECT_EQ(content.find('\x1b'), std::string::npos);
}

TEST(LogDestinationTest, UnopenableFileIsAnIoErrorAndKeepsDestination) {
    std::vector<std::string> warnings;
    // Nobody can create a directory under /proc, root included, so this fails whoever runs the
    // test.
    const auto result =
        install_file("/proc/no-such-dir/daemon.log", program_filter(std::nullopt, warnings));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<error::Io>());
    // Asks the installed destination, so it needs a process in which no earlier test has left one
    // that lets errors through.
    EXPECT_FALSE(enabled(Level::error, k_program_target));
}

TEST(LogDestinationTest, FileRotatesBySizeKeepingTheNewestFiles) {
    testutil::TempDir dir;
    const auto path = dir.path() / "daemon.log";
    // Lines of one length ("n=<digit>"), twenty to a file.
    const std::size_t line_bytes =
        format_line(system_clock::now(), Level::info, "x", "n=1", {}, Colour::off).size() + 1;
    const int per_file = 20;
    std::vector<std::string> warnings;
    // The limit is exactly twenty lines: a file may be filled up to it, and the line that would
    // pass it starts a new file.
    ASSERT_OK(install_file(path, Filter::parse("info", warnings),
                           Rotation{.max_bytes = per_file * line_bytes, .kept_files = 2}));
    for (int n = 1; n <= 3 * per_file + 1; ++n) {
        info("x", "n={}", n % 10);
    }
    const auto lines_of = [&](const std::string& name) {
        std::vector<std::string> numbers;
        const std::string text = testutil::read_file(dir.path() / name);
        for (const std::string_view line : split_lines(text)) {
            numbers.emplace_back(line.substr(line.find("n=") + 2));
        }
        return numbers;
    };
    // The oldest file went; each one kept is whole, never cut within a line.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.log.3"));
    const auto older = lines_of("daemon.log.2");
    ASSERT_EQ(older.size(), static_cast<std::size_t>(per_file));
    EXPECT_EQ(older.front(), std::to_string((per_file + 1) % 10));
    EXPECT_EQ(lines_of("daemon.log.1").size(), static_cast<std::size_t>(per_file));
    EXPECT_EQ(lines_of("daemon.log"), std::vector<std::string>{"1"});
}

// In the configuration directory a member of its group can put a link where the daemon (root)
// writes: it is replaced, and one among the older files is moved, never followed.
TEST(LogDestinationTest, LinksInTheLogsPlaceAreNeverWrittenThrough) {
    testutil::TempDir dir;
    // Write permission for the group is what lets another member put names into this directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 02770), 0);
    const auto victim = dir.path() / "victim";
    std::ofstream(victim) << "keep\n";
    std::filesystem::create_symlink(victim, dir.path() / "daemon.log");
    std::filesystem::create_symlink(victim, dir.path() / "daemon.log.1");
    std::vector<std::string> warnings;
    ASSERT_OK(install_file(dir.path() / "daemon.log", Filter::parse("info", warnings),
                           Rotation{.max_bytes = 100, .kept_files = 3}));
    // Each line takes 44 bytes with its newline, so two fit into 100 and the third forces one
    // rotation. That moves the link from daemon.log.1 to daemon.log.2 and the first real log to
    // daemon.log.1.
    for (int n = 0; n < 4; ++n) {
        info("x", "line {}", n);
    }
    EXPECT_EQ(testutil::read_file(victim), "keep\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "daemon.log.2")) << "moved as it was";
    for (const char* name : {"daemon.log", "daemon.log.1"}) {
        const auto file = dir.path() / name;
        // symlink_status looks at the name itself; status would follow a link and report a regular
        // file for it. Once this holds, the stat below describes the log file and not a target
        // elsewhere.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)))
            << name;
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640U)
            << name << ": the group's to read, whatever the mask";
    }
}

// What the daemon logged is the group's to read, never to rewrite: also a log that an earlier
// version left writable for the group.
TEST(LogDestinationTest, AnEarlierGroupWritableLogIsTheGroupsToReadOnly) {
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 02770), 0);
    const auto path = dir.path() / "daemon.log";
    std::ofstream(path) << "earlier\n";
    // Set by chmod because the mode of a newly created file is cut by the process's mask.
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    std::vector<std::string> warnings;
    ASSERT_OK(install_file(path, Filter::parse("info", warnings)));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Nothing has been logged yet: installing the file is enough to narrow the mode of one that
    // exists.
    EXPECT_EQ(info.st_mode & 07777, 0640U);
}

}  // namespace
}  // namespace corlen::infra::log
