// Service logs from the real test engine and from native log files.
#include "services/logs.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "services/native/native.hpp"
#include "services/service_fixtures.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"

namespace corlen::services {
namespace {

class DockerLogsTest : public EngineTest {};

TEST_F(DockerLogsTest, InterleavedTimestampedAndLossilyDecoded) {
    // The engine copies the two outputs apart, so their order is only sure with a pause between.
    testutil::docker_cli(
        {"run", "--name", "backend", "--network", "none", "tavo-brask:1.0", "sh", "-c",
         "echo one; echo two >&2; sleep 0.3; printf 'bad \\377 byte\\n'; echo four"});
    const auto all = fetch_service_logs("backend", 100, std::nullopt, std::nullopt);
    ASSERT_OK(all);
    for (const std::string_view line :
         {"Z one\n", "Z two\n", "Z bad \xEF\xBF\xBD byte\n", "Z four\n"}) {
        EXPECT_NE(all->find(line), std::string::npos) << line << " in:\n" << *all;
    }
    EXPECT_TRUE(all->starts_with("20")) << "each line starts with the engine's time stamp";

    const auto tail = fetch_service_logs("backend", 1, std::nullopt, std::nullopt);
    ASSERT_OK(tail);
    EXPECT_TRUE(tail->ends_with(" four\n")) << *tail;
    EXPECT_EQ(tail->find("one"), std::string::npos);
}

TEST_F(DockerLogsTest, ALongLogKeepsItsNewestWholeLines) {
    testutil::docker_cli({"run", "--name", "backend", "--network", "none", "tavo-brask:1.0", "sh",
                          "-c", "i=0; while [ $i -lt 2000 ]; do echo line-$i; i=$((i+1)); done"});
    const auto logs = fetch_service_logs("backend", std::nullopt, std::nullopt, std::nullopt, 4096);
    ASSERT_OK(logs);
    std::smatch note;
    ASSERT_TRUE(std::regex_search(
        *logs, note, std::regex(R"(^\[log truncated: the last (\d+) of (\d+) bytes shown\]\n)")))
        << logs->substr(0, 80);
    const std::string shown = note.suffix();
    EXPECT_EQ(std::stoul(note[1]), shown.size());
    EXPECT_LE(shown.size(), 4096U);
    EXPECT_GT(std::stoul(note[2]), 2000U * 10);
    // Whole lines only: each starts with the engine's time stamp.
    EXPECT_TRUE(shown.starts_with("20")) << shown.substr(0, 40);
    EXPECT_TRUE(shown.ends_with(" line-1999\n"));
}

TEST_F(DockerLogsTest, UnknownContainerFailsToReadLogs) {
    const auto logs = fetch_service_logs("no-such-container", 10, std::nullopt, std::nullopt);
    ASSERT_FALSE(logs.has_value());
    EXPECT_TRUE(error::app_error_display(logs.error())
                    .starts_with("Docker error: Failed to read logs: Docker responded with "
                                 "status code 404"))
        << error::app_error_display(logs.error());
}

TEST(DockerLogsQueryTest, SinceAndUntilInTheQuery) {
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping", {200, {}, {"OK"}});
    engine.on("GET", "/v1.41/containers/backend/logs",
              {200, {{"Content-Type", "application/vnd.docker.raw-stream"}}, {"raw text\n"}});
    testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    EXPECT_EQ(fetch_service_logs("backend", 20, std::nullopt, 0).value_or(""), "raw text\n");
    ASSERT_OK(fetch_service_logs("backend", 5, 1700000000, 1700000100));
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[1],
              "GET /v1.41/containers/backend/logs?follow=false&stdout=true&stderr=true&since=0&"
              "timestamps=true&tail=20");
    EXPECT_EQ(requests[3],
              "GET /v1.41/containers/backend/logs?follow=false&stdout=true&stderr=true&"
              "since=1700000000&until=1700000100&timestamps=true&tail=5");
}

TEST(DockerLogsQueryTest, EveryLineAsksTheEngineForAll) {
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping", {200, {}, {"OK"}});
    engine.on("GET", "/v1.41/containers/backend/logs",
              {200, {{"Content-Type", "application/vnd.docker.raw-stream"}}, {"raw text\n"}});
    testutil::ScopedEnv host("DOCKER_HOST", engine.docker_host());
    ASSERT_OK(fetch_service_logs("backend", std::nullopt, std::nullopt, std::nullopt));
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1],
              "GET /v1.41/containers/backend/logs?follow=false&stdout=true&stderr=true&since=0&"
              "timestamps=true&tail=all");
}

class NativeLogsTest : public ::testing::Test {
  protected:
    void SetUp() override { use_deployment_mode(config::DeploymentMode::native); }
    static void write_log(std::string_view text) {
        const auto path = native::native_log_path(config::default_config(), "tavo-brask");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

TEST_F(NativeLogsTest, TailOfTheLogFile) {
    EXPECT_EQ(fetch_service_logs("tavo-brask", 100, std::nullopt, std::nullopt).value_or(""),
              "No log file found for tavo-brask");
    write_log("a\r\nb\r\nc\n");
    const struct {
        std::uint64_t lines;
        std::string_view expected;
    } cases[] = {{100, "a\nb\nc"}, {2, "b\nc"}, {3, "a\nb\nc"}, {0, ""}};
    for (const auto& c : cases) {
        // Time bounds do not apply to native logs.
        EXPECT_EQ(fetch_service_logs("tavo-brask", c.lines, 1, 2).value_or("<error>"), c.expected)
            << c.lines;
    }
}

TEST_F(NativeLogsTest, ALongLogIsCutToItsNewestLinesWithANote) {
    write_log("one\ntwo\nthree\nfour\n");  // 19 bytes
    const auto logs = [](std::optional<std::uint64_t> lines) {
        return fetch_service_logs("tavo-brask", lines, std::nullopt, std::nullopt, 11)
            .value_or("<error>");
    };
    EXPECT_EQ(logs(std::nullopt), "[log truncated: the last 10 of 19 bytes shown]\nthree\nfour");
    EXPECT_EQ(logs(5), "[log truncated: the last 10 of 19 bytes shown]\nthree\nfour");
    // Lines that all lie within the part read are the whole answer.
    EXPECT_EQ(logs(2), "three\nfour");
    EXPECT_EQ(logs(1), "four");
}

TEST_F(NativeLogsTest, BadContentAndCraftedNames) {
    write_log("ok\n\xFF\n");
    const auto bad = fetch_service_logs("tavo-brask", 10, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is<error::Io>());
    for (const std::string_view name : {"../../../etc/passwd", "frontend", ""}) {
        const auto refused = fetch_service_logs(name, 10, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_TRUE(refused.error().is<error::Validation>()) << name;
    }
}

}  // namespace
}  // namespace corlen::services
