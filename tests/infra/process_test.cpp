/*
 * Runs real programs such as `sh`, `cat` and `sleep` through run_process and spawn_detached and
 * compares what comes back with what each script is known to do. A test builds a Command, by hand
 * or with shell(), runs it under a time limit, then reads either the result or, through io_of, the
 * Io error. Large data comes from patterned_bytes and counted_lines, so a lost or reordered block
 * shows up as a difference. Tests that change signal handling or environment variables in this
 * process put them back before they assert, because a failed ASSERT leaves the test at once.
 */
#include "infra/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::eventually;
using testutil::process_ended;
using testutil::read_file;
using testutil::TempDir;

// For commands that should end at once; only a hang comes near it.
constexpr auto k_generous = 20s;

// Words appended to argv after the script become its parameters, starting at `$0`. A caller that
// wants `$1` must therefore add a filler word first, as the held-stdin test does with "sh".
Command shell(std::string script) {
    return Command{.argv = {"sh", "-c", std::move(script)}};
}

// The reference may point into `error`, so it is good only while the result that holds the error
// lives. An error of another kind is recorded as a test failure, and the caller goes on with an
// empty Io that its next expectation can compare.
const error::Io& io_of(const error::AppError& error) {
    const auto* io = error.get_if<error::Io>();
    if (io == nullptr) {
        ADD_FAILURE() << "not an Io error: " << error::debug_string(error);
        // Static because a reference to it is returned; an ordinary local would be gone by then.
        static const error::Io none{};
        return none;
    }
    return *io;
}

// Byte i is (i * 7 + i / 251) mod 256. The first term alone would repeat every 256 bytes; the
// second shifts the pattern by one every 251 bytes. So byte 0 is 0 and byte 256 is 1, while byte
// 65536 is 5 (65536 / 251 = 261, mod 256), and dropping a whole 64 KiB block changes what follows.
// Zero bytes and bytes above 127 occur too, so any text handling on the way would show.
std::string patterned_bytes(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return data;
}

// What `seq 1 <last>` writes.
std::string counted_lines(int last) {
    // Built here rather than read from a run of `seq`, so the expected text does not depend on the
    // runner under test.
    std::string text;
    for (int i = 1; i <= last; ++i) {
        text += std::to_string(i) + "\n";
    }
    return text;
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and a child started next sees the whole text. A failed write is not reported
// here; it shows later as wrong content.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Kills a process that is not our child; whoever adopted it reaps it.
class DetachedGuard {
  public:
    explicit DetachedGuard(pid_t pid) : m_pid(pid) {}
    // Two guards for one pid would kill twice, and by the second time the number could belong to
    // another process.
    DetachedGuard(const DetachedGuard&) = delete;
    DetachedGuard& operator=(const DetachedGuard&) = delete;
    ~DetachedGuard() {
        // kill() gives 0 and negative numbers a wider meaning: 0 is the caller's own process group
        // and -1 is every process it may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
        }
    }

  private:
    pid_t m_pid;
};

// The signal mask of a "/proc/<pid>/status" line such as "SigIgn:\t0000000000001000" (bit n-1
// for signal n), without glibc's two internal signals: its posix_spawn leaves those ignored.
std::optional<std::uint64_t> signal_mask(const std::string& status, const std::string& name) {
    // Bits 31 and 32, that is signals 32 and 33. The constants are 64 bits wide because shifting a
    // 32-bit one by 32 is undefined.
    constexpr std::uint64_t k_glibc_internal = (1ULL << (32 - 1)) | (1ULL << (33 - 1));
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name + ":")) {
            // stoull skips the tab after the colon. Traced with the line above: hexadecimal 1000
            // is bit 12, so signal 13, SIGPIPE, is the one in the mask.
            return std::stoull(line.substr(name.size() + 1), nullptr, 16) & ~k_glibc_internal;
        }
    }
    // An empty optional is unequal to 0, so a status text without the line fails the expectation
    // instead of passing for an empty mask.
    return std::nullopt;
}

