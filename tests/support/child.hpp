// Runs the built executable as a child process, as a person or a service manager would.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace corlen::testutil {

// A change to the inherited environment: set `name` to `value`, or remove it when absent.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct ProgramResult {
    int status = -1;  // exit status; -1 when a signal ended it
    int signal = 0;
    std::string out;
    std::string err;
};

// The built `tavo-corlen`.
std::filesystem::path program_path();

// Runs the program with `args` to its end. The environment is inherited minus the variables that
// change the program's output (log filter, colour switches), then `env` applied.
ProgramResult run_program(const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// `run_program` with the built program reached through the path `program`.
ProgramResult run_program_at(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::vector<EnvChange>& env = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The program running in the background with its output going to files; killed when dropped.
class BackgroundProgram {
  public:
    // `program`: another path of the built program (a bind mount of it, say) in place of its own.
    BackgroundProgram(const std::vector<std::string>& args, const std::vector<EnvChange>& env = {},
                      const std::optional<std::filesystem::path>& program = std::nullopt);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const;
    std::string err() const;

    // Waits until standard output holds `text`; false after `timeout`.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void send_signal(int signal) const;
    // Waits for the program to end; the result, or absent after `timeout`.
    std::optional<ProgramResult> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

// A fresh temporary directory, removed with everything in it when dropped.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);

// Whether `condition` holds within `limit`; asked every 10 ms.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the process `pid` has ended: gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid);

// An executable shell script at `path`: "#!/bin/sh", then `body`; a stand-in for a program.
void write_script(const std::filesystem::path& path, const std::string& body);

// `size` bytes that do not compress, the same at every call.
std::string random_bytes(std::size_t size);

// While it lives, a write that would take any file of this process past `bytes` fails with
// EFBIG, as on a full disk (SIGXFSZ stays ignored afterwards). Throws std::runtime_error when the
// limit cannot be set.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::size_t bytes);
    ~FileSizeLimit();  // puts the previous limit back
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit m_saved{};
};

// While it lives, `dir` is read-only, also for root (which ignores permission bits): a read-only
// bind mount of the directory onto itself. Needs the test's private mount namespace. Throws
// std::runtime_error when the mount cannot be made.
class ReadOnlyDir {
  public:
    explicit ReadOnlyDir(std::filesystem::path dir);
    ~ReadOnlyDir();  // makes it writable again
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  private:
    std::filesystem::path m_dir;
};

// Runs `body` in a forked child and gives back the text it returns, so that a reader which would
// block for ever or read without end fails the test instead of hanging it or exhausting the
// machine's memory: the child is ended after `timeout` and its address space may grow by at
// most `memory` bytes (and, in an AddressSanitizer build, by its quarantine of freed blocks). A
// child that does not return gives "<ended by signal N>", "<exit status N>" or
// "<exception: what>".
std::string run_bounded(const std::function<std::string()>& body,
                        std::chrono::seconds timeout = std::chrono::seconds(20),
                        std::size_t memory = std::size_t{1} << 30);

}  // namespace corlen::testutil
