// A stand-in for the Docker engine, for the answers the real one cannot give on demand (a 500,
// a stream broken off): an HTTP/1.1 server on a unix socket in a fresh temporary directory,
// serving canned responses from a thread of its own. Each connection gets one answer and is then
// closed.
//
// Thread safety: `on` and `requests` may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corlen::testutil {

struct CannedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    // The body, written piece by piece with `pause` before each piece, so the client reads the
    // pieces apart. Content-Length is their total.
    std::vector<std::string> body_pieces{};
    std::chrono::milliseconds pause{0};
    // Announce a longer body than is sent, then close the connection: the answer breaks off.
    bool drop_after_body = false;
    // Called on the engine's thread once the request is recorded, before anything is answered:
    // holds the answer (and every later connection) until it returns.
    std::function<void()> before_answer{};
};

class FakeDockerEngine {
  public:
    // Listening once constructed. Throws std::runtime_error when the socket cannot be set up.
    FakeDockerEngine();
    ~FakeDockerEngine();
    FakeDockerEngine(const FakeDockerEngine&) = delete;
    FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

    // Answers `method` requests whose target (path and query, API version included) begins with
    // `target_prefix` with `response`; the longest matching prefix wins. Anything unmatched gets
    // a 404 with a JSON message.
    void on(const std::string& method, const std::string& target_prefix, CannedResponse response);

    const std::filesystem::path& socket_path() const { return m_socket_path; }
    // "unix://" and the socket path: a value for DOCKER_HOST.
    std::string docker_host() const { return "unix://" + m_socket_path.string(); }

    // The request lines received so far, in order: "GET /v1.41/_ping".
    std::vector<std::string> requests() const;

  private:
    void serve();
    void answer(int connection);
    CannedResponse response_for(const std::string& method, const std::string& target) const;

    // Constant after construction.
    std::filesystem::path m_dir;
    std::filesystem::path m_socket_path;
    int m_listen_fd = -1;
    int m_wake_read_fd = -1;  // readable once the destructor asks the server to end
    int m_wake_write_fd = -1;

    // State below is protected by `m_mutex`.
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, CannedResponse> m_routes;
    std::vector<std::string> m_requests;

    std::thread m_thread;  // started last, joined first
};

}  // namespace corlen::testutil
