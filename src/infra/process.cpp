#include "infra/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "infra/files.hpp"
#include "infra/text.hpp"

namespace corlen::infra {
namespace {

using Clock = std::chrono::steady_clock;
using error::AppError;
using error::Result;

constexpr std::size_t k_read_chunk = 64 * 1024;
// Room for a consumer's child to write on while a chunk is consumed (compressed, say), and for
// a source's next piece while the child takes the last one.
constexpr int k_consumed_pipe_bytes = 1024 * 1024;
// The stack a vfork-style child runs on until it execs: a few frames of plain system calls.
constexpr std::size_t k_launch_stack_bytes = 256 * 1024;
constexpr std::string_view k_default_search_path = "/bin:/usr/bin";  // execvp's, when PATH is unset
constexpr std::string_view k_quoted_characters = " \t\n\r\v\f'\"";

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

struct FileActions {
    posix_spawn_file_actions_t value{};
    FileActions() { posix_spawn_file_actions_init(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
    posix_spawnattr_t value{};
    SpawnAttributes() { posix_spawnattr_init(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole program
// unless it ignores the signal. Blocking it in this thread turns it into EPIPE; one we raised is
// taken back so it is not delivered once the mask is restored.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        if (m_raised && !m_was_pending) {
            const timespec no_wait{};
            while (sigtimedwait(&m_set, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

    void note_raised() { m_raised = true; }

  private:
    sigset_t m_set{};
    sigset_t m_previous{};
    bool m_was_pending = false;
    bool m_raised = false;
};

struct Prepared {
    std::string program;           // argv[0], resolved on PATH
    std::vector<std::string> env;  // "NAME=value" entries for the child
};

AppError invalid_command(std::string description) {
    return error::Io{std::make_error_code(std::errc::invalid_argument), std::move(description)};
}

AppError errno_error(int code, std::string_view what) {
    return error::io_error(std::error_code(code, std::generic_category()), what);
}

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::optional<AppError> check_command(const Command& command) {
    if (command.argv.empty() || command.argv.front().empty()) {
        return invalid_command("cannot run an empty command");
    }
    const std::string& name = command.argv.front();
    if (std::ranges::any_of(command.argv, holds_nul)) {
        return invalid_command(fmt::format("`{}`: an argument holds a NUL byte", name));
    }
    const int inputs = (command.stdin_data ? 1 : 0) + (command.stdin_file ? 1 : 0) +
                       (command.stdin_source ? 1 : 0) + (command.hold_stdin_open ? 1 : 0);
    if (inputs > 1) {
        return invalid_command(fmt::format("`{}`: more than one kind of input given", name));
    }
    if (command.working_dir && command.working_folder >= 0) {
        return invalid_command(
            fmt::format("`{}`: a working directory given both by path and opened", name));
    }
    if (command.stdout_file && command.on_stdout) {
        return invalid_command(
            fmt::format("`{}`: output given both to a file and to a consumer", name));
    }
    for (const auto& [key, value] : command.env) {
        if (key.empty() || key.find('=') != std::string::npos || holds_nul(key) ||
            holds_nul(value)) {
            return invalid_command(
                fmt::format("`{}`: invalid environment variable '{}'", name, key));
        }
    }
    return std::nullopt;
}

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
    const auto changed = [&](std::string_view name) {
        return std::ranges::any_of(changes,
                                   [&](const auto& change) { return change.first == name; });
    };
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!changed(variable_name(*entry))) {
            entries.emplace_back(*entry);
        }
    }
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const bool overridden_later =
            std::any_of(std::next(it), changes.end(),
                        [&](const auto& later) { return later.first == it->first; });
        if (!overridden_later) {
            entries.push_back(it->first + "=" + it->second);
        }
    }
    return entries;
}

std::string_view search_path(const std::vector<std::string>& env) {
    constexpr std::string_view prefix = "PATH=";
    for (const std::string& entry : env) {
        if (entry.starts_with(prefix)) {
            return std::string_view(entry).substr(prefix.size());
        }
    }
    return k_default_search_path;
}

// Resolved here rather than by posix_spawnp/execvp so the lookup uses the child's PATH and so
// spawn_detached needs no allocation after fork. As with execvp, a match that cannot be executed
// makes the failure EACCES rather than ENOENT.
Result<std::string> resolve_program(const std::string& name, std::string_view path) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    int failure = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        std::string candidate = dir.empty() ? "./" : std::string(dir) + "/";
        candidate += name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0) {
            if (S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            failure = EACCES;
        }
        start = end + 1;
    }
    return std::unexpected(errno_error(failure, name));
}

Result<Prepared> prepare(const Command& command) {
    if (auto invalid = check_command(command)) {
        return std::unexpected(std::move(*invalid));
    }
    Prepared prepared;
    prepared.env = merged_environment(command.env);
    auto program = resolve_program(command.argv.front(), search_path(prepared.env));
    if (!program) {
        return std::unexpected(std::move(program.error()));
    }
    prepared.program = std::move(*program);
    // Checked here so a missing directory is named; the child would only report ENOENT.
    if (command.working_dir) {
        struct stat status {};
        if (::stat(command.working_dir->c_str(), &status) != 0) {
            return std::unexpected(error::io_error_from_errno(command.working_dir->string()));
        }
        if (!S_ISDIR(status.st_mode)) {
            return std::unexpected(errno_error(ENOTDIR, command.working_dir->string()));
        }
    }
    return prepared;
}

// exec takes non-const pointers but never writes through them.
std::vector<char*> c_pointers(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (const std::string& word : words) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor numbered 0-2 would be overwritten by the child's own redirections before it is
// copied (or keep its close-on-exec flag when copied onto itself).
Result<void> keep_above_stdio(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) {
        return {};
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return std::unexpected(error::io_error_from_errno("fcntl"));
    }
    fd.reset(moved);
    return {};
}

Result<Pipe> make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::unexpected(error::io_error_from_errno("pipe"));
    }
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (auto moved = keep_above_stdio(pipe.read); !moved) {
        return std::unexpected(std::move(moved.error()));
    }
    if (auto moved = keep_above_stdio(pipe.write); !moved) {
        return std::unexpected(std::move(moved.error()));
    }
    return pipe;
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    if (auto moved = keep_above_stdio(fd); !moved) {
        return std::unexpected(std::move(moved.error()));
    }
    return fd;
}

