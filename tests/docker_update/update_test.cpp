// Image updates against the private test engine, a local registry answering for the maker's
// registry host (scripts/test-docker) and Debian's docker-compose.
#include "docker_update/update.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "docker_update/update_fixtures.hpp"
#include "infra/file_lock.hpp"
#include "services/service_fixtures.hpp"
#include "support/child.hpp"

namespace corlen::docker_update {
namespace {

using namespace std::chrono_literals;

using testing::compose_text;
using testing::k_compose;
using testing::k_repo;
using testing::push_backend;
// For a container that never runs: the update must wait all of it.
constexpr UpdateWait k_short_wait{3000ms, 500ms};
// For one that runs: seen at its first look, on a loaded machine too.
constexpr UpdateWait k_ample_wait{60000ms, 500ms};

class UpdateTest : public services::EngineTest {
  protected:
    void SetUp() override {
        services::EngineTest::SetUp();
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = k_compose.string();
        ASSERT_OK(config::write_config(config));
        std::filesystem::create_directories(k_compose.parent_path());
    }
    void deploy(const std::string& tag) {
        push_backend(tag, true);
        std::ofstream(k_compose) << compose_text(tag);
        ASSERT_OK(run_docker_compose(k_compose, {"up", "-d", "backend"}));
    }
    std::string image_of_backend() {
        return testutil::docker_cli({"inspect", "--format", "{{.Config.Image}}", "backend"});
    }
};

TEST_F(UpdateTest, SuccessfulUpdateAndRollbackFromHistory) {
    deploy("1.4.1");
    push_backend("1.4.2", true);
    auto updated = update_service_image("tavo-brask", "1.4.2", k_ample_wait);
    ASSERT_OK(updated);
    EXPECT_TRUE(updated->success);
    EXPECT_FALSE(updated->rolled_back);
    EXPECT_EQ(updated->previous_image, k_repo + ":1.4.1");
    EXPECT_EQ(updated->new_image, k_repo + ":1.4.2");
    EXPECT_EQ(updated->message, "Successfully updated tavo-brask from 1.4.1 to 1.4.2");
    EXPECT_EQ(testutil::read_file(k_compose),
              compose_text("1.4.2").substr(0, compose_text("1.4.2").size() - 1))
        << "the indentation stays; no line break after the last line";
    EXPECT_FALSE(std::filesystem::exists(k_compose.string() + ".bak"));
    EXPECT_EQ(image_of_backend(), k_repo + ":1.4.2");

    auto rolled = rollback_service_image("tavo-brask", k_ample_wait);
    ASSERT_OK(rolled);
    EXPECT_TRUE(rolled->success);
    EXPECT_EQ(rolled->new_image, k_repo + ":1.4.1");
    EXPECT_EQ(image_of_backend(), k_repo + ":1.4.1");

    const auto history = load_update_history();
    ASSERT_OK(history);
    ASSERT_EQ(history->records.size(), 2U);
    EXPECT_EQ(history->records[0].service, "tavo-brask");
    EXPECT_EQ(history->records[0].message, updated->message);
    EXPECT_EQ(history->records[1].previous_image, k_repo + ":1.4.2");
}

TEST_F(UpdateTest, ContainerThatDoesNotRunIsRolledBack) {
    deploy("1.4.1");
    const std::string before = testutil::read_file(k_compose);
    push_backend("9.9.9", false);
    const auto started = std::chrono::steady_clock::now();
    auto updated = update_service_image("tavo-brask", "9.9.9", k_short_wait);
    ASSERT_OK(updated);
    EXPECT_GE(std::chrono::steady_clock::now() - started, k_short_wait.deadline);
    EXPECT_FALSE(updated->success);
    EXPECT_TRUE(updated->rolled_back);
    EXPECT_EQ(updated->message,
              "Service tavo-brask did not become healthy within 3s. Rolled back to 1.4.1.");
    EXPECT_GE(updated->duration_seconds, 3U);
    EXPECT_EQ(testutil::read_file(k_compose), before);
    EXPECT_FALSE(std::filesystem::exists(k_compose.string() + ".bak"));
    EXPECT_EQ(image_of_backend(), k_repo + ":1.4.1");
    const auto history = load_update_history();
    ASSERT_OK(history);
    ASSERT_EQ(history->records.size(), 1U);
    EXPECT_TRUE(history->records[0].rolled_back);

    // A rolled-back update is no step to go back to.
    const auto rollback = rollback_service_image("tavo-brask", k_short_wait);
    ASSERT_FALSE(rollback.has_value());
    EXPECT_EQ(error::app_error_display(rollback.error()),
              "No previous successful update found for 'tavo-brask'. Cannot rollback. not found");
}

TEST_F(UpdateTest, PullFailureLeavesTheComposeFile) {
    deploy("1.4.1");
    const std::string before = testutil::read_file(k_compose);
    const auto updated = update_service_image("tavo-brask", "0.0.404", k_short_wait);
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(error::app_error_display(updated.error())
                    .starts_with("Docker error: Failed to pull " + k_repo + ":0.0.404: "))
        << error::app_error_display(updated.error());
    EXPECT_EQ(testutil::read_file(k_compose), before);
    EXPECT_FALSE(std::filesystem::exists(k_compose.string() + ".bak"));
    EXPECT_EQ(state_of("backend"), "running");
}

// The Compose file's folder belongs to the deployment's account, which may plant links there and
// swap them in (RENAME_EXCHANGE) while root updates: the backup copy, its removal and the file
// itself land in the folder, never where a link points; a link at the Compose file is refused.
TEST_F(UpdateTest, LinksInTheComposeFolderTakeNoWriteElsewhere) {
    deploy("1.4.1");
    const testutil::TempDir outside;
    const std::filesystem::path victim = outside.path() / "victim";
    std::ofstream(victim) << "root's own";
    ::chmod(victim.c_str(), 0600);
    const std::filesystem::path backup = k_compose.string() + ".bak";
    const std::filesystem::path swap = k_compose.parent_path() / "swap";
    std::filesystem::create_symlink(victim, backup);
    const auto pull_fails = [] {
        return update_service_image("tavo-brask", "0.0.404", k_short_wait);
    };
    EXPECT_FALSE(pull_fails().has_value());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup)));

    std::filesystem::create_symlink(victim, swap);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        }
    });
    for (int i = 0; i < 40; ++i) {
        // The link at one of the two names again: a removal may have taken it.
        std::error_code ignored;
        if (!std::filesystem::is_symlink(backup, ignored) &&
            !std::filesystem::is_symlink(swap, ignored)) {
            std::filesystem::remove(swap, ignored);
            std::filesystem::create_symlink(victim, swap, ignored);
        }
        EXPECT_FALSE(pull_fails().has_value());
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(testutil::read_file(victim), "root's own");

    const std::string before = testutil::read_file(k_compose);
    std::filesystem::copy_file(k_compose, outside.path() / "docker-compose.yml");
    std::filesystem::remove(k_compose);
    std::filesystem::create_symlink(outside.path() / "docker-compose.yml", k_compose);
    const auto through_link = pull_fails();
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(error::app_error_display(through_link.error()),
              "File operation failed: " + k_compose.string() +
                  " is a link where the program keeps a file: it is not followed");
    EXPECT_EQ(testutil::read_file(outside.path() / "docker-compose.yml"), before);
    EXPECT_EQ(std::filesystem::file_size(victim), 10U);
}

