// The image update commands the way the Updates screen calls them: the check reads the running
// backend's tag and the manifest in the fake release bucket, the update asks for the manifest's
// image tag, the rollback goes back; all against the private test engine, the local registry that
// answers for the maker's registry (scripts/test-docker) and Debian's docker-compose.
#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "commands/service_updates.hpp"
#include "config/config.hpp"
#include "docker_update/update_fixtures.hpp"
#include "services/service_fixtures.hpp"
#include "support/child.hpp"
#include "support/fake_google.hpp"
#include "support/scoped_env.hpp"

namespace corlen::commands {
namespace {

using docker_update::testing::compose_text;
using docker_update::testing::k_compose;
using docker_update::testing::k_repo;
using docker_update::testing::push_backend;

class ImageUpdateCommands : public services::EngineTest {
  protected:
    // The order matters: the configuration names the key file and the compose file, the 1.4.1
    // image has to be in the registry before compose can fetch it, and the compose file must be
    // written before it is brought up. Each test therefore starts with a backend running 1.4.1.
    void SetUp() override {
        // This override hides the base class's SetUp, so the engine's preparation has to be called
        // by hand, before compose needs the engine.
        services::EngineTest::SetUp();
        m_google.create_bucket("tavo-releases");
        const auto key = m_work.path() / "key.json";
        m_google.write_key_file(key);
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = k_compose.string();
        config.gcs_credentials_path = key.string();
        ASSERT_OK(config::write_config(config));
        std::filesystem::create_directories(k_compose.parent_path());
        push_backend("1.4.1", true);
        std::ofstream(k_compose) << compose_text("1.4.1");
        ASSERT_OK(docker_update::run_docker_compose(k_compose, {"up", "-d", "backend"}));
    }

    // The backend's entry of the check.
    Json check() {
        // Returns a value, so the fatal ASSERT macros cannot be used here. After a failed call the
        // fallback [] keeps the parse from throwing, the loop finds nothing, and the test is
        // marked failed with an empty object returned.
        const Answer answer = call(check_service_updates, "check_service_updates");
        EXPECT_TRUE(answer.has_value()) << answer.error();
        for (const Json& entry : Json::parse(answer.value_or("[]"))) {
            if (entry["service"] == "tavo-brask") {
                return entry;
            }
        }
        ADD_FAILURE() << "no entry for tavo-brask in " << answer.value_or("");
        return Json::object();
    }

    // Declared before m_emulator, whose initializer asks it for the host. Members are destroyed in
    // reverse, so the environment variable is restored before the server goes away.
    testutil::FakeGoogle m_google;
    testutil::ScopedEnv m_emulator{"STORAGE_EMULATOR_HOST", m_google.emulator_host()};
    testutil::TempDir m_work;
};

TEST_F(ImageUpdateCommands, UpdateToTheManifestsTagAndRollBack) {
    // The release's image tag is not its version text.
    push_backend("1.4.2-b7", true);
    // The version 1.4.2 and the docker_tag 1.4.2-b7 differ on purpose: only the tag was pushed to
    // the registry, so an update that asked for the version would find no image.
    m_google.put_object(
        "tavo-releases", "services/tavo-brask/latest.json",
        R"({"service":"tavo-brask","latest_version":"1.4.2","versions":[{"version":"1.4.2",)"
        R"("release_date":"2025-03-01","jar":"b.jar","sha256":"00","size_mb":80,)"
        R"("docker_tag":"1.4.2-b7","min_java":"21","changelog":"Faster"}]})");
    const Json before = check();
    EXPECT_EQ(before.dump(),
              R"({"service":"tavo-brask","current_version":"1.4.1","latest_version":"1.4.2",)"
              R"("update_available":true,"release_date":"2025-03-01","changelog":"Faster",)"
              R"("size_mb":80.0,"latest_tag":"1.4.2-b7","image_update_refusal":null})");

    // The arguments are taken from the check's own entry, which proves that latest_tag can be
    // passed on unchanged as newTag.
    const Json updated = Json::parse(
        call(update_docker_service, "update_docker_service",
             {{"serviceName", before["service"]}, {"newTag", before["latest_tag"]}})
            .value());
    EXPECT_EQ(updated["success"], true) << updated.dump();
    EXPECT_EQ(updated["new_image"], k_repo + ":1.4.2-b7");
    EXPECT_EQ(updated["message"], "Successfully updated tavo-brask from 1.4.1 to 1.4.2-b7");
    // Running the release's tag, the service has no update left.
    const Json after = check();
    // The current version is read from the running image's tag, 1.4.2-b7. It is not the text
    // 1.4.2, yet it must count as up to date because it equals the release's docker_tag.
    EXPECT_EQ(after["current_version"], "1.4.2-b7");
    EXPECT_EQ(after["update_available"], false);

    // No tag is passed: the rollback finds its target, 1.4.1, from the update recorded just
    // before.
    const Json rolled = Json::parse(
        call(rollback_docker_service, "rollback_docker_service", {{"serviceName", "tavo-brask"}})
            .value());
    EXPECT_EQ(rolled["success"], true) << rolled.dump();
    EXPECT_EQ(rolled["new_image"], k_repo + ":1.4.1");
    // Asks Docker itself which image the container was created from, independently of what the
    // command reported.
    EXPECT_EQ(testutil::docker_cli({"inspect", "--format", "{{.Config.Image}}", "backend"}),
              k_repo + ":1.4.1");

    const Json history = Json::parse(call(get_update_history, "get_update_history").value());
    // A rollback is recorded like an update, newest first: entry 0 is the return to 1.4.1, entry 1
    // the update to 1.4.2-b7. The size is asserted fatally because both are indexed below.
    ASSERT_EQ(history.size(), 2U);
    EXPECT_EQ(history[0]["new_image"], k_repo + ":1.4.1");
    EXPECT_EQ(history[1]["new_image"], k_repo + ":1.4.2-b7");
}

TEST_F(ImageUpdateCommands, RefusalsReachThePageAsDisplayTexts) {
    EXPECT_EQ(call(update_docker_service, "update_docker_service",
                   {{"serviceName", "tavo-auth"}, {"newTag", "1.0"}})
                  .error(),
              "Validation failed: Unknown service 'tavo-auth'. Valid services: tavo-brask, "
              "tavo-wexa, tavo-pacs, tavo-pelto, tavo-comm, tavo-realtime, tavo-dravi, "
              "tavo-bridge, tavo-integration, tavo-quillet");
    // The service is known and running, but SetUp started it through compose and not through an
    // update command, so there is no recorded update to go back to.
    EXPECT_EQ(call(rollback_docker_service, "rollback_docker_service",
                   {{"serviceName", "tavo-brask"}})
                  .error(),
              "No previous successful update found for 'tavo-brask'. Cannot rollback. not found");
    // The service name is valid here, so the missing newTag is the only reason left to refuse.
    // Argument keys are camelCase although the command names use underscores.
    EXPECT_EQ(call(update_docker_service, "update_docker_service", {{"serviceName", "tavo-brask"}})
                  .error(),
              "invalid args `newTag` for command `update_docker_service`: command "
              "update_docker_service missing required key newTag");
}

}  // namespace
}  // namespace corlen::commands
