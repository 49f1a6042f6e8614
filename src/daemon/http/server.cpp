#include "daemon/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "infra/logging.hpp"
#include "infra/sockets.hpp"

namespace corlen::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::string_view k_target = "tavo_corlen::daemon";
constexpr auto k_accept_retry = std::chrono::seconds(1);
// Descriptors left to the work of the requests and to the loops whatever the connections take:
// configuration and history files, the engine's socket, cloud connections, child processes'
// pipes, the log.
constexpr std::uint64_t k_reserved_files = 128;
constexpr std::size_t k_min_connections = 4;
const auto k_use = asio::use_awaitable;

// One accepted connection. Its task and its watchdog run on the connection's strand.
struct Connection {
    Connection(tcp::socket accepted, asio::ip::address from)
        : socket(std::move(accepted)),
          timer(socket.get_executor()),
          client(from),
          accepted_at(Clock::now()),
          idle_since(accepted_at) {}

    // The watchdog closes the socket once `deadline` has passed; a nearer deadline wakes it.
    void set_deadline(Clock::duration within) { set_deadline_at(Clock::now() + within); }
    void set_deadline_at(Clock::time_point at) {
        deadline = at;
        if (deadline < timer.expiry()) {
            timer.cancel();
        }
    }
    void clear_deadline() { deadline = Clock::time_point::max(); }

    void close() {
        std::error_code ignored;
        socket.close(ignored);
        timer.cancel();
    }

    // While a write waits: whether the client took bytes since the write began or this was last
    // asked. The system's buffers hold megabytes, so a write can wait long for a reader that
    // takes its answer slowly but steadily.
    bool client_took_bytes() {
        const auto left = infra::unacknowledged_bytes(socket.native_handle());
        if (!writing || !left || *left >= unacknowledged) {
            return false;
        }
        unacknowledged = *left;
        return true;
    }

    // Touched only on the connection's strand.
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    std::array<char, 16 * 1024> chunk{};
    bool writing = false;
    std::size_t unacknowledged = 0;  // when the write began or the client last took bytes
    std::chrono::milliseconds write_limit{};

    // Constant after construction.
    const asio::ip::address client;
    const Clock::time_point accepted_at;

    // Protected by the server's mutex.
    bool idle = true;  // no request under way: none received, or not its whole head yet
    Clock::time_point idle_since;
    bool closing = false;  // closed to make room for another, ending soon
};

}  // namespace

struct HttpServer::Shared {
    Shared(asio::io_context& io, Application app, ServerLimits lim)
        : context(io), application(std::move(app)), limits(lim), acceptor(io), retry(io) {}

    // Not closing: counted against the caps. Under `mutex`, as the two below.
    [[nodiscard]] std::size_t open() const { return connections.size() - closing; }

    [[nodiscard]] bool has_idle() const {
        return std::ranges::any_of(connections,
                                   [](const auto& c) { return c->idle && !c->closing; });
    }

    // Whether a new connection would find room, at once or by closing an idle one.
    [[nodiscard]] bool has_room() const { return open() < limits.max_connections || has_idle(); }

    // Constant after construction.
    asio::io_context& context;
    Application application;
    ServerLimits limits;
    std::uint16_t port = 0;  // set by `listen`, before any task starts

    std::atomic<bool> draining{false};

    // State below is protected by `mutex`, the acceptor and its timer included: Asio objects may
    // be used from several threads as long as their calls never overlap.
    std::mutex mutex;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool paused = false;  // no room: accepting resumes when a connection ends or falls idle
    // Accepted while there was room, which a request took before the connection was counted:
    // it waits here for room, as the clients behind it wait in the listen queue.
    std::optional<tcp::socket> held;
    std::function<void(std::string)> on_failure;
    std::condition_variable all_ended;
    std::set<std::shared_ptr<Connection>> connections;
    std::map<asio::ip::address, std::size_t> per_client;  // connections not closing
    std::size_t closing = 0;
};

namespace {

using Shared = std::shared_ptr<HttpServer::Shared>;

asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
    while (connection->socket.is_open()) {
        connection->timer.expires_at(connection->deadline);
        std::error_code ignored;
        co_await connection->timer.async_wait(asio::redirect_error(k_use, ignored));
        if (connection->deadline > Clock::now()) {
            continue;
        }
        if (connection->client_took_bytes()) {
            connection->set_deadline(connection->write_limit);
        } else {
            connection->close();
        }
    }
}

