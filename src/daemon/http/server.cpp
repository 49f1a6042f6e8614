#include "daemon/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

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
// A connection waiting this long for a request is a spare its client keeps, which may be closed to
// make room. One that answered or opened more recently is likely to be sent a request at any
// moment: closing it would race that request, which the client would take for lost.
constexpr auto k_spare_after = std::chrono::seconds(1);
// Descriptors left to the work of the requests and to the loops whatever the connections take:
// configuration and history files, the engine's socket, cloud connections, child processes'
// pipes, the log.
constexpr std::uint64_t k_reserved_files = 128;
constexpr std::size_t k_min_connections = 4;
const auto k_use = asio::use_awaitable;
// A connection's read buffer starts this large and, once a request has needed more, goes back to
// it: a thousand connections each holding a large head must not keep their room once served.
constexpr std::size_t k_input_size = 4 * 1024;
// Once the read buffers held this much and have given most of it back, the allocator is asked
// to return its free memory to the system, this long after the last connection of the burst
// ended: freed memory would otherwise stay with the process for good.
constexpr std::size_t k_trim_after_bytes = 8 * 1024 * 1024;
constexpr auto k_trim_delay = std::chrono::seconds(1);

// Gives the allocator's free memory back to the system.
void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#elif defined(__APPLE__)
    ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

// The storage of the connections' read buffers in all, and the most it came to.
struct BufferedBytes {
    std::atomic<std::size_t> now{0};
    std::atomic<std::size_t> peak{0};
};

// Bytes read from a connection and not yet taken, in storage that grows while one request needs
// it and shrinks back after. Its storage counts in `counted`.
class InputBuffer {
  public:
    explicit InputBuffer(BufferedBytes& counted) : m_counted(counted) {}
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() { release(); }

    [[nodiscard]] std::string_view view() const {
        return {m_data.get() + m_begin, m_end - m_begin};
    }
    [[nodiscard]] bool empty() const { return m_begin == m_end; }
    [[nodiscard]] std::size_t size() const { return m_end - m_begin; }

    void consume(std::size_t count) {
        m_begin += count;
        if (m_begin == m_end) {
            m_begin = m_end = 0;
        }
    }

    // Room at the end for the next read: what is left, else more (doubling, but never past
    // `limit` bytes in all unless what it holds needs it).
    [[nodiscard]] std::span<char> room(std::size_t limit) {
        if (m_end == m_capacity && m_begin > 0) {
            std::memmove(m_data.get(), m_data.get() + m_begin, size());
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_end == m_capacity) {
            reallocate(
                std::max(std::min(std::max(2 * m_capacity, k_input_size), limit), m_end + 1));
        }
        return {m_data.get() + m_end, m_capacity - m_end};
    }
    void commit(std::size_t count) { m_end += count; }

    // Back to the initial size once what it holds fits there.
    void shrink() {
        if (m_capacity > k_input_size && size() <= k_input_size) {
            reallocate(k_input_size);
        }
    }

    // Frees the storage and what it holds.
    void release() {
        m_counted.now -= m_capacity;
        m_data.reset();
        m_capacity = m_begin = m_end = 0;
    }

  private:
    void reallocate(std::size_t capacity) {
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(data.get(), m_data.get() + m_begin, size());
        m_end -= m_begin;
        m_begin = 0;
        m_data = std::move(data);
        const std::size_t now = (m_counted.now += capacity - m_capacity);
        std::size_t peak = m_counted.peak;
        while (now > peak && !m_counted.peak.compare_exchange_weak(peak, now)) {
        }
        m_capacity = capacity;
    }