// Everything a forked launch needs, prepared before fork: after fork in a threaded program only
// async-signal-safe calls are allowed, so nothing may allocate.
struct Launch {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;
    int working_folder = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int pid_fd = -1;    // where the intermediate child reports the program's pid
    int error_fd = -1;  // where a child reports an errno; end of file once exec succeeded
    pid_t parent = -1;  // the caller, for a child that must die with it
};

static_assert(sizeof(pid_t) == sizeof(int), "pids travel through write_int");

void write_int(int fd, int value) {
    const ssize_t written = ::write(fd, &value, sizeof value);  // atomic: below PIPE_BUF
    static_cast<void>(written);
}

[[noreturn]] void fail_child(const Launch& launch) {
    write_int(launch.error_fd, errno);
    _exit(127);
}

// The steps shared by the forked launches once the child has its session or group.
[[noreturn]] void exec_program(const Launch& launch) {
    if (launch.working_dir != nullptr && ::chdir(launch.working_dir) != 0) {
        fail_child(launch);
    }
    if (launch.working_folder >= 0 && ::fchdir(launch.working_folder) != 0) {
        fail_child(launch);
    }
    if (::dup2(launch.stdin_fd, STDIN_FILENO) < 0 || ::dup2(launch.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(launch.stderr_fd, STDERR_FILENO) < 0) {
        fail_child(launch);
    }
    // Marked close-on-exec rather than closed, so error_fd still works if execve fails. Older
    // kernels lack the flag; then only our own descriptors are sure to be closed.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < _NSIG; ++sig) {
        ::sigaction(sig, &default_action, nullptr);  // fails harmlessly for SIGKILL and SIGSTOP
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(launch.program, launch.argv, launch.envp);
    fail_child(launch);
}

// _Fork runs no fork handlers, so the child of a threaded caller stays async-signal-safe. The
// thread sanitizer has to see each fork, or its locks may be held for ever in the child.
pid_t fork_child() {
#if defined(__SANITIZE_THREAD__)
    return ::fork();
#else
    return ::_Fork();
#endif
}

[[noreturn]] void run_grandchild(const Launch& launch) {
    if (::setsid() < 0) {
        fail_child(launch);
    }
    exec_program(launch);
}

[[noreturn]] void run_intermediate(const Launch& launch) {
    const pid_t grandchild = fork_child();
    if (grandchild < 0) {
        fail_child(launch);
    }
    if (grandchild == 0) {
        run_grandchild(launch);
    }
    write_int(launch.pid_fd, grandchild);
    _exit(0);
}

// The signal is tied to the thread that forked; `run_process` keeps that thread waiting until
// the child is reaped, so only the death of the whole caller sends it.
[[noreturn]] void run_tied_child(const Launch& launch) {
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_child(launch);
    }
    // The caller may have died before the signal was asked for.
    if (::getppid() != launch.parent) {
        _exit(127);
    }
    exec_program(launch);
}

