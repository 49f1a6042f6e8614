// The service listing against the private test engine, and against a stand-in engine for the
// container summaries the real one cannot produce on demand (published ports, odd states).
#include "services/listing.hpp"

#include <gtest/gtest.h>

#include "services/service_fixtures.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/network.hpp"
#include "support/scoped_env.hpp"

namespace corlen::services {
namespace {

using namespace std::chrono_literals;

const ServiceInfo* find(const std::vector<ServiceInfo>& services, std::string_view container) {
    for (const ServiceInfo& service : services) {
        if (service.container_name == container) {
            return &service;
        }
    }
    return nullptr;
}

class ListingTest : public EngineTest {};

TEST_F(ListingTest, ListsKnownContainersWithStatusHealthAndUptime) {
    testutil::enter_private_network();
    run("backend", "tavo-brask:1.0");
    create("tavosql", "tavo-test/busybox:1");  // matched by name, never started
    run("db", "mysql:8.0");
    testutil::docker_cli({"stop", "db"});
    run("realtime", "tavo-test/busybox:1",
        {"--health-cmd", "false", "--health-interval", "1h", "--health-start-period", "1h"});
    run("unrelated", "tavo-test/busybox:1");
    HttpStub backend_health(8081, 200, R"({"status":"UP"})");

    const auto listed = list_services(2000ms);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 4U) << "the unrelated container is left out";

    std::vector<std::string> names;
    for (const ServiceInfo& service : *listed) {
        names.push_back(service.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Brask (Backend)", "MySQL", "MySQL", "Realtime"}));

    const ServiceInfo* backend = find(*listed, "backend");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->image, "tavo-brask:1.0");
    EXPECT_EQ(backend->status, ServiceStatus::running);
    EXPECT_EQ(backend->health, HealthStatus::healthy);
    EXPECT_TRUE(backend->health_response_ms.has_value());
    EXPECT_EQ(backend->ports, (std::vector<std::string>{"8081:8081"}));
    ASSERT_TRUE(backend->uptime.has_value());
    EXPECT_EQ(backend->uptime->find("Up"), std::string::npos) << *backend->uptime;

    const ServiceInfo* db = find(*listed, "db");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->status, ServiceStatus::stopped);
    EXPECT_FALSE(db->health.has_value());
    EXPECT_FALSE(db->uptime.has_value());
    EXPECT_EQ(find(*listed, "tavosql")->status, ServiceStatus::starting);

    // No listener on 8086: the probe fails and the engine's own health check stands.
    const ServiceInfo* realtime = find(*listed, "realtime");
    ASSERT_NE(realtime, nullptr);
    EXPECT_EQ(realtime->health, HealthStatus::starting);
    EXPECT_FALSE(realtime->health_response_ms.has_value());
}

TEST_F(ListingTest, NativeModeListsTheNativeServices) {
    use_deployment_mode(config::DeploymentMode::native);
    const auto listed = list_services(500ms);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 12U);
    EXPECT_EQ(listed->front().name, "tavo-brask");
    EXPECT_EQ(listed->back().name, "tavo-quillet");
}

TEST(ListingWithoutEngineTest, UnreachableEngineGivesAnEmptyListOrItsError) {
    testutil::ScopedEnv host("DOCKER_HOST", "unix:///run/no-such-engine.sock");
    const auto listed = list_services(500ms);
    ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
    const auto refused = list_services(500ms, UnreachableEngine::error);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::app_error_display(refused.error()), "Docker not running");
}

// A stand-in engine that answers the ping and lists `containers`.
class StandInEngine {
  public:
    explicit StandInEngine(const nlohmann::json& containers) {
        m_engine.on("GET", "/v1.41/_ping", {200, {{"Content-Type", "text/plain"}}, {"OK"}});
        m_engine.on("GET", "/v1.41/containers/json",
                    {200, {{"Content-Type", "application/json"}}, {containers.dump()}});
    }
    testutil::FakeDockerEngine& engine() { return m_engine; }