TEST_F(UpdateTest, RefusedBeforeAnythingIsTouched) {
    std::ofstream(k_compose) << compose_text("1.4.1");
    const std::string before = testutil::read_file(k_compose);
    const struct {
        std::string service;
        std::string tag;
        std::string message;
    } cases[] = {
        {"backend", "1.0",
         "Validation failed: Unknown service 'backend'. Valid services: tavo-brask, tavo-wexa, "
         "tavo-pacs, tavo-pelto, tavo-comm, tavo-realtime, tavo-dravi, tavo-bridge, "
         "tavo-integration, tavo-quillet"},
        {"tavo-brask", "1.0\n    restart: always",
         "Validation failed: Invalid image tag '1.0\n    restart: always'"},
        {"tavo-brask", "", "Validation failed: Invalid image tag ''"},
        {"tavo-brask", "-rc1", "Validation failed: Invalid image tag '-rc1'"},
        {"tavo-brask", std::string(129, 'a'),
         "Validation failed: Invalid image tag '" + std::string(129, 'a') + "'"},
    };
    for (const auto& c : cases) {
        const auto updated = update_service_image(c.service, c.tag, k_short_wait);
        ASSERT_FALSE(updated.has_value()) << c.tag;
        EXPECT_EQ(error::app_error_display(updated.error()), c.message);
    }
    EXPECT_EQ(testutil::read_file(k_compose), before);
    EXPECT_FALSE(std::filesystem::exists(k_compose.string() + ".bak"));

    std::filesystem::remove(k_compose);
    const auto missing = update_service_image("tavo-brask", "1.0", k_short_wait);
    EXPECT_EQ(error::app_error_display(missing.error()),
              "docker-compose.yml at " + k_compose.string() + " not found");
}

