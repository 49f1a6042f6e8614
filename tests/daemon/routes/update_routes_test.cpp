// The image update and rollback routes of the built daemon against the private test engine, the
// test registry and docker-compose. The daemon waits its full minute for a new container, so a
// rolled-back update also shows that long work keeps its answer past the server's read time-out.
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/test_daemon.hpp"
#include "docker_update/update_fixtures.hpp"
#include "services/service_fixtures.hpp"
#include "support/expected.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using docker_update::testing::compose_text;
using docker_update::testing::k_compose;
using docker_update::testing::k_repo;
using docker_update::testing::push_backend;
using testutil::TestDaemon;

class UpdateRoutesTest : public testutil::PrivateNetwork, public services::EngineTest {
  protected:
    void SetUp() override {
        services::EngineTest::SetUp();
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = k_compose.string();
        m_daemon.write_config(config);
        std::filesystem::create_directories(k_compose.parent_path());
        m_daemon.start({{"DOCKER_HOST", testutil::test_docker_host()}});
    }
    void deploy(const std::string& tag) {
        push_backend(tag, true);
        std::ofstream(k_compose) << compose_text(tag);
        ASSERT_OK(docker_update::run_docker_compose(k_compose, {"up", "-d", "backend"}));
    }
    static std::string image_of_backend() {
        return testutil::docker_cli({"inspect", "--format", "{{.Config.Image}}", "backend"});
    }
    nlohmann::ordered_json update(const std::string& service, const std::string& body) {
        const auto reply = m_daemon.post("/api/updates/" + service, body, 180s);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return testutil::json_body(reply);
    }

    TestDaemon m_daemon;
};

TEST_F(UpdateRoutesTest, UpdateThenRollBack) {
    deploy("1.4.1");
    push_backend("1.4.2", true);
    const auto updated = update("tavo-brask", R"({"tag":"1.4.2","note":"extra members are fine"})");
    EXPECT_EQ(updated["service"], "tavo-brask");
    EXPECT_EQ(updated["previous_image"], k_repo + ":1.4.1");
    EXPECT_EQ(updated["new_image"], k_repo + ":1.4.2");
    EXPECT_EQ(updated["success"], true);
    EXPECT_EQ(updated["rolled_back"], false);
    EXPECT_EQ(updated["message"], "Successfully updated tavo-brask from 1.4.1 to 1.4.2");
    std::vector<std::string> keys;
    for (const auto& item : updated.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"service", "previous_image", "new_image", "success",
                                              "rolled_back", "message", "duration_seconds"}));
    EXPECT_EQ(image_of_backend(), k_repo + ":1.4.2");

    const auto rolled = m_daemon.post("/api/rollback/tavo-brask", std::nullopt, 180s);
    ASSERT_EQ(rolled.status, 200) << rolled.body;
    EXPECT_EQ(testutil::json_body(rolled)["new_image"], k_repo + ":1.4.1");
    EXPECT_EQ(image_of_backend(), k_repo + ":1.4.1");

    const auto never = m_daemon.post("/api/rollback/tavo-pacs");
    EXPECT_EQ(never.status, 500);
    EXPECT_EQ(never.body,
              "No previous successful update found for 'tavo-pacs'. Cannot rollback. not found");
}

TEST_F(UpdateRoutesTest, UndoneUpdateIsAResultAnsweredAfterTheWholeWait) {
    deploy("1.4.1");
    const std::string before = testutil::read_file(k_compose);
    push_backend("9.9.9", false);
    const auto started = std::chrono::steady_clock::now();
    // Twice the server's read time-out and more: the answer must still come.
    const auto undone = update("tavo-brask", R"(["9.9.9"])");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(undone["success"], false);
    EXPECT_EQ(undone["rolled_back"], true);
    EXPECT_EQ(undone["message"],
              "Service tavo-brask did not become healthy within 60s. Rolled back to 1.4.1.");
    EXPECT_EQ(testutil::read_file(k_compose), before);
    EXPECT_EQ(image_of_backend(), k_repo + ":1.4.1");
}

TEST_F(UpdateRoutesTest, CraftedServicesAndTagsTouchNothing) {
    std::ofstream(k_compose) << compose_text("1.4.1");
    const std::string before = testutil::read_file(k_compose);
    const struct {
        std::string service;  // as written in the path
        std::string tag;
        std::string answer;
    } cases[] = {
        {"..%2Ftavo-brask", "1.0",
         "Validation failed: Unknown service '../tavo-brask'. Valid services: tavo-brask, "
         "tavo-wexa, tavo-pacs, tavo-pelto, tavo-comm, tavo-realtime, tavo-dravi, tavo-bridge, "
         "tavo-integration, tavo-quillet"},
        {"backend", "1.0", "Validation failed: Unknown service 'backend'. Valid services: "},
        {"-tavo-brask", "1.0", "Validation failed: Unknown service '-tavo-brask'. Valid "},
        // Control characters of what the client sent come back escaped.
        {"tavo-brask%00", "1.0", "Validation failed: Unknown service 'tavo-brask\\x00'. Valid "},
        {"tavo-brask", "1.0\n    privileged: true",
         "Validation failed: Invalid image tag '1.0\\x0a    privileged: true'"},
        {"tavo-brask", "-rc1", "Validation failed: Invalid image tag '-rc1'"},
        {"tavo-brask", "../../x", "Validation failed: Invalid image tag '../../x'"},
        {"tavo-brask", "1.0 --privileged", "Validation failed: Invalid image tag '1.0 --"},
        {"tavo-brask", std::string("1.0\0x", 5),
         "Validation failed: Invalid image tag '1.0\\x00x'"},
        {"tavo-brask", "", "Validation failed: Invalid image tag ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + " " + c.tag);
        const auto reply = m_daemon.post("/api/updates/" + c.service,
                                         nlohmann::ordered_json{{"tag", c.tag}}.dump());
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with(c.answer)) << reply.body;
    }
    for (const char* service : {"..%2Ftavo-brask", "%2E%2E", "tavo-brask%0A"}) {
        SCOPED_TRACE(service);
        const auto reply = m_daemon.post(std::string("/api/rollback/") + service);
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("Validation failed: Unknown service '")) << reply.body;
    }
    EXPECT_EQ(testutil::read_file(k_compose), before);
    EXPECT_FALSE(std::filesystem::exists(k_compose.string() + ".bak"));
    EXPECT_FALSE(std::filesystem::exists(docker_update::update_history_path()));
}

TEST_F(UpdateRoutesTest, BodiesThatDoNotFitAreRefused) {
    const testutil::Refusal refusals[] = {
        {"{}", "missing field `tag`"},
        {R"({"tag":1.5})", "invalid type: floating point `1.5`, expected a string"},
        {"[]", "invalid length 0, expected struct UpdateRequest with 1 element"},
        {R"({"tag":"1","tag":"2"})", "duplicate field `tag`"},
    };
    testutil::expect_refusals(
        [&](const std::string& body) { return m_daemon.post("/api/updates/tavo-brask", body); },
        422, testutil::k_body_rejection, refusals);
    EXPECT_EQ(m_daemon.post("/api/updates/%FF", "{}").body,
              "Invalid URL: Invalid UTF-8 in `service`")
        << "the path is read before the body";
}

}  // namespace
}  // namespace corlen::daemon