// Each stream must arrive in its own field, byte for byte, and success() must hold for exit status
// 0 alone.
TEST(RunProcess, ReportsExitStatusAndSeparateOutputs) {
    struct Case {
        std::string script;
        int exit_code;
        std::string out;
        std::string err;
    };
    // The third case writes a NUL and a 0xFF byte, so output cut at a NUL or treated as text would
    // differ. Its expected string is a list of characters because a plain literal would end at the
    // NUL. 255 is the largest status a process can exit with.
    const std::vector<Case> cases = {
        {"exit 0", 0, "", ""},
        {"printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"printf 'a\\000\\377b'; exit 255", 255, std::string{'a', '\0', '\xff', 'b'}, ""},
        {"printf 'line 1\\nline 2\\n' >&2", 0, "", "line 1\nline 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = run_process(shell(c.script), k_generous);
        ASSERT_OK(result);
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->signal, 0);
        EXPECT_EQ(result->out, c.out);
        EXPECT_EQ(result->err, c.err);
        EXPECT_EQ(result->success(), c.exit_code == 0);
    }
}

TEST(RunProcess, ReportsTheSignalThatEndedTheChild) {
    for (const int sig : {SIGTERM, SIGKILL, SIGPIPE}) {
        SCOPED_TRACE(sig);
        // `$$` is the shell's own pid, so the shell itself dies of the signal and there is no
        // outer shell to turn it into an exit status of 128 + n. SIGPIPE ends it only if the child
        // was not started with that signal ignored.
        const auto result = run_process(shell("kill -" + std::to_string(sig) + " $$"), k_generous);
        ASSERT_OK(result);
        // -1 is outside the range 0 to 255 of real exit statuses, so it can't be confused with
        // one.
        EXPECT_EQ(result->exit_code, -1);
        EXPECT_EQ(result->signal, sig);
        EXPECT_FALSE(result->success());
    }
}

// What a failed tool says, or what its end says when it wrote nothing on standard error.
TEST(RunProcess, ErrorTextGivesAReasonForEveryFailure) {
    // Standard error comes first, trimmed: " denied " gives "denied". A byte that is not valid
    // UTF-8 becomes U+FFFD. If only blanks remain, as in the exit 4 case, the text falls back to
    // how the child ended. A successful run has no reason to give, so its text is empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"printf ' denied \\n' >&2; exit 1", "denied"},
        {"printf '\\377' >&2; exit 1", "\uFFFD"},
        // A usage text is never carried whole: its last line, without the terminal's codes.
        {"printf '\\033[1mUsage:\\033[0m\\n\\n  tool [--node <node>]\\n  tool list\\n' >&2; exit "
         "64",
         "tool list"},
        {"exit 3", "exited with status 3"},
        {"printf '  \\n' >&2; exit 4", "exited with status 4"},
        {"kill -KILL $$", "ended by signal 9 (SIGKILL)"},
        {"kill -TERM $$", "ended by signal 15 (SIGTERM)"},
        {"exit 0", ""},
    };
    for (const auto& [script, text] : cases) {
        SCOPED_TRACE(script);
        const auto result = run_process(shell(std::string(script)), k_generous);
        ASSERT_OK(result);
        EXPECT_EQ(result->error_text(), text);
    }
}

TEST(RunProcess, FeedsStdinToTheChild) {
    // 1 MiB is far more than a pipe normally holds, so the data can't go in with one write before
    // the child reads.
    const std::string large = patterned_bytes(1024 * 1024);
    // No input and empty input are separate cases with the same outcome: `cat` has to see end of
    // file at once. If it were left with an open stdin it would run into the time limit.
    const std::vector<std::optional<std::string>> inputs = {std::nullopt, std::string(),
                                                            std::string("hello\n"), large};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input ? std::to_string(input->size()) + " bytes" : "no stdin");
        Command command{.argv = {"cat"}, .stdin_data = input};
        const auto result = run_process(command, k_generous);
        ASSERT_OK(result);
        EXPECT_TRUE(result->success());
        // Compared inside EXPECT_TRUE, here and in the other large cases, so that a failure prints
        // a size and not megabytes of bytes.
        EXPECT_TRUE(result->out == input.value_or("")) << "got " << result->out.size() << " bytes";
    }
}

TEST(RunProcess, StdinFromAFile) {
    testutil::TempDir dir;
    const auto file = dir.path() / "input.sql";
    const std::string data = patterned_bytes(3 * 1024 * 1024);
    write_file(file, data);
    const auto result = run_process(Command{.argv = {"cat"}, .stdin_file = file}, k_generous);
    ASSERT_OK(result);
    EXPECT_TRUE(result->out == data) << "got " << result->out.size() << " bytes";

    // A missing input file is an error of run_process itself; the command must not run with some
    // other stdin in its place.
    const auto missing =
        run_process(Command{.argv = {"cat"}, .stdin_file = dir.path() / "gone"}, k_generous);
    ASSERT_FALSE(missing);
    EXPECT_EQ(io_of(missing.error()).code, std::errc::no_such_file_or_directory);
    // Two sources for one stdin are refused as an invalid argument rather than one quietly winning
    // over the other.
    const auto both =
        run_process(Command{.argv = {"cat"}, .stdin_data = "x", .stdin_file = file}, k_generous);
    ASSERT_FALSE(both);
    EXPECT_EQ(io_of(both.error()).code, std::errc::invalid_argument);
}