// Appends what arrives next to `buffer`; false when the connection ended or timed out.
asio::awaitable<bool> read_more(Connection& connection, std::string& buffer) {
    std::error_code failure;
    const std::size_t count = co_await connection.socket.async_read_some(
        asio::buffer(connection.chunk), asio::redirect_error(k_use, failure));
    if (failure) {
        co_return false;
    }
    buffer.append(connection.chunk.data(), count);
    co_return true;
}

// The limit runs from each write and from each time the client is seen taking bytes, so a client
// that reads slowly but steadily gets the whole answer.
asio::awaitable<bool> write_all(Connection& connection, std::string_view bytes,
                                std::chrono::milliseconds within) {
    while (!bytes.empty()) {
        connection.set_deadline(within);
        connection.write_limit = within;
        connection.unacknowledged =
            infra::unacknowledged_bytes(connection.socket.native_handle()).value_or(0);
        connection.writing = true;
        std::error_code failure;
        const std::size_t written = co_await connection.socket.async_write_some(
            asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(k_use, failure));
        connection.writing = false;
        if (failure) {
            co_return false;
        }
        bytes.remove_prefix(written);
    }
    co_return true;
}

// Half-closes and drops what the client still sends, so it reads the answer before the close
// rather than a reset.
asio::awaitable<void> linger(Connection& connection, std::chrono::milliseconds within) {
    std::error_code failure;
    connection.socket.shutdown(tcp::socket::shutdown_send, failure);
    connection.set_deadline(within);
    while (!failure) {
        co_await connection.socket.async_read_some(asio::buffer(connection.chunk),
                                                   asio::redirect_error(k_use, failure));
    }
}

// A head the server answers itself, or absent when the connection was lost.
using HeadOutcome = std::expected<http::RequestHead, std::optional<http::HeadError>>;

asio::awaitable<HeadOutcome> read_head(Connection& connection, std::string& buffer,
                                       std::size_t max_bytes) {
    constexpr std::string_view k_end = "\r\n\r\n";
    std::size_t scanned = 0;
    while (true) {
        // Empty lines before a request line are allowed and skipped.
        while (buffer.starts_with("\r\n")) {
            buffer.erase(0, 2);
        }
        const auto end = buffer.find(k_end, scanned);
        if (end != std::string::npos && end + k_end.size() <= max_bytes) {
            auto head = http::parse_request_head(std::string_view(buffer).substr(0, end + 4));
            buffer.erase(0, end + k_end.size());
            co_return head ? HeadOutcome(std::move(*head)) : std::unexpected(head.error());
        }
        if (end != std::string::npos || buffer.size() > max_bytes) {
            co_return std::unexpected(http::HeadError{431, "request head too large"});
        }
        scanned = buffer.size() < k_end.size() ? 0 : buffer.size() - k_end.size() + 1;
        if (!co_await read_more(connection, buffer)) {
            co_return std::unexpected(std::nullopt);
        }
    }
}

struct BodyOutcome {
    BodyResult body;
    bool consumed = true;  // the connection stands at the next request
};

// The body, or absent when the connection was lost.
asio::awaitable<std::optional<BodyOutcome>> read_body(Connection& connection, std::string& buffer,
                                                      const http::RequestHead& head,
                                                      std::size_t limit,
                                                      std::chrono::milliseconds write_within) {
    const bool more_expected = head.framing == http::BodyFraming::chunked
                                   ? buffer.empty()
                                   : buffer.size() < head.content_length;
    if (head.framing == http::BodyFraming::length && head.content_length > limit) {
        co_return BodyOutcome{std::unexpected(BodyError{BodyError::Kind::too_large, ""}), false};
    }
    if (head.framing != http::BodyFraming::none && head.expect_continue && more_expected) {
        // The interim answer has a write limit of its own; the body stays within the request's.
        const Clock::time_point request_deadline = connection.deadline;
        if (!co_await write_all(connection, http::k_continue, write_within)) {
            co_return std::nullopt;
        }
        connection.set_deadline_at(request_deadline);
    }
    if (head.framing == http::BodyFraming::length) {
        while (buffer.size() < head.content_length) {
            if (!co_await read_more(connection, buffer)) {
                co_return std::nullopt;
            }
        }
        std::string body = buffer.substr(0, head.content_length);
        buffer.erase(0, head.content_length);
        co_return BodyOutcome{std::move(body)};
    }
    std::string body;
    if (head.framing == http::BodyFraming::chunked) {
        http::ChunkedDecoder decoder;
        while (true) {
            std::string_view input = buffer;
            const auto status = decoder.feed(input, body, limit);
            buffer.erase(0, buffer.size() - input.size());
            if (status == http::ChunkedDecoder::Status::done) {
                break;
            }
            if (status != http::ChunkedDecoder::Status::need_more) {
                const bool too_large = status == http::ChunkedDecoder::Status::too_large;
                co_return BodyOutcome{
                    std::unexpected(BodyError{
                        too_large ? BodyError::Kind::too_large : BodyError::Kind::unreadable,
                        decoder.reason()}),
                    false};
            }
            if (!co_await read_more(connection, buffer)) {
                co_return std::nullopt;
            }
        }
    }
    co_return BodyOutcome{std::move(body)};
}