    BufferedBytes& m_counted;
    std::unique_ptr<char[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// Where a connection stands, as the server sees it when room is wanted.
enum class Phase {
    waiting,    // for a request, none of which has arrived
    busy,       // a request under way, from the first byte of its head
    ending,     // writing the answer after which it closes
    lingering,  // its last answer sent, dropping what the client still sends
};

// One accepted connection. Its task and its watchdog run on one of the server's loops (a strand of
// the runtime when the server has no thread of its own).
struct Connection {
    Connection(HttpServer::Shared& owner, BufferedBytes& buffered, tcp::socket accepted,
               asio::ip::address from)
        : server(owner),
          socket(std::move(accepted)),
          timer(socket.get_executor()),
          input(buffered),
          client(from),
          accepted_at(Clock::now()),
          phase_since(accepted_at) {}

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

    // The server's state outlives the connection: the connection's task holds it.
    HttpServer::Shared& server;

    // Touched only on the connection's loop.
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    InputBuffer input;
    std::string output;  // the head of the answer being written
    bool writing = false;
    std::size_t unacknowledged = 0;  // when the write began or the client last took bytes
    std::chrono::milliseconds write_limit{};
    // Asked to make room while waiting or lingering: the read under way ends, and the connection
    // closes unless a request has begun to arrive (then it is busy).
    bool give_way = false;

    // Constant after construction.
    const asio::ip::address client;
    const Clock::time_point accepted_at;

    // Protected by the server's mutex; changed on the connection's loop.
    Phase phase = Phase::waiting;
    Clock::time_point phase_since;
    bool yielding = false;  // asked to give way, not yet gone nor declined
};

// A client address's connections, and those accepted past its cap that wait for one to end.
struct Client {
    std::size_t connections = 0;
    std::deque<tcp::socket> waiting;
};

}  // namespace

// The threads that serve the connections, each with an event loop of its own: a connection stays
// on one thread, whose loop waits for its events and runs its task, so a request needs no
// hand-off between threads (with one loop shared by all threads each event would wake another
// thread, which costs more than serving it). Kept alive by the server and by every responder
// that may still post to a loop; stopped and joined by the server's destructor.
class HttpServer::Workers {
  public:
    // Up to `count` threads: fewer when the system refuses more, none at all when it refuses
    // the first, and then the connections run on the server's runtime.
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            auto context = std::make_unique<asio::io_context>(1);
            try {
                m_threads.emplace_back([loop = context.get()] {
                    const auto guard = asio::make_work_guard(*loop);
                    loop->run();
                });
            } catch (const std::system_error&) {
                break;
            }
            m_contexts.push_back(std::move(context));
        }
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Destroys what the loops still hold (the tasks of connections left open among them).
    ~Workers() { stop(); }

    [[nodiscard]] bool empty() const { return m_contexts.empty(); }

    // The loop of the next connection, in turn.
    [[nodiscard]] asio::any_io_executor next() {
        return m_contexts[m_next++ % m_contexts.size()]->get_executor();
    }

    // Stops the loops and joins their threads; what they still hold stays until destruction.
    // Not from one of the threads.
    void stop() {
        for (const auto& context : m_contexts) {
            context->stop();
        }
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<std::thread> m_threads;
    std::atomic<std::size_t> m_next{0};
};

struct HttpServer::Shared : std::enable_shared_from_this<HttpServer::Shared> {
    Shared(asio::io_context& io, Application app, ServerLimits lim)
        : context(io),
          application(std::move(app)),
          limits(lim),
          acceptor(io),
          retry(io),
          room_check(io),
          trim(io) {}

    // Whether one more socket fits the cap in all, those waiting for their client's room
    // included. Under `mutex`.
    [[nodiscard]] bool has_room() const {
        return connections.size() + waiting < limits.max_connections;
    }

    // Constant after construction.
    asio::io_context& context;
    Application application;
    ServerLimits limits;
    // Null once the server is destroyed; responders keep their own reference.
    std::shared_ptr<Workers> workers;
    std::uint16_t port = 0;  // set by `listen`, before any task starts

    std::atomic<bool> draining{false};
    BufferedBytes buffered;

