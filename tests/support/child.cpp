/*
 * Test support that starts the program under test as a child process, captures what it prints, and
 * offers scoped objects for temporary directories, a file size limit and a read-only mount. A
 * one-shot run goes through BackgroundProgram, which spawns the child with its output sent to
 * files in a private directory, polls for its end and then reads the files back. The finished
 * result is copied into a mutex-guarded record, which a GoogleTest listener prints when an
 * assertion fails. Separately, run_bounded forks the test process itself to evaluate a function
 * under time and memory limits, with the answer returning through a pipe.
 */
#include "support/child.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corlen::testutil {
namespace {

// The most that is shown of each output stream of a run.
constexpr std::size_t k_shown_output = 4096;

// The last run of the program in this test, shown once when an assertion of the test fails:
// a check such as EXPECT_EQ(result.status, 0) says nothing of why the program failed.
struct LastRun {
    // Guards the three fields below, since assertions and runs may come from different threads.
    std::mutex mutex;
    std::string args;
    std::optional<ProgramResult> result;
    // Set once the result has been printed, so further failed assertions about the same run do not
    // repeat it; remember_run clears it.
    bool shown = false;
};

// A function-local static is built at first use, so the record exists whichever static initialiser
// or test asks for it first.
LastRun& last_run() {
    static LastRun run;
    return run;
}

// Keeps the end of the text, where a failing program's last words are: of 5000 bytes the first 904
// are replaced by the marker and 4096 remain.
std::string shown_tail(const std::string& text) {
    return text.size() <= k_shown_output ? text
                                         : "[...]" + text.substr(text.size() - k_shown_output);
}

class LastRunPrinter : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        LastRun& run = last_run();
        const std::lock_guard lock(run.mutex);
        // Without this, a test that fails before its first run would print the result of an
        // earlier test.
        run.result.reset();
    }

    void OnTestPartResult(const ::testing::TestPartResult& part) override {
        if (!part.failed()) {
            return;
        }
        LastRun& run = last_run();
        const std::lock_guard lock(run.mutex);
        if (!run.result || run.shown) {
            return;
        }
        run.shown = true;
        const ProgramResult& result = *run.result;
        std::ostringstream text;
        // No space follows the program name because remember_run puts one in front of each
        // argument.
        text << "The last run of tavo-corlen" << run.args << " ended with "
             << (result.signal != 0 ? "signal " + std::to_string(result.signal)
                                    : "status " + std::to_string(result.status))
             << ".\n--- its standard output ---\n"
             << shown_tail(result.out) << "\n--- its standard error ---\n"
             << shown_tail(result.err) << "\n---\n";
        std::fputs(text.str().c_str(), stdout);
    }
};

// The initialiser runs before main, so the listener is in place when the tests start. Append takes
// ownership of the raw pointer, and adding it after the default printer puts this text below the
// assertion's own message.
const bool g_last_run_printer = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LastRunPrinter);
    return true;
}();

void remember_run(const std::vector<std::string>& args, const ProgramResult& result) {
    LastRun& run = last_run();
    const std::lock_guard lock(run.mutex);
    run.args.clear();
    for (const std::string& arg : args) {
        run.args += " " + arg;
    }
    run.result = result;
    run.shown = false;
}

// Variables of the developer's shell that would change what the program prints.
const char* const k_scrubbed[] = {"TAVO_CORLEN_LOG", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};

// Inherited entries named in `changes` are dropped first and the new values appended afterwards,
// so an old value cannot shadow a new one. The order also lets a test set a scrubbed variable such
// as NO_COLOR itself: the inherited one goes, the requested one stays.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        const std::string_view name = item.substr(0, item.find('='));
        bool drop = false;
        for (const char* scrubbed : k_scrubbed) {
            drop = drop || name == scrubbed;
        }
        for (const EnvChange& change : changes) {
            drop = drop || name == change.name;
        }
        if (!drop) {
            env.emplace_back(item);
        }
    }
    for (const EnvChange& change : changes) {
        if (change.value) {
            env.push_back(change.name + "=" + *change.value);
        }
    }
    return env;
}

// The result points into the strings of `words`, which must therefore outlive it and not be
// resized or changed meanwhile. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> result;
    for (std::string& word : words) {
        result.push_back(word.data());
    }
    result.push_back(nullptr);
    return result;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks mapped in its quarantine (256 MiB by default) before it
// reuses them, so a body that frees as it goes still holds that much more.
constexpr std::size_t k_sanitizer_quarantine = std::size_t{256} << 20;
#else
constexpr std::size_t k_sanitizer_quarantine = 0;
#endif

// The process's address space in bytes, the base of a child's cap.
std::size_t mapped_bytes() {
    // The first field of statm is the total mapped size in pages: 1000 pages of 4096 bytes give
    // 4096000.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::filesystem::path program_path() {
    return TAVO_CORLEN_BIN;
}

// A file that cannot be opened gives an empty string rather than an error, so callers cannot tell
// it from an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the clock is read, so it is tried at least once even with a
    // limit of zero. The limit cannot interrupt a call that is itself slow.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool process_ended(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process exists. A failure other than
    // ESRCH, such as EPERM, means that it is still there.
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is sought; the state letter is two characters on. In "12 (a) b) Z 1" that finds Z.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it becomes executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

std::string random_bytes(std::size_t size) {
    // The standard fixes this engine's sequence for a given seed; each draw supplies one byte, its
    // lowest eight bits.
    std::mt19937_64 random{42};
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
    // The signal would end the process instead of failing the write.
    ::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0) {
        throw std::runtime_error(std::string("getrlimit: ") + std::strerror(errno));
    }
    // Only the soft limit changes. The hard limit is kept, which lets the destructor raise the
    // soft one again without privileges; a size above the hard limit makes setrlimit fail.
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        throw std::runtime_error(std::string("setrlimit: ") + std::strerror(errno));
    }
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
}