  private:
    testutil::FakeDockerEngine m_engine;
    testutil::ScopedEnv m_host{"DOCKER_HOST", m_engine.docker_host()};
};

nlohmann::json summary(std::string name, std::string image, std::string state, std::string status,
                       nlohmann::json ports = nlohmann::json::array()) {
    return {{"Names", {"/" + name}},
            {"Image", image},
            {"State", state},
            {"Status", status},
            {"Ports", ports}};
}

TEST(ListingSummaryTest, PortsStatesAndHealthFromSummaries) {
    testutil::enter_private_network();
    const nlohmann::json containers = {
        // Published twice (IPv4 and IPv6) and on another host port: deduplicated and sorted,
        // and the probe follows the public port of the service's own port.
        summary("backend", "tavo-brask:1.4", "running", "Up 5 minutes (health: starting)",
                {{{"PrivatePort", 8081}, {"PublicPort", 18081}, {"Type", "tcp"}},
                 {{"IP", "::"}, {"PrivatePort", 8081}, {"PublicPort", 18081}, {"Type", "tcp"}},
                 {{"PrivatePort", 9000}, {"PublicPort", 19000}, {"Type", "tcp"}},
                 {{"PrivatePort", 5005}, {"Type", "tcp"}}}),
        summary("wexa", "tavo-wexa:2", "running", "Up About a minute (unhealthy)"),
        summary("pacs", "tavo-pacs:1", "paused", "Up 2 hours (Paused)"),
        summary("comm", "tavo-comm:1", "restarting", "Restarting (1) 3 seconds ago"),
        summary("pelto", "tavo-pelto:1", "dead", "Dead"),
        summary("dravi", "tavo-dravi:1", "exited", "Exited (137) 3 hours ago"),
        {{"Image", "nginx:1.25"}},  // no name, no state, no ports
    };
    StandInEngine stand_in(containers);
    HttpStub backend_health(18081, 200, R"({"status":"UP"})");

    const auto listed = list_services(1000ms);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 7U);

    const ServiceInfo* backend = find(*listed, "backend");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->ports, (std::vector<std::string>{"18081:8081", "19000:9000"}));
    EXPECT_EQ(backend->health, HealthStatus::healthy) << "the probe answer replaces the text";
    EXPECT_EQ(backend->uptime, "5 minutes");

    // Nothing listens on 8082: the status text's health stays, without a response time.
    const ServiceInfo* wexa = find(*listed, "wexa");
    EXPECT_EQ(wexa->health, HealthStatus::unhealthy);
    EXPECT_EQ(wexa->uptime, "About a minute");
    EXPECT_FALSE(wexa->health_response_ms.has_value());
    EXPECT_EQ(wexa->ports, (std::vector<std::string>{"8082:8082"}));

    EXPECT_EQ(find(*listed, "pacs")->status, ServiceStatus::error);
    EXPECT_FALSE(find(*listed, "pacs")->uptime.has_value());
    EXPECT_EQ(find(*listed, "comm")->status, ServiceStatus::starting);
    EXPECT_EQ(find(*listed, "pelto")->status, ServiceStatus::stopped);
    EXPECT_EQ(find(*listed, "dravi")->status, ServiceStatus::stopped);
    const ServiceInfo* nameless = find(*listed, "");
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(nameless->name, "File Server");
    EXPECT_EQ(nameless->status, ServiceStatus::error);
    EXPECT_EQ(nameless->ports, (std::vector<std::string>{"81:81"}));
}

TEST(ListingSummaryTest, FailedContainerListIsADockerError) {
    StandInEngine stand_in(nlohmann::json::array());
    stand_in.engine().on("GET", "/v1.41/containers/json",
                         {500, {{"Content-Type", "application/json"}}, {R"({"message":"boom"})"}});
    const auto listed = list_services(500ms);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(error::app_error_display(listed.error()),
              "Docker error: Docker responded with status code 500: boom");
}

}  // namespace
}  // namespace corlen::services
