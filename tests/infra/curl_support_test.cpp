#include "infra/curl_support.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/network.hpp"

namespace corlen::infra::curl {
namespace {

using namespace std::chrono_literals;

// Every client sets its time-outs through `set_timeouts`; a count in seconds once reached curl
// as milliseconds and gave the Docker engine 5 ms to accept a connection.
TEST(CurlTimeouts, ConnectTimeOutGivenInSecondsWaitsSeconds) {
    const testutil::HeldPort port(testutil::HeldPort::Listen::full);
    const Easy handle = new_easy();
    ASSERT_TRUE(handle);
    const std::string url = fmt::format("http://127.0.0.1:{}/", port.number());
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    set_timeouts(handle.get(), 1s, 0ms);

    std::string body;
    const auto started = std::chrono::steady_clock::now();
    const Transfer transfer = perform(
        handle.get(), [](long) { return true; }, collect_into(body));
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(transfer.code, CURLE_OPERATION_TIMEDOUT) << transfer.failure;
    // Seconds, not milliseconds; curl's own clock may end the wait a little early.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace corlen::infra::curl