    // State below is protected by `mutex`, the acceptor and its timer included: Asio objects may
    // be used from several threads as long as their calls never overlap.
    std::mutex mutex;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    // Accepted past the cap in all: it waits here for room, and accepting waits with it, so the
    // clients behind it wait in the listen queue.
    std::optional<tcp::socket> held;
    std::function<void(std::string)> on_failure;
    std::condition_variable all_ended;
    std::set<std::shared_ptr<Connection>> connections;
    std::map<asio::ip::address, Client> clients;
    std::size_t waiting = 0;  // sockets in the clients' queues
    // Looks for room again once a connection has waited long enough for a request to be a spare.
    asio::steady_timer room_check;
    Clock::time_point next_room_check = Clock::time_point::max();
    // Gives memory back after a burst.
    asio::steady_timer trim;
    bool trim_pending = false;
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

void declined(Connection& connection);

// Whether a connection asked to give way may close: nothing of a request has arrived, read or
// not.
bool may_give_way(Connection& connection) {
    std::error_code unknown;
    return connection.input.empty() && (connection.socket.available(unknown) == 0 || unknown);
}

// Reads what arrives next into `into`; 0 when the connection ended, timed out or gave way.
asio::awaitable<std::size_t> read_some(Connection& connection, std::span<char> into) {
    while (true) {
        if (std::exchange(connection.give_way, false)) {
            if (may_give_way(connection)) {
                co_return 0;
            }
            declined(connection);
        }
        std::error_code failure;
        const std::size_t count = co_await connection.socket.async_read_some(
            asio::buffer(into.data(), into.size()), asio::redirect_error(k_use, failure));
        if (!failure) {
            // Read before the request to give way could stop it: a request has arrived.
            if (std::exchange(connection.give_way, false)) {
                declined(connection);
            }
            co_return count;
        }
        if (failure != asio::error::operation_aborted || !connection.give_way ||
            !connection.socket.is_open()) {
            co_return 0;
        }
    }
}

// Adds what arrives next to the connection's input, which may grow to `limit` bytes for it;
// false when the connection ended, timed out or gave way.
asio::awaitable<bool> read_more(Connection& connection, std::size_t limit = k_input_size) {
    const std::size_t count = co_await read_some(connection, connection.input.room(limit));
    connection.input.commit(count);
    co_return count > 0;
}

// Sends `head` and then `body`, first at once (the usual case: the system takes the whole answer
// without waiting), then as the client takes it. The limit runs from each write and from each
// time the client is seen taking bytes, so a client that reads slowly but steadily gets the
// whole answer.
asio::awaitable<bool> write_all(Connection& connection, std::string_view head,
                                std::string_view body, std::chrono::milliseconds within) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    std::span<iovec> left(parts);
    const auto advance = [&left](std::size_t count) {
        while (!left.empty() && count >= left.front().iov_len) {
            count -= left.front().iov_len;
            left = left.subspan(1);
        }
        if (!left.empty()) {
            left.front().iov_base = static_cast<char*>(left.front().iov_base) + count;
            left.front().iov_len -= count;
        }
    };
    advance(0);  // skips empty parts at the front
#if defined(MSG_NOSIGNAL)
    constexpr int k_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int k_flags = MSG_DONTWAIT;  // the socket has SO_NOSIGPIPE
#endif
    while (!left.empty()) {
        msghdr message{};
        message.msg_iov = left.data();
        message.msg_iovlen = left.size();
        const ssize_t sent = ::sendmsg(connection.socket.native_handle(), &message, k_flags);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return false;
        }
        if (sent <= 0) {
            break;
        }
        advance(static_cast<std::size_t>(sent));
    }
    while (!left.empty()) {
        connection.set_deadline(within);
        connection.write_limit = within;
        connection.unacknowledged =
            infra::unacknowledged_bytes(connection.socket.native_handle()).value_or(0);
        connection.writing = true;
        std::array<asio::const_buffer, 2> buffers{};
        for (std::size_t i = 0; i < left.size(); ++i) {
            buffers[i] = asio::const_buffer(left[i].iov_base, left[i].iov_len);
        }
        std::error_code failure;
        const std::size_t written = co_await connection.socket.async_write_some(
            std::span(buffers.data(), left.size()), asio::redirect_error(k_use, failure));
        connection.writing = false;
        if (failure) {
            co_return false;
        }
        advance(written);
    }
    co_return true;
}

bool begin_lingering(Connection& connection);

// Half-closes and drops what the client still sends, so it reads the answer before the close
// rather than a reset; not while another connection waits for the room this one holds.
asio::awaitable<void> linger(Connection& connection, std::chrono::milliseconds within) {
    std::error_code failure;
    connection.socket.shutdown(tcp::socket::shutdown_send, failure);
    if (!begin_lingering(connection)) {
        co_return;
    }
    connection.set_deadline(within);
    connection.input.consume(connection.input.size());
    const std::span<char> room = connection.input.room(k_input_size);
    while (!failure && !connection.give_way) {
        co_await connection.socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(k_use, failure));
    }
}