TEST(ImageLineTest, RewriteAndCurrentTag) {
    const std::string prefix = "image: " + k_repo;
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"    image: " + k_repo + ":1.4.1", "    image: " + k_repo + ":2.0"},
        {"\timage: " + k_repo + "  # pinned", "\timage: " + k_repo + ":2.0"},
        {"    image: " + k_repo + "-extra:1", "    image: " + k_repo + ":2.0"},
        {"    image: \"" + k_repo + ":1.4.1\"", "    image: \"" + k_repo + ":1.4.1\""},
        {"    image:  " + k_repo + ":1.4.1", "    image:  " + k_repo + ":1.4.1"},
        {"    container_name: backend", "    container_name: backend"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite_image_line(c.line, prefix, "tavo-brask", "2.0"), c.expected) << c.line;
    }
    EXPECT_EQ(compose_service_name("tavo-quillet"), "frontend");
    EXPECT_FALSE(compose_service_name("TAVO-BRASK").has_value());
}

TEST(UpdateLockTest, OneUpdateOrRollbackAtATimeOnTheHost) {
    config::CorlenConfig config = config::default_config();
    config.docker_compose_path = k_compose.string();  // not there
    ASSERT_OK(config::write_config(config));
    ASSERT_OK(append_update_record({"tavo-brask", k_repo + ":1.4.1", k_repo + ":1.4.2", true, false,
                                    config::now_utc(), 4, "ok"}));
    const std::string history = testutil::read_file(update_history_path());
    constexpr std::string_view k_busy =
        "Validation failed: Another image update or rollback is already running. Try again later.";
    {
        // Another process's update, as far as the lock can tell.
        auto held = infra::FileLock::try_acquire(config::config_dir() / "update.lock");
        ASSERT_OK(held);
        ASSERT_TRUE(held->has_value());
        const auto updated = update_service_image("tavo-brask", "1.4.3", k_short_wait);
        ASSERT_FALSE(updated.has_value());
        EXPECT_EQ(error::app_error_display(updated.error()), k_busy);
        const auto rolled = rollback_service_image("tavo-wexa", k_short_wait);
        ASSERT_FALSE(rolled.has_value());
        EXPECT_EQ(error::app_error_display(rolled.error()), k_busy);
        EXPECT_EQ(testutil::read_file(update_history_path()), history);
    }
    // Free again, also after an operation that failed on its way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto rolled = rollback_service_image("tavo-brask", k_short_wait);
        ASSERT_FALSE(rolled.has_value());
        EXPECT_TRUE(rolled.error().is<error::NotFound>()) << error::debug_string(rolled.error());
    }
}

TEST(UpdateHistoryTest, RollbackNeedsAKnownPreviousTag) {
    ASSERT_OK(append_update_record({"tavo-brask", k_repo + ":latest", k_repo + ":1.0", true, false,
                                    config::now_utc(), 4, "ok"}));
    const auto rollback = rollback_service_image("tavo-brask", k_short_wait);
    ASSERT_FALSE(rollback.has_value());
    EXPECT_EQ(error::app_error_display(rollback.error()),
              "Validation failed: Cannot determine previous version for 'tavo-brask'. Previous "
              "image: " +
                  k_repo + ":latest");
    EXPECT_EQ(error::app_error_display(rollback_service_image("nope", k_short_wait).error()),
              "Validation failed: Unknown service 'nope'");

    std::ofstream(update_history_path()) << "records = 5\n";
    const auto broken = load_update_history();
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(error::app_error_display(broken.error())
                    .starts_with("Invalid configuration: Failed to parse update history: "));
}

}  // namespace
}  // namespace corlen::docker_update