// Forks a child that runs `run`. With every signal blocked, none of our handlers can run in the
// child before it execs (exec_program resets dispositions, then unblocks). Returns the pid, or
// -1 with errno set.
pid_t fork_launch(void (*run)(const Launch&), const Launch& launch) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const pid_t pid = fork_child();
    if (pid == 0) {
        run(launch);
        _exit(127);
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = fork_errno;
    return pid;
}

struct CloneCall {
    void (*run)(const Launch&);
    const Launch* launch;
};

int clone_entry(void* argument) {
    const auto* call = static_cast<const CloneCall*>(argument);
    call->run(*call->launch);  // execs or exits; never returns
    return 127;
}

// Forking copies the page tables of everything we map (for the desktop's libraries, most of a
// child's start). This child shares our memory instead, on a stack of its own, while the calling
// thread waits until it has exec'd or exited (CLONE_VFORK), as posix_spawn starts children. Its
// signal handlers, descriptors and working directory are its own copies. Sanitized builds fork:
// their instrumented code would mark our memory from the child. Returns the pid, or -1 with
// errno set.
pid_t vfork_launch(void (*run)(const Launch&), const Launch& launch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return fork_launch(run, launch);
#else
    void* stack = ::mmap(nullptr, k_launch_stack_bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    // As for fork_launch: no handler of ours may run in the child, on our memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    CloneCall call{run, &launch};
    const pid_t pid = ::clone(clone_entry, static_cast<char*>(stack) + k_launch_stack_bytes,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &call);
    const int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, k_launch_stack_bytes);
    errno = clone_errno;
    return pid;
#endif
}

// Reads up to `size` bytes, stopping early at end of file; returns the count read.
std::size_t read_exact(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, bytes + done, size - done);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

// posix_spawn cannot ask for a parent-death signal, so this child is started by hand.
// `stdin_fd` is -1 for /dev/null.
Result<pid_t> start_tied_child(const Command& command, const Prepared& prepared, int stdin_fd,
                               int stdout_fd, int stderr_fd) {
    UniqueFd null_input;
    if (stdin_fd < 0) {
        auto opened = open_fd("/dev/null", O_RDONLY);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        null_input = std::move(*opened);
        stdin_fd = null_input.get();
    }
    auto error_pipe = make_pipe();
    if (!error_pipe) {
        return std::unexpected(std::move(error_pipe.error()));
    }
    const std::vector<char*> argv = c_pointers(command.argv);
    const std::vector<char*> envp = c_pointers(prepared.env);
    const Launch launch{
        .program = prepared.program.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .working_dir = command.working_dir ? command.working_dir->c_str() : nullptr,
        .working_folder = command.working_folder,
        .stdin_fd = stdin_fd,
        .stdout_fd = stdout_fd,
        .stderr_fd = stderr_fd,
        .error_fd = error_pipe->write.get(),
        .parent = ::getpid(),
    };
    const pid_t pid = vfork_launch(run_tied_child, launch);
    if (pid < 0) {
        return std::unexpected(errno_error(errno, command.argv.front()));
    }
    error_pipe->write.reset();
    int exec_errno = 0;
    if (read_exact(error_pipe->read.get(), &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errno_error(exec_errno, command.argv.front()));
    }
    return pid;
}

