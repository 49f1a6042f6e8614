#include "services/native/native.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "infra/logging.hpp"
#include "services/service_fixtures.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/java_service.hpp"
#include "support/network.hpp"

namespace corlen::services::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::read_file;

// Each test runs in its own mount namespace with an empty /opt/tavo and no corlen.toml, so the
// default directories are the test's own.
const fs::path k_jars = "/opt/tavo/jars";
const fs::path k_logs = "/opt/tavo/logs";
const fs::path k_env = "/opt/tavo/env";
const fs::path k_pid_file = "/opt/tavo/logs/tavo-brask.pid";
const fs::path k_service_log = "/opt/tavo/logs/tavo-brask.log";

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

template <class T>
std::string error_of(const error::Result<T>& result) {
    return result ? "success" : error::debug_string(result.error());
}

bool process_gone(std::uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// A pid that was ours and has been reaped, so nothing answers to it.
std::uint32_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

std::string proc_file(std::uint32_t pid, std::string_view name) {
    return read_file(fs::path("/proc") / std::to_string(pid) / name);
}

std::vector<std::string> command_line(std::uint32_t pid) {
    std::vector<std::string> words;
    std::istringstream in(proc_file(pid, "cmdline"));
    for (std::string word; std::getline(in, word, '\0');) {
        words.push_back(word);
    }
    return words;
}

pid_t parent_of(std::uint32_t pid) {
    const std::string stat = proc_file(pid, "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// Kills every other process in this test's mount namespace: they can only be services it started,
// tracked or not, while a pid reused since by another test's process is left alone.
void kill_processes_started_here() {
    std::error_code error;
    const auto ours = fs::read_symlink("/proc/self/ns/mnt", error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            name == std::to_string(::getpid())) {
            continue;
        }
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "ns/mnt", gone) == ours && !gone) {
            ::kill(std::stoi(name), SIGKILL);
        }
    }
}

// Tests that run the Java fixture as tavo-brask on port 8081 in a network of their own, with the
// program's log going to a file they can read.
class JavaServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::enter_private_network();
        std::vector<std::string> warnings;
        ASSERT_OK(infra::log::install_file(m_dir.path() / "corlen.log",
                                           infra::log::program_filter(std::nullopt, warnings)));
        write_file(k_env / "general.env", "SERVER_PORT=8081\n");
    }

    void TearDown() override { kill_processes_started_here(); }

    static testutil::InstalledJavaService install(std::string_view name = "tavo-brask",
                                                  std::string_view java_version = "21") {
        return testutil::install_java_service(testutil::health_service_jar(), name, java_version);
    }

    // Starts tavo-brask and waits until it serves; its pid, or 0 after a reported failure.
    std::uint32_t start_and_wait() {
        const auto started = start_native_service("tavo-brask", m_config);
        EXPECT_OK(started);
        const auto pid = read_pid(m_config, "tavo-brask");
        if (!started || !pid) {
            ADD_FAILURE() << "no PID file after start";
            return 0;
        }
        const auto listening = occurrences(read_file(k_service_log), "listening on 8081");
        if (!testutil::eventually(
                [&] {
                    return occurrences(read_file(k_service_log), "listening on 8081") > listening;
                },
                30s)) {
            ADD_FAILURE() << "the service never listened; its log:\n" << read_file(k_service_log);
        }
        return *pid;
    }

    std::string program_log() const { return read_file(m_dir.path() / "corlen.log"); }

    const config::CorlenConfig m_config = config::default_config();
    testutil::TempDir m_dir;
};

class NativeStartTest : public JavaServiceTest {};
class NativeStopTest : public JavaServiceTest {};
class NativeListTest : public JavaServiceTest {};

