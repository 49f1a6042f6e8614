// The connectivity check and the speed test against loopback servers: one that answers as the
// outside endpoints do, a closed port, and one that accepts connections and never answers. A case
// in which anything must answer waits with a time-out no loopback answer comes near; only the
// cases in which nothing answers wait for the short one.
#include "network/network.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/expected.hpp"
#include "support/network.hpp"
#include "support/scoped_env.hpp"
#include "support/speed_service.hpp"

namespace corlen::network {
namespace {

using namespace std::chrono_literals;
using testutil::FakeSpeedService;
using testutil::HeldPort;

// Never reached: every request made with it ends on an answer, a refusal or a closed connection.
constexpr auto k_unreached_timeout = 60s;
// What the cases wait in which nothing answers; their outcome does not depend on it.
constexpr auto k_short_timeout = 500ms;

std::string loopback(const HeldPort& port) {
    return "http://127.0.0.1:" + std::to_string(port.number()) + "/";
}

class NetworkTest : public ::testing::Test {
  protected:
    Endpoints served() const {
        return Endpoints{.connectivity_probe = m_service.url("/generate_204"),
                         .cloud_probe = m_service.url("/"),
                         .download = m_service.url("/__down"),
                         .upload = m_service.url("/__up")};
    }

    FakeSpeedService m_service;
    HeldPort m_closed{HeldPort::Listen::no};
    HeldPort m_silent{HeldPort::Listen::yes};
};

TEST_F(NetworkTest, AnyAnswerCountsAndNoAnswerIsUnreachable) {
    struct Case {
        const char* name;
        std::string probe;
        std::string cloud;
        bool connected;
        bool reachable;
    };
    const Case cases[] = {
        {"204 and a 404 page", m_service.url("/generate_204"), m_service.url("/"), true, true},
        {"an error status is an answer", m_service.url("/fail_500"), m_service.url("/"), true,
         true},
        {"cloud refused", m_service.url("/generate_204"), loopback(m_closed), true, false},
        {"probe refused", loopback(m_closed), m_service.url("/"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoints endpoints = served();
        endpoints.connectivity_probe = c.probe;
        endpoints.cloud_probe = c.cloud;
        const auto before = config::now_utc();
        const auto status = check_connectivity(endpoints, k_unreached_timeout);
        ASSERT_OK(status);
        EXPECT_EQ(status->connected, c.connected);
        EXPECT_EQ(status->latency_ms.has_value(), c.connected);
        EXPECT_EQ(status->gcp_reachable, c.reachable);
        EXPECT_EQ(status->gcp_latency_ms.has_value(), c.reachable);
        EXPECT_GE(status->checked_at, before);
    }
}

TEST_F(NetworkTest, NoAnswerWithinTheTimeOutIsUnreachable) {
    Endpoints endpoints = served();
    endpoints.connectivity_probe = loopback(m_silent);
    const auto status = check_connectivity(endpoints, k_short_timeout);
    ASSERT_OK(status);
    EXPECT_FALSE(status->connected);
    EXPECT_FALSE(status->latency_ms.has_value());
    EXPECT_FALSE(status->gcp_reachable);
    EXPECT_TRUE(m_service.requests().empty());

    auto client = infra::HttpClient::create(k_short_timeout, infra::ProxyUse::none);
    ASSERT_OK(client);
    const Reachability cloud = probe_cloud_reachability(*client, loopback(m_silent));
    EXPECT_FALSE(cloud.reachable);
    EXPECT_FALSE(cloud.latency_ms.has_value());
}

TEST_F(NetworkTest, WithoutConnectionTheCloudIsNotAsked) {
    Endpoints endpoints = served();
    endpoints.connectivity_probe = loopback(m_closed);
    ASSERT_OK(check_connectivity(endpoints, k_unreached_timeout));
    ASSERT_OK(measure_speed(endpoints, k_unreached_timeout));
    EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(NetworkTest, ProxySettingsAreIgnored) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_closed.number());
    testutil::ScopedEnv http("http_proxy", proxy);
    testutil::ScopedEnv all("ALL_PROXY", proxy);
    testutil::ScopedEnv none("no_proxy", std::nullopt);
    testutil::ScopedEnv none_upper("NO_PROXY", std::nullopt);
    const auto status = check_connectivity(served(), k_unreached_timeout);
    ASSERT_OK(status);
    EXPECT_TRUE(status->connected);
    EXPECT_TRUE(status->gcp_reachable);
}

TEST_F(NetworkTest, SpeedTestDownloadsAndUploads) {
    const auto result = measure_speed(served(), k_unreached_timeout);
    ASSERT_OK(result);
    EXPECT_TRUE(result->connected);
    EXPECT_TRUE(result->latency_ms.has_value());
    EXPECT_TRUE(result->gcp_reachable);
    EXPECT_EQ(result->download_bytes, 1'000'000U);
    ASSERT_TRUE(result->download_mbps.has_value());
    EXPECT_GT(*result->download_mbps, 0.0);
    EXPECT_EQ(result->upload_bytes, 500'000U);
    ASSERT_TRUE(result->upload_mbps.has_value());
    EXPECT_GT(*result->upload_mbps, 0.0);
    EXPECT_EQ(m_service.requests(),
              (std::vector<std::string>{"GET /generate_204", "GET /", "GET /__down?bytes=1000000",
                                        "POST /__up"}));
    const auto uploads = m_service.uploads();
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(uploads[0].size, 500'000U);
    EXPECT_TRUE(uploads[0].all_zero);
    EXPECT_FALSE(uploads[0].has_content_type);
}

TEST_F(NetworkTest, SpeedTestTransferOutcomes) {
    struct Case {
        const char* name;
        std::string download;
        std::string upload;
        std::uint64_t download_bytes;
        std::optional<double> download_mbps;  // NaN: present and above zero
        std::uint64_t upload_bytes;
        bool upload_measured;
    };
    const double some = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"an error page is what was downloaded", m_service.url("/__down_error"),
         m_service.url("/__up"), FakeSpeedService::k_error_page.size(), some, 500'000, true},
        {"a body that breaks off counts nothing", m_service.url("/__down_broken"),
         m_service.url("/__up"), 0, 0.0, 500'000, true},
        {"download refused", loopback(m_closed), m_service.url("/__up"), 0, std::nullopt, 500'000,
         true},
        {"upload refused", m_service.url("/__down"), loopback(m_closed), 1'000'000, some, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoints endpoints = served();
        endpoints.download = c.download;
        endpoints.upload = c.upload;
        const auto result = measure_speed(endpoints, k_unreached_timeout);
        ASSERT_OK(result);
        EXPECT_EQ(result->download_bytes, c.download_bytes);
        ASSERT_EQ(result->download_mbps.has_value(), c.download_mbps.has_value());
        if (c.download_mbps && std::isnan(*c.download_mbps)) {
            EXPECT_GT(*result->download_mbps, 0.0);
        } else if (c.download_mbps) {
            EXPECT_EQ(*result->download_mbps, *c.download_mbps);
        }
        EXPECT_EQ(result->upload_bytes, c.upload_bytes);
        EXPECT_EQ(result->upload_mbps.has_value(), c.upload_measured);
    }
}

TEST_F(NetworkTest, SpeedTestWithoutConnection) {
    Endpoints endpoints = served();
    endpoints.connectivity_probe = loopback(m_silent);
    const auto result = measure_speed(endpoints, k_short_timeout);
    ASSERT_OK(result);
    EXPECT_FALSE(result->connected);
    EXPECT_FALSE(result->latency_ms || result->gcp_latency_ms || result->download_mbps ||
                 result->upload_mbps);
    EXPECT_FALSE(result->gcp_reachable);
    EXPECT_EQ(result->download_bytes, 0U);
    EXPECT_EQ(result->upload_bytes, 0U);
    // The time the unanswered probe took (curl's clock may end it a little early).
    EXPECT_GE(result->duration_ms, 450U);
}

TEST(NetworkFiguresTest, MillisecondsAndSpeeds) {
    EXPECT_EQ(whole_milliseconds(1'999'999ns), 1U);
    EXPECT_EQ(whole_milliseconds(2s), 2000U);
    EXPECT_EQ(whole_milliseconds(999'999ns), 0U);
    EXPECT_EQ(megabits_per_second(1'000'000, 1s), 8.0);
    EXPECT_EQ(megabits_per_second(500'000, 250ms), 16.0);
    EXPECT_EQ(megabits_per_second(0, 1s), 0.0);
    EXPECT_EQ(megabits_per_second(1'000'000, 0ns), std::nullopt);
}

TEST(NetworkJsonTest, MembersInOrderWithNulls) {
    const auto at = config::UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4)) + 10h +
                    5min + 250ms;
    NetworkStatus status{.connected = true,
                         .latency_ms = 12,
                         .gcp_reachable = false,
                         .gcp_latency_ms = std::nullopt,
                         .checked_at = at};
    EXPECT_EQ(to_json(status).dump(),
              R"({"connected":true,"latency_ms":12,"gcp_reachable":false,"gcp_latency_ms":null,)"
              R"("checked_at":"2026-03-04T10:05:00.250Z"})");
    SpeedTestResult result{.connected = true,
                           .latency_ms = 12,
                           .gcp_reachable = true,
                           .gcp_latency_ms = 40,
                           .download_mbps = 81.5,
                           .upload_mbps = std::nullopt,
                           .download_bytes = 1'000'000,
                           .upload_bytes = 0,
                           .duration_ms = 1234,
                           .tested_at = at - 250ms};
    EXPECT_EQ(to_json(result).dump(),
              R"({"connected":true,"latency_ms":12,"gcp_reachable":true,"gcp_latency_ms":40,)"
              R"("download_mbps":81.5,"upload_mbps":null,"download_bytes":1000000,)"
              R"("upload_bytes":0,"duration_ms":1234,"tested_at":"2026-03-04T10:05:00Z"})");
}

TEST(EndpointsTest, FixedAddressesUnlessOverridden) {
    testutil::ScopedEnv probe(k_connectivity_probe_variable.data(), std::nullopt);
    testutil::ScopedEnv cloud(k_cloud_probe_variable.data(), "");
    testutil::ScopedEnv down(k_download_variable.data(), "http://127.0.0.1:9/__down");
    testutil::ScopedEnv up(k_upload_variable.data(), std::nullopt);
    const Endpoints in_use = endpoints();
    EXPECT_EQ(in_use.connectivity_probe, "https://www.google.com/generate_204");
    EXPECT_EQ(in_use.cloud_probe, "https://healthcare.googleapis.com/") << "empty means unset";
    EXPECT_EQ(in_use.download, "http://127.0.0.1:9/__down");
    EXPECT_EQ(in_use.upload, "https://speed.cloudflare.com/__up");
}

}  // namespace
}  // namespace corlen::network
