// The daemon's HTTP/1.1 server on the Asio runtime: one task per connection, each request's head
// and body read against a deadline, idle keep-alive connections closed after a limit, answers
// computed on a blocking pool (a long one is never cut off), and a graceful shutdown whose drain
// is bounded.
//
// Thread safety: `shutdown` may be called from any thread; the other members from the thread
// that owns the server. The application is called from many connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "daemon/http/message.hpp"
#include "error/error.hpp"
#include "infra/blocking_pool.hpp"

namespace corlen::daemon {

struct ServerLimits {
    // Reading one request, head and body, from its first byte (from the accept for the first
    // request of a connection). A client that takes longer loses the connection without answer.
    std::chrono::milliseconds request_read{std::chrono::seconds(30)};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(60)};
    // Writing one answer to a client that does not read it.
    std::chrono::milliseconds write{std::chrono::seconds(30)};
    // Reading and dropping what a client still sends after the answer that closes its
    // connection, so the answer is not lost to a reset.
    std::chrono::milliseconds linger{std::chrono::seconds(2)};
    // After `shutdown`, how long requests in progress may take before their connections are
    // closed anyway.
    std::chrono::milliseconds drain{std::chrono::minutes(5)};
    // A longer request head is answered 431.
    std::size_t max_head_bytes = 64 * 1024;
};

// Why a request body could not be had.
struct BodyError {
    enum class Kind { too_large, unreadable } kind;
    std::string reason;
};

using BodyResult = std::expected<std::string, BodyError>;

// What the application makes of a request head.
struct Admission {
    // Set: the answer, decided without the body (which is then not read).
    std::optional<http::Response> answer;
    // Otherwise the body is read when `body_limit` is set (a longer one gives `too_large`), and
    // `work` runs on the blocking pool with it (an empty text when the body is not read).
    std::optional<std::size_t> body_limit;
    std::move_only_function<http::Response(BodyResult)> work;
};

// Called on a connection's task for each request head; must not block.
using Application = std::function<Admission(const http::Request&)>;

class HttpServer {
  public:
    HttpServer(asio::io_context& context, infra::BlockingPool& pool, Application application,
               ServerLimits limits = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Closes the listener; connections still open end with the runtime.
    ~HttpServer();

    // Binds and listens on `endpoint` (port 0: a free port). Fails with `Io` carrying the
    // system's error.
    [[nodiscard]] error::Result<void> listen(const asio::ip::tcp::endpoint& endpoint);

    // The port listened on; 0 before `listen`.
    [[nodiscard]] std::uint16_t port() const;

    // Starts accepting on the runtime. `on_failure` is called, from a runtime thread, if the
    // accept loop ends for any reason but `shutdown`.
    void start(std::function<void(std::string)> on_failure);

    // Stops accepting, closes idle connections and lets every request in progress finish; each
    // connection closes after its answer.
    void shutdown();

    // After `shutdown`: blocks until every connection has ended, or until the drain limit has
    // passed, then closes those still open. Returns how many it closed that way.
    [[nodiscard]] std::size_t wait_drained();

    // Opaque: shared by the server and its connection tasks.
    struct Shared;

  private:
    // Constant after construction; connection tasks share it, so it lives while they do.
    std::shared_ptr<Shared> m_shared;
};

}  // namespace corlen::daemon
