// A backup that outlasts the server's read time-out many times over, through `run_daemon` in
// process where that time-out can be short: its answer still comes, and while it runs a restore
// and a second backup are refused rather than run beside it.
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/daemon.hpp"
#include "daemon/test_daemon.hpp"
#include "infra/mysql_pool.hpp"
#include "infra/runtime.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/mariadb_config.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::TestDaemon;

// Ends the daemon and lets the backup go on when the test ends, also after a failed assertion.
class Finally {
  public:
    explicit Finally(std::function<void()> run) : m_run(std::move(run)) {}
    ~Finally() { m_run(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

  private:
    std::function<void()> m_run;
};

TEST(SlowBackupTest, AnswerComesAfterTheReadTimeOutAndOtherRunsAreRefusedMeanwhile) {
    // The backup waits for the server to hold its commits, which waits for a table another
    // session holds locked: the backup runs as long as the test holds the lock.
    const auto pool = infra::create_mysql_pool(testutil::mariadb_root_settings(), 2);
    ASSERT_OK(pool->execute("DROP DATABASE IF EXISTS slow_backup"));
    ASSERT_OK(pool->execute("CREATE DATABASE slow_backup"));
    ASSERT_OK(pool->execute("CREATE TABLE slow_backup.held (v INT) ENGINE=InnoDB"));
    auto locker = pool->lease();
    ASSERT_OK(locker);
    ASSERT_OK((*locker)->execute("LOCK TABLES slow_backup.held WRITE"));
    const auto waiting = [&] {
        const auto found = pool->query(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'BACKUP STAGE%'");
        return found && !found->rows.empty() && found->rows[0][0] == "1";
    };
    const testutil::ScopedEnv docker("DOCKER_HOST", "unix:///nonexistent.sock");
    // In the build tree's network namespace, where the test database listens.
    const TestDaemon client(TestDaemon::free_port());
    client.write_config(testutil::mariadb_config());
    auto runtime = infra::Runtime::create(2);
    ASSERT_TRUE(runtime.has_value());
    constexpr auto k_read_limit = 300ms;
    auto status = std::async(std::launch::async, [&] {
        return run_daemon(**runtime, {.request_read = k_read_limit, .keep_alive_idle = 300ms});
    });
    bool stopped = false;
    const auto stop = [&] {
        (void)(*locker)->execute("UNLOCK TABLES");
        if (!std::exchange(stopped, true)) {
            ::kill(::getpid(), SIGTERM);
        }
    };
    const Finally stop_at_end(stop);
    ASSERT_TRUE(client.accepting());

    const auto started = std::chrono::steady_clock::now();
    auto backup = std::async(std::launch::async, [&] {
        return client.post("/api/backup", R"({"type":"partial"})", 120s);
    });
    ASSERT_TRUE(testutil::eventually(waiting, 30s));
    const std::string busy = "Another backup or restore is already running. Try again later.";
    const auto latest = client.post("/api/restore", R"({"latest":true})");
    EXPECT_EQ(latest.status, 404) << "nothing completed yet: " << latest.body;
    const auto named =
        client.post("/api/restore", R"({"backup_id":"H01-TAVO-01-01-2025-12-00-AM"})");
    EXPECT_EQ(named.status, 409);
    EXPECT_EQ(named.body, busy);
    const auto second = client.post("/api/backup", R"({"type":"full"})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, busy);
    std::this_thread::sleep_for(5 * k_read_limit);
    ASSERT_OK((*locker)->execute("UNLOCK TABLES"));

    const auto answer = backup.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5 * k_read_limit);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(testutil::json_body(answer)["success"], true);
    stop();
    EXPECT_EQ(status.get(), 0);
    EXPECT_OK(pool->execute("DROP DATABASE slow_backup"));
}

}  // namespace
}  // namespace corlen::daemon