// `stdin_fd` is -1 for /dev/null.
Result<pid_t> start_child(const Command& command, const Prepared& prepared, int stdin_fd,
                          int stdout_fd, int stderr_fd) {
    if (command.on_caller_death == OnCallerDeath::kill) {
        return start_tied_child(command, prepared, stdin_fd, stdout_fd, stderr_fd);
    }
    FileActions actions;
    int rc = 0;
    const auto step = [&rc](int result) {
        if (rc == 0) {
            rc = result;
        }
    };
    if (command.working_dir) {
        step(posix_spawn_file_actions_addchdir_np(&actions.value, command.working_dir->c_str()));
    }
    if (command.working_folder >= 0) {
        step(posix_spawn_file_actions_addfchdir_np(&actions.value, command.working_folder));
    }
    if (stdin_fd >= 0) {
        step(posix_spawn_file_actions_adddup2(&actions.value, stdin_fd, STDIN_FILENO));
    } else {
        step(posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY,
                                              0));
    }
    step(posix_spawn_file_actions_adddup2(&actions.value, stdout_fd, STDOUT_FILENO));
    step(posix_spawn_file_actions_adddup2(&actions.value, stderr_fd, STDERR_FILENO));
    // Descriptors other code opened without O_CLOEXEC must not leak into the child.
    step(posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1));

    // Dispositions we ignore (SIGPIPE) and masks of the calling thread would otherwise be
    // inherited; the child starts as from a shell.
    SpawnAttributes attributes;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    step(posix_spawnattr_setflags(
        &attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    step(posix_spawnattr_setsigmask(&attributes.value, &empty));
    step(posix_spawnattr_setsigdefault(&attributes.value, &all));
    step(posix_spawnattr_setpgroup(&attributes.value, 0));
    if (rc != 0) {
        return std::unexpected(errno_error(rc, command.argv.front()));
    }

    const std::vector<char*> argv = c_pointers(command.argv);
    const std::vector<char*> envp = c_pointers(prepared.env);
    pid_t pid = -1;
    rc = posix_spawn(&pid, prepared.program.c_str(), &actions.value, &attributes.value, argv.data(),
                     envp.data());
    if (rc != 0) {
        return std::unexpected(errno_error(rc, command.argv.front()));
    }
    return pid;
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// Milliseconds left, rounded up so the deadline is not missed by a truncated wait.
int poll_budget(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, INT_MAX));
}

struct Streams {
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
};

// Where one output stream goes: to `consumer` when there is one, else `cap` bytes are kept (the
// first or the last); all are counted.
struct Sink {
    std::string& kept;
    std::size_t& total;
    std::size_t cap;
    OutputKept part;
    const std::function<Result<void>(std::string_view)>* consumer = nullptr;

    Result<void> take(std::string_view data) {
        total += data.size();
        if (consumer != nullptr) {
            return (*consumer)(data);
        }
        if (part == OutputKept::start) {
            kept.append(data.data(), std::min(data.size(), cap - kept.size()));
            return {};
        }
        kept.append(data);
        // Cut only once twice the cap is held, so each byte is moved at most once or twice;
        // `settle` cuts the rest at the end.
        if (kept.size() / 2 > cap) {
            settle();
        }
        return {};
    }
    void settle() {
        if (kept.size() > cap) {
            kept.erase(0, kept.size() - cap);
        }
    }
};

// Reads what `fd` holds into `sink`; closes it at end of file.
Result<void> drain(UniqueFd& fd, Sink& sink) {
    std::array<char, k_read_chunk> buffer;  // filled by read, so left uninitialised
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count > 0) {
        return sink.take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
    if (count == 0) {
        fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(error::io_error_from_errno("read from child"));
    }
    return {};
}