// Input pulled piece by piece as the child takes it: all of it arrives, in order; a source that
// fails ends the child; a child that stops reading is not fed for ever.
TEST(RunProcess, StdinFromASource) {
    const std::string data = patterned_bytes(5 * 1024 * 1024);
    // `offset` and `calls` are shared by every source that pieces() makes, since the lambdas hold
    // references to them. Set `offset` back to 0 before a new run, or the next source starts where
    // the last one stopped.
    std::size_t offset = 0;
    std::size_t calls = 0;
    const auto pieces = [&](std::size_t size) {
        return [&, size]() -> error::Result<std::string_view> {
            ++calls;
            // At the end of the data `offset` equals data.size(), for which substr gives an empty
            // view and does not throw. That empty piece is what tells the runner that the input is
            // over. The views point into `data`, which outlives each run.
            const std::string_view piece = std::string_view(data).substr(offset, size);
            offset += piece.size();
            return piece;
        };
    };
    Command command{.argv = {"cat"}, .stdin_source = pieces(100'000)};
    const auto result = run_process(command, k_generous);
    ASSERT_OK(result);
    EXPECT_TRUE(result->out == data) << "got " << result->out.size() << " bytes";
    // 5,242,880 bytes in pieces of 100,000 take 52 full pieces and one of 42,880, so the source
    // must be asked more than 52 times.
    EXPECT_GT(calls, data.size() / 100'000);

    offset = 0;
    // A source that is empty from its first call is valid input of no bytes, not an error: `wc`
    // still starts, reads end of file and counts 0.
    const auto nothing =
        run_process(Command{.argv = {"wc", "-c"},
                            .stdin_source = []() -> error::Result<std::string_view> { return ""; }},
                    k_generous);
    ASSERT_OK(nothing);
    EXPECT_EQ(nothing->out, "0\n");

    // `sleep` never reads: the feed stops once the child is gone, with no SIGPIPE left pending.
    offset = 0;
    const auto ignored = run_process(
        Command{.argv = {"sleep", "0.2"}, .stdin_source = pieces(1024 * 1024)}, k_generous);
    ASSERT_OK(ignored);
    EXPECT_TRUE(ignored->success());
    // Writing to a pipe without a reader raises SIGPIPE in the writing thread. If the runner
    // blocks the signal around its writes, it must also consume it, or the signal would strike as
    // soon as someone unblocks it.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    // Three good pieces go in first, so the source fails while `cat` is already running and the
    // runner has a child to end and reap.
    std::size_t given = 0;
    const auto failed = run_process(
        Command{.argv = {"cat"},
                .stdin_source = [&]() -> error::Result<std::string_view> {
                    if (given++ < 3) {
                        return std::string_view(data).substr(0, 65536);
                    }
                    return std::unexpected(error::Io{std::make_error_code(std::errc::io_error),
                                                     "archive entry damaged"});
                }},
        k_generous);
    ASSERT_FALSE(failed);
    // The source's own error comes back, not one about the killed child or the broken pipe.
    EXPECT_EQ(io_of(failed.error()).description, "archive entry damaged");
    int status = 0;
    errno = 0;
    // With WNOHANG, waitpid returns 0 for a child still running and a pid for one that has ended
    // but was not reaped. Only -1 fits a process without children, so this one call covers both
    // leftovers.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";

    // A source counts as stdin just as data or a file does, so it can't be combined with either.
    const auto both = run_process(
        Command{.argv = {"cat"}, .stdin_data = "x", .stdin_source = pieces(1)}, k_generous);
    ASSERT_FALSE(both);
    EXPECT_EQ(io_of(both.error()).code, std::errc::invalid_argument);
}

// With stdout sent to a file, the result's `out` stays empty while standard error is still
// captured.
TEST(RunProcess, StdoutIntoAFile) {
    testutil::TempDir dir;
    const auto input = dir.path() / "table.sql";
    const std::string data = patterned_bytes(3 * 1024 * 1024);
    write_file(input, data);
    const auto dump = dir.path() / "dump.sql";
    write_file(dump, "an older, longer dump that must not survive at the end\n");
    Command command = shell("cat; echo warning >&2");
    command.stdin_file = input;
    command.stdout_file = dump;
    const auto result = run_process(command, k_generous);
    ASSERT_OK(result);
    EXPECT_TRUE(result->success());
    EXPECT_TRUE(result->out.empty());
    EXPECT_EQ(result->err, "warning\n");
    EXPECT_TRUE(testutil::read_file(dump) == data) << "got " << testutil::read_file(dump).size();
    struct stat info {};
    ASSERT_EQ(::stat(dump.c_str(), &info), 0);
    // The mode passed to open() applies only to a file it creates. This one already existed with
    // whatever the umask gave write_file, so 0600 must hold for a reused destination as well.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // A link at the destination is refused, never written through.
    const auto target = dir.path() / "target";
    write_file(target, "precious");
    const auto link = dir.path() / "link.sql";
    std::filesystem::create_symlink(target, link);
    // The error is ELOOP, which open() gives for a symbolic link under O_NOFOLLOW. `true` writes
    // nothing, but merely opening the link's target for truncation would already empty it, hence
    // the check of its content below.
    const auto refused = run_process(Command{.argv = {"true"}, .stdout_file = link}, k_generous);
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_of(refused.error()).code, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(testutil::read_file(target), "precious");
}

TEST(RunProcess, StdoutStreamsToAConsumer) {
    const std::string data = patterned_bytes(5 * 1024 * 1024);
    std::string consumed;
    std::size_t pieces = 0;
    Command command = shell("cat; echo warning >&2");
    command.stdin_data = data;
    // The piece is a view, so it is copied into `consumed` before the call returns. An empty
    // Result tells the runner to go on.
    command.on_stdout = [&](std::string_view piece) -> error::Result<void> {
        consumed += piece;
        ++pieces;
        return {};
    };
    const auto result = run_process(command, k_generous);
    ASSERT_OK(result);
    EXPECT_TRUE(result->success());
    EXPECT_TRUE(consumed == data) << "got " << consumed.size() << " bytes";
    EXPECT_GT(pieces, 1U);  // as it came, not at the end
    EXPECT_TRUE(result->out.empty());
    // The total counts what went to the consumer, even though nothing is kept in `out`.
    EXPECT_EQ(result->out_total, data.size());
    EXPECT_EQ(result->err, "warning\n");

    // A consumer that fails ends a child that would write for ever; nothing is left running.
    std::size_t taken = 0;
    // `yes` never ends by itself. The consumer accepts pieces until 1 MiB has passed and then
    // fails, so the call can return this error only if the runner ends the child.
    const auto refused = run_process(
        Command{.argv = {"yes"},
                .on_stdout = [&](std::string_view piece) -> error::Result<void> {
                    taken += piece.size();
                    if (taken < 1024 * 1024) {
                        return {};
                    }
                    return std::unexpected(error::Io{
                        std::make_error_code(std::errc::no_space_on_device), "disk full"});
                }},
        k_generous);
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_of(refused.error()).description, "disk full");
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    // ECHILD says that there is no child at all, which sets this apart from a waitpid that failed
    // for another reason. errno is cleared first so that an old value can't pass for it.
    EXPECT_EQ(errno, ECHILD);

    // A file and a consumer both claim stdout, so the pair is refused, like two sources for stdin.
    const auto both = run_process(
        Command{.argv = {"true"},
                .stdout_file = std::filesystem::path("/dev/null"),
                .on_stdout = [](std::string_view) -> error::Result<void> { return {}; }},
        k_generous);
    ASSERT_FALSE(both);
    EXPECT_EQ(io_of(both.error()).code, std::errc::invalid_argument);
}

// A held stdin ends only with us: a child that waits for its end learns that we are gone.
TEST(RunProcess, HeldStdinEndsWithTheCaller) {
    TempDir dir;
    const auto pid_file = dir.path() / "child.pid";
    const auto ended = dir.path() / "stdin-ended";
    // The forked copy plays the caller, so that it can be killed while this process stays to
    // watch. The write end of the child's stdin must then be open in that copy alone: its death
    // closes the pipe, `cat` sees end of file and the script goes on to `touch`.
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        // The pid is written under another name and moved into place. A rename is atomic, so once
        // the file can be seen its content is complete.
        Command command = shell("echo $$ > \"$1\".new; mv \"$1\".new \"$1\"; cat; touch \"$2\"");
        // The first word is `$0`; the two paths become `$1` and `$2`.
        command.argv.insert(command.argv.end(), {"sh", pid_file.string(), ended.string()});
        command.hold_stdin_open = true;
        static_cast<void>(run_process(command, k_generous));
        // _exit skips destructors and exit handlers. The copy shares the TempDir path and the test
        // runner's state with its parent and must not clean up either.
        _exit(0);
    }
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    // While the caller lives, `cat` is still waiting. Without this check, a stdin that was closed
    // from the start would pass the test too.
    EXPECT_FALSE(std::filesystem::exists(ended));
    ASSERT_EQ(::kill(caller, SIGKILL), 0);
    int status = 0;
    // Reaps the killed copy, which is a real child of this process.
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ended); }));

    // A child that exits by itself is not held up by it.
    Command quick = shell("test -p /dev/stdin && echo pipe");
    // `test -p` confirms that stdin is a pipe. The shell never reads from it and exits, and
    // run_process has to return then, although it still holds the other end.
    quick.hold_stdin_open = true;
    const auto ran = run_process(quick, k_generous);
    ASSERT_OK(ran);
    EXPECT_EQ(ran->out, "pipe\n");
    // Held-open stdin and stdin data exclude each other, as the other stdin choices do.
    quick.stdin_data = "x";
    const auto both = run_process(quick, k_generous);
    ASSERT_FALSE(both);
    EXPECT_EQ(io_of(both.error()).code, std::errc::invalid_argument);
}