// Calls the admitted work with a responder that resumes the awaiting task on its own executor.
//
// g++ 12 copies a class-type prvalue argument of a coroutine into its frame byte by byte, without
// its copy constructor: texts and shared pointers in it break. So the initiation (an argument of
// Asio's own coroutine) holds nothing but references into this frame, which lives while the task
// waits.
asio::awaitable<http::Response> run_work(Admission& admission, BodyResult& body) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(http::Response)>(
        [work = &admission.work, body = &body](auto handler) {
            const auto executor = asio::get_associated_executor(handler);
            Responder responder(
                [handler = std::move(handler), executor](http::Response response) mutable {
                    // Posted also when answered at once: the handler must not run inside its
                    // initiation.
                    asio::post(executor, [handler = std::move(handler),
                                          response = std::move(response)]() mutable {
                        std::move(handler)(std::move(response));
                    });
                });
            try {
                (*work)(std::move(*body), std::move(responder));
            } catch (const std::exception& failure) {
                // The responder went with the unwinding and answered.
                infra::log::error(k_target, "A request failed: {}", failure.what());
            } catch (...) {
                infra::log::error(k_target, "A request failed with an unknown exception");
            }
        },
        k_use);
}

// The answer to one admitted request, or absent when the connection was lost. `close` is set
// when the connection cannot carry another request.
asio::awaitable<std::optional<http::Response>> respond(const Shared& shared, Connection& connection,
                                                       std::string& buffer,
                                                       const http::RequestHead& head, bool& close) {
    Admission admission = shared->application(head.request);
    const bool has_body = head.framing != http::BodyFraming::none;
    if (admission.answer || !admission.work) {
        close = close || has_body;
        co_return admission.answer ? std::move(*admission.answer) : internal_failure();
    }
    BodyOutcome body{std::string()};
    if (admission.body_limit) {
        auto read = co_await read_body(connection, buffer, head, *admission.body_limit,
                                       shared->limits.write);
        if (!read) {
            co_return std::nullopt;
        }
        body = std::move(*read);
    } else {
        body.consumed = !has_body;
    }
    close = close || !body.consumed;
    connection.clear_deadline();  // the work may take as long as it needs
    co_return co_await run_work(admission, body.body);
}

void accept_next(const Shared& shared);
void take(const Shared& shared, tcp::socket socket);

// Under the server's mutex: accepting again once there is room.
void resume_when_room(const Shared& shared) {
    if (!shared->paused || !shared->has_room()) {
        return;
    }
    shared->paused = false;
    if (shared->held) {
        tcp::socket socket = std::move(*shared->held);
        shared->held.reset();
        take(shared, std::move(socket));
    }
    accept_next(shared);
}

void set_idle(const Shared& shared, Connection& connection, bool idle) {
    const std::lock_guard lock(shared->mutex);
    connection.idle = idle;
    if (idle) {
        connection.idle_since = Clock::now();
        resume_when_room(shared);
    }
}