// What goes to the child's stdin: fixed data, or the pieces of a source as the child takes them.
struct Feed {
    std::string_view pending;
    const std::function<Result<std::string_view>()>* source = nullptr;

    // The bytes to write next; empty at the end of the input.
    Result<std::string_view> next() {
        if (pending.empty() && source != nullptr) {
            auto piece = (*source)();
            if (!piece) {
                return std::unexpected(std::move(piece.error()));
            }
            pending = *piece;
            if (pending.empty()) {
                source = nullptr;
            }
        }
        return pending;
    }
};

// Writes what the feed has next to the child's stdin, closing it at the end of the input or once
// the child stops reading.
Result<void> feed_child(UniqueFd& fd, Feed& feed, SigpipeBlock& sigpipe_block) {
    auto input = feed.next();
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    if (input->empty()) {
        fd.reset();  // end of file for the child
        return {};
    }
    const ssize_t sent = ::write(fd.get(), input->data(), input->size());
    if (sent >= 0) {
        feed.pending.remove_prefix(static_cast<std::size_t>(sent));
        if (feed.pending.empty() && feed.source == nullptr) {
            fd.reset();
        }
    } else if (errno == EPIPE) {
        // The child no longer reads; what it wrote still counts.
        sigpipe_block.note_raised();
        fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(error::io_error_from_errno("write to child"));
    }
    return {};
}

// Feeds stdin and collects both outputs until all three pipes are closed. Returns false when the
// deadline passed first.
Result<bool> exchange(Streams& streams, Feed feed, Clock::time_point deadline, Sink& output,
                      Sink& errors) {
    std::optional<SigpipeBlock> sigpipe_block;
    if (streams.input) {
        sigpipe_block.emplace();
    }
    if (feed.pending.empty() && feed.source == nullptr) {
        streams.input.reset();
    }
    while (streams.input || streams.output || streams.errors) {
        std::array<pollfd, 3> fds{};
        std::array<UniqueFd*, 3> owners{};
        nfds_t count = 0;
        const auto watch = [&](UniqueFd& fd, short events) {
            if (fd) {
                fds[count] = pollfd{fd.get(), events, 0};
                owners[count] = &fd;
                ++count;
            }
        };
        watch(streams.input, POLLOUT);
        watch(streams.output, POLLIN);
        watch(streams.errors, POLLIN);

        const int budget = poll_budget(deadline);
        if (budget == 0) {
            return false;
        }
        const int ready = ::poll(fds.data(), count, budget);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(error::io_error_from_errno("poll"));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            UniqueFd& fd = *owners[i];
            auto done = &fd == &streams.input ? feed_child(fd, feed, *sigpipe_block)
                                              : drain(fd, &fd == &streams.output ? output : errors);
            if (!done) {
                return std::unexpected(std::move(done.error()));
            }
        }
    }
    return true;
}