TEST(RunProcess, DrainsBothOutputsWhileWritingInput) {
    // The child fills stderr before it reads anything, then echoes its input: any step that
    // waits on one pipe alone deadlocks.
    Command command = shell("head -c 2097152 /dev/zero >&2; cat; head -c 1048576 /dev/zero >&2");
    // 3 MiB of input cannot fit in the pipes, so `cat` moves on only while the runner both feeds
    // it and takes its output.
    command.stdin_data = patterned_bytes(3 * 1024 * 1024);
    const auto result = run_process(command, k_generous);
    ASSERT_OK(result);
    EXPECT_TRUE(result->success());
    // 2,097,152 bytes before `cat` and 1,048,576 after it make 3 MiB. The second part is written
    // after stdin has ended, so standard error must still be read when the feeding is over.
    EXPECT_EQ(result->err, std::string(3 * 1024 * 1024, '\0'));
    EXPECT_TRUE(result->out == *command.stdin_data) << "got " << result->out.size() << " bytes";
}

TEST(RunProcess, ChildThatStopsReadingStdinDoesNotHangOrKillUs) {
    struct Case {
        std::string script;
        std::size_t out_size;
    };
    // 4 MiB is more than any of these children takes. `head` reads some of it and answers with its
    // 10 bytes; the other two read nothing.
    const std::vector<Case> cases = {
        {"exit 0", 0},
        {"head -c 10", 10},
        {"sleep 0.2", 0},  // exits while our write is blocked on a full pipe
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Command command = shell(c.script);
        command.stdin_data = patterned_bytes(4 * 1024 * 1024);
        const auto result = run_process(command, k_generous);
        // A broken stdin pipe is no failure of the run: the child's own exit status decides.
        ASSERT_OK(result);
        EXPECT_TRUE(result->success());
        EXPECT_EQ(result->out.size(), c.out_size);
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE we raised is left pending";
}

TEST(RunProcess, ChildEnvironmentAddsToAndOverridesOurs) {
    ::setenv("CORLEN_PROCESS_TEST_KEPT", "kept", 1);
    ::setenv("CORLEN_PROCESS_TEST_REPLACED", "old", 1);
    // One variable is listed twice and the later value has to win. Another replaces a variable of
    // this process, and a third, set above but not listed here, must be passed on.
    Command command{.argv = {"/usr/bin/env"},
                    .env = {{"CORLEN_PROCESS_TEST_ADDED", "first"},
                            {"CORLEN_PROCESS_TEST_REPLACED", "new"},
                            {"CORLEN_PROCESS_TEST_ADDED", "added"}}};
    const auto result = run_process(command, k_generous);
    ::unsetenv("CORLEN_PROCESS_TEST_KEPT");
    ::unsetenv("CORLEN_PROCESS_TEST_REPLACED");
    ASSERT_OK(result);

    std::vector<std::string> ours;
    std::istringstream lines(result->out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("CORLEN_PROCESS_TEST_")) {
            ours.push_back(line);
        }
    }
    // The order in which `env` prints is not fixed. Comparing the whole sorted list also proves
    // that no name appears twice, which a search for single entries would miss.
    std::ranges::sort(ours);
    EXPECT_EQ(ours, (std::vector<std::string>{"CORLEN_PROCESS_TEST_ADDED=added",
                                              "CORLEN_PROCESS_TEST_KEPT=kept",
                                              "CORLEN_PROCESS_TEST_REPLACED=new"}));
}