// A head the server answers itself, or absent when the connection was lost.
using HeadOutcome = std::expected<http::RequestHead, std::optional<http::HeadError>>;

asio::awaitable<HeadOutcome> read_head(Connection& connection, std::size_t max_bytes) {
    InputBuffer& input = connection.input;
    std::size_t scanned = 0;
    while (true) {
        // Empty lines before a request line are allowed and skipped.
        while (input.view().starts_with("\r\n")) {
            input.consume(2);
        }
        const std::string_view bytes = input.view();
        const auto end = http::find_head_end(bytes.substr(0, max_bytes), scanned);
        if (!end) {
            co_return std::unexpected(end.error());
        }
        if (*end) {
            auto head = http::parse_request_head(bytes.substr(0, **end));
            input.consume(**end);
            co_return head ? HeadOutcome(std::move(*head)) : std::unexpected(head.error());
        }
        if (bytes.size() >= max_bytes) {
            co_return std::unexpected(http::HeadError{431, "request head too large"});
        }
        if (!co_await read_more(connection, max_bytes + 1)) {
            co_return std::unexpected(std::nullopt);
        }
    }
}

struct BodyOutcome {
    BodyResult body;
    bool consumed = true;  // the connection stands at the next request
};

// The body, or absent when the connection was lost.
asio::awaitable<std::optional<BodyOutcome>> read_body(Connection& connection,
                                                      const http::RequestHead& head,
                                                      std::size_t limit,
                                                      std::chrono::milliseconds write_within) {
    InputBuffer& input = connection.input;
    const bool more_expected = head.framing == http::BodyFraming::chunked
                                   ? input.empty()
                                   : input.size() < head.content_length;
    if (head.framing == http::BodyFraming::length && head.content_length > limit) {
        co_return BodyOutcome{std::unexpected(BodyError{BodyError::Kind::too_large, ""}), false};
    }
    if (head.framing != http::BodyFraming::none && head.expect_continue && more_expected) {
        // The interim answer has a write limit of its own; the body stays within the request's.
        const Clock::time_point request_deadline = connection.deadline;
        if (!co_await write_all(connection, http::k_continue, {}, write_within)) {
            co_return std::nullopt;
        }
        connection.set_deadline_at(request_deadline);
    }
    std::string body;
    if (head.framing == http::BodyFraming::length) {
        // Read straight into the body, which grows as its bytes arrive: the connection's buffer
        // never holds it whole.
        const auto length = static_cast<std::size_t>(head.content_length);
        body.assign(input.view().substr(0, length));
        input.consume(body.size());
        while (body.size() < length) {
            const std::size_t have = body.size();
            body.resize(have + std::min(length - have, std::max<std::size_t>(have, k_input_size)));
            const std::size_t count = co_await read_some(connection, std::span(body).subspan(have));
            body.resize(have + count);
            if (count == 0) {
                co_return std::nullopt;
            }
        }
    } else if (head.framing == http::BodyFraming::chunked) {
        http::ChunkedDecoder decoder;
        while (true) {
            std::string_view bytes = input.view();
            const auto status = decoder.feed(bytes, body, limit);
            input.consume(input.size() - bytes.size());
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
            if (!co_await read_more(connection)) {
                co_return std::nullopt;
            }
        }
    }
    co_return BodyOutcome{std::move(body)};
}

// Where a responder leaves the answer for the task that awaits it: kept, when it comes before
// the task waits (the work answered at once, on the task's own thread), else handed to the
// task's resumption.
struct AnswerSlot {
    std::mutex mutex;
    std::optional<http::Response> answer;
    std::move_only_function<void(http::Response)> resume;
};