asio::awaitable<void> serve_requests(const Shared& shared, Connection& connection) {
    const ServerLimits& limits = shared->limits;
    std::string buffer;
    std::size_t served = 0;
    bool idle = true;  // the state the server knows of
    while (true) {
        if (buffer.empty()) {
            if (!idle) {
                set_idle(shared, connection, true);
                idle = true;
                connection.set_deadline(limits.keep_alive_idle);
            }
            if (shared->draining) {
                co_return;
            }
            if (!co_await read_more(connection, buffer)) {
                co_return;
            }
        }
        connection.set_deadline(limits.request_read);
        ++served;
        auto head = co_await read_head(connection, buffer, limits.max_head_bytes);
        if (!head && !head.error()) {
            co_return;
        }
        // Until its head is whole a request holds nothing, and its connection may be closed to
        // make room: clients that send heads a byte at a time take no more than idle ones.
        if (idle) {
            set_idle(shared, connection, false);
            idle = false;
        }
        bool close = !head || !head->keep_alive || served >= limits.max_requests_per_connection ||
                     Clock::now() - connection.accepted_at >= limits.max_connection_age;
        std::optional<http::Response> response;
        if (head) {
            response = co_await respond(shared, connection, buffer, *head, close);
        } else {
            response = http::text_response(head.error()->status, head.error()->reason);
        }
        if (!response) {
            co_return;
        }
        close = close || shared->draining;
        const bool head_only = head && head->request.method == "HEAD";
        const std::string bytes = http::serialize_response(
            *response, head_only ? http::BodyPart::head_only : http::BodyPart::with_body,
            close ? http::AfterAnswer::close : http::AfterAnswer::keep_open);
        if (!co_await write_all(connection, bytes, limits.write)) {
            co_return;
        }
        if (close) {
            co_await linger(connection, limits.linger);
            co_return;
        }
    }
}

void remove(const Shared& shared, const std::shared_ptr<Connection>& connection) {
    const std::lock_guard lock(shared->mutex);
    shared->connections.erase(connection);
    if (connection->closing) {
        --shared->closing;
    } else if (const auto counted = shared->per_client.find(connection->client);
               counted != shared->per_client.end() && --counted->second == 0) {
        shared->per_client.erase(counted);
    }
    resume_when_room(shared);
    if (shared->connections.empty()) {
        shared->all_ended.notify_all();
    }
}

asio::awaitable<void> serve(Shared shared, std::shared_ptr<Connection> connection) {
    asio::co_spawn(connection->socket.get_executor(), watch(connection), asio::detached);
    try {
        co_await serve_requests(shared, *connection);
    } catch (const std::exception& failure) {
        infra::log::error(k_target, "Connection failed: {}", failure.what());
    }
    connection->close();
    remove(shared, connection);
}

// Closes the connection idle the longest (of `client` only, when given) to make room for a new
// one. Under the server's mutex. False when none is idle.
bool make_room(const Shared& shared, const asio::ip::address* client) {
    std::shared_ptr<Connection> oldest;
    for (const auto& connection : shared->connections) {
        if (connection->idle && !connection->closing &&
            (client == nullptr || connection->client == *client) &&
            (!oldest || connection->idle_since < oldest->idle_since)) {
            oldest = connection;
        }
    }
    if (!oldest) {
        return false;
    }
    oldest->closing = true;
    ++shared->closing;
    if (const auto counted = shared->per_client.find(oldest->client);
        counted != shared->per_client.end() && --counted->second == 0) {
        shared->per_client.erase(counted);
    }
    asio::post(oldest->socket.get_executor(), [oldest] { oldest->close(); });
    return true;
}

// Takes `socket` into service within the caps, or closes it. Under the server's mutex.
void take(const Shared& shared, tcp::socket socket) {
    const ServerLimits& limits = shared->limits;
    std::error_code failure;
    const asio::ip::address client = socket.remote_endpoint(failure).address();
    if (failure) {
        return;  // gone already
    }
    const auto counted = shared->per_client.find(client);
    if (counted != shared->per_client.end() &&
        counted->second >= limits.max_connections_per_client) {
        if (!make_room(shared, &client)) {
            return;
        }
    } else if (shared->open() >= limits.max_connections) {
        make_room(shared, nullptr);
    }
    socket.set_option(tcp::no_delay(true), failure);
    auto connection = std::make_shared<Connection>(std::move(socket), client);
    connection->set_deadline(limits.first_byte);
    shared->connections.insert(connection);
    ++shared->per_client[client];
    asio::co_spawn(connection->socket.get_executor(), serve(shared, connection), asio::detached);
}

