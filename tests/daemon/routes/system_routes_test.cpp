// The health route's figures and the answer conventions, in process.
#include "daemon/routes/system_routes.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/http/answers.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

TEST(SystemRoutesTest, HealthCountsWholeSecondsAndReportsNoEngine) {
    const testutil::ScopedEnv no_engine("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(90'900);
    RouteInput input{std::make_shared<const DaemonState>(DaemonState{"k", started}), {}, {}, {}};
    const http::Response response = route_health(input);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body,
              R"({"status":"ok","version":"0.3.11","uptime_seconds":90,"docker_connected":false})");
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
