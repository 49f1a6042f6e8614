#include "support/daemon_health.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include "support/loopback_http.hpp"

namespace corlen::testutil {

DaemonHealth::DaemonHealth() : m_server(std::make_unique<httplib::Server>()) {
    m_server->Get("/api/health", [this](const httplib::Request&, httplib::Response& response) {
        const std::lock_guard lock(m_mutex);
        if (m_version.empty()) {
            response.status = 404;
            return;
        }
        response.set_content(fmt::format(R"({{"status":"ok","version":"{}","uptime_seconds":1,)"
                                         R"("docker_connected":false}})",
                                         m_version),
                             "application/json");
    });
    m_port = static_cast<std::uint16_t>(serve_on_loopback(*m_server, m_thread));
}

DaemonHealth::~DaemonHealth() {
    m_server->stop();
    m_thread.join();
}

void DaemonHealth::reports(std::string version) {
    const std::lock_guard lock(m_mutex);
    m_version = std::move(version);
}

}  // namespace corlen::testutil