// The wait status, or nullopt when the deadline passed first. Polled because a child may close
// its output long before it exits.
Result<std::optional<int>> wait_until(pid_t pid, Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            return status;
        }
        if (waited < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(error::io_error_from_errno("waitpid"));
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The group reaches whatever the child started; the pid alone covers a child that left it.
void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool needs_quotes(std::string_view word) {
    return word.empty() || word.find_first_of(k_quoted_characters) != std::string_view::npos;
}

// The child's standard streams of a `run_process` call: files it reads or writes, or pipes whose
// other ends this process keeps. `errors` is always a pipe.
struct ChildStreams {
    UniqueFd input_file;
    UniqueFd output_file;
    std::optional<Pipe> input;
    std::optional<Pipe> output;
    Pipe errors;
};

Result<ChildStreams> open_child_streams(const Command& command) {
    ChildStreams ends;
    if (command.stdin_file) {
        auto opened = open_fd(*command.stdin_file, O_RDONLY);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        ends.input_file = std::move(*opened);
    }
    if (command.stdout_file) {
        auto opened =
            open_fd(*command.stdout_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        ends.output_file = std::move(*opened);
        // O_TRUNC keeps an existing file's mode; the output may be private.
        if (::fchmod(ends.output_file.get(), 0600) != 0) {
            return std::unexpected(error::io_error_from_errno(command.stdout_file->string()));
        }
    }
    if (command.stdin_data || command.stdin_source || command.hold_stdin_open) {
        auto made = make_pipe();
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        ends.input = std::move(*made);
        if (command.stdin_source) {
            // Fewer wake-ups for a child that reads fast; only a larger buffer is lost when
            // refused.
            static_cast<void>(
                ::fcntl(ends.input->write.get(), F_SETPIPE_SZ, k_consumed_pipe_bytes));
        }
    }
    if (!ends.output_file) {
        auto made = make_pipe();
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        ends.output = std::move(*made);
        if (command.on_stdout) {
            // Only a larger buffer is lost when the kernel refuses.
            static_cast<void>(
                ::fcntl(ends.output->read.get(), F_SETPIPE_SZ, k_consumed_pipe_bytes));
        }
    }
    auto errors = make_pipe();
    if (!errors) {
        return std::unexpected(std::move(errors.error()));
    }
    ends.errors = std::move(*errors);
    if (ends.input && ::fcntl(ends.input->write.get(), F_SETFL, O_NONBLOCK) != 0) {
        return std::unexpected(error::io_error_from_errno("fcntl"));
    }
    return ends;
}

}  // namespace

bool ProcessOutput::success() const {
    return exit_code == 0 && signal == 0;
}

std::string ProcessOutput::error_output() const {
    return decode_utf8_lossy(err);
}

std::string ProcessOutput::error_text() const {
    std::string text = reason_from_output(err);
    if (!text.empty() || success()) {
        return text;
    }
    // A tool that fails without a word still owes the reader a reason.
    if (signal != 0) {
#if defined(__GLIBC__)
        if (const char* name = ::sigabbrev_np(signal); name != nullptr) {
            return fmt::format("ended by signal {} (SIG{})", signal, name);
        }
#endif
        return fmt::format("ended by signal {}", signal);
    }
    return fmt::format("exited with status {}", exit_code);
}

Result<ProcessOutput> run_process(const Command& command, std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    auto prepared = prepare(command);
    if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    auto opened = open_child_streams(command);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    auto& [input_file, output_file, input, output, errors] = *opened;

    const int stdin_fd = input ? input->read.get() : (input_file ? input_file.get() : -1);
    const int stdout_fd = output ? output->write.get() : output_file.get();
    const auto pid = start_child(command, *prepared, stdin_fd, stdout_fd, errors.write.get());
    if (!pid) {
        return std::unexpected(pid.error());
    }
    // Closed when this call returns, once the child is reaped: its end tells the child we left.
    UniqueFd held_input;
    if (command.hold_stdin_open) {
        held_input = std::move(input->write);
    }
    // Our copies of the child's ends would keep its pipes open after it exits.
    Streams streams{input ? std::move(input->write) : UniqueFd(),
                    output ? std::move(output->read) : UniqueFd(), std::move(errors.read)};
    input.reset();
    input_file.reset();
    output.reset();
    output_file.reset();
    errors.write.reset();

    ProcessOutput result;
    const std::size_t cap = command.max_output_bytes.value_or(SIZE_MAX);
    Sink output_sink{result.out, result.out_total, cap, command.output_kept,
                     command.on_stdout ? &command.on_stdout : nullptr};
    Sink error_sink{result.err, result.err_total, cap, command.output_kept};
    Feed feed{command.stdin_data ? std::string_view(*command.stdin_data) : std::string_view(),
              command.stdin_source ? &command.stdin_source : nullptr};
    const auto finished = exchange(streams, feed, deadline, output_sink, error_sink);
    output_sink.settle();
    error_sink.settle();
    if (!finished) {
        kill_group_and_reap(*pid);
        return std::unexpected(finished.error());
    }
    std::optional<int> status;
    if (*finished) {
        auto waited = wait_until(*pid, deadline);
        if (!waited) {
            kill_group_and_reap(*pid);
            return std::unexpected(std::move(waited.error()));
        }
        status = *waited;
    }
    if (!status) {
        kill_group_and_reap(*pid);
        if (command.on_timeout == OnTimeout::keep_output) {
            result.exit_code = -1;
            result.signal = SIGKILL;
            result.timed_out = true;
            return result;
        }
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::timed_out),
                      fmt::format("`{}` timed out after {:g} s", command.argv.front(),
                                  static_cast<double>(timeout.count()) / 1000.0)});
    }
    if (WIFSIGNALED(*status)) {
        result.exit_code = -1;
        result.signal = WTERMSIG(*status);
    } else {
        result.exit_code = WEXITSTATUS(*status);
    }
    return result;
}