TEST_F(NativeStartTest, RunsJarDetachedWithMergedEnvironmentAndAppendsToItsLog) {
    const auto installed = install();
    write_file(k_env / "general.env",
               "SERVER_PORT=8081\n"
               "# COMMENTED=1\n"
               "  KEY = a=b  \n"
               "NOEQUALS\n"
               "\n"
               "LATER=first\n"
               "LATER=second\n"
               "BY_FILE=general\n");
    write_file(k_env / "database.env", "BY_FILE=database\r\nQUOTED=\"x y\"\n");
    write_file(k_env / "rabbitmq.env", "BY_FILE=rabbitmq\n");
    ::umask(0002);

    const std::uint32_t pid = start_and_wait();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(read_file(k_pid_file), std::to_string(pid));
    EXPECT_TRUE(is_pid_alive(pid));
    EXPECT_NE(parent_of(pid), ::getpid());
    const pid_t waited = ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    const int wait_error = errno;
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(wait_error, ECHILD);
    EXPECT_EQ(command_line(pid), (std::vector<std::string>{installed.runtime.string(), "-jar",
                                                           installed.jar.string()}));
    struct stat status {};
    ASSERT_EQ(::stat(k_service_log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0664u);

    const std::string output = read_file(k_service_log);
    for (const std::string_view line :
         {"env KEY=a=b\n", "env LATER=second\n", "env BY_FILE=rabbitmq\n", "env QUOTED=\"x y\"\n",
          "env SERVER_PORT=8081\n", "env PATH=", "args 0\n"}) {
        EXPECT_EQ(occurrences(output, line), 1u) << line << " in:\n" << output;
    }
    EXPECT_EQ(occurrences(output, "COMMENTED"), 0u);
    EXPECT_EQ(occurrences(output, "NOEQUALS"), 0u);
    EXPECT_NE(program_log().find(fmt::format("Started tavo-brask (PID {})", pid)),
              std::string::npos);

    ASSERT_OK(stop_native_service("tavo-brask", m_config, 20s, 100ms));
    const std::uint32_t second = start_and_wait();
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, pid);
    EXPECT_EQ(occurrences(read_file(k_service_log), "listening on 8081"), 2u);
}

TEST_F(NativeStartTest, RefusesWhileRunningAndReplacesAStalePidFile) {
    install();
    write_file(k_pid_file, std::to_string(dead_pid()));
    const std::uint32_t pid = start_and_wait();
    ASSERT_NE(pid, 0u);

    EXPECT_EQ(error_of(start_native_service("tavo-brask", m_config)),
              fmt::format("Validation(\"Service tavo-brask is already running (PID {})\")", pid));
    EXPECT_EQ(read_file(k_pid_file), std::to_string(pid));
}

