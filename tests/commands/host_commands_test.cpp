// The host commands: the load snapshot without an engine, and the network checks against the
// stand-in for the outside endpoints.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/command_call.hpp"
#include "commands/service_commands.hpp"
#include "network/endpoints.hpp"
#include "support/network.hpp"
#include "support/scoped_env.hpp"
#include "support/speed_service.hpp"

namespace corlen::commands {
namespace {

// Calls the host commands through the shared call helper and checks the JSON they answer, key
// order included. keys_of turns an answer into its list of keys, so one comparison finds a
// missing, an extra or a moved key. The first two tests look at the machine itself, the second of
// them with the container engine out of reach. The other two redirect the network checks through
// environment variables, which the fixture holds until the test ends: first to a local port where
// the checks fail, then to a local speed service.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

TEST(HostCommandsTest, SystemInfoNamesTheHost) {
    const Json info = answer_json(call(get_system_info, "get_system_info", Json::object()));
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"os", "arch", "hostname", "cpu_cores",
                                                       "total_ram_gb", "disk_free_gb"}));
    // gethostname need not terminate a name it cuts short. The zeroed buffer with one byte held
    // back keeps the compared string terminated.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(info["hostname"], name);
    // Counts the processors that are online, which can be fewer than those configured.
    EXPECT_EQ(info["cpu_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(info["total_ram_gb"].get<double>(), 0.0);
    // A full disk may truly have nothing free, so zero passes here but not for the memory.
    EXPECT_GE(info["disk_free_gb"].get<double>(), 0.0);
}

TEST(HostCommandsTest, AStoppedEngineIsNotRunningToTheListingAndTheStart) {
    testutil::ScopedEnv host("DOCKER_HOST", "unix:///run/no-such-engine.sock");
    // The window must tell a stopped engine from a deployment without services.
    EXPECT_EQ(call(get_services, "get_services", Json::object()),
              std::unexpected(std::string("Docker not running")));
    EXPECT_EQ(call(start_service, "start_service", {{"name", "backend"}}),
              std::unexpected(std::string("Docker not running")));
    // The snapshot is still answered, without services.
    const Json snapshot =
        answer_json(call(get_telemetry_snapshot, "get_telemetry_snapshot", Json::object()));
    EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"timestamp", "cpu_percent", "ram_gb",
                                                           "disk_percent", "services"}));
    // An engine out of reach gives an empty object, neither null nor a missing key.
    EXPECT_EQ(snapshot["services"], Json::object());
    EXPECT_TRUE(snapshot["timestamp"].get<std::string>().ends_with("Z")) << snapshot;
    EXPECT_GT(snapshot["ram_gb"].get<double>(), 0.0);
}

class NetworkCommandsTest : public ::testing::Test {
  protected:
    // The name is passed on through data(), without its length, so the view must cover a whole
    // null-terminated string such as a literal.
    void point(std::string_view variable, const std::string& url) {
        m_env.push_back(std::make_unique<testutil::ScopedEnv>(variable.data(), url));
    }
    std::vector<std::unique_ptr<testutil::ScopedEnv>> m_env;
};

TEST_F(NetworkCommandsTest, OfflineIsAnAnswerWithNulls) {
    // Held to the end of the test, so that no other program can take the port number and answer
    // the checks.
    const testutil::HeldPort refused;
    const std::string nowhere = fmt::format("http://127.0.0.1:{}/", refused.number());
    point(network::k_connectivity_probe_variable, nowhere);
    point(network::k_cloud_probe_variable, nowhere);
    const Json status = answer_json(call(check_network, "check_network", Json::object()));
    EXPECT_EQ(status["connected"], false);
    EXPECT_TRUE(status["latency_ms"].is_null());
    EXPECT_EQ(status["gcp_reachable"], false);
    EXPECT_TRUE(status["gcp_latency_ms"].is_null());
    EXPECT_TRUE(status["checked_at"].get<std::string>().ends_with("Z"));

    const Json speed = answer_json(call(run_speed_test, "run_speed_test", Json::object()));
    EXPECT_EQ(speed["connected"], false);
    // The rates are null because none was measured, while the byte counts are a true zero.
    EXPECT_TRUE(speed["download_mbps"].is_null());
    EXPECT_TRUE(speed["upload_mbps"].is_null());
    EXPECT_EQ(speed["download_bytes"], 0);
    EXPECT_EQ(speed["upload_bytes"], 0);
}

TEST_F(NetworkCommandsTest, ASpeedTestMeasuresBothWays) {
    const testutil::FakeSpeedService service;
    point(network::k_connectivity_probe_variable, service.url("/generate_204"));
    point(network::k_cloud_probe_variable, service.url("/"));
    point(network::k_download_variable, service.url("/__down"));
    point(network::k_upload_variable, service.url("/__up"));
    const Json speed = answer_json(call(run_speed_test, "run_speed_test", Json::object()));
    EXPECT_EQ(keys_of(speed),
              (std::vector<std::string>{
                  "connected", "latency_ms", "gcp_reachable", "gcp_latency_ms", "download_mbps",
                  "upload_mbps", "download_bytes", "upload_bytes", "duration_ms", "tested_at"}));
    EXPECT_EQ(speed["connected"], true);
    EXPECT_EQ(speed["gcp_reachable"], true);
    // The amounts are fixed and can be compared exactly. The rates depend on the machine, so only
    // their keys are checked.
    EXPECT_EQ(speed["download_bytes"], 1000000);
    EXPECT_EQ(speed["upload_bytes"], 500000);
}

}  // namespace
}  // namespace corlen::commands
