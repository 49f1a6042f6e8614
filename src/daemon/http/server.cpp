#include "daemon/http/server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "infra/logging.hpp"

namespace corlen::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr std::string_view k_target = "tavo_corlen::daemon";
constexpr auto k_accept_retry = std::chrono::seconds(1);
const auto k_use = asio::use_awaitable;

// One accepted connection. Its task and its watchdog run on the connection's strand, which is the
// only place its members are touched.
struct Connection {
    explicit Connection(tcp::socket accepted)
        : socket(std::move(accepted)), timer(socket.get_executor()) {}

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

    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool idle = false;  // waiting for a request, nothing of it received yet
    std::array<char, 16 * 1024> chunk{};
};

}  // namespace

struct HttpServer::Shared {
    Shared(asio::io_context& io, infra::BlockingPool& blocking, Application app, ServerLimits lim)
        : context(io),
          pool(blocking),
          application(std::move(app)),
          limits(lim),
          acceptor(asio::make_strand(io)) {}

    void add(const std::shared_ptr<Connection>& connection) {
        const std::lock_guard lock(mutex);
        connections.insert(connection);
    }
    void remove(const std::shared_ptr<Connection>& connection) {
        const std::lock_guard lock(mutex);
        connections.erase(connection);
        if (connections.empty()) {
            all_ended.notify_all();
        }
    }

    // Constant after construction.
    asio::io_context& context;
    infra::BlockingPool& pool;
    Application application;
    ServerLimits limits;

    // Touched only on its own strand.
    tcp::acceptor acceptor;

    std::uint16_t port = 0;  // set by `listen`, before any task starts

    std::atomic<bool> draining{false};

    // State below is protected by `mutex`.
    std::mutex mutex;
    std::condition_variable all_ended;
    std::set<std::shared_ptr<Connection>> connections;
};

namespace {

using Shared = std::shared_ptr<HttpServer::Shared>;

// Runs `work` on the blocking pool and resumes the awaiting task on its own executor.
//
// g++ 12 copies a class-type prvalue argument of a coroutine into its frame byte by byte, without
// its copy constructor: texts and shared pointers in it break. So `work` is taken by reference,
// and the initiation (an argument of Asio's own coroutine) holds nothing but pointers into this
// frame, which lives while the task waits.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(infra::BlockingPool& pool, F& work) {
    using Result = std::invoke_result_t<F&>;
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [pool = &pool, executor = &executor, job = &work](auto handler) {
            pool->submit([handler = std::move(handler), job, resume_on = *executor]() mutable {
                Result result = (*job)();
                asio::post(resume_on,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
            });
        },
        k_use);
}

asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
    while (connection->socket.is_open()) {
        connection->timer.expires_at(connection->deadline);
        std::error_code ignored;
        co_await connection->timer.async_wait(asio::redirect_error(k_use, ignored));
        if (connection->deadline <= Clock::now()) {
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

asio::awaitable<bool> write_all(Connection& connection, std::string_view bytes,
                                std::chrono::milliseconds within) {
    connection.set_deadline(within);
    std::error_code failure;
    co_await asio::async_write(connection.socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(k_use, failure));
    co_return !failure;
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

// The answer to one admitted request, or absent when the connection was lost. `close` is set
// when the connection cannot carry another request.
asio::awaitable<std::optional<http::Response>> respond(const Shared& shared, Connection& connection,
                                                       std::string& buffer,
                                                       const http::RequestHead& head, bool& close) {
    Admission admission = shared->application(head.request);
    const bool has_body = head.framing != http::BodyFraming::none;
    if (admission.answer || !admission.work) {
        close = close || has_body;
        co_return admission.answer ? std::move(*admission.answer)
                                   : http::text_response(500, "no answer for this request");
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
    auto job = [&admission, &body]() {
        try {
            return admission.work(std::move(body.body));
        } catch (const std::exception& failure) {
            return http::text_response(500, failure.what());
        }
    };
    co_return co_await run_blocking(shared->pool, job);
}

asio::awaitable<void> serve_requests(const Shared& shared, Connection& connection) {
    const ServerLimits& limits = shared->limits;
    std::string buffer;
    bool first = true;
    while (true) {
        if (buffer.empty()) {
            connection.idle = true;
            if (shared->draining) {
                co_return;
            }
            if (!first) {
                connection.set_deadline(limits.keep_alive_idle);
            }
            const bool received = co_await read_more(connection, buffer);
            connection.idle = false;
            if (!received) {
                co_return;
            }
        }
        if (!first) {
            connection.set_deadline(limits.request_read);
        }
        first = false;
        auto head = co_await read_head(connection, buffer, limits.max_head_bytes);
        if (!head && !head.error()) {
            co_return;
        }
        bool close = !head || !head->keep_alive;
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

asio::awaitable<void> serve(Shared shared, std::shared_ptr<Connection> connection) {
    asio::co_spawn(connection->socket.get_executor(), watch(connection), asio::detached);
    try {
        co_await serve_requests(shared, *connection);
    } catch (const std::exception& failure) {
        infra::log::error(k_target, "Connection failed: {}", failure.what());
    }
    connection->close();
    shared->remove(connection);
}

asio::awaitable<void> accept_connections(Shared shared) {
    asio::steady_timer pause(shared->acceptor.get_executor());
    while (true) {
        auto strand = asio::make_strand(shared->context);
        std::error_code failure;
        tcp::socket socket =
            co_await shared->acceptor.async_accept(strand, asio::redirect_error(k_use, failure));
        if (!shared->acceptor.is_open() || shared->draining) {
            co_return;
        }
        if (failure) {
            // Out of descriptors, say: the connections that end free some.
            infra::log::warn(k_target, "Accepting a connection failed: {}", failure.message());
            pause.expires_after(k_accept_retry);
            co_await pause.async_wait(asio::redirect_error(k_use, failure));
            continue;
        }
        socket.set_option(tcp::no_delay(true), failure);
        auto connection = std::make_shared<Connection>(std::move(socket));
        connection->set_deadline(shared->limits.request_read);
        shared->add(connection);
        asio::co_spawn(strand, serve(shared, std::move(connection)), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& context, infra::BlockingPool& pool,
                       Application application, ServerLimits limits)
    : m_shared(std::make_shared<Shared>(context, pool, std::move(application), limits)) {}

HttpServer::~HttpServer() {
    shutdown();
}

error::Result<void> HttpServer::listen(const tcp::endpoint& endpoint) {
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
    asio::co_spawn(
        m_shared->acceptor.get_executor(), accept_connections(m_shared),
        [shared = m_shared, on_failure = std::move(on_failure)](std::exception_ptr thrown) {
            if (shared->draining) {
                return;
            }
            std::string reason = "the accept loop ended";
            try {
                if (thrown) {
                    std::rethrow_exception(thrown);
                }
            } catch (const std::exception& failure) {
                reason = failure.what();
            }
            on_failure(std::move(reason));
        });
}

void HttpServer::shutdown() {
    if (m_shared->draining.exchange(true)) {
        return;
    }
    asio::post(m_shared->acceptor.get_executor(), [shared = m_shared] {
        std::error_code ignored;
        shared->acceptor.close(ignored);
    });
    const std::lock_guard lock(m_shared->mutex);
    for (const auto& connection : m_shared->connections) {
        asio::post(connection->socket.get_executor(), [connection] {
            if (connection->idle) {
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