// Calls the admitted work with a responder. An answer given during the call is taken at once;
// one given later resumes the waiting task on its own loop.
//
// g++ 12 copies a class-type prvalue argument of a coroutine into its frame byte by byte, without
// its copy constructor: texts and shared pointers in it break. So the initiation (an argument of
// Asio's own coroutine) holds nothing but references into this frame, which lives while the task
// waits.
asio::awaitable<http::Response> run_work(HttpServer::Shared& shared, Admission& admission,
                                         BodyResult& body) {
    const auto slot = std::make_shared<AnswerSlot>();
    try {
        admission.work(std::move(body), Responder([slot](http::Response response) {
                           std::unique_lock lock(slot->mutex);
                           if (!slot->resume) {
                               slot->answer = std::move(response);
                               return;
                           }
                           auto resume = std::move(slot->resume);
                           lock.unlock();
                           resume(std::move(response));
                       }));
    } catch (const std::exception& failure) {
        // The responder went with the unwinding and answered.
        infra::log::error(k_target, "A request failed: {}", failure.what());
    } catch (...) {
        infra::log::error(k_target, "A request failed with an unknown exception");
    }
    {
        const std::lock_guard lock(slot->mutex);
        if (slot->answer) {
            co_return std::move(*slot->answer);
        }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(http::Response)>(
        [&shared, waiting = slot.get()](auto handler) {
            const auto executor = asio::get_associated_executor(handler);
            // The resumption keeps the loop it posts to, for a responder that outlives the server;
            // what it posts does not, or a loop would hold itself.
            std::shared_ptr<HttpServer::Workers> workers;
            {
                const std::lock_guard lock(shared.mutex);
                workers = shared.workers;
            }
            auto resume = [handler = std::move(handler), executor,
                           workers = std::move(workers)](http::Response response) mutable {
                // Posted also when answered meanwhile: the handler must not run inside its
                // initiation.
                asio::post(executor, [handler = std::move(handler),
                                      response = std::move(response)]() mutable {
                    std::move(handler)(std::move(response));
                });
            };
            std::unique_lock lock(waiting->mutex);
            if (waiting->answer) {
                http::Response answer = std::move(*waiting->answer);
                lock.unlock();
                resume(std::move(answer));
            } else {
                waiting->resume = std::move(resume);
            }
        },
        k_use);
}

// The answer to one admitted request, or absent when the connection was lost. `close` is set
// when the connection cannot carry another request.
asio::awaitable<std::optional<http::Response>> respond(const Shared& shared, Connection& connection,
                                                       const http::RequestHead& head, bool& close) {
    Admission admission = shared->application(head.request);
    const bool has_body = head.framing != http::BodyFraming::none;
    if (admission.answer || !admission.work) {
        close = close || has_body;
        co_return admission.answer ? std::move(*admission.answer) : internal_failure();
    }
    BodyOutcome body{std::string()};
    if (admission.body_limit) {
        auto read =
            co_await read_body(connection, head, *admission.body_limit, shared->limits.write);
        if (!read) {
            co_return std::nullopt;
        }
        body = std::move(*read);
    } else {
        body.consumed = !has_body;
    }
    close = close || !body.consumed;
    connection.clear_deadline();  // the work may take as long as it needs
    co_return co_await run_work(*shared, admission, body.body);
}

void accept_next(HttpServer::Shared& shared);
void take(HttpServer::Shared& shared, tcp::socket socket);

// Under the server's mutex: how many sockets wait for the room of `client`, or of the server in
// all when it is null.
std::size_t room_wanted(const HttpServer::Shared& shared, const asio::ip::address* client) {
    if (client == nullptr) {
        return shared.held ? 1 : 0;
    }
    const auto found = shared.clients.find(*client);
    return found == shared.clients.end() ? 0 : found->second.waiting.size();
}

// Under the server's mutex. The connection to give way next (of `client` only, when given): the
// one lingering the longest, else the spare waiting the longest for a request; none when all are
// busy, asked already or waiting too briefly to be spares, and then `ripe` is when the first of
// those becomes one.
std::shared_ptr<Connection> next_to_give_way(const HttpServer::Shared& shared,
                                             const asio::ip::address* client,
                                             std::optional<Clock::time_point>& ripe) {
    const auto now = Clock::now();
    std::shared_ptr<Connection> next;
    const auto rank = [](const Connection& c) { return c.phase == Phase::lingering ? 0 : 1; };
    for (const auto& connection : shared.connections) {
        if (connection->yielding || (client != nullptr && connection->client != *client) ||
            (connection->phase != Phase::waiting && connection->phase != Phase::lingering)) {
            continue;
        }
        if (connection->phase == Phase::waiting && now - connection->phase_since < k_spare_after) {
            const auto at = connection->phase_since + k_spare_after;
            ripe = std::min(ripe.value_or(at), at);
            continue;
        }
        if (!next || std::pair(rank(*connection), connection->phase_since) <
                         std::pair(rank(*next), next->phase_since)) {
            next = connection;
        }
    }
    return next;
}

// Under the server's mutex. Judged on the connection's loop, where its task stands: one
// waiting or lingering stops its read and closes, or declines when a request has arrived; a
// busy one declines at once.
void ask_to_give_way(HttpServer::Shared& shared, const std::shared_ptr<Connection>& connection) {
    connection->yielding = true;
    asio::post(connection->socket.get_executor(),
               [&shared, keep = shared.shared_from_this(), connection] {
                   Phase phase{};
                   {
                       const std::lock_guard lock(shared.mutex);
                       phase = connection->phase;
                   }
                   if (phase == Phase::waiting || phase == Phase::lingering) {
                       connection->give_way = true;
                       std::error_code ignored;
                       connection->socket.cancel(ignored);
                   } else {
                       declined(*connection);
                   }
               });
}

void make_room_at(HttpServer::Shared& shared, Clock::time_point at);

// Under the server's mutex: asks connections to give way until each socket waiting for the room
// of `client` (of the server in all when null) has a connection on the way out for it. A
// connection writing its last answer is one: it gives way as soon as it has written it.
void make_room(HttpServer::Shared& shared, const asio::ip::address* client) {
    const std::size_t wanted = room_wanted(shared, client);
    if (wanted == 0) {
        return;
    }
    std::size_t coming = std::ranges::count_if(shared.connections, [&](const auto& c) {
        return (client == nullptr || c->client == *client) &&
               (c->yielding || c->phase == Phase::ending);
    });
    for (; coming < wanted; ++coming) {
        std::optional<Clock::time_point> ripe;
        const auto next = next_to_give_way(shared, client, ripe);
        if (!next) {
            if (ripe) {
                make_room_at(shared, *ripe);
            }
            return;
        }
        ask_to_give_way(shared, next);
    }
}

// Under the server's mutex: makes room again for every socket that waits, at `at`.
void make_room_at(HttpServer::Shared& shared, Clock::time_point at) {
    if (at >= shared.next_room_check) {
        return;
    }
    shared.next_room_check = at;
    shared.room_check.expires_at(at);
    shared.room_check.async_wait(
        [&shared, keep = shared.shared_from_this()](std::error_code failure) {
            if (failure) {
                return;  // set anew, or shut down
            }
            const std::lock_guard lock(shared.mutex);
            shared.next_room_check = Clock::time_point::max();
            for (const auto& [address, client] : shared.clients) {
                if (!client.waiting.empty()) {
                    make_room(shared, &address);
                }
            }
            make_room(shared, nullptr);
        });
}

void make_room_for(HttpServer::Shared& shared, const Connection& connection) {
    make_room(shared, &connection.client);
    make_room(shared, nullptr);
}

void declined(Connection& connection) {
    HttpServer::Shared& shared = connection.server;
    const std::lock_guard lock(shared.mutex);
    connection.yielding = false;
    make_room_for(shared, connection);
}

void set_phase(Connection& connection, Phase phase) {
    HttpServer::Shared& shared = connection.server;
    const std::lock_guard lock(shared.mutex);
    connection.phase = phase;
    connection.phase_since = Clock::now();
    if (phase == Phase::waiting) {
        make_room_for(shared, connection);
    }
}

// Whether the connection lingers after its last answer: not while a socket waits for room.
bool begin_lingering(Connection& connection) {
    HttpServer::Shared& shared = connection.server;
    const std::lock_guard lock(shared.mutex);
    connection.phase = Phase::lingering;
    connection.phase_since = Clock::now();
    return room_wanted(shared, &connection.client) == 0 && room_wanted(shared, nullptr) == 0;
}

// Under the server's mutex: accepting again once there is room.
void resume_when_room(HttpServer::Shared& shared) {
    if (!shared.held || !shared.has_room()) {
        return;
    }
    tcp::socket socket = std::move(*shared.held);
    shared.held.reset();
    take(shared, std::move(socket));
    accept_next(shared);
}

asio::awaitable<void> serve_requests(const Shared& shared, Connection& connection) {
    const ServerLimits& limits = shared->limits;
    std::size_t served = 0;
    while (true) {
        if (connection.input.empty()) {
            if (connection.phase != Phase::waiting) {
                set_phase(connection, Phase::waiting);
                connection.set_deadline(limits.keep_alive_idle);
            }
            // At shutdown a request that arrived while the answer before it was written is
            // still answered; only a connection with nothing waiting closes.
            if (shared->draining && may_give_way(connection)) {
                co_return;
            }
            if (!co_await read_more(connection)) {
                co_return;
            }
        }
        // From its first byte a request is read (within the read limit) and answered: its
        // connection is not closed to make room, nor at shutdown.
        if (connection.phase != Phase::busy) {
            set_phase(connection, Phase::busy);
        }
        connection.set_deadline(limits.request_read);
        ++served;
        auto head = co_await read_head(connection, limits.max_head_bytes);
        if (!head && !head.error()) {
            co_return;
        }
        bool close = !head || !head->keep_alive || served >= limits.max_requests_per_connection ||
                     Clock::now() - connection.accepted_at >= limits.max_connection_age;
        std::optional<http::Response> response;
        if (head) {
            response = co_await respond(shared, connection, *head, close);
        } else {
            response = http::text_response(head.error()->status, head.error()->reason);
        }
        if (!response) {
            co_return;
        }
        // A large request needed room: it goes back before the answer is written.
        connection.input.shrink();
        close = close || shared->draining;
        if (close) {
            set_phase(connection, Phase::ending);
        }
        const bool head_only = head && head->request.method == "HEAD";
        connection.output.clear();
        http::serialize_response_head(
            *response, response->body.size(),
            close ? http::AfterAnswer::close : http::AfterAnswer::keep_open, connection.output);
        if (!co_await write_all(connection, connection.output,
                                head_only ? std::string_view() : response->body, limits.write)) {
            co_return;
        }
        if (close) {
            co_await linger(connection, limits.linger);
            co_return;
        }
    }
}

void start_serving(HttpServer::Shared& shared, tcp::socket socket, const asio::ip::address& from);

// Under the server's mutex: once the read buffers have given back most of what a burst took, the
// allocator returns its free memory to the system, a little later, so that the connections still
// ending free theirs first.
void give_memory_back_after_burst(HttpServer::Shared& shared) {
    const std::size_t peak = shared.buffered.peak;
    if (shared.trim_pending || peak < k_trim_after_bytes || shared.buffered.now > peak / 4) {
        return;
    }
    shared.trim_pending = true;
    shared.trim.expires_after(k_trim_delay);
    shared.trim.async_wait([&shared, keep = shared.shared_from_this()](std::error_code failure) {
        {
            const std::lock_guard lock(shared.mutex);
            shared.trim_pending = false;
            shared.buffered.peak = shared.buffered.now.load();
        }
        if (!failure) {
            release_free_memory();
        }
    });
}

void remove(HttpServer::Shared& shared, const std::shared_ptr<Connection>& connection) {
    const std::lock_guard lock(shared.mutex);
    if (shared.connections.erase(connection) == 0) {
        return;  // the server is being destroyed
    }
    const auto client = shared.clients.find(connection->client);
    --client->second.connections;
    if (!client->second.waiting.empty()) {
        tcp::socket next = std::move(client->second.waiting.front());
        client->second.waiting.pop_front();
        --shared.waiting;
        start_serving(shared, std::move(next), client->first);
    } else if (client->second.connections == 0) {
        shared.clients.erase(client);
    }
    resume_when_room(shared);
    if (shared.connections.empty()) {
        shared.all_ended.notify_all();
    }
    give_memory_back_after_burst(shared);
}

asio::awaitable<void> serve(Shared shared, std::shared_ptr<Connection> connection) {
    asio::co_spawn(connection->socket.get_executor(), watch(connection), asio::detached);
    try {
        co_await serve_requests(shared, *connection);
    } catch (const std::exception& failure) {
        infra::log::error(k_target, "Connection failed: {}", failure.what());
    }
    connection->close();
    connection->input.release();
    connection->output = {};
    remove(*shared, connection);
}

// Under the server's mutex.
void start_serving(HttpServer::Shared& shared, tcp::socket socket, const asio::ip::address& from) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection =
        std::make_shared<Connection>(shared, shared.buffered, std::move(socket), from);
    connection->set_deadline(shared.limits.first_byte);
    shared.connections.insert(connection);
    ++shared.clients[from].connections;
    // The task holds the server's state, so it outlives every connection. A named copy: g++ 12
    // copies a coroutine's prvalue argument byte by byte (see `run_work`).
    const Shared owner = shared.shared_from_this();
    asio::co_spawn(connection->socket.get_executor(), serve(owner, connection), asio::detached);
}

