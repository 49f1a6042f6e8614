// What the command line and the daemon cost to start and to keep: `tavo-corlen version` against
// an empty program linked with the same non-window libraries, the shared libraries each mode
// loads (the window's among them), and the daemon's memory once started, with where it goes.
// Reports figures and ratios; never fails on them.
//
//   startup_bench PROGRAM EMPTY_PROGRAM   (CORLEN_BENCH_RUNS: runs of each, 200 by default)
//
// Run by CTest (`ctest -L bench`) through scripts/isolate: the configuration directory is a
// tmpfs of its own and the daemon's port is the tree's network namespace's.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/libraries.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_daemon_port = 19092;

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "startup_bench: {}\n", what);
    std::exit(1);
}

// Starts `argv` with `extra_env` added, standard output to `out` (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            int out = -1) {
    std::vector<std::string> env_text = extra_env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_text.emplace_back(*entry);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& entry : env_text) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        fail("cannot start " + argv[0]);
    }
    return pid;
}

struct Run {
    double ms = 0;
    long max_rss_kb = 0;
};

Run time_run(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, {});
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(argv[0] + " failed");
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The libraries the loader maps when `program` starts, as it lists them for ldd.
std::set<std::string> loaded_libraries(const std::string& program) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const pid_t pid = spawn({program}, {"LD_TRACE_LOADED_OBJECTS=1"}, fds[1]);
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::set<std::string> libraries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, arrow, path;
        words >> name >> arrow >> path;
        if (name.starts_with("linux-vdso")) {
            continue;
        }
        libraries.insert(arrow == "=>" ? path : name);
    }
    return libraries;
}

std::size_t count_window_libraries(const std::set<std::string>& libraries) {
    return static_cast<std::size_t>(std::count_if(
        libraries.begin(), libraries.end(),
        [](const std::string& path) { return corlen::testutil::is_window_library(path); }));
}

std::map<std::string, int> thread_names(pid_t pid) {
    std::map<std::string, int> names;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    return names;
}

std::string status_field(pid_t pid, const std::string& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            std::istringstream words(line.substr(field.size() + 1));
            std::string value, unit;
            words >> value >> unit;
            return unit.empty() ? value : value + " " + unit;
        }
    }
    return "?";
}

// Resident kB per mapping: the file's name, or the kernel's name of an anonymous area.
std::vector<std::pair<long, std::string>> resident_by_mapping(pid_t pid) {
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    std::map<std::string, long> sums;
    std::string current;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            std::istringstream words(line);
            std::string range, perms, offset, device, inode, name;
            words >> range >> perms >> offset >> device >> inode;
            std::getline(words >> std::ws, name);
            current = name.empty() ? "[anonymous]" : fs::path(name).filename().string();
            if (name.starts_with("[")) {
                current = name;
            }
        } else if (line.starts_with("Rss:")) {
            sums[current] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [name, kb] : sums) {
        sorted.emplace_back(kb, name);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    return sorted;
}

bool port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

void bench_version(const std::string& program, const std::string& empty, int runs) {
    fmt::print(
        "== start-up: `version` against an empty program linked with the same non-window "
        "libraries ({} runs each, interleaved, {} cores)\n",
        runs, std::thread::hardware_concurrency());
    for (int i = 0; i < 5; ++i) {
        time_run({program, "version"});
        time_run({empty});
    }
    std::vector<double> version_ms, empty_ms;
    long version_rss = 0, empty_rss = 0;
    for (int i = 0; i < runs; ++i) {
        const Run version = time_run({program, "version"});
        const Run nothing = time_run({empty});
        version_ms.push_back(version.ms);
        empty_ms.push_back(nothing.ms);
        version_rss = std::max(version_rss, version.max_rss_kb);
        empty_rss = std::max(empty_rss, nothing.max_rss_kb);
    }
    const double version_median = median(version_ms);
    const double empty_median = median(empty_ms);
    fmt::print("tavo-corlen version: median {:.2f} ms, peak RSS {} kB\n", version_median,
               version_rss);
    fmt::print("empty program:       median {:.2f} ms, peak RSS {} kB\n", empty_median, empty_rss);
    fmt::print("ratio: {:.2f}x the empty program (target: at most 1.5x)\n",
               version_median / empty_median);
}

void print_libraries(const std::string& what, const std::set<std::string>& libraries) {
    fmt::print("{}: {} shared libraries, {} of them the window's\n", what, libraries.size(),
               count_window_libraries(libraries));
}

void bench_daemon(const std::string& program) {
    fmt::print("== the daemon, idle after start\n");
    fs::create_directories("/usr/local/etc/tavo-corlen");
    std::ofstream("/usr/local/etc/tavo-corlen/corlen.toml")
        << fmt::format("[daemon]\nport = {}\napi_key = \"bench-key\"\n", k_daemon_port);
    const pid_t pid = spawn({program, "daemon"}, {"DOCKER_HOST=unix:///nonexistent/docker.sock"});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!port_open(k_daemon_port)) {
        if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) {
            fail("the daemon did not start; see /usr/local/etc/tavo-corlen/daemon.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Let the start-up's own work settle; the periodic loops make their first pass much later.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    print_libraries("daemon", corlen::testutil::mapped_libraries(pid));
    const std::string rss = status_field(pid, "VmRSS");
    fmt::print("idle RSS after start: {} (anonymous {}, files {}; target: under 20 MB)\n", rss,
               status_field(pid, "RssAnon"), status_field(pid, "RssFile"));
    std::string threads;
    for (const auto& [name, count] : thread_names(pid)) {
        threads += fmt::format("{}{}{}", threads.empty() ? "" : ", ", name,
                               count > 1 ? fmt::format(" x{}", count) : "");
    }
    fmt::print("threads: {}\n", threads);
    fmt::print("largest resident mappings (kB):\n");
    const auto mappings = resident_by_mapping(pid);
    for (std::size_t i = 0; i < mappings.size() && i < 12; ++i) {
        fmt::print("  {:>7}  {}\n", mappings[i].first, mappings[i].second);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fail("usage: startup_bench PROGRAM EMPTY_PROGRAM");
    }
    const std::string program = fs::absolute(argv[1]);
    const std::string empty = fs::absolute(argv[2]);
    const char* runs_text = std::getenv("CORLEN_BENCH_RUNS");
    const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 200;

    bench_version(program, empty, runs);
    fmt::print("== shared libraries\n");
    print_libraries("tavo-corlen version", loaded_libraries(program));
    print_libraries("empty program", loaded_libraries(empty));
    bench_daemon(program);
    return 0;
}
