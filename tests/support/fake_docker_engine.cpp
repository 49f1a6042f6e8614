#include "support/fake_docker_engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corlen::testutil {
namespace {

constexpr int k_request_wait_ms = 5000;  // for a client that connects but sends nothing
constexpr std::size_t k_max_request_head = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string_view reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Writes all of `data`; false once the client has gone.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The request line and headers, up to the blank line; empty when the client sent none.
std::string read_request_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < k_max_request_head) {
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, k_request_wait_ms) <= 0) {
            return {};
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {};
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

}  // namespace

FakeDockerEngine::FakeDockerEngine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-docker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    m_dir = pattern;
    m_socket_path = m_dir / "docker.sock";

    m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) {
        fail("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(m_listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 16) != 0) {
        fail("bind " + m_socket_path.string());
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    m_wake_read_fd = wake[0];
    m_wake_write_fd = wake[1];
    m_thread = std::thread([this] { serve(); });
}

FakeDockerEngine::~FakeDockerEngine() {
    const char wake = 'x';
    [[maybe_unused]] const ssize_t ignored = ::write(m_wake_write_fd, &wake, 1);
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake_read_fd);
    ::close(m_wake_write_fd);
    std::error_code error;
    std::filesystem::remove_all(m_dir, error);
}

void FakeDockerEngine::on(const std::string& method, const std::string& target_prefix,
                          CannedResponse response) {
    const std::lock_guard lock(m_mutex);
    m_routes[{method, target_prefix}] = std::move(response);
}

std::vector<std::string> FakeDockerEngine::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeDockerEngine::serve() {
    for (;;) {
        pollfd watched[2] = {{.fd = m_listen_fd, .events = POLLIN, .revents = 0},
                             {.fd = m_wake_read_fd, .events = POLLIN, .revents = 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::abort();
        }
        if (watched[1].revents != 0) {
            return;
        }
        const int connection = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            answer(connection);
            ::close(connection);
        }
    }
}

void FakeDockerEngine::answer(int connection) {
    const std::string head = read_request_head(connection);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t first_space = line.find(' ');
    const std::size_t second_space = line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) {
        return;
    }
    const std::string method = line.substr(0, first_space);
    const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
    {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(method + " " + target);
    }
    const CannedResponse response = response_for(method, target);
    if (response.before_answer) {
        response.before_answer();
    }

    std::size_t body_size = 0;
    for (const std::string& piece : response.body_pieces) {
        body_size += piece.size();
    }
    // The client waits for bytes that never come, then sees the connection closed.
    const std::size_t announced = body_size + (response.drop_after_body ? 1024 : 0);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(reason_of(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (response.status != 204 && response.status != 304) {
        out += "Content-Length: " + std::to_string(announced) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!send_all(connection, out)) {
        return;
    }
    for (const std::string& piece : response.body_pieces) {
        std::this_thread::sleep_for(response.pause);
        if (!send_all(connection, piece)) {
            return;
        }
    }
}

CannedResponse FakeDockerEngine::response_for(const std::string& method,
                                              const std::string& target) const {
    const std::lock_guard lock(m_mutex);
    const CannedResponse* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [key, response] : m_routes) {
        const auto& [route_method, prefix] = key;
        if (route_method == method && target.starts_with(prefix) &&
            (best == nullptr || prefix.size() > best_length)) {
            best = &response;
            best_length = prefix.size();
        }
    }
    if (best != nullptr) {
        return *best;
    }
    return CannedResponse{.status = 404,
                          .headers = {{"Content-Type", "application/json"}},
                          .body_pieces = {R"({"message":"no canned response"})"}};
}

}  // namespace corlen::testutil