TEST_F(NativeStartTest, RefusesUnknownNamesBeforeTouchingAnything) {
    install();
    // Where "../jars/tavo-brask" would find its PID file: a stale one would be removed.
    write_file(k_jars / "tavo-brask.pid", std::to_string(dead_pid()));
    const auto snapshot = [] {
        std::vector<fs::path> entries(fs::recursive_directory_iterator("/opt/tavo"), {});
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const auto before = snapshot();
    for (const std::string_view name :
         {"tavo-quillet", "frontend", "../jars/tavo-brask", "../../etc/x", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(start_native_service(name, m_config)),
                  fmt::format("Validation(\"Unknown service: {}\")", name));
        if (name != "tavo-quillet") {
            EXPECT_EQ(error_of(stop_native_service(name, m_config)),
                      fmt::format("Validation(\"Unknown service: {}\")", name));
        }
    }
    EXPECT_EQ(snapshot(), before);
}

// Whoever owns the log folder may plant a link or a FIFO at a service's log name: the start is
// refused, without writing through the link or waiting on the FIFO, and no service runs.
TEST_F(NativeStartTest, ALinkOrFifoAtTheLogsNameIsRefused) {
    install();
    const testutil::TempDir outside;
    const fs::path victim = outside.path() / "victim";
    write_file(victim, "root's own");
    fs::create_directories(k_logs);
    fs::create_symlink(victim, k_service_log);
    const auto refusal = [this] {
        const auto started = start_native_service("tavo-brask", m_config);
        return started ? "started" : error::app_error_display(started.error());
    };
    EXPECT_EQ(refusal(), "File operation failed: " + k_service_log.string() +
                             " is a link where the program keeps a file: it is not followed");
    fs::remove(k_service_log);
    ASSERT_EQ(::mkfifo(k_service_log.c_str(), 0666), 0);
    const std::string fifo = testutil::run_bounded(refusal, 20s);
    EXPECT_TRUE(fifo.starts_with("File operation failed: " + k_service_log.string() + ": "))
        << fifo;
    EXPECT_EQ(read_file(victim), "root's own");
    EXPECT_FALSE(fs::exists(k_pid_file));
}

TEST_F(NativeStartTest, ReportsAMissingRuntimeOrJar) {
    const struct {
        std::string_view name;
        std::string_view java_version;  // of the runtime installed
        bool jar;
        std::string expected;
    } cases[] = {
        {"tavo-auth", "21", true, R"(NotFound("JRE 25 not found. Run `tavo pull-jars` first."))"},
        {"tavo-brask", "21", false,
         "NotFound(\"JAR for tavo-brask not found at /opt/tavo/jars/tavo-brask.jar. "
         "Run `tavo pull-jars` first.\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installed = install(c.name, c.java_version);
        if (!c.jar) {
            fs::remove(installed.jar);
        }
        EXPECT_EQ(error_of(start_native_service(c.name, m_config)), c.expected);
        EXPECT_FALSE(fs::exists(k_logs));
    }
}

TEST_F(NativeStopTest, EndsAServiceWithSigtermAndRemovesItsPidFile) {
    install();
    const std::uint32_t pid = start_and_wait();
    ASSERT_NE(pid, 0u);

    ASSERT_OK(stop_native_service("tavo-brask", m_config, 20s, 100ms));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(fs::exists(k_pid_file));
    EXPECT_NE(read_file(k_service_log).find("stopping\n"), std::string::npos)
        << "the shutdown hook did not run";
    const std::string log = program_log();
    EXPECT_NE(log.find(fmt::format("Stopping tavo-brask (PID {})...", pid)), std::string::npos);
    EXPECT_NE(log.find("Stopped tavo-brask"), std::string::npos);
    EXPECT_EQ(log.find("SIGKILL"), std::string::npos) << log;
}

TEST_F(NativeStopTest, KillsAServiceThatIgnoresSigtermAfterTheGrace) {
    install();
    write_file(k_env / "general.env", "SERVER_PORT=8081\nIGNORE_TERM=1\n");
    const std::uint32_t pid = start_and_wait();
    ASSERT_NE(pid, 0u);

    ASSERT_OK(stop_native_service("tavo-brask", m_config, 1s, 100ms));
    EXPECT_FALSE(fs::exists(k_pid_file));
    EXPECT_TRUE(testutil::eventually([pid] { return process_gone(pid); }, 30s));
    EXPECT_EQ(read_file(k_service_log).find("stopping\n"), std::string::npos);
    EXPECT_NE(program_log().find(
                  fmt::format("tavo-brask (PID {}) did not stop within 1s, sending SIGKILL", pid)),
              std::string::npos)
        << program_log();
}

// The service runs as root while the caller, a child of this test, runs as nobody: the stop must
// say at once that it cannot signal the process, instead of waiting out the grace and calling
// the still running process stopped.
TEST_F(NativeStopTest, ReportsAProcessItMayNotSignal) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const pid_t service = ::fork();
    if (service == 0) {
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(service, 0);
    write_file(k_pid_file, std::to_string(service));
    int result_pipe[2];
    ASSERT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
    const pid_t caller = ::fork();
    if (caller == 0) {
        ::close(result_pipe[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        const std::string outcome =
            error_of(stop_native_service("tavo-brask", m_config, 3s, 100ms));
        const bool written = ::write(result_pipe[1], outcome.data(), outcome.size()) ==
                             static_cast<ssize_t>(outcome.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(result_pipe[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t count; (count = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;) {
        outcome.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(result_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(outcome, fmt::format("PermissionDenied(\"Cannot stop tavo-brask (PID {}): Operation "
                                   "not permitted\")",
                                   service));
    EXPECT_EQ(::kill(service, 0), 0) << "the service no longer runs";
    EXPECT_EQ(read_file(k_pid_file), std::to_string(service));
    EXPECT_EQ(program_log().find("SIGKILL"), std::string::npos) << program_log();
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
}

TEST_F(NativeStopTest, WithoutALiveProcess) {
    EXPECT_EQ(error_of(stop_native_service("tavo-brask", m_config)),
              R"(NotFound("No PID file for tavo-brask. Is it running?"))");

    write_file(k_pid_file, std::to_string(dead_pid()));
    ASSERT_OK(stop_native_service("tavo-brask", m_config));
    EXPECT_FALSE(fs::exists(k_pid_file));
    EXPECT_EQ(program_log().find("Stop"), std::string::npos);
}

TEST(NativePidTest, ReadPidAcceptsOnlyAPositiveDecimal) {
    const config::CorlenConfig config = config::default_config();
    EXPECT_EQ(read_pid(config, "tavo-brask"), std::nullopt) << "no PID file";
    const struct {
        std::string_view content;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {" 42\n", 42},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"++7", std::nullopt},
        {"4 2", std::nullopt},
        {"42abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
        write_file(k_pid_file, c.content);
        EXPECT_EQ(read_pid(config, "tavo-brask"), c.expected);
    }
}

TEST(NativePidTest, IsPidAliveFollowsTheProcess) {
    EXPECT_TRUE(is_pid_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(is_pid_alive(dead_pid()));
    // kill() would read these as process groups, ours among them.
    EXPECT_FALSE(is_pid_alive(0));
    EXPECT_FALSE(is_pid_alive(2147483648u));
}

TEST(NativePidTest, IsPidAliveCountsAProcessWeMayNotSignal) {
    // An unprivileged child looks at its root parent: kill(0) fails with EPERM there.
    const pid_t child = ::fork();
    if (child == 0) {
        const auto parent = static_cast<std::uint32_t>(::getppid());
        if (::setuid(65534) != 0) {
            ::_exit(3);
        }
        if (::kill(static_cast<pid_t>(parent), 0) == 0 || errno != EPERM) {
            ::_exit(2);
        }
        ::_exit(is_pid_alive(parent) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: counted dead; 2: no EPERM; 3: setuid failed";
}

TEST(NativeNamesTest, ImageTagVersionIsTheTextAfterTheLastColon) {
    const struct {
        std::string_view image;
        std::string_view expected;
    } cases[] = {
        {"registry/tavo-brask:1.4.2", "1.4.2"},
        {"host:5000/image", "5000/image"},
        {"host:5000/image:2.0", "2.0"},
        {"tavo-brask", "unknown"},
        {"tavo-brask:", "unknown"},
        {"tavo-brask:latest", "unknown"},
        {"", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_tag_version(c.image), c.expected) << c.image;
    }
}

constexpr std::string_view k_meta_json =
    R"({"service":"tavo-brask","short_sha":"a1b2c3d","commit_sha":"a1b2c3d4e5f6",)"
    R"("build_id":"b-17","built_at":"2025-01-31T09:05:07Z","jar_file":"tavo-brask-1.4.2.jar",)"
    R"("original_jar":"brask-0.0.1-SNAPSHOT.jar","java_version":"21")";

const JarBuildMeta k_meta{
    .service = "tavo-brask",
    .short_sha = "a1b2c3d",
    .commit_sha = "a1b2c3d4e5f6",
    .build_id = "b-17",
    .built_at = "2025-01-31T09:05:07Z",
    .jar_file = "tavo-brask-1.4.2.jar",
    .original_jar = "brask-0.0.1-SNAPSHOT.jar",
    .java_version = "21",
};

TEST(NativeMetaTest, ParseLocalJarMeta) {
    JarBuildMeta with_extras = k_meta;
    with_extras.artifact = "brask";
    with_extras.type = "release";
    const std::string base(k_meta_json);
    const struct {
        std::string label;
        std::string text;
        std::variant<JarBuildMeta, std::string> expected;  // the record or the error
    } cases[] = {
        {"required keys only", base + "}", k_meta},
        {"optional and unknown keys",
         base + R"(,"artifact":"brask","type":"release","size":12,"extra":{"a":[1]}})",
         with_extras},
        {"null optionals", base + R"(,"artifact":null,"type":null})", k_meta},
        {"missing built_at",
         R"({"service":"s","short_sha":"s","commit_sha":"c","build_id":"b","jar_file":"j",)"
         R"("original_jar":"o","java_version":"21"})",
         "Json(\"missing field `built_at`\")"},
        {"duplicate key", base + R"(,"service":"again"})", "Json(\"duplicate field `service`\")"},
        {"integer for a string", base + R"(,"artifact":5})",
         "Json(\"invalid type: integer `5`, expected a string\")"},
        {"null for a required key", R"({"service":null})",
         "Json(\"invalid type: null, expected a string\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = parse_local_jar_meta(c.text);
        if (const auto* meta = std::get_if<JarBuildMeta>(&c.expected)) {
            ASSERT_OK(parsed);
            EXPECT_EQ(*parsed, *meta);
        } else {
            EXPECT_EQ(error_of(parsed), std::get<std::string>(c.expected));
        }
    }
    for (const std::string_view text : {"[]", "\"x\"", "{", ""}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_local_jar_meta(text);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().is<error::Json>()) << error_of(parsed);
    }
}

TEST(NativeMetaTest, ReadLocalJarMetaBesideTheJar) {
    const auto read = [] { return read_local_jar_meta("tavo-brask"); };
    ASSERT_OK(read());
    EXPECT_EQ(*read(), std::nullopt);

    write_file(k_jars / "tavo-brask.meta.json", std::string(k_meta_json) + "}");
    ASSERT_OK(read());
    EXPECT_EQ(*read(), k_meta);

    write_file(k_jars / "tavo-brask.meta.json", "{\"service\":");
    ASSERT_FALSE(read());
    EXPECT_TRUE(read().error().is<error::Json>()) << error_of(read());
}

TEST(NativeMetaTest, ReadLocalJarMetaRefusesANameOutsideTheServices) {
    // Where "../x" would lead: a valid record there must not be read.
    write_file(k_jars.parent_path() / "x.meta.json", std::string(k_meta_json) + "}");
    EXPECT_EQ(error_of(read_local_jar_meta("../x")), "Validation(\"Unknown service: ../x\")");
}

class NativeProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { testutil::enter_private_network(); }
};

TEST_F(NativeProbeTest, HealthFollowsStatusAndBody) {
    const struct {
        std::string label;
        int status;
        std::string body;
        std::string content_type;
        bool truncated;
        HealthStatus expected;
    } cases[] = {
        {"plain text", 200, "OK", "text/plain", false, HealthStatus::healthy},
        {"status UP", 200, R"({"status":"UP","components":{}})", "application/json", false,
         HealthStatus::healthy},
        {"status DOWN", 200, R"({"status":"DOWN"})", "application/json", false,
         HealthStatus::unhealthy},
        {"lower-case up", 200, R"({"status":"up"})", "application/json", false,
         HealthStatus::unhealthy},
        {"status not a string", 200, R"({"status":true})", "application/json", false,
         HealthStatus::unhealthy},
        {"no status", 200, R"({"groups":[]})", "application/json", false, HealthStatus::unhealthy},
        {"array", 200, R"(["UP"])", "application/json", false, HealthStatus::unhealthy},
        {"number", 200, "1", "application/json", false, HealthStatus::unhealthy},
        {"server error", 500, R"({"status":"UP"})", "application/json", false,
         HealthStatus::unhealthy},
        {"redirect", 302, "", "text/plain", false, HealthStatus::unhealthy},
        {"cut short", 200, R"({"status":"UP"})", "application/json", true, HealthStatus::unhealthy},
    };
    std::atomic<std::size_t> current{0};
    HttpStub server(8081, [&](const httplib::Request&, httplib::Response& response) {
        const auto& c = cases[current.load()];
        response.status = c.status;
        if (!c.truncated) {
            response.set_content(c.body, c.content_type.c_str());
            return;
        }
        // Promises more than it sends, then drops the connection.
        response.set_content_provider(
            c.body.size() + 100, c.content_type.c_str(),
            [body = c.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write(body.data(), body.size());
                return false;
            });
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        current = i;
        const HealthAnswer answer = probe_native_health("tavo-brask", 8081, 5s);
        EXPECT_EQ(answer.name, "tavo-brask");
        EXPECT_EQ(answer.health, cases[i].expected);
        EXPECT_LT(answer.elapsed_ms, 5000u);
    }
}

TEST_F(NativeProbeTest, NoAnswerLeavesHealthAbsent) {
    EXPECT_EQ(probe_native_health("tavo-brask", 8081, 1s).health, std::nullopt) << "no listener";

    HttpStub slow(8081, [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(1500ms);
        response.set_content(R"({"status":"UP"})", "application/json");
    });
    EXPECT_EQ(probe_native_health("tavo-brask", 8081, 300ms).health, std::nullopt) << "too slow";
}

ServiceInfo record(std::string name, std::string image, ServiceStatus status, std::string ports) {
    return ServiceInfo{.name = std::move(name),
                       .image = std::move(image),
                       .status = status,
                       .ports = {std::move(ports)}};
}

TEST_F(NativeListTest, NothingInstalled) {
    const std::vector<ServiceInfo> expected = {
        record("tavo-brask", "not installed", ServiceStatus::error, "8081:8081"),
        record("tavo-wexa", "not installed", ServiceStatus::error, "8082:8082"),
        record("tavo-pacs", "not installed", ServiceStatus::error, "8083:8083"),
        record("tavo-auth", "not installed", ServiceStatus::error, "8095:8095"),
        record("tavo-dravi", "not installed", ServiceStatus::error, "8087:8087"),
        record("tavo-pelto", "not installed", ServiceStatus::error, "8084:8084"),
        record("tavo-comm", "not installed", ServiceStatus::error, "8085:8085"),
        record("tavo-realtime", "not installed", ServiceStatus::error, "8086:8086"),
        record("tavo-bridge", "not installed", ServiceStatus::error, "8094:8094"),
        record("tavo-sendal", "not installed", ServiceStatus::error, "8096:8096"),
        record("tavo-integration", "not installed", ServiceStatus::error, "8088:8088"),
        record("tavo-quillet", "angular", ServiceStatus::error, ""),
    };
    EXPECT_EQ(list_native_services(m_config), expected);
}

TEST_F(NativeListTest, RunningServiceIsProbedAndNamedByItsBuild) {
    install();
    install("tavo-wexa");
    write_file(k_jars / "tavo-brask.meta.json", std::string(k_meta_json) + "}");
    write_file(k_jars / "tavo-wexa.meta.json", "not json");
    write_file(k_logs / "tavo-auth.pid", std::to_string(dead_pid()));
    fs::create_directories(k_env / "database.env");  // unreadable: skipped
    const std::uint32_t pid = start_and_wait();
    ASSERT_NE(pid, 0u);

    const auto services = list_native_services(m_config);
    ASSERT_EQ(services.size(), 12u);
    ServiceInfo brask =
        record("tavo-brask", "tavo-brask-1.4.2.jar@a1b2c3d", ServiceStatus::running, "8081:8081");
    brask.container_name = fmt::format("PID:{}", pid);
    brask.health = HealthStatus::healthy;
    ASSERT_TRUE(services[0].health_response_ms.has_value());
    EXPECT_LT(*services[0].health_response_ms, 5000u);
    brask.health_response_ms = services[0].health_response_ms;
    EXPECT_EQ(services[0], brask);
    EXPECT_EQ(services[1],
              record("tavo-wexa", "not installed", ServiceStatus::stopped, "8082:8082"));
    EXPECT_EQ(services[3], record("tavo-auth", "not installed", ServiceStatus::error, "8095:8095"));
}

}  // namespace
}  // namespace corlen::services::native