void on_accepted(const Shared& shared, std::error_code failure, tcp::socket socket) {
    std::function<void(std::string)> report;
    std::string reason;
    {
        const std::lock_guard lock(shared->mutex);
        if (!shared->acceptor.is_open() || shared->draining) {
            return;
        }
        if (failure) {
            // Out of descriptors, say: the connections that end free some.
            infra::log::warn(k_target, "Accepting a connection failed: {}", failure.message());
            shared->retry.expires_after(k_accept_retry);
            shared->retry.async_wait([shared](std::error_code) {
                const std::lock_guard retry_lock(shared->mutex);
                accept_next(shared);
            });
            return;
        }
        if (!shared->has_room()) {
            shared->held.emplace(std::move(socket));
            shared->paused = true;
            return;
        }
        try {
            take(shared, std::move(socket));
            accept_next(shared);
            return;
        } catch (const std::exception& thrown) {
            report = shared->on_failure;
            reason = thrown.what();
        }
    }
    if (report) {
        report(std::move(reason));
    }
}

// Under the server's mutex. Without room the server waits for it before accepting.
void accept_next(const Shared& shared) {
    if (!shared->acceptor.is_open() || shared->draining) {
        return;
    }
    if (!shared->has_room()) {
        shared->paused = true;
        return;
    }
    shared->acceptor.async_accept(asio::make_strand(shared->context),
                                  [shared](std::error_code failure, tcp::socket socket) {
                                      on_accepted(shared, failure, std::move(socket));
                                  });
}

}  // namespace

ServerLimits fit_open_file_limit(ServerLimits limits, std::uint64_t open_files) {
    const std::uint64_t spare =
        open_files > k_reserved_files ? (open_files - k_reserved_files) / 2 : 0;
    limits.max_connections = static_cast<std::size_t>(std::min<std::uint64_t>(
        limits.max_connections, std::max<std::uint64_t>(spare, k_min_connections)));
    limits.max_connections_per_client = std::min(
        limits.max_connections_per_client, std::max<std::size_t>(1, limits.max_connections / 4));
    return limits;
}

http::Response internal_failure() {
    return http::text_response(500, "Internal server error");
}

Responder::~Responder() {
    if (m_send) {
        (*this)(internal_failure());
    }
}

void Responder::operator()(http::Response response) {
    if (Send send = std::exchange(m_send, nullptr)) {
        send(std::move(response));
    }
}

HttpServer::HttpServer(asio::io_context& context, Application application, ServerLimits limits)
    : m_shared(std::make_shared<Shared>(context, std::move(application), limits)) {}

HttpServer::~HttpServer() {
    shutdown();
}

error::Result<void> HttpServer::listen(const tcp::endpoint& endpoint) {
    const std::lock_guard lock(m_shared->mutex);
    tcp::acceptor& acceptor = m_shared->acceptor;
    std::error_code failure;
    acceptor.open(endpoint.protocol(), failure);
    if (!failure) {
        // A restart must not wait for the last run's connections to leave TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
    }
    if (!failure) {
        acceptor.bind(endpoint, failure);
    }
    if (!failure) {
        acceptor.listen(asio::socket_base::max_listen_connections, failure);
    }
    if (failure) {
        std::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(error::Io{failure, failure.message()});
    }
    m_shared->port = acceptor.local_endpoint(failure).port();
    return {};
}

std::uint16_t HttpServer::port() const {
    return m_shared->port;
}

void HttpServer::start(std::function<void(std::string)> on_failure) {
    const std::lock_guard lock(m_shared->mutex);
    m_shared->on_failure = std::move(on_failure);
    accept_next(m_shared);
}

void HttpServer::shutdown() {
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->draining.exchange(true)) {
        return;
    }
    std::error_code ignored;
    m_shared->acceptor.close(ignored);
    m_shared->retry.cancel();
    m_shared->held.reset();
    for (const auto& connection : m_shared->connections) {
        // Judged on its strand: a request may have begun since.
        asio::post(connection->socket.get_executor(), [shared = m_shared, connection] {
            bool idle = false;
            {
                const std::lock_guard judged(shared->mutex);
                idle = connection->idle;
            }
            if (idle) {
                connection->close();
            }
        });
    }
}

std::size_t HttpServer::wait_drained() {
    std::unique_lock lock(m_shared->mutex);
    if (m_shared->all_ended.wait_for(lock, m_shared->limits.drain,
                                     [&] { return m_shared->connections.empty(); })) {
        return 0;
    }
    for (const auto& connection : m_shared->connections) {
        asio::post(connection->socket.get_executor(), [connection] { connection->close(); });
    }
    return m_shared->connections.size();
}

}  // namespace corlen::daemon