TEST(RunProcess, RunsInTheGivenWorkingDirectory) {
    TempDir dir;
    Command command{.argv = {"pwd"}, .working_dir = dir.path()};
    const auto result = run_process(command, k_generous);
    ASSERT_OK(result);
    EXPECT_EQ(result->out, dir.path().string() + "\n");

    // A missing directory and a missing program give the same error code. The description must
    // therefore contain the directory's path, which is what the last check looks for.
    command.working_dir = dir.path() / "missing";
    const auto missing = run_process(command, k_generous);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(io_of(missing.error()).code, std::errc::no_such_file_or_directory);
    EXPECT_NE(io_of(missing.error()).description.find("missing"), std::string::npos);
}

// The time limit has to reach grandchildren as well, not just the process that was started.
TEST(RunProcess, TimeoutKillsTheWholeGroupAndReapsTheChild) {
    TempDir dir;
    const auto pid_file = dir.path() / "background.pid";
    // The shell leaves one `sleep` in the background, writes that pid to `$1` and then waits on a
    // second `sleep`. Killing the shell alone would leave the background one running for 30
    // seconds.
    Command command{
        .argv = {"sh", "-c", "sleep 30 & echo $! > \"$1\"; sleep 30", "sh", pid_file.string()}};
    const auto started = Clock::now();
    const auto result = run_process(command, 500ms);
    // The bound lies well above the 500 ms limit and well below the 30 s sleep, so a slow machine
    // passes and a wait for the script does not.
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(io_of(result.error()).code, std::errc::timed_out);
    // The message names the program only, without its arguments, and gives 500 ms as 0.5 s.
    EXPECT_EQ(io_of(result.error()).description, "`sh` timed out after 0.5 s");

    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);

    const std::string background = read_file(pid_file);
    // Stops here on an empty file, since std::stoi would throw on it.
    ASSERT_FALSE(background.empty()) << "the shell did not start its background sleep in time";
    const pid_t background_pid = std::stoi(background);
    // The background sleep is not our child, so waitpid can't tell us about it. Its end is polled
    // for, because the kill and the reaping by its new parent take a moment.
    EXPECT_TRUE(eventually([&] { return process_ended(background_pid); }));
    ::kill(background_pid, SIGKILL);
}

TEST(RunProcess, TimeoutAppliesToAChildThatClosedItsOutput) {
    const auto started = Clock::now();
    // The shell closes both its outputs at once, so the runner sees end of file on both pipes long
    // before the child exits. The deadline has to cover the wait for the exit as well as the
    // reading.
    const auto result = run_process(shell("exec >&- 2>&-; sleep 30"), 200ms);
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(io_of(result.error()).code, std::errc::timed_out);
}

