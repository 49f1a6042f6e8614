#include "infra/docker_client.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/docker_cli.hpp"
#include "support/expected.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::CannedResponse;
using testutil::docker_cli;
using testutil::ScopedEnv;

// Only a hang comes near it.
constexpr auto k_generous = 20s;

struct Chunk {
    LogStream stream;
    std::string text;
    bool operator==(const Chunk&) const = default;
};

void PrintTo(const Chunk& chunk, std::ostream* out) {
    static const char* const k_names[] = {"stdin", "stdout", "stderr", "raw"};
    *out << k_names[static_cast<int>(chunk.stream)] << ":" << ::testing::PrintToString(chunk.text);
}

// The chunks of a container's log, or the error that ended the stream with the chunks so far.
struct LogRead {
    error::Result<void> result;
    std::vector<Chunk> chunks;
};

LogRead read_logs(DockerClient& client, std::string_view container, const LogOptions& options) {
    LogRead read;
    read.result =
        client.container_logs(container, options, [&read](LogStream stream, std::string_view text) {
            read.chunks.push_back({stream, std::string(text)});
        });
    return read;
}

const std::string& docker_message(const error::AppError& error) {
    const auto* docker = error.get_if<error::Docker>();
    if (docker == nullptr) {
        ADD_FAILURE() << "not a Docker error: " << error::debug_string(error);
        static const std::string none;
        return none;
    }
    return docker->message;
}

std::string state_of(const std::string& container) {
    return docker_cli({"inspect", "--format", "{{.State.Status}}", container});
}

std::string started_at(const std::string& container) {
    return docker_cli({"inspect", "--format", "{{.State.StartedAt}}", container});
}

// Against the private test engine (scripts/test-docker). Every test starts and ends with no
// containers.
class DockerEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::test_docker_host();
        testutil::remove_all_containers();
        auto client = make_docker_client();
        ASSERT_OK(client);
        m_client = std::move(*client);
    }

    void TearDown() override { testutil::remove_all_containers(); }

    // Runs `script` in a new container without network and waits for it to end.
    static void run_to_end(const std::string& name, const std::string& script,
                           const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"run", "--detach", "--name", name, "--network", "none"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"tavo-brask:1.0", "sh", "-c", script});
        docker_cli(args);
        docker_cli({"wait", name});
    }

    std::unique_ptr<DockerClient> m_client;
};

TEST_F(DockerEngineTest, AnswersPingAndVersion) {
    EXPECT_OK(m_client->ping());
    const auto version = m_client->version();
    ASSERT_OK(version);
    ASSERT_TRUE(version->contains("Version")) << version->dump();
    EXPECT_EQ((*version)["Version"], docker_cli({"version", "--format", "{{.Server.Version}}"}));
    EXPECT_TRUE((*version)["ApiVersion"].is_string()) << version->dump();
}

// The sockets this process has open, by inode.
std::set<std::string> open_sockets() {
    std::set<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.starts_with("socket:")) {
            sockets.insert(target);
        }
    }
    return sockets;
}

TEST_F(DockerEngineTest, PingerKeepsOneConnection) {
    auto pinger = make_docker_pinger();
    ASSERT_OK(pinger);
    const std::set<std::string> before = open_sockets();
    EXPECT_OK((*pinger)->ping());
    const std::set<std::string> kept = open_sockets();
    for (int i = 0; i < 20; ++i) {
        EXPECT_OK((*pinger)->ping());
    }
    // A new connection would show as a socket not seen before (curl keeps a socket pair of its
    // own beside the connection).
    EXPECT_EQ(open_sockets(), kept);
    EXPECT_GT(kept.size(), before.size()) << "the connection stays open between pings";
}

TEST_F(DockerEngineTest, ListsContainersWithNamesImagesAndStates) {
    docker_cli({"run", "--detach", "--name", "backend", "--network", "none", "tavo-brask:1.0",
                "sleep", "1000"});
    docker_cli({"create", "--name", "db", "--network", "none", "mysql:8.0", "sleep", "1000"});
    docker_cli({"run", "--detach", "--tty", "--name", "web", "--network", "none", "nginx:alpine",
                "sleep", "1000"});
    struct Expected {
        std::string image;
        std::string state;
    };
    const std::map<std::string, Expected> expected{
        {"/backend", {"tavo-brask:1.0", "running"}},
        {"/db", {"mysql:8.0", "created"}},
        {"/web", {"nginx:alpine", "running"}},
    };

    const auto all = m_client->list_containers(true);
    ASSERT_OK(all);
    std::map<std::string, Expected> listed;
    for (const auto& container : *all) {
        listed[container["Names"][0].get<std::string>()] = {container["Image"], container["State"]};
    }
    ASSERT_EQ(listed.size(), expected.size()) << all->dump();
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(listed[name].image, want.image);
        EXPECT_EQ(listed[name].state, want.state);
    }

    const auto running = m_client->list_containers(false);
    ASSERT_OK(running);
    std::set<std::string> running_names;
    for (const auto& container : *running) {
        running_names.insert(container["Names"][0].get<std::string>());
    }
    EXPECT_EQ(running_names, (std::set<std::string>{"/backend", "/web"}));
}