// Takes `socket`, which fits the cap in all, into service within its client's cap; past it the
// socket waits for one of the client's connections to end (and asks one to make room), or is
// closed unread when as many wait already. Under the server's mutex.
void take(HttpServer::Shared& shared, tcp::socket socket) {
    std::error_code failure;
    const asio::ip::address from = socket.remote_endpoint(failure).address();
    if (failure) {
        return;  // gone already
    }
    const std::size_t cap = shared.limits.max_connections_per_client;
    const auto client = shared.clients.find(from);
    if (client == shared.clients.end() || client->second.connections < cap) {
        start_serving(shared, std::move(socket), from);
    } else if (client->second.waiting.size() < cap) {
        client->second.waiting.push_back(std::move(socket));
        ++shared.waiting;
        make_room(shared, &client->first);
    }
}

void on_accepted(HttpServer::Shared& shared, std::error_code failure, tcp::socket socket) {
    std::function<void(std::string)> report;
    std::string reason;
    {
        const std::lock_guard lock(shared.mutex);
        if (!shared.acceptor.is_open() || shared.draining) {
            return;
        }
        if (failure) {
            // Out of descriptors, say: the connections that end free some.
            infra::log::warn(k_target, "Accepting a connection failed: {}", failure.message());
            shared.retry.expires_after(k_accept_retry);
            shared.retry.async_wait([&shared, keep = shared.shared_from_this()](std::error_code) {
                const std::lock_guard retry_lock(shared.mutex);
                accept_next(shared);
            });
            return;
        }
        if (!shared.has_room()) {
            shared.held.emplace(std::move(socket));
            make_room(shared, nullptr);
            return;
        }
        try {
            take(shared, std::move(socket));
            accept_next(shared);
            return;
        } catch (const std::exception& thrown) {
            report = shared.on_failure;
            reason = thrown.what();
        }
    }
    if (report) {
        report(std::move(reason));
    }
}