TEST(RunProcess, OutputCapKeepsTheStartOfEachStreamAndCountsTheRest) {
    // MiBs on both streams, stdout first: a runner that stopped reading a stream at its cap would
    // leave the child blocked on a full pipe until the time-out.
    const std::string out = counted_lines(600'000);
    const std::string err = counted_lines(400'000);
    // The texts are 4,088,895 and 2,688,895 bytes long. So 3 MiB (3,145,728) cuts stdout but not
    // standard error, 100 MiB cuts neither, and 0 keeps nothing while both streams must still be
    // drained.
    const std::vector<std::optional<std::size_t>> caps = {std::nullopt, 0, 1000, 3 * 1024 * 1024,
                                                          100 * 1024 * 1024};
    for (const auto& cap : caps) {
        SCOPED_TRACE(cap ? std::to_string(*cap) + " bytes" : "no cap");
        Command command = shell("seq 1 600000; seq 1 400000 >&2");
        command.max_output_bytes = cap;
        const auto result = run_process(command, k_generous);
        ASSERT_OK(result);
        EXPECT_TRUE(result->success());
        EXPECT_FALSE(result->timed_out);
        // No cap becomes the largest size, and substr stops at the end of the text, so one
        // comparison serves every case.
        const std::size_t kept = cap.value_or(SIZE_MAX);
        EXPECT_TRUE(result->out == out.substr(0, kept)) << "got " << result->out.size() << " bytes";
        EXPECT_TRUE(result->err == err.substr(0, kept)) << "got " << result->err.size() << " bytes";
        // Totals count what the child wrote, including the bytes that were thrown away.
        EXPECT_EQ(result->out_total, out.size());
        EXPECT_EQ(result->err_total, err.size());
    }
}

TEST(RunProcess, OutputCapCanKeepTheEndOfEachStream) {
    // A failing program writes its error last; large output before it must not push it out.
    const std::string out = counted_lines(600'000);
    const std::string err = counted_lines(400'000);
    // A cap of 1 must leave just the final newline of each stream.
    const std::vector<std::size_t> caps = {0, 1, 1000, 65'536, 3 * 1024 * 1024, 100 * 1024 * 1024};
    for (const std::size_t cap : caps) {
        SCOPED_TRACE(std::to_string(cap) + " bytes");
        Command command = shell("seq 1 600000; seq 1 400000 >&2");
        command.max_output_bytes = cap;
        command.output_kept = OutputKept::end;
        const auto result = run_process(command, k_generous);
        ASSERT_OK(result);
        EXPECT_TRUE(result->success());
        // std::min keeps the subtraction from going below zero when the cap is larger than the
        // text; the whole text is expected then.
        const auto tail = [](const std::string& text, std::size_t kept) {
            return text.substr(text.size() - std::min(kept, text.size()));
        };
        EXPECT_TRUE(result->out == tail(out, cap)) << "got " << result->out.size() << " bytes";
        EXPECT_TRUE(result->err == tail(err, cap)) << "got " << result->err.size() << " bytes";
        EXPECT_EQ(result->out_total, out.size());
        EXPECT_EQ(result->err_total, err.size());
    }
}

TEST(RunProcess, TimeoutCanKeepTheOutputReadSoFar) {
    struct Case {
        std::string script;
        std::optional<std::size_t> cap;
        std::string out;
        std::string err;
    };
    // With a cap of 4, "partial" is cut to "part", while "oops" fits exactly. The cap works for
    // each stream separately and still holds when the run is cut short.
    const std::vector<Case> cases = {
        {"printf partial; printf oops >&2; sleep 30", std::nullopt, "partial", "oops"},
        {"printf partial; printf oops >&2; sleep 30", 4, "part", "oops"},
        // Ends in the wait for the child rather than in reading its output.
        {"printf partial; printf oops >&2; exec >&- 2>&-; sleep 30", std::nullopt, "partial",
         "oops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Command command = shell(c.script);
        command.max_output_bytes = c.cap;
        // With this setting a time-out is a normal result marked timed_out, not the Io error that
        // the earlier time-out tests get.
        command.on_timeout = OnTimeout::keep_output;
        const auto started = Clock::now();
        const auto result = run_process(command, 500ms);
        EXPECT_LT(Clock::now() - started, 5s);
        ASSERT_OK(result);
        EXPECT_TRUE(result->timed_out);
        EXPECT_EQ(result->exit_code, -1);
        // The runner ends the child with SIGKILL, so the result reads like any other death by
        // signal, with exit_code -1.
        EXPECT_EQ(result->signal, SIGKILL);
        EXPECT_FALSE(result->success());
        EXPECT_EQ(result->out, c.out);
        EXPECT_EQ(result->err, c.err);
        // The lengths of "partial" and "oops", the same in the capped case.
        EXPECT_EQ(result->out_total, 7U);
        EXPECT_EQ(result->err_total, 4U);

        int status = 0;
        errno = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(RunProcess, ConcurrentCallsKeepTheirPipesApart) {
    // A child that inherited another call's stdin pipe would keep that call's cat from ever
    // seeing end of file.
    std::vector<std::thread> threads;
    // Each thread adds to its own element, and the vector never changes size while they run, so no
    // lock is needed. The threads only count; the single expectation comes after the join.
    std::vector<int> failures(8, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 5; ++round) {
                // The text names its thread and round, so output that landed in another call
                // differs even though the patterned part is the same for all.
                const std::string data = "thread " + std::to_string(t) + " round " +
                                         std::to_string(round) + patterned_bytes(100'000);
                const auto result =
                    run_process(Command{.argv = {"cat"}, .stdin_data = data}, k_generous);
                if (!result || result->out != data) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

TEST(RunProcess, RejectsMalformedCommands) {
    // In order: no argv at all, an empty program name, an argument with a NUL inside, which a C
    // string would cut short, a variable name containing "=", and an empty variable name. The
    // std::string with an explicit length is what keeps the NUL.
    const std::vector<Command> cases = {
        Command{},
        Command{.argv = {""}},
        Command{.argv = {"echo", std::string("a\0b", 3)}},
        Command{.argv = {"env"}, .env = {{"A=B", "c"}}},
        Command{.argv = {"env"}, .env = {{"", "c"}}},
    };
    for (const Command& command : cases) {
        // describe_command is called here with an empty argv too and has to cope with it.
        SCOPED_TRACE(describe_command(command));
        const auto result = run_process(command, k_generous);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(io_of(result.error()).code, std::errc::invalid_argument);
    }
}

// Both launchers report a program that cannot be executed as an error, not as a started child.
TEST(ProcessStart, UnrunnableProgramIsIoError) {
    TempDir dir;
    const auto not_executable = dir.path() / "script";
    // The content is a proper script, so the missing execute permission is the only thing wrong
    // with it.
    write_file(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    const auto output = dir.path() / "out.log";

    struct Case {
        Command command;
        std::errc code;
    };
    // The third case shows whose PATH counts: `sh` is looked up with the command's own
    // environment, where PATH leads nowhere, not with ours.
    const std::vector<Case> cases = {
        {Command{.argv = {"corlen-no-such-program"}}, std::errc::no_such_file_or_directory},
        {Command{.argv = {"/nonexistent/corlen-program"}}, std::errc::no_such_file_or_directory},
        {Command{.argv = {"sh"}, .env = {{"PATH", "/nonexistent"}}},
         std::errc::no_such_file_or_directory},
        {Command{.argv = {not_executable.string()}}, std::errc::permission_denied},
    };
    for (const Case& c : cases) {
        const std::string name = c.command.argv.front();
        SCOPED_TRACE(name);
        const auto ran = run_process(c.command, k_generous);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(io_of(ran.error()).code, c.code);
        // The description starts with the program's name as the caller wrote it, followed by the
        // reason.
        EXPECT_TRUE(io_of(ran.error()).description.starts_with(name + ": "))
            << io_of(ran.error()).description;

        // The detached program is not our child, yet its failure to start must come back with the
        // same code as from run_process, and no pid may be returned.
        const auto spawned = spawn_detached(c.command, output);
        ASSERT_FALSE(spawned.has_value()) << "started as pid " << *spawned;
        EXPECT_EQ(io_of(spawned.error()).code, c.code);
        EXPECT_TRUE(io_of(spawned.error()).description.starts_with(name + ": "))
            << io_of(spawned.error()).description;
    }
}

TEST(ProcessStart, ChildStartsWithCleanSignalState) {
    // What a service might do: ignore some signals, block others in the calling thread.
    struct sigaction ignore {};
    // Ignored signals and the blocked mask both survive exec, so a child gets them from its parent
    // unless the launcher resets them. SIGTERM and SIGPIPE test the first, SIGUSR1 and SIGINT the
    // second.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_term {};
    struct sigaction old_pipe {};
    ::sigaction(SIGTERM, &ignore, &old_term);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    // `cat` prints its own status, so the masks seen are those it was started with.
    const Command command{.argv = {"cat", "/proc/self/status"}};
    const auto ran = run_process(command, k_generous);
    TempDir dir;
    const auto output = dir.path() / "status.log";
    const auto spawned = spawn_detached(command, output);

    // Restored before the assertions, which may leave the test early.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    ASSERT_OK(ran);
    ASSERT_OK(spawned);
    // The detached program may still be writing. The SigCgt line comes after SigBlk and SigIgn in
    // the status file, so once it is there, both lines needed below are there too.
    ASSERT_TRUE(eventually([&] { return read_file(output).find("SigCgt") != std::string::npos; }));
    for (const std::string& status : {ran->out, read_file(output)}) {
        EXPECT_EQ(signal_mask(status, "SigBlk"), 0U);
        EXPECT_EQ(signal_mask(status, "SigIgn"), 0U);
    }
}

// The forked launch that a parent-death signal needs must start children as posix_spawn does.
TEST(ProcessStart, ChildTiedToTheCallerStartsLikeAnyOther) {
    TempDir dir;
    const auto input = dir.path() / "input";
    write_file(input, "from a file\n");
    const auto output = dir.path() / "output";
    struct Case {
        std::string label;
        Command command;
    };
    // Outputs, signals, each kind of stdin, a file for stdout, environment, directory, process
    // group and two failed starts: each is something the child must set up, or report, between
    // fork and exec.
    const std::vector<Case> cases = {
        {"status and outputs", shell("printf out; printf err >&2; exit 3")},
        {"ended by a signal", shell("kill -TERM $$")},
        {"stdin data", Command{.argv = {"cat"}, .stdin_data = patterned_bytes(1024 * 1024)}},
        {"stdin file", Command{.argv = {"cat"}, .stdin_file = input}},
        {"no stdin", Command{.argv = {"cat"}}},
        {"stdout file", Command{.argv = {"echo", "to a file"}, .stdout_file = output}},
        {"environment",
         Command{.argv = {"printenv", "CORLEN_TIED"}, .env = {{"CORLEN_TIED", "1"}}}},
        {"working directory", Command{.argv = {"pwd"}, .working_dir = dir.path()}},
        // Fields 1 and 5 of the shell's own stat: its pid and its process group.
        {"own process group",
         shell("read -r line < /proc/self/stat; set -- $line; [ \"$1\" = \"$5\" ] && echo own")},
        {"not found", Command{.argv = {"corlen-no-such-program"}}},
        {"not executable", Command{.argv = {input.string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Command tied = c.command;
        tied.on_caller_death = OnCallerDeath::kill;
        // The plain run of the same command is the reference, so the table needs no expected
        // values and any difference between the two launches shows.
        const auto expected = run_process(c.command, k_generous);
        const auto got = run_process(tied, k_generous);
        // Asserted first, because the lines below read the value or the error of both results.
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!expected) {
            EXPECT_EQ(error::debug_string(got.error()), error::debug_string(expected.error()));
        } else {
            EXPECT_EQ(got->exit_code, expected->exit_code);
            EXPECT_EQ(got->signal, expected->signal);
            EXPECT_TRUE(got->out == expected->out) << got->out.size() << " bytes: " << got->out;
            EXPECT_EQ(got->err, expected->err);
        }
        int status = 0;
        errno = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
        EXPECT_EQ(errno, ECHILD);
    }
    // Both launches wrote to this file, and it must hold one line, not two: the later run replaced
    // the earlier one's output.
    EXPECT_EQ(read_file(output), "to a file\n");

    // A forked child starts with a copy of the caller's signal mask and ignored signals, so this
    // way of launching has to reset them itself.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_term {};
    ::sigaction(SIGTERM, &ignore, &old_term);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    const auto ran = run_process(
        Command{.argv = {"cat", "/proc/self/status"}, .on_caller_death = OnCallerDeath::kill},
        k_generous);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ASSERT_OK(ran);
    EXPECT_EQ(signal_mask(ran->out, "SigBlk"), 0U);
    EXPECT_EQ(signal_mask(ran->out, "SigIgn"), 0U);
}

// The caller is a forked copy of this test that runs one child and is then killed.
TEST(RunProcess, ChildCanBeTiedToTheLifeOfTheCaller) {
    struct Case {
        OnCallerDeath on_caller_death;
        bool child_survives;
    };
    // The two settings run through the same steps, so the surviving orphan proves that the
    // caller's death alone does not end the child.
    for (const Case c : {Case{OnCallerDeath::orphan, true}, Case{OnCallerDeath::kill, false}}) {
        SCOPED_TRACE(c.child_survives ? "orphan" : "kill");
        // A new directory for each case, so the pid file of the first can't be taken for that of
        // the second.
        TempDir dir;
        const auto pid_file = dir.path() / "child.pid";
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            // `exec` lets `sleep` take over the shell's pid, so the number in the file stays that
            // of the process to watch.
            Command command{
                .argv = {"sh", "-c", "echo $$ > \"$1\".new; mv \"$1\".new \"$1\"; exec sleep 30",
                         "sh", pid_file.string()},
                .on_caller_death = c.on_caller_death};
            static_cast<void>(run_process(command, k_generous));
            _exit(0);
        }
        // The caller may be killed only once the child is known to run; otherwise there might be
        // no child to look at.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
        const pid_t child = std::stoi(read_file(pid_file));
        ASSERT_EQ(::kill(caller, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(caller, &status, 0), caller);
        if (c.child_survives) {
            EXPECT_FALSE(process_ended(child));
        } else {
            // The parent-death signal and the reaping that follows take a moment, so the end is
            // waited for.
            EXPECT_TRUE(eventually([&] { return process_ended(child); }));
        }
        ::kill(child, SIGKILL);
    }
}

TEST(SpawnDetached, StartsAProgramThatIsNotOurChild) {
    TempDir dir;
    const auto output = dir.path() / "daemon.log";
    // The text already in the log must still be there afterwards: output is appended, unlike
    // stdout_file, which replaces.
    write_file(output, "earlier run\n");
    Command command = shell(
        "echo \"started in $(pwd) with $CORLEN_PROCESS_TEST_VALUE\"; "
        "echo warning >&2; exec sleep 30");
    command.env = {{"CORLEN_PROCESS_TEST_VALUE", "value"}};
    command.working_dir = dir.path();

    const auto pid = spawn_detached(command, output);
    ASSERT_OK(pid);
    // Taken as soon as the pid is known, so a later failed check does not leave the `sleep`
    // behind.
    const DetachedGuard guard(*pid);

    // Stdout and standard error go to the same file in the order they were written, with the
    // working directory and the added variable visible in the first line.
    const std::string expected =
        "earlier run\nstarted in " + dir.path().string() + " with value\nwarning\n";
    EXPECT_TRUE(eventually([&] { return read_file(output) == expected; })) << read_file(output);
    // Signal 0 sends nothing; it only checks that the pid exists. The returned pid must be the
    // program itself, not a helper that has already gone.
    EXPECT_EQ(::kill(*pid, 0), 0);
    // A process whose session id equals its pid leads its own session, so signals from the
    // caller's terminal don't reach it.
    EXPECT_EQ(::getsid(*pid), *pid);
    int status = 0;
    errno = 0;
    // ECHILD for this very pid shows that the program is not our child, so nobody here has to reap
    // it.
    EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "the intermediate child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnDetached, CreatesTheOutputFileOrReportsIt) {
    TempDir dir;
    const auto created = dir.path() / "new.log";
    const auto pid = spawn_detached(Command{.argv = {"echo", "hi"}}, created);
    ASSERT_OK(pid);
    // spawn_detached returns without waiting for the program, so the text may come a little later.
    EXPECT_TRUE(eventually([&] { return read_file(created) == "hi\n"; }));

    // The file is created if needed, but its directory is not. The error starts with the path of
    // the output file, not with the program's name as for a failed start.
    const auto missing_dir = dir.path() / "missing" / "out.log";
    const auto failed = spawn_detached(Command{.argv = {"echo", "hi"}}, missing_dir);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(io_of(failed.error()).code, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(io_of(failed.error()).description.starts_with(missing_dir.string() + ": "));
}

TEST(DescribeCommand, QuotesWordsTheShellWouldSplit) {
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
    // A quote inside single quotes is written by closing them, adding an escaped quote and opening
    // them again, so it's becomes 'it'\''s'. An empty word needs '' or it would vanish from the
    // line, and words without special characters stay bare.
    const std::vector<Case> cases = {
        {{"docker", "compose", "up", "-d"}, "docker compose up -d"},
        {{"echo", "two words"}, "echo 'two words'"},
        {{"echo", "tab\there"}, "echo 'tab\there'"},
        {{"echo", "it's"}, "echo 'it'\\''s'"},
        {{"echo", "say \"hi\""}, "echo 'say \"hi\"'"},
        {{"echo", ""}, "echo ''"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_command(Command{.argv = c.argv}), c.expected);
    }

    // Only argv is described. Values passed in `env` stay out of the text, so it can go into
    // messages without them.
    const Command secret{.argv = {"mysql", "-u", "root"}, .env = {{"MYSQL_PWD", "hunter2"}}};
    EXPECT_EQ(describe_command(secret), "mysql -u root");
}

}  // namespace
}  // namespace corlen::infra