ReadOnlyDir::ReadOnlyDir(std::filesystem::path dir) : m_dir(std::move(dir)) {
    // Linux ignores the read-only flag while creating a bind mount, so the first call makes the
    // mount and the second remounts it read-only. MS_BIND in the second call confines the change
    // to this mount point instead of the whole file system.
    if (::mount(m_dir.c_str(), m_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, m_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        throw std::runtime_error("read-only bind mount of " + m_dir.string() + ": " +
                                 std::strerror(errno));
    }
}

// A lazy detach works even when something under the directory is still in use, where a plain
// unmount would fail with EBUSY.
ReadOnlyDir::~ReadOnlyDir() {
    ::umount2(m_dir.c_str(), MNT_DETACH);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corlen-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so afterwards `pattern` holds the real
    // path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& args,
                                     const std::vector<EnvChange>& env,
                                     const std::optional<std::filesystem::path>& program) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corlen-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_dir = pattern;
    // A test that crashes must not leave a daemon running: the program dies with the test.
    std::vector<std::string> argv{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--",
                                  program.value_or(program_path()).string()};
    // The arguments follow "--" and the program's path, so setpriv does not read them as its own
    // options. It replaces itself with the program, which leaves m_pid naming the program and not
    // a wrapper.
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = child_environment(env);
    // Taken only after argv has its final size, as a later insertion could move the strings.
    auto argv_pointers = pointers(argv);
    auto env_pointers = pointers(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Files, unlike pipes, never fill up and block a child whose output nobody is reading, and
    // they can be read while it runs. The call copies the path, so the temporary may go at once.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (m_dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (m_dir / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The error is the return value, not errno. It concerns starting setpriv; a program that
    // setpriv cannot execute shows up later as setpriv's own exit status and message.
    const int failed = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, argv_pointers.data(),
                                   env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(failed));
    }
}

BackgroundProgram::~BackgroundProgram() {
    // After wait() has collected the child m_pid is -1, which kill() would take as every process
    // it may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

std::string BackgroundProgram::out() const {
    return read_file(m_dir / "out");
}
std::string BackgroundProgram::err() const {
    return read_file(m_dir / "err");
}

bool BackgroundProgram::wait_for_output(const std::string& text,
                                        std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Only the text and the clock end this loop: a program that exits without printing the text is
    // still waited for until the deadline.
    while (out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// For use before wait() has returned a result, while m_pid still names the child.
void BackgroundProgram::send_signal(int signal) const {
    kill(m_pid, signal);
}

std::optional<ProgramResult> BackgroundProgram::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        // With WNOHANG the call returns 0 while the child runs. On a timeout m_pid is kept, so the
        // caller may wait again and the destructor still kills the child.
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child is reaped and its number may be reused, so the destructor must not signal it.
    m_pid = -1;
    ProgramResult result;
    // An exit with code 3 gives status 3 and signal 0; a death by SIGKILL leaves status at -1 and
    // sets signal to 9.
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = out();
    result.err = err();
    return result;
}

ProgramResult run_program(const std::vector<std::string>& args, const std::vector<EnvChange>& env,
                          std::chrono::milliseconds timeout) {
    return run_program_at(program_path(), args, env, timeout);
}

ProgramResult run_program_at(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::vector<EnvChange>& env, std::chrono::milliseconds timeout) {
    // Its destructor kills a program that overran the timeout and removes the output files; the
    // result holds its own copies.
    BackgroundProgram running(args, env, program);
    auto result = running.wait(timeout);
    if (!result) {
        throw std::runtime_error("the program did not end in time");
    }
    // Reached only by runs that ended, so after a timeout the record still describes the run
    // before.
    remember_run(args, *result);
    return *result;
}

std::string run_bounded(const std::function<std::string()>& body, std::chrono::seconds timeout,
                        std::size_t memory) {
    // On top of what is mapped already: sanitizers reserve terabytes of address space.
    const std::size_t cap = mapped_bytes() + memory + k_sanitizer_quarantine;
    int ends[2];
    // Close-on-exec keeps a program started meanwhile from inheriting the write end, which would
    // delay the end of file that the parent reads for.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // The child leaves through _exit on each path, so it does not return into the test framework,
    // run exit handlers or flush the parent's buffered output a second time.
    if (child == 0) {
        ::close(ends[0]);
        ::alarm(static_cast<unsigned>(timeout.count()));
        // Past the cap allocations fail, which normally surfaces as std::bad_alloc and is turned
        // into text below.
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& failure) {
            text = std::string("<exception: ") + failure.what() + ">";
        }
        // A write may take fewer bytes than offered: if 65536 of 70000 are accepted, the next
        // round sends the remaining 4464.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t written = ::write(ends[1], text.data() + done, text.size() - done);
            if (written <= 0) {
                ::_exit(3);
            }
            done += static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // The pipe is drained before the child is waited for, as a child with more text than the pipe
    // holds would otherwise block for ever. An interrupted read returns -1, which is clamped to 0
    // so that nothing is appended before the retry.
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An abnormal end replaces whatever partial text arrived: the alarm gives "<ended by signal
    // 14>" and a failed write "<exit status 3>". A caught exception exits with 0, so its message
    // is returned as ordinary text.
    if (WIFSIGNALED(status)) {
        return "<ended by signal " + std::to_string(WTERMSIG(status)) + ">";
    }
    if (WEXITSTATUS(status) != 0) {
        return "<exit status " + std::to_string(WEXITSTATUS(status)) + ">";
    }
    return text;
}

}  // namespace corlen::testutil