Result<pid_t> spawn_detached(const Command& command, const std::filesystem::path& output_file) {
    if (auto invalid = check_command(command)) {
        return std::unexpected(std::move(*invalid));
    }
    auto output = open_fd(output_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    return spawn_detached(command, output->get());
}

Result<pid_t> spawn_detached(const Command& command, int output_fd) {
    auto prepared = prepare(command);
    if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    if (command.stdin_data || command.stdin_file || command.stdin_source ||
        command.hold_stdin_open || command.stdout_file || command.on_stdout) {
        return std::unexpected(invalid_command(
            fmt::format("`{}`: a detached program cannot be given input", command.argv.front())));
    }
    // Numbered 0-2 it would be overwritten by the child's own redirections before it is copied.
    UniqueFd output(::fcntl(output_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!output) {
        return std::unexpected(error::io_error_from_errno("fcntl"));
    }
    auto null_input = open_fd("/dev/null", O_RDONLY);
    if (!null_input) {
        return std::unexpected(std::move(null_input.error()));
    }
    auto pid_pipe = make_pipe();
    if (!pid_pipe) {
        return std::unexpected(std::move(pid_pipe.error()));
    }
    auto error_pipe = make_pipe();
    if (!error_pipe) {
        return std::unexpected(std::move(error_pipe.error()));
    }
    const std::vector<char*> argv = c_pointers(command.argv);
    const std::vector<char*> envp = c_pointers(prepared->env);
    const Launch launch{
        .program = prepared->program.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .working_dir = command.working_dir ? command.working_dir->c_str() : nullptr,
        .working_folder = command.working_folder,
        .stdin_fd = null_input->get(),
        .stdout_fd = output.get(),
        .stderr_fd = output.get(),
        .pid_fd = pid_pipe->write.get(),
        .error_fd = error_pipe->write.get(),
    };
    const pid_t intermediate = fork_launch(run_intermediate, launch);
    if (intermediate < 0) {
        return std::unexpected(errno_error(errno, command.argv.front()));
    }

    // Only the children may hold the write ends, so end of file means they are done with them.
    pid_pipe->write.reset();
    error_pipe->write.reset();
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    const std::size_t pid_bytes = read_exact(pid_pipe->read.get(), &pid, sizeof pid);
    int exec_errno = 0;
    if (read_exact(error_pipe->read.get(), &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
        return std::unexpected(errno_error(exec_errno, command.argv.front()));
    }
    if (pid_bytes != sizeof pid || pid <= 0) {
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::io_error),
                      fmt::format("{}: the launcher process ended without starting it",
                                  command.argv.front())});
    }
    return pid;
}

Result<std::string> find_program(const std::string& name) {
    return resolve_program(name, search_path(merged_environment({})));
}

std::string describe_command(const Command& command) {
    std::string text;
    for (std::size_t i = 0; i < command.argv.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        const std::string& word = command.argv[i];
        if (!needs_quotes(word)) {
            text += word;
            continue;
        }
        text += '\'';
        for (const char c : word) {
            if (c == '\'') {
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += '\'';
    }
    return text;
}

std::expected<std::filesystem::path, std::error_code> running_executable() {
    namespace fs = std::filesystem;
    std::error_code error;
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    buffer.resize(std::strlen(buffer.c_str()));
    // dyld may report the path the program was started by, relative or through links.
    fs::path path = fs::canonical(buffer, error);
#else
    fs::path path = fs::read_symlink("/proc/self/exe", error);
#endif
    if (error) {
        return std::unexpected(error);
    }
    return path;
}

}  // namespace corlen::infra
