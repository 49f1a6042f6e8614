// The built program under a flood of idle connections from many addresses, with launchd's default
// open-file limit (256): a client of another address is still answered at once, and the loops
// still read their configuration and reach the cloud. And under a storm of large unfinished
// heads, whose memory goes back once they are gone.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "daemon/http_exchange.hpp"
#include "daemon/loops/loop_fixtures.hpp"
#include "firestore/convert.hpp"
#include "infra/open_files.hpp"
#include "support/child.hpp"
#include "support/firestore_setup.hpp"
#include "support/network.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t k_port = 9191;
constexpr std::string_view k_key = "flood key";

// Keeps `count` connections open from 30 addresses (127.0.0.10 up), each sending nothing, and
// opens a new one in place of each that the daemon closes, until dropped. (A connection on which
// a request has begun to arrive is not closed to make room: it holds its place until its read
// limit.)
class Flood {
  public:
    Flood(std::uint16_t port, std::size_t count)
        : m_thread([this, port, count] { run(port, count); }) {}
    ~Flood() {
        m_stop = true;
        m_thread.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Connections opened so far, those the daemon closed and replaced included.
    [[nodiscard]] std::size_t opened() const { return m_opened; }

  private:
    void run(std::uint16_t port, std::size_t count) {
        std::vector<infra::UniqueFd> connections(count);
        while (!m_stop) {
            for (std::size_t i = 0; i < count; ++i) {
                if (connections[i]) {
                    continue;
                }
                try {
                    const std::string from = fmt::format("127.0.0.{}", 10 + i % 30);
                    connections[i] = testutil::connect_loopback(port, from.c_str());
                    ++m_opened;
                } catch (const std::runtime_error&) {
                    connections[i].reset();
                }
            }
            std::vector<pollfd> watched;
            for (const auto& connection : connections) {
                watched.push_back({connection ? connection.get() : -1, POLLIN, 0});
            }
            // A wave a second: a flood, not a storm that would only measure the machine.
            std::this_thread::sleep_for(1s);
            ::poll(watched.data(), watched.size(), 0);
            for (std::size_t i = 0; i < count; ++i) {
                char byte = 0;
                if (watched[i].revents != 0 && ::recv(watched[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    connections[i].reset();  // closed by the daemon: opened again
                }
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_opened{0};
    std::thread m_thread;  // started last
};

// Starts the daemon with soft and hard open-file limits of `files`, as launchd's default gives,
// through a launcher that sets them: the test's own process keeps its limits for the flood.
void start_with_open_files(std::optional<testutil::BackgroundProgram>& daemon,
                           const testutil::TempDir& dir, unsigned files) {
    const std::filesystem::path launcher = dir.path() / "limited";
    {
        std::ofstream script(launcher);
        script << fmt::format("#!/bin/sh\nexec /usr/bin/prlimit --nofile={0}:{0} -- '{1}' \"$@\"\n",
                              files, testutil::program_path().string());
    }
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    daemon.emplace(
        std::vector<std::string>{"daemon"},
        std::vector<testutil::EnvChange>{{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}},
        launcher);
}

TEST(DaemonFloodTest, FloodOfIdleConnectionsLeavesClientsAndLoopsServed) {
    testutil::enter_private_network();
    testutil::FirestoreSetup setup;
    change_config([](config::CorlenConfig& c) {
        c.daemon = config::default_daemon_config();
        c.daemon->port = k_port;
        c.daemon->api_key = k_key;
        c.daemon->backup_schedule.enabled = false;
    });
    const std::string command = "hospital/H1/commands/old";
    setup.google().put_document(
        command, command_fields("restart_service", nlohmann::json{{"service_name", "web"}},
                                firestore::timestamp_text(config::now_utc() - 10min)));

    const testutil::TempDir dir;
    std::optional<testutil::BackgroundProgram> daemon;
    start_with_open_files(daemon, dir, 256);
    ASSERT_TRUE(testutil::eventually([] { return testutil::accepts_connections(k_port); }, 20s));
    const std::string limits = testutil::read_file(fmt::format("/proc/{}/limits", daemon->pid()));
    ASSERT_NE(limits.find("Max open files            256                  256"), std::string::npos)
        << limits;

    {
        Flood flood(k_port, 300);
        ASSERT_TRUE(testutil::eventually([&] { return flood.opened() >= 300; }, 20s));
        for (int i = 0; i < 3; ++i) {
            const auto reply =
                testutil::request(k_port, "GET", "/api/config", {{"X-API-Key", std::string(k_key)}},
                                  std::nullopt, 20s, "127.0.0.200");
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        EXPECT_EQ(
            testutil::request(k_port, "GET", "/api/health", {}, std::nullopt, 20s, "127.0.0.201")
                .status,
            200);
        // The remote-command listener's first pass, 10 s after the start, reads the
        // configuration, the key file and the cloud: the command too old to run is marked.
        EXPECT_TRUE(testutil::eventually(
            [&] { return stored_text(setup.google(), command, "status") == "failed"; }, 60s))
            << testutil::read_file(config::config_dir() / "daemon.log");
        EXPECT_GT(flood.opened(), 300U) << "the daemon closed flooding connections";
    }
    daemon->send_signal(SIGTERM);
    const auto ended = daemon->wait(20s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0);
    const std::string log = testutil::read_file(config::config_dir() / "daemon.log");
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

// The program's own memory (anonymous, resident) in kB.
std::size_t own_memory_kb(pid_t pid) {
    std::istringstream status(testutil::read_file(fmt::format("/proc/{}/status", pid)));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssAnon:")) {
            return std::stoul(line.substr(8));
        }
    }
    return 0;
}

// A thousand connections each holding 60 KB of a head that never ends take that much of the
// daemon's memory while they last; once its read limit (30 s) has ended them, the memory goes back
// to the system.
TEST(DaemonFloodTest, MemoryOfAStormOfLargeHeadsGoesBackWhenItEnds) {
    testutil::enter_private_network();
    change_config([](config::CorlenConfig& c) {
        c.daemon = config::default_daemon_config();
        c.daemon->port = k_port;
        c.daemon->api_key = k_key;
        c.daemon->backup_schedule.enabled = false;
    });
    ASSERT_GT(infra::raise_open_file_limit(), 1100U);
    testutil::BackgroundProgram daemon({"daemon"},
                                       {{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}});
    ASSERT_TRUE(testutil::eventually([] { return testutil::accepts_connections(k_port); }, 20s));
    EXPECT_EQ(testutil::request(k_port, "GET", "/api/health").status, 200);
    const std::size_t fresh = own_memory_kb(daemon.pid());

    constexpr std::size_t k_connections = 1000;
    const std::string head =
        "GET /api/health HTTP/1.1\r\nX-Padding: " + std::string(60 * 1024, 'a');
    std::vector<infra::UniqueFd> storm;
    for (std::size_t i = 0; i < k_connections; ++i) {
        // 50 from each of 20 addresses: within both caps, so every one is taken in.
        const std::string from = fmt::format("127.0.0.{}", 10 + i % 20);
        storm.push_back(testutil::connect_loopback(k_port, from.c_str()));
        testutil::send_all(storm.back().get(), head);
    }
    EXPECT_TRUE(
        testutil::eventually([&] { return own_memory_kb(daemon.pid()) > fresh + 50 * 1024; }, 30s))
        << "fresh " << fresh << " kB, now " << own_memory_kb(daemon.pid()) << " kB";
    EXPECT_TRUE(
        testutil::eventually([&] { return own_memory_kb(daemon.pid()) < fresh + 16 * 1024; }, 90s))
        << "fresh " << fresh << " kB, after the storm " << own_memory_kb(daemon.pid()) << " kB";
    EXPECT_EQ(testutil::request(k_port, "GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace corlen::daemon
