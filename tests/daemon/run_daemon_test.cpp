// `run_daemon` in process, where its drain limit can be short.
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/daemon.hpp"
#include "daemon/http_exchange.hpp"
#include "infra/logging.hpp"
#include "support/child.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/network.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RunDaemonTest, DrainThatRunsOutOfTimeClosesWhatIsLeftAndSaysSo) {
    testutil::enter_private_network();
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping", {200, {}, {"O", "K"}, 400ms});  // 800 ms in all
    const testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    std::ofstream("/usr/local/etc/tavo-corlen/corlen.toml") << "[daemon]\nport = 9191\n";
    const testutil::TempDir dir;
    std::vector<std::string> warnings;
    ASSERT_TRUE(infra::log::install_file(dir.path() / "daemon.log",
                                         infra::log::program_filter({}, warnings))
                    .has_value());
    auto runtime = infra::Runtime::create(2);
    ASSERT_TRUE(runtime.has_value());

    auto status =
        std::async(std::launch::async, [&] { return run_daemon(**runtime, {.drain = 300ms}); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!testutil::accepts_connections(9191) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const infra::UniqueFd slow = testutil::connect_loopback(9191);
    testutil::send_all(slow.get(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    while (engine.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(engine.requests().empty());
    ::kill(::getpid(), SIGTERM);

    EXPECT_EQ(status.get(), 0);
    EXPECT_EQ(testutil::read_to_end(slow.get(), 5s), "") << "closed without an answer";
    const std::string log = testutil::read_file(dir.path() / "daemon.log");
    const auto closed = log.find(
        " WARN tavo_corlen::daemon: Closed 1 connections still busy 0.3 s after the shutdown "
        "began\n");
    EXPECT_NE(closed, std::string::npos) << log;
    EXPECT_LT(log.find("Received SIGTERM, shutting down..."), closed);
    EXPECT_TRUE(log.ends_with(" INFO tavo_corlen::daemon: Daemon shut down gracefully\n")) << log;
    // The handler that was cut off still waits for the engine; it must end before the runtime
    // does, as the program makes sure by ending the process instead.
    std::this_thread::sleep_for(2s);
}

}  // namespace
}  // namespace corlen::daemon
