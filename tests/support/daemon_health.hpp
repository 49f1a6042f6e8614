// A stand-in for the daemon's health route on a loopback port, answering with the version a test
// gives it, for code that asks which version of the daemon runs.
//
// Thread safety: `reports` may be called while the server answers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace corlen::testutil {

class DaemonHealth {
  public:
    // Listens once constructed; answers 404 (no daemon of ours) until `reports` is called.
    DaemonHealth();
    ~DaemonHealth();
    DaemonHealth(const DaemonHealth&) = delete;
    DaemonHealth& operator=(const DaemonHealth&) = delete;

    // From now on the daemon's own answer, with `version`; empty: 404 again.
    void reports(std::string version);
    [[nodiscard]] std::uint16_t port() const { return m_port; }

  private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::uint16_t m_port = 0;

    // State below is protected by `m_mutex`.
    std::mutex m_mutex;
    std::string m_version;
};

}  // namespace corlen::testutil