// Under the server's mutex. One socket past the cap in all is held; accepting resumes when it
// has been taken.
void accept_next(HttpServer::Shared& shared) {
    if (!shared.acceptor.is_open() || shared.draining || shared.held) {
        return;
    }
    // A connection's task and its watchdog run on one loop, or on a strand of the runtime.
    shared.acceptor.async_accept(
        shared.workers->empty() ? asio::any_io_executor(asio::make_strand(shared.context))
                                : shared.workers->next(),
        [&shared, keep = shared.shared_from_this()](std::error_code failure, tcp::socket socket) {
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

HttpServer::HttpServer(asio::io_context& context, Application application, ServerLimits limits,
                       unsigned threads)
    : m_shared(std::make_shared<Shared>(context, std::move(application), limits)) {
    m_shared->workers = std::make_shared<Workers>(
        threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency()));
}

HttpServer::~HttpServer() {
    shutdown();
    std::shared_ptr<Workers> workers;
    {
        const std::lock_guard lock(m_shared->mutex);
        // The connections left open belong to their tasks alone from now on, and go with them
        // when their loops are destroyed: each socket within its own loop's destruction.
        m_shared->connections.clear();
        m_shared->clients.clear();
        workers = std::move(m_shared->workers);
    }
    workers->stop();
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
    accept_next(*m_shared);
}

void HttpServer::shutdown() {
    const std::lock_guard lock(m_shared->mutex);
    if (m_shared->draining.exchange(true)) {
        return;
    }
    std::error_code ignored;
    m_shared->acceptor.close(ignored);
    m_shared->retry.cancel();
    m_shared->room_check.cancel();
    // Sockets not yet taken into service go as those in the listen queue do.
    m_shared->held.reset();
    for (auto& [address, client] : m_shared->clients) {
        client.waiting.clear();
    }
    m_shared->waiting = 0;
    // Idle connections close, and one whose next request has begun to arrive answers it first.
    for (const auto& connection : m_shared->connections) {
        if (!connection->yielding) {
            ask_to_give_way(*m_shared, connection);
        }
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
