// The health route's figures and the answer conventions, in process.
#include "daemon/routes/system_routes.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/http/answers.hpp"
#include "daemon/routes/config_answer.hpp"
#include "support/child.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;

// The health answer of the route through `probe`, once it comes.
std::future<http::Response> ask_health(const std::shared_ptr<EngineProbe>& probe,
                                       DaemonState state) {
    auto answered = std::make_shared<std::promise<http::Response>>();
    auto response = answered->get_future();
    route_health(probe)(
        RouteInput{std::make_shared<const DaemonState>(std::move(state)), {}, {}, {}, {}},
        Responder([answered](http::Response sent) { answered->set_value(std::move(sent)); }));
    return response;
}

http::Response health(const std::shared_ptr<EngineProbe>& probe, DaemonState state) {
    return ask_health(probe, std::move(state)).get();
}

TEST(SystemRoutesTest, HealthCountsWholeSecondsAndReportsNoEngine) {
    infra::BlockingPool pool;
    // Whole seconds: 90 for as long as the answer takes under a second, on a busy machine too.
    const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(90'001);
    for (const char* host : {"unix:///nonexistent/docker.sock", "tcp://127.0.0.1:2375"}) {
        SCOPED_TRACE(host);
        const testutil::ScopedEnv no_engine("DOCKER_HOST", host);
        const http::Response response =
            health(std::make_shared<EngineProbe>(pool), DaemonState{"k", started});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(
            response.body,
            R"({"status":"ok","version":"0.3.11","uptime_seconds":90,"docker_connected":false})");
    }
}

// Health requests that come while a ping is under way take its outcome: an engine that hangs
// holds one thread and one connection, however many ask.
TEST(SystemRoutesTest, ConcurrentHealthRequestsShareOnePing) {
    std::latch release(1);  // outlives the engine's thread, which waits on it
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping",
              {.body_pieces = {"OK"}, .before_answer = [&] { release.wait(); }});
    const testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    infra::BlockingPool pool;
    const auto probe = std::make_shared<EngineProbe>(pool, 0ms);
    const DaemonState state{"k", std::chrono::steady_clock::now()};
    std::vector<std::future<http::Response>> answers;
    answers.push_back(ask_health(probe, state));
    ASSERT_TRUE(testutil::eventually([&] { return engine.requests().size() == 1; }));
    for (int i = 0; i < 50; ++i) {
        answers.push_back(ask_health(probe, state));
    }
    release.count_down();
    for (auto& answer : answers) {
        EXPECT_NE(answer.get().body.find(R"("docker_connected":true)"), std::string::npos);
    }
    EXPECT_EQ(engine.requests().size(), 1U);
    // The next request pings again.
    EXPECT_NE(health(probe, state).body.find(R"("docker_connected":true)"), std::string::npos);
    EXPECT_EQ(engine.requests().size(), 2U);
}

// A request soon after a ping takes its outcome at once, on its own thread; later ones ping again.
TEST(SystemRoutesTest, HealthRequestsRightAfterAPingTakeItsOutcome) {
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping", {.body_pieces = {"OK"}});
    const testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    infra::BlockingPool pool;
    const DaemonState state{"k", std::chrono::steady_clock::now()};
    const auto kept = std::make_shared<EngineProbe>(pool, 1h);
    EXPECT_NE(health(kept, state).body.find(R"("docker_connected":true)"), std::string::npos);
    ASSERT_EQ(engine.requests().size(), 1U);
    for (int i = 0; i < 10; ++i) {
        auto answer = ask_health(kept, state);
        ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "answered at once";
        EXPECT_NE(answer.get().body.find(R"("docker_connected":true)"), std::string::npos);
    }
    EXPECT_EQ(engine.requests().size(), 1U);
    const auto fresh = std::make_shared<EngineProbe>(pool, 0ms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(health(fresh, state).body.find(R"("docker_connected":true)"), std::string::npos);
    }
    EXPECT_EQ(engine.requests().size(), 4U);
}

// The hospital code of the configuration, counting the answers made.
int g_answers_made = 0;
http::Response code_answer(const error::Result<config::CorlenConfig>& loaded) {
    ++g_answers_made;
    return http::text_response(200, loaded ? loaded->hospital_code : "error");
}

void write_code(const std::filesystem::path& path, std::string_view code) {
    std::ofstream(path, std::ios::trunc) << "hospital_code = \"" << code << "\"\n";
}

// The answer kept from corlen.toml follows every change of the file, also one of the same size
// written in place, and a file changed in the last seconds is read at each request.
TEST(SystemRoutesTest, ConfigurationAnswerFollowsEveryChangeOfTheFile) {
    const std::filesystem::path path = config::config_file_path();
    std::filesystem::create_directories(path.parent_path());
    write_code(path, "AAAA");
    std::this_thread::sleep_for(2500ms);  // old enough to be kept
    EXPECT_EQ(config_answer(code_answer).body, "AAAA");
    EXPECT_EQ(config_answer(code_answer).body, "AAAA");
    EXPECT_EQ(g_answers_made, 1) << "kept";
    write_code(path, "BBBB");  // in place, same size
    EXPECT_EQ(config_answer(code_answer).body, "BBBB");
    EXPECT_EQ(config_answer(code_answer).body, "BBBB");
    EXPECT_EQ(g_answers_made, 3) << "read again while recent";
    const std::filesystem::path other = path.string() + ".new";
    write_code(other, "CCCC");
    std::filesystem::rename(other, path);
    EXPECT_EQ(config_answer(code_answer).body, "CCCC");
    std::filesystem::remove(path);
    EXPECT_EQ(config_answer(code_answer).body, "");
    std::ofstream(path) << "hospital_code = [";
    EXPECT_EQ(config_answer(code_answer).body, "error");
}

TEST(SystemRoutesTest, ConfigurationLosesOnlyItsSecrets) {
    config::CorlenConfig config = config::default_config();
    config.mysql_password = "pw";
    config.hospital_code = "H";
    EXPECT_EQ(without_secrets(config).mysql_password, "");
    EXPECT_FALSE(without_secrets(config).daemon.has_value()) << "no daemon table is made up";
    config.daemon = config::default_daemon_config();
    config.daemon->api_key = "key";
    config.daemon->port = 1;
    config::CorlenConfig expected = config;
    expected.mysql_password.clear();
    expected.daemon->api_key.clear();
    EXPECT_EQ(without_secrets(config), expected);
}

TEST(AnswersTest, JsonConventions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const http::Response numbers =
        json_answer({{"b", 1.5}, {"a", nan}, {"c", std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(numbers.body, R"({"b":1.5,"a":null,"c":null})");
    EXPECT_EQ(numbers.header("content-type"), "application/json");
    EXPECT_EQ(ok_answer().body, R"({"ok":true})");
    const http::Response broken = json_answer({{"text", "\xff"}});
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(broken.body.find("UTF-8"), std::string::npos) << broken.body;
    const http::Response failed = error_answer(error::DockerNotRunning{});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Docker is not running. Please start Docker.");
}

}  // namespace
}  // namespace corlen::daemon
