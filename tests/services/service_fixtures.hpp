// Shared set-up of the service tests: the test engine, the deployment mode and HTTP servers on
// the services' ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/config.hpp"
#include "support/docker_cli.hpp"
#include "support/expected.hpp"

namespace corlen::services {

// Writes a corlen.toml with `mode`; the configuration directory is a private tmpfs per test.
inline void use_deployment_mode(config::DeploymentMode mode) {
    config::CorlenConfig config = config::default_config();
    config.deployment_mode = mode;
    ASSERT_OK(config::write_config(config));
}

// Tests against the private test engine; each starts and ends with no containers.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { testutil::remove_all_containers(); }
    void TearDown() override { testutil::remove_all_containers(); }

    // A container that ends at once on SIGTERM (a bare `sleep` as PID 1 would ignore it).
    static void create(const std::string& name, const std::string& image,
                       const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"create", "--name", name, "--network", "none"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(),
                    {image, "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.2; done"});
        testutil::docker_cli(args);
    }
    static void run(const std::string& name, const std::string& image,
                    const std::vector<std::string>& options = {}) {
        create(name, image, options);
        testutil::docker_cli({"start", name});
    }
    static std::string state_of(const std::string& container) {
        return testutil::docker_cli({"inspect", "--format", "{{.State.Status}}", container});
    }
};

// An HTTP server answering every GET on 127.0.0.1:`port` with `handler`, for the life of the
// object. Throws when the port cannot be had.
class HttpStub {
  public:
    HttpStub(std::uint16_t port, httplib::Server::Handler handler) {
        m_server.Get(".*", std::move(handler));
        if (!m_server.bind_to_port("127.0.0.1", port)) {
            throw std::runtime_error("cannot listen on port " + std::to_string(port));
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // The socket already listens; waiting keeps stop() from racing the accept loop's start.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Answers `status` with the JSON `body` after `delay`.
    HttpStub(std::uint16_t port, int status, std::string body,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : HttpStub(port, [=](const httplib::Request&, httplib::Response& response) {
              std::this_thread::sleep_for(delay);
              response.status = status;
              response.set_content(body, "application/json");
          }) {}
    ~HttpStub() {
        m_server.stop();
        m_thread.join();
    }
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

  private:
    httplib::Server m_server;
    std::thread m_thread;
};

}  // namespace corlen::services
