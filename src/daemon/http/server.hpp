// The daemon's HTTP/1.1 server on Asio: one task per connection, each on one of the server's
// threads (each thread with an event loop of its own, so a request's events need no hand-off
// between threads), each request's head and body read against a deadline, idle keep-alive
// connections closed after a limit, the number of connections bounded (in all and per client
// address), answers computed by the application (a long one is never cut off) and written at
// once where the system takes them, and a graceful shutdown whose drain is bounded. The memory
// a burst of large requests took goes back to the system once they are gone.
//
// Thread safety: `shutdown` and `wait_drained` may be called from any thread but a runtime
// worker or one of the server's; the other members from the thread that owns the server. The
// application is called from many connections at once.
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

namespace corlen::daemon {

struct ServerLimits {
    // A new connection's first byte. A client that opens connections and sends nothing holds
    // them no longer.
    std::chrono::milliseconds first_byte{std::chrono::seconds(10)};
    // Reading one request, head and body, from its first byte. A client that takes longer loses
    // the connection without answer.
    std::chrono::milliseconds request_read{std::chrono::seconds(30)};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(60)};
    // Waiting for a client to take the next part of an answer: a slow reader keeps its answer as
    // long as it reads, one that reads nothing loses the connection.
    std::chrono::milliseconds write{std::chrono::seconds(30)};
    // Reading and dropping what a client still sends after the answer that closes its
    // connection, so the answer is not lost to a reset; cut short when another connection waits
    // for the room it holds.
    std::chrono::milliseconds linger{std::chrono::seconds(2)};
    // After `shutdown`, how long requests in progress may take before their connections are
    // closed anyway.
    std::chrono::milliseconds drain{std::chrono::minutes(5)};
    // A longer request head is answered 431. A head with a line end other than CRLF is answered
    // 400 as soon as that line end arrives.
    std::size_t max_head_bytes = 64 * 1024;
    // Connections open at once, those waiting for their client's room included. A new one past
    // it waits, and accepting with it, until a connection has given way: the one lingering the
    // longest, else the one waiting the longest for a request (nothing of one received) once it
    // has waited a second, which closes unless a request has arrived on it meanwhile, in which
    // case the request is answered and another is asked; while none is, until one ends. From the
    // first byte of its head a request is read (within `request_read`) and answered: its
    // connection is never closed to make room.
    std::size_t max_connections = 1024;
    // Connections from one client address. A new one past it waits for one of that client's to
    // give way as above (one writing the answer after which it closes gives way once it has
    // written it). As many again may wait; one more is closed unread.
    std::size_t max_connections_per_client = 64;
    // A kept-alive connection closes after the answer to its last request: the request that
    // reaches this count, or the first to begin once the connection is this old.
    std::size_t max_requests_per_connection = 1000;
    std::chrono::milliseconds max_connection_age{std::chrono::hours(1)};
};

// `limits` with its connection caps lowered to fit a process that may open `open_files`
// descriptors: connections get at most half of what is left after a reserve for the work of
// the requests and the loops (files, sockets, pipes of child processes), and one client at most
// a quarter of them.
[[nodiscard]] ServerLimits fit_open_file_limit(ServerLimits limits, std::uint64_t open_files);

// 500 with a fixed text: a request whose work failed in a way it could not report itself.
[[nodiscard]] http::Response internal_failure();

// Answers one request, once, from any thread. Dropped unanswered (its work lost or ended by an
// exception), it answers `internal_failure()`, so a client never waits for an answer that will
// not come.
class Responder {
  public:
    using Send = std::move_only_function<void(http::Response)>;

    explicit Responder(Send send) : m_send(std::move(send)) {}
    Responder(Responder&& other) noexcept : m_send(std::exchange(other.m_send, nullptr)) {}
    Responder& operator=(Responder&&) = delete;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Sends `response`; later calls do nothing.
    void operator()(http::Response response);

  private:
    Send m_send;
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
    // `work` is called with it (an empty text when the body is not read) on the connection's
    // task. It must not block: it answers at once, or hands what blocks to other threads, which
    // answer through the responder when done.
    std::optional<std::size_t> body_limit;
    std::move_only_function<void(BodyResult, Responder)> work;
};

// Called on a connection's task for each request head; must not block.
using Application = std::function<Admission(const http::Request&)>;

class HttpServer {
  public:
    // Listens and keeps its timers on `context`; serves the connections on `threads` threads of
    // its own (0: one per processor core).
    HttpServer(asio::io_context& context, Application application, ServerLimits limits = {},
               unsigned threads = 0);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Closes the listener and ends its threads; connections still open are closed.
    ~HttpServer();

    // Binds and listens on `endpoint` (port 0: a free port). Fails with `Io` carrying the
    // system's error.
    [[nodiscard]] error::Result<void> listen(const asio::ip::tcp::endpoint& endpoint);

    // The port listened on; 0 before `listen`.
    [[nodiscard]] std::uint16_t port() const;

    // Starts accepting on the runtime. `on_failure` is called, from a runtime thread, if the
    // accept loop ends for any reason but `shutdown`.
    void start(std::function<void(std::string)> on_failure);

    // Closes the listener (no connection is accepted once it returns), closes idle connections
    // and lets every request in progress finish, one whose head has begun to arrive included
    // (read within its limit); each connection closes after its answer.
    void shutdown();

    // After `shutdown`: blocks until every connection has ended, or until the drain limit has
    // passed, then closes those still open. Returns how many it closed that way.
    [[nodiscard]] std::size_t wait_drained();

    // Opaque: shared by the server and its connection tasks.
    struct Shared;
    class Workers;

  private:
    // Constant after construction; connection tasks share it, so it lives while they do.
    std::shared_ptr<Shared> m_shared;
};

}  // namespace corlen::daemon
