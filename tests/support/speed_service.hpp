// A stand-in on 127.0.0.1 for the outside endpoints of the connectivity check and the speed
// test, since the real ones cannot be reached from tests. One cpp-httplib server with fixed
// routes; a test points each endpoint at the route that gives the case it wants:
//  - GET "/generate_204": 204 without a body (the connectivity probe);
//  - GET "/fail_500": 500 with a short page (a probe that answers with an error);
//  - GET "/": 404 with a page, as the root of a cloud API host;
//  - GET "/__down": as many bytes as the query key "bytes" asks for;
//  - GET "/__down_error": 503 with `k_error_page`;
//  - GET "/__down_broken": the headers and a first chunk, then the connection closed;
//  - POST "/__up": takes the body and answers 200.
//
// Thread safety: every public member may be called from any thread while the server runs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace corlen::testutil {

class FakeSpeedService {
  public:
    static constexpr std::string_view k_error_page = "<html>Service busy</html>";

    struct Upload {
        std::size_t size = 0;
        bool all_zero = false;
        bool has_content_type = false;
    };

    // Listening once constructed. Throws std::runtime_error when it cannot.
    FakeSpeedService();
    ~FakeSpeedService();
    FakeSpeedService(const FakeSpeedService&) = delete;
    FakeSpeedService& operator=(const FakeSpeedService&) = delete;

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

    // Every request received, oldest first, as "GET /__down?bytes=10".
    std::vector<std::string> requests() const;
    // Every upload received, oldest first.
    std::vector<Upload> uploads() const;

  private:
    void register_routes();

    // Constant after construction.
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;

    // State below is protected by `m_mutex`.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<Upload> m_uploads;

    std::thread m_thread;  // started last, joined first
};

}  // namespace corlen::testutil