TEST_F(DockerEngineTest, StartsStopsAndRestartsContainers) {
    docker_cli(
        {"create", "--name", "backend", "--network", "none", "tavo-brask:1.0", "sleep", "1000"});
    DockerClient& client = *m_client;
    struct Step {
        std::string what;
        std::function<error::Result<void>()> action;
        std::string state_after;
        bool restarts = false;  // the container runs anew: its start time moves
    };
    // Repeating a start or a stop is a success (the engine answers 304).
    const std::vector<Step> steps{
        {"start", [&] { return client.start_container("backend"); }, "running", true},
        {"start again", [&] { return client.start_container("backend"); }, "running"},
        {"restart running", [&] { return client.restart_container("backend", 1); }, "running",
         true},
        {"stop", [&] { return client.stop_container("backend", 1); }, "exited"},
        {"stop again", [&] { return client.stop_container("backend", 1); }, "exited"},
        {"restart stopped", [&] { return client.restart_container("backend", 1); }, "running",
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string started_before = started_at("backend");
        ASSERT_OK(step.action());
        EXPECT_EQ(state_of("backend"), step.state_after);
        EXPECT_EQ(started_at("backend") != started_before, step.restarts);
    }
}

TEST_F(DockerEngineTest, ReadsTheLogOfAContainerWithoutTty) {
    // Three seconds between the early and the late lines, so whole-second since/until bounds
    // fall between them.
    run_to_end("talker",
               "echo out-1; echo err-1 >&2; sleep 3; echo out-2; echo err-2 >&2; sleep 1; "
               "echo out-3");
    const std::regex timestamped(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{9}Z (.*\n)$)");

    // The last second in which an early line was logged.
    std::time_t early = 0;
    for (const Chunk& chunk : read_logs(*m_client, "talker", {}).chunks) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(chunk.text, match, timestamped)) << chunk.text;
        if (match[2] == "out-1\n" || match[2] == "err-1\n") {
            std::tm parts{};
            ::strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
            early = std::max(early, ::timegm(&parts));
        }
    }
    ASSERT_NE(early, 0);

    struct Case {
        std::string name;
        LogOptions options;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    const std::vector<std::string> all_out{"out-1\n", "out-2\n", "out-3\n"};
    const std::vector<std::string> all_err{"err-1\n", "err-2\n"};
    const std::vector<Case> cases{
        {"everything", {}, all_out, all_err},
        {"stdout only", {.stderr_ = false}, all_out, {}},
        {"stderr only", {.stdout_ = false}, {}, all_err},
        {"without timestamps", {.timestamps = false}, all_out, all_err},
        {"tail", {.tail = 3}, {"out-2\n", "out-3\n"}, {"err-2\n"}},
        {"since", {.since = early + 2}, {"out-2\n", "out-3\n"}, {"err-2\n"}},
        {"until", {.until = early + 1}, {"out-1\n"}, {"err-1\n"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const LogRead read = read_logs(*m_client, "talker", test.options);
        ASSERT_OK(read.result);
        std::vector<std::string> out;
        std::vector<std::string> err;
        for (const Chunk& chunk : read.chunks) {
            std::string text = chunk.text;
            std::smatch match;
            if (test.options.timestamps) {
                ASSERT_TRUE(std::regex_match(chunk.text, match, timestamped)) << chunk.text;
                text = match[2];
            }
            ASSERT_NE(chunk.stream, LogStream::raw);
            (chunk.stream == LogStream::stdout_ ? out : err).push_back(text);
        }
        EXPECT_EQ(out, test.out);
        EXPECT_EQ(err, test.err);
    }
}

TEST_F(DockerEngineTest, ReadsTheLogOfATtyContainerAsRawBytes) {
    run_to_end("terminal", "echo tty-out; echo tty-err >&2", {"--tty"});
    const LogRead read = read_logs(*m_client, "terminal", {.timestamps = false});
    ASSERT_OK(read.result);
    std::string text;
    for (const Chunk& chunk : read.chunks) {
        EXPECT_EQ(chunk.stream, LogStream::raw);
        text += chunk.text;
    }
    EXPECT_EQ(text, "tty-out\r\ntty-err\r\n");
}

TEST_F(DockerEngineTest, FollowsTheLogUntilTheContainerEnds) {
    docker_cli({"run", "--detach", "--name", "talker", "--network", "none", "tavo-brask:1.0", "sh",
                "-c", "echo first; sleep 1; echo second"});
    const LogRead read = read_logs(*m_client, "talker", {.follow = true, .timestamps = false});
    ASSERT_OK(read.result);
    EXPECT_EQ(read.chunks, (std::vector<Chunk>{{LogStream::stdout_, "first\n"},
                                               {LogStream::stdout_, "second\n"}}));
    EXPECT_EQ(state_of("talker"), "exited");
}

TEST_F(DockerEngineTest, ThrowingFromOnChunkEndsAFollowedLog) {
    docker_cli({"run", "--detach", "--name", "talker", "--network", "none", "tavo-brask:1.0", "sh",
                "-c", "echo ready; sleep 1000"});
    struct StopReading {};
    const auto start = Clock::now();
    EXPECT_THROW(
        (void)m_client->container_logs("talker", {.follow = true},
                                       [](LogStream, std::string_view) { throw StopReading{}; }),
        StopReading);
    EXPECT_LT(Clock::now() - start, k_generous);
}

TEST_F(DockerEngineTest, UnknownContainerIsANotFoundAnswer) {
    DockerClient& client = *m_client;
    bool chunk_seen = false;
    const std::vector<std::pair<std::string, std::function<error::Result<void>()>>> calls{
        {"start", [&] { return client.start_container("nosuch"); }},
        {"stop", [&] { return client.stop_container("nosuch", 0); }},
        {"restart", [&] { return client.restart_container("nosuch", 0); }},
        {"logs",
         [&] {
             return client.container_logs("nosuch", {},
                                          [&](LogStream, std::string_view) { chunk_seen = true; });
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto result = call();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(docker_message(result.error()),
                  "Docker responded with status code 404: No such container: nosuch");
    }
    EXPECT_FALSE(chunk_seen);
}

TEST_F(DockerEngineTest, ContainerNameCannotReachAnotherPath) {
    docker_cli({"run", "--detach", "--name", "backend", "--network", "none", "tavo-brask:1.0",
                "sleep", "1000"});
    const std::string started = started_at("backend");
    // Sent unescaped, each of these would reach another path: the kill action of "backend",
    // or "backend" itself through dot segments.
    for (const std::string name :
         {"backend/kill?", "backend/kill#", "x/../../containers/backend", "../backend", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(m_client->stop_container(name, 0).has_value());
        EXPECT_FALSE(m_client->restart_container(name, 0).has_value());
    }
    EXPECT_EQ(state_of("backend"), "running");
    EXPECT_EQ(started_at("backend"), started);
}

// Against a fake engine, for the answers the real one does not give on demand.
class FakeDockerEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto client = make_docker_client();
        ASSERT_OK(client);
        m_client = std::move(*client);
    }

    testutil::FakeDockerEngine m_engine;
    ScopedEnv m_host{"DOCKER_HOST", m_engine.docker_host()};
    std::unique_ptr<DockerClient> m_client;
};

std::string frame(char stream, std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string header{stream, 0, 0, 0};
    for (const int shift : {24, 16, 8, 0}) {
        header += static_cast<char>((size >> shift) & 0xff);
    }
    return header + std::string(payload);
}

TEST_F(FakeDockerEngineTest, SendsTheDocumentedRequests) {
    m_engine.on("GET", "/", {.status = 200, .body_pieces = {"[]"}});
    m_engine.on("POST", "/", {.status = 204});
    DockerClient& client = *m_client;
    const std::vector<std::pair<std::function<void()>, std::string>> calls{
        {[&] { (void)client.ping(); }, "GET /v1.41/_ping"},
        {[&] { (void)client.list_containers(true); }, "GET /v1.41/containers/json?all=true"},
        {[&] { (void)client.list_containers(false); }, "GET /v1.41/containers/json?all=false"},
        {[&] { (void)client.start_container("web 1"); }, "POST /v1.41/containers/web%201/start"},
        {[&] { (void)client.stop_container("a/b", 7); }, "POST /v1.41/containers/a%2Fb/stop?t=7"},
        {[&] { (void)client.restart_container("db.x_y-z~", 3); },
         "POST /v1.41/containers/db.x_y-z~/restart?t=3"},
        {[&] { (void)client.container_logs("web", {}, [](LogStream, std::string_view) {}); },
         "GET /v1.41/containers/web/logs?follow=false&stdout=true&stderr=true&since=0"
         "&timestamps=true&tail=100"},
        {[&] {
             (void)client.container_logs("web",
                                         {.follow = true,
                                          .stdout_ = false,
                                          .since = 10,
                                          .until = 20,
                                          .timestamps = false,
                                          .tail = 5},
                                         [](LogStream, std::string_view) {});
         },
         "GET /v1.41/containers/web/logs?follow=true&stdout=false&stderr=true&since=10&until=20"
         "&timestamps=false&tail=5"},
        {[&] { (void)client.version(); }, "GET /v1.41/version"},
    };
    std::vector<std::string> expected;
    for (const auto& [call, request] : calls) {
        call();
        expected.push_back(request);
    }
    EXPECT_EQ(m_engine.requests(), expected);
}

TEST_F(FakeDockerEngineTest, ErrorAnswersCarryTheEngineMessage) {
    struct Case {
        int status;
        std::string content_type;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {500, "application/json", "{\"message\":\"driver failed\"}\n",
         "Docker responded with status code 500: driver failed"},
        {500, "text/plain", "internal failure\n",
         "Docker responded with status code 500: internal failure"},
        {409, "application/json", R"({"error":"other"})",
         R"(Docker responded with status code 409: {"error":"other"})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.body);
        m_engine.on("GET", "/", {test.status, {{"Content-Type", test.content_type}}, {test.body}});
        const auto ping = m_client->ping();
        ASSERT_FALSE(ping.has_value());
        EXPECT_EQ(docker_message(ping.error()), test.message);
        const LogRead logs = read_logs(*m_client, "web", {});
        ASSERT_FALSE(logs.result.has_value());
        EXPECT_EQ(docker_message(logs.result.error()), test.message);
        EXPECT_TRUE(logs.chunks.empty());
    }
}

TEST_F(FakeDockerEngineTest, PingerConnectsAgainWhenTheEngineClosed) {
    auto pinger = make_docker_pinger();
    ASSERT_OK(pinger);
    m_engine.on("GET", "/v1.41/_ping", {.status = 200, .body_pieces = {"OK"}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_OK((*pinger)->ping());
    }
    m_engine.on("GET", "/v1.41/_ping", {.status = 500, .body_pieces = {R"({"message":"down"})"}});
    const auto failed = (*pinger)->ping();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(docker_message(failed.error()), "Docker responded with status code 500: down");
    EXPECT_EQ(m_engine.requests().size(), 4U);
}

TEST_F(FakeDockerEngineTest, ContainerListMustBeAJsonArray) {
    for (const std::string body : {R"({"Id":"abc"})", "not json"}) {
        SCOPED_TRACE(body);
        m_engine.on("GET", "/v1.41/containers/json", {.body_pieces = {body}});
        const auto list = m_client->list_containers(true);
        ASSERT_FALSE(list.has_value());
        EXPECT_TRUE(list.error().is<error::Docker>());
    }
}

TEST_F(FakeDockerEngineTest, SplitsLogStreamsWhateverTheReadBoundaries) {
    const std::string first = frame(1, "first line\n");
    const std::string second = frame(2, "second line\n");
    const std::string third = frame(0, "third line\n");
    // A header split after three bytes, then after five; two frames and a half in one read.
    const std::vector<std::string> awkward{first.substr(0, 3), first.substr(3, 5),
                                           first.substr(8) + second + third.substr(0, 6),
                                           third.substr(6)};
    const std::vector<Chunk> frames{{LogStream::stdout_, "first line\n"},
                                    {LogStream::stderr_, "second line\n"},
                                    {LogStream::stdin_, "third line\n"}};
    const std::string frame_like = frame(1, "looks like a frame");
    struct Case {
        std::string name;
        std::string content_type;  // empty: none, as Docker 20.10 sends
        std::vector<std::string> pieces;
        std::vector<Chunk> chunks;  // adjacent raw pieces joined
        std::string error;          // empty: success; else a part of the message
    };
    const std::vector<Case> cases{
        {"frames, no content type", "", awkward, frames, ""},
        {"frames, multiplexed content type", "application/vnd.docker.multiplexed-stream", awkward,
         frames, ""},
        {"text, no content type",
         "",
         {"2026-01-01T00:00", ":00Z plain\r\n"},
         {{LogStream::raw, "2026-01-01T00:00:00Z plain\r\n"}},
         ""},
        {"raw content type wins over frame-like bytes",
         "application/vnd.docker.raw-stream",
         {frame_like.substr(0, 5), frame_like.substr(5)},
         {{LogStream::raw, frame_like}},
         ""},
        {"empty stream", "", {}, {}, ""},
        {"stream ends inside a frame",
         "",
         {first, second.substr(0, 10)},
         {{LogStream::stdout_, "first line\n"}},
         "ended in the middle of a frame"},
        {"stream ends inside a header",
         "",
         {first, second.substr(0, 3)},
         {{LogStream::stdout_, "first line\n"}},
         "ended in the middle of a frame"},
        {"unframed text after a frame",
         "",
         {first, "Error grabbing logs: gone\n"},
         {{LogStream::stdout_, "first line\n"}},
         "malformed frame"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CannedResponse response{.body_pieces = test.pieces, .pause = 20ms};
        if (!test.content_type.empty()) {
            response.headers = {{"Content-Type", test.content_type}};
        }
        m_engine.on("GET", "/v1.41/containers/web/logs", response);
        LogRead read = read_logs(*m_client, "web", {});
        std::vector<Chunk> joined;
        for (Chunk& chunk : read.chunks) {
            if (chunk.stream == LogStream::raw && !joined.empty() &&
                joined.back().stream == LogStream::raw) {
                joined.back().text += chunk.text;
            } else {
                joined.push_back(std::move(chunk));
            }
        }
        EXPECT_EQ(joined, test.chunks);
        if (test.error.empty()) {
            EXPECT_OK(read.result);
        } else {
            ASSERT_FALSE(read.result.has_value());
            EXPECT_NE(docker_message(read.result.error()).find(test.error), std::string::npos)
                << docker_message(read.result.error());
        }
    }
}

TEST_F(FakeDockerEngineTest, ConnectionLostMidBodyIsAnError) {
    m_engine.on("GET", "/v1.41/containers/web/logs",
                {.body_pieces = {frame(1, "partial\n")}, .drop_after_body = true});
    const LogRead read = read_logs(*m_client, "web", {});
    EXPECT_EQ(read.chunks, (std::vector<Chunk>{{LogStream::stdout_, "partial\n"}}));
    ASSERT_FALSE(read.result.has_value());
    EXPECT_FALSE(docker_message(read.result.error()).empty());

    m_engine.on("GET", "/v1.41/containers/json", {.body_pieces = {"[]"}, .drop_after_body = true});
    const auto list = m_client->list_containers(true);
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().is<error::Docker>());
}

TEST(DockerHostTest, OnlyAUnixAddressChoosesTheSocketAndAnyOtherIsRefused) {
    struct Case {
        std::optional<std::string> docker_host;
        std::string socket_or_error;
    };
    const std::string local_only =
        "is not supported: the Docker engine is reached only through a local socket "
        "(unix:///path/to/docker.sock)";
    const Case cases[] = {
        {"unix:///run/other/docker.sock", "/run/other/docker.sock"},
        {"", "/var/run/docker.sock"},
        {std::nullopt, "/var/run/docker.sock"},
        // Never the default socket in their place: that could be another engine.
        {"tcp://127.0.0.1:2375", "DOCKER_HOST names a tcp:// address, which " + local_only},
        {"ssh://admin:secret@host", "DOCKER_HOST names a ssh:// address, which " + local_only},
        {"/run/other/docker.sock",
         "DOCKER_HOST must be a local socket address (unix:///path/to/docker.sock)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.docker_host.value_or("(unset)"));
        const ScopedEnv host("DOCKER_HOST", test.docker_host);
        const auto path = docker_socket_path();
        EXPECT_EQ(path ? *path : docker_message(path.error()), test.socket_or_error);
        if (!path) {
            const auto client = make_docker_client();
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(docker_message(client.error()), test.socket_or_error);
            EXPECT_FALSE(make_docker_pinger().has_value());
        }
    }
}

TEST(DockerHostTest, UnusableSocketPathIsRefused) {
    for (const std::string& host : {std::string("unix://"), "unix:///" + std::string(200, 'x')}) {
        SCOPED_TRACE(host);
        const ScopedEnv env("DOCKER_HOST", host);
        const auto client = make_docker_client();
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(client.error().is<error::Docker>());
    }
}

}  // namespace
}  // namespace corlen::infra
