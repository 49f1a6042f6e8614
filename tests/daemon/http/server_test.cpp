// The HTTP server in process with short limits: time-outs that free the server from idle and slow
// clients, handlers that take their time, the bounded drain, the caps on connections, and the
// framing of requests.
#include "daemon/http/server.hpp"

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "daemon/http_exchange.hpp"
#include "infra/blocking_pool.hpp"
#include "infra/runtime.hpp"
#include "support/child.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::connect_loopback;
using testutil::read_reply;
using testutil::read_to_end;
using testutil::send_all;

constexpr std::size_t k_large_body = 16 * 1024 * 1024;

// Answers every request with its method, path and body, at once. A request for "/slow" is
// answered from the pool once `release` opens (`wait_slow` sees it there first); "/large"
// answers 16 MiB; "/dropped" loses its responder, "/thrown" throws.
class ServerTest : public ::testing::Test {
  protected:
    void start(ServerLimits limits, bool read_bodies = true) {
        auto runtime = infra::Runtime::create(2);
        ASSERT_TRUE(runtime.has_value());
        m_runtime = std::move(*runtime);
        m_server = std::make_unique<HttpServer>(
            m_runtime->context(),
            [this, read_bodies](const http::Request& request) {
                Admission admission;
                if (read_bodies) {
                    admission.body_limit = 16;
                }
                admission.work = [this, text = request.method + " " + request.path](
                                     BodyResult body, Responder respond) {
                    if (text.ends_with("/slow")) {
                        m_pool.submit([this, text, body = std::move(body),
                                       respond = std::move(respond)]() mutable {
                            {
                                const std::lock_guard lock(m_mutex);
                                ++m_slow;
                            }
                            m_slow_changed.notify_all();
                            m_release.wait();
                            respond(http::text_response(200, text + " " + body.value_or("?")));
                        });
                    } else if (text.ends_with("/large")) {
                        respond(http::text_response(200, std::string(k_large_body, 'x')));
                    } else if (text.ends_with("/thrown")) {
                        throw std::runtime_error("thrown");
                    } else if (!text.ends_with("/dropped")) {
                        respond(http::text_response(200, text + " " + body.value_or("?")));
                    }
                };
                return admission;
            },
            limits);
        ASSERT_TRUE(m_server->listen({asio::ip::address_v4::loopback(), 0}).has_value());
        m_server->start([](std::string) {});
    }

    void TearDown() override {
        // A test may have released the waiting work already; a latch counted below zero would
        // hold a job that reaches its wait only now for ever.
        if (!m_release.try_wait()) {
            m_release.count_down();
        }
        m_server.reset();
    }

    // Whether the server closes `fd` within `within`; what it sent meanwhile goes to `received`.
    static bool closed_within(int fd, std::chrono::milliseconds within,
                              std::string* received = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::string text = read_to_end(fd, within);
        if (received != nullptr) {
            *received = std::move(text);
        }
        return std::chrono::steady_clock::now() < deadline;
    }

    // Whether `fd` is still open after `within`: the server neither closed it nor sent anything.
    static bool stays_open(int fd, std::chrono::milliseconds within) {
        pollfd waiting{fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&waiting, 1, static_cast<int>(within.count())) == 0;
    }

    // A request on a connection of its own from `from`; the answer's body.
    std::string ask(const char* from, const std::string& path = "/a") {
        return testutil::request(m_server->port(), "GET", path, {}, std::nullopt, 20s, from).body;
    }

    // A connection from `from` whose request has reached the pool and waits for `release`.
    infra::UniqueFd busy(const char* from) {
        auto fd = connect_loopback(m_server->port(), from);
        send_all(fd.get(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        return fd;
    }

    // Until `count` requests for "/slow" have reached the pool.
    void wait_slow(int count) {
        std::unique_lock lock(m_mutex);
        m_slow_changed.wait(lock, [&] { return m_slow >= count; });
    }

    std::latch m_release{1};
    std::mutex m_mutex;
    std::condition_variable m_slow_changed;
    int m_slow = 0;  // protected by `m_mutex`
    // Declared in this order: the pool's threads end before the runtime does.
    std::unique_ptr<infra::Runtime> m_runtime;
    infra::BlockingPool m_pool;
    std::unique_ptr<HttpServer> m_server;
};

TEST_F(ServerTest, SilentAndSlowClientsLoseTheirConnection) {
    start({.first_byte = 300ms, .request_read = 300ms});
    const auto silent = connect_loopback(m_server->port());
    EXPECT_TRUE(closed_within(silent.get(), 5s));
    // One byte now and then does not buy more time: the limit covers the whole head.
    const auto trickling = connect_loopback(m_server->port());
    const std::string head =
        "GET /a HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    bool cut_off = false;
    for (std::size_t i = 0; i < head.size() && !cut_off; ++i) {
        cut_off = ::send(trickling.get(), &head[i], 1, MSG_NOSIGNAL) < 0 ||
                  closed_within(trickling.get(), 100ms);
    }
    EXPECT_TRUE(cut_off);
}

TEST_F(ServerTest, NewConnectionHasLessTimeForItsFirstByteThanForItsRequest) {
    // The first byte follows the connection at once; the limit leaves a loaded machine time to
    // send it, and the open connection is watched for longer than the limit.
    constexpr auto k_first_byte = 2s;
    start({.first_byte = k_first_byte, .request_read = 60s});
    const auto silent = connect_loopback(m_server->port());
    EXPECT_TRUE(closed_within(silent.get(), 20s));
    const auto started = connect_loopback(m_server->port());
    send_all(started.get(), "GET /a HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(stays_open(started.get(), k_first_byte + 1s))
        << "the request's own limit applies now";
    send_all(started.get(), "\r\n");
    std::string pending;
    EXPECT_EQ(read_reply(started.get(), pending, false, 5s)->body, "GET /a ");
}

TEST_F(ServerTest, SlowBodyLosesTheConnection) {
    start({.request_read = 300ms});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "PUT /a HTTP/1.1\r\nHost: x\r\ncontent-length: 10\r\n\r\n12345");
    EXPECT_TRUE(closed_within(fd.get(), 5s));
}

TEST_F(ServerTest, InterimAnswerDoesNotExtendTheReadLimit) {
    start({.request_read = 300ms, .write = 30s});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(),
             "PUT /a HTTP/1.1\r\nHost: x\r\nexpect: 100-continue\r\ncontent-length: 10\r\n\r\n");
    std::string received;
    EXPECT_TRUE(closed_within(fd.get(), 5s, &received));
    EXPECT_TRUE(received.starts_with("HTTP/1.1 100 Continue\r\n")) << received;
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
    start({.keep_alive_idle = 300ms});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pending;
    const auto reply = read_reply(fd.get(), pending, false, 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "GET /a ");
    EXPECT_TRUE(closed_within(fd.get(), 5s));
}

TEST_F(ServerTest, KeptAliveConnectionEndsAfterItsLastRequest) {
    for (const ServerLimits& limits : {ServerLimits{.max_requests_per_connection = 3},
                                       ServerLimits{.max_connection_age = 0ms}}) {
        start(limits);
        const std::size_t expected = limits.max_requests_per_connection == 3 ? 3 : 1;
        const auto fd = connect_loopback(m_server->port());
        std::string pending;
        for (std::size_t i = 1; i <= expected; ++i) {
            send_all(fd.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
            const auto reply = read_reply(fd.get(), pending, false, 5s);
            ASSERT_TRUE(reply.has_value()) << i;
            EXPECT_EQ(reply->header("connection"),
                      i == expected ? std::optional<std::string>("close") : std::nullopt)
                << i;
        }
        EXPECT_TRUE(closed_within(fd.get(), 5s));
        m_server.reset();
    }
}

TEST_F(ServerTest, LongHandlerIsNotCutOffByTheReadLimit) {
    start({.request_read = 200ms, .keep_alive_idle = 200ms});
    auto answer = std::async(std::launch::async,
                             [&] { return testutil::request(m_server->port(), "GET", "/slow"); });
    wait_slow(1);
    // Several times the read limit: the watchdog would have closed the connection by now.
    std::this_thread::sleep_for(800ms);
    m_release.count_down();
    const testutil::Reply reply = answer.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "GET /slow ");
}

// A client that takes a large answer slowly, in steps well inside the write limit, gets all of it
// though the whole takes longer than the limit; one that stops reading loses the connection.
TEST_F(ServerTest, WriteLimitRunsFromEachWriteThatMakesProgress) {
    // The limit is many times the client's pause between reads, so a busy machine's scheduling
    // does not pass for a client that stopped.
    start({.write = 3s});
    // A small receive buffer, so the client's pace sets the server's.
    infra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int buffer_size = 64 * 1024;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    send_all(fd.get(), "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string received;
    std::vector<char> chunk(256 * 1024);
    const auto began = std::chrono::steady_clock::now();
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos || received.size() < head_end + 4 + k_large_body) {
        std::this_thread::sleep_for(50ms);
        const ssize_t count = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
        if (count <= 0) {
            break;
        }
        received.append(chunk.data(), static_cast<std::size_t>(count));
        head_end = received.find("\r\n\r\n");
    }
    ASSERT_GT(std::chrono::steady_clock::now() - began, 3s) << "faster than the limit: no proof";
    EXPECT_EQ(testutil::parse_reply(received).body.size(), k_large_body);

    const auto stalled = connect_loopback(m_server->port());
    send_all(stalled.get(), "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing read: once the buffers are full the server gives up within its limit, and a write
    // to the closed connection fails.
    EXPECT_TRUE(testutil::eventually(
        [&] {
            return ::send(stalled.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                   errno != EAGAIN;
        },
        20s));
}

TEST_F(ServerTest, WorkThatLosesItsResponderOrThrowsAnswersAFixedText) {
    start({});
    for (const char* path : {"/dropped", "/thrown"}) {
        SCOPED_TRACE(path);
        const testutil::Reply reply = testutil::request(m_server->port(), "GET", path);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "Internal server error");
    }
}

TEST_F(ServerTest, ShutdownFinishesRequestsInProgressAndClosesIdleConnections) {
    start({});
    const auto idle = connect_loopback(m_server->port());
    const auto fd = busy(nullptr);
    wait_slow(1);
    m_server->shutdown();
    EXPECT_FALSE(testutil::accepts_connections(m_server->port())) << "closed before it returned";
    EXPECT_TRUE(closed_within(idle.get(), 5s));
    auto drained = std::async(std::launch::async, [&] { return m_server->wait_drained(); });
    m_release.count_down();
    EXPECT_EQ(drained.get(), 0U);
    const testutil::Reply reply = testutil::parse_reply(read_to_end(fd.get(), 5s));
    EXPECT_EQ(reply.body, "GET /slow ");
    EXPECT_EQ(reply.header("connection"), "close");
}

// At shutdown a request whose head has begun to arrive (read already, or still in the socket) is
// read and answered like one under way; an idle connection closes.
TEST_F(ServerTest, ShutdownAnswersHeadsThatHaveBegunToArrive) {
    start({});
    const auto idle = connect_loopback(m_server->port());
    const auto read = connect_loopback(m_server->port());
    send_all(read.get(), "GET /a HTTP/1.1\r\nHo");
    ASSERT_TRUE(testutil::read_by_peer(read.get(), 5s));
    m_server->shutdown();
    EXPECT_TRUE(closed_within(idle.get(), 5s));
    EXPECT_TRUE(stays_open(read.get(), 200ms));
    send_all(read.get(), "st: x\r\n\r\n");
    const testutil::Reply reply = testutil::parse_reply(read_to_end(read.get(), 5s));
    EXPECT_EQ(reply.body, "GET /a ");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(m_server->wait_drained(), 0U);
}

// At shutdown a request that arrived while the answer before it was still being written is
// answered too: its connection is not idle, although the server has not read the request yet.
TEST_F(ServerTest, ShutdownAnswersARequestThatArrivedDuringTheAnswerBefore) {
    start({});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer has begun: it fills the buffers and waits for this client to read. The next
    // request waits in the server's socket meanwhile.
    pollfd answering{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&answering, 1, 5000), 1);
    send_all(fd.get(), "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testutil::delivered(fd.get(), 5s));
    m_server->shutdown();
    std::string pending;
    const auto large = read_reply(fd.get(), pending, false, 20s);
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->body.size(), k_large_body);
    EXPECT_EQ(large->header("connection"), std::nullopt) << "kept open when it began";
    const auto next = read_reply(fd.get(), pending, false, 20s);
    ASSERT_TRUE(next.has_value()) << "closed under its request";
    EXPECT_EQ(next->body, "GET /b ");
    EXPECT_EQ(next->header("connection"), "close");
    EXPECT_EQ(m_server->wait_drained(), 0U);
}

TEST_F(ServerTest, DrainIsBoundedAndClosesWhatIsLeft) {
    start({.drain = 300ms});
    const auto fd = busy(nullptr);
    wait_slow(1);
    m_server->shutdown();
    EXPECT_EQ(m_server->wait_drained(), 1U);
    std::string received;
    EXPECT_TRUE(closed_within(fd.get(), 5s, &received));
    EXPECT_EQ(received, "") << "closed without an answer";
}

// One client's new connection past its cap closes its own oldest idle one, or waits while all of
// its are busy; as many as the cap may wait, one more is closed unread. Other clients are not
// touched.
TEST_F(ServerTest, ConnectionsPerClientAreCapped) {
    start({.max_connections = 100, .max_connections_per_client = 2});
    const auto other = connect_loopback(m_server->port(), "127.0.0.3");
    const auto oldest = connect_loopback(m_server->port(), "127.0.0.2");
    const auto second = connect_loopback(m_server->port(), "127.0.0.2");
    EXPECT_EQ(ask("127.0.0.2"), "GET /a ") << "room made by closing the oldest idle one";
    EXPECT_TRUE(closed_within(oldest.get(), 5s));
    EXPECT_TRUE(stays_open(other.get(), 200ms));

    const auto busy_one = busy("127.0.0.4");
    wait_slow(1);
    const auto busy_two = busy("127.0.0.4");
    wait_slow(2);
    // Accepted in the order connected.
    std::vector<infra::UniqueFd> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(connect_loopback(m_server->port(), "127.0.0.4"));
        send_all(waiting.back().get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto refused = connect_loopback(m_server->port(), "127.0.0.4");
    EXPECT_TRUE(closed_within(refused.get(), 5s));
    EXPECT_EQ(ask("127.0.0.5"), "GET /a ");
    EXPECT_TRUE(stays_open(waiting[0].get(), 200ms)) << "served past the cap";
    m_release.count_down();
    for (const auto& fd : waiting) {
        std::string pending;
        const auto reply = read_reply(fd.get(), pending, false, 20s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "GET /a ");
    }
}

// A client whose connection ends after its last request (here the second) opens another in its
// place: the lingering one makes room, not the client's other connection, whose next request has
// begun to arrive.
TEST_F(ServerTest, RequestPendingWhileAnotherConnectionRotatesIsAnswered) {
    start({.linger = 60s, .max_connections_per_client = 2, .max_requests_per_connection = 2});
    const auto kept = connect_loopback(m_server->port(), "127.0.0.2");
    std::string kept_pending;
    send_all(kept.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(read_reply(kept.get(), kept_pending, false, 20s).has_value());
    const auto rotated = connect_loopback(m_server->port(), "127.0.0.2");
    std::string rotated_pending;
    for (int i = 0; i < 2; ++i) {
        send_all(rotated.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(read_reply(rotated.get(), rotated_pending, false, 20s).has_value());
    }
    send_all(kept.get(), "GET /b HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(ask("127.0.0.2"), "GET /a ");
    send_all(kept.get(), "\r\n");
    const auto reply = read_reply(kept.get(), kept_pending, false, 20s);
    ASSERT_TRUE(reply.has_value()) << "closed under its request";
    EXPECT_EQ(reply->body, "GET /b ");
}

// A request sent on a spare connection just as the client opens one more past its cap: the spare
// is asked to make room, but its request has arrived, so it is answered; the newcomer is served
// once the spare has given way after all.
TEST_F(ServerTest, RequestOnAConnectionAskedToMakeRoomIsAnswered) {
    start({.max_connections_per_client = 1});
    const auto spare = connect_loopback(m_server->port(), "127.0.0.2");
    std::string pending;
    send_all(spare.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(read_reply(spare.get(), pending, false, 20s).has_value());
    // Idle long enough to be taken for a spare the client keeps.
    std::this_thread::sleep_for(1500ms);
    send_all(spare.get(), "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto newcomer = connect_loopback(m_server->port(), "127.0.0.2");
    send_all(newcomer.get(), "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answered = read_reply(spare.get(), pending, false, 20s);
    ASSERT_TRUE(answered.has_value()) << "closed under its request";
    EXPECT_EQ(answered->body, "GET /b ");
    std::string newcomer_pending;
    const auto served = read_reply(newcomer.get(), newcomer_pending, false, 20s);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, "GET /c ");
}

// Connections that linger after a "connection: close" answer, left open by their client, give
// way to a new connection at once, whichever cap they fill.
TEST_F(ServerTest, LingeringConnectionsGiveWay) {
    const struct {
        const char* cap;
        ServerLimits limits;
        const char* newcomer;
    } cases[] = {
        {"per client",
         {.linger = 60s, .max_connections = 100, .max_connections_per_client = 2},
         "127.0.0.2"},
        {"in all",
         {.linger = 60s, .max_connections = 2, .max_connections_per_client = 2},
         "127.0.0.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        start(c.limits);
        std::vector<infra::UniqueFd> lingering;
        for (int i = 0; i < 2; ++i) {
            lingering.push_back(connect_loopback(m_server->port(), "127.0.0.2"));
            send_all(lingering.back().get(),
                     "GET /a HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n");
            std::string pending;
            ASSERT_TRUE(read_reply(lingering.back().get(), pending, false, 20s).has_value());
        }
        EXPECT_EQ(ask(c.newcomer), "GET /a ");
        m_server.reset();
    }
}

// Past the cap a new connection closes the one idle the longest. One on which a request has
// begun to arrive (a byte of its head, read already) is not idle, however long it has waited: it
// is answered once its head is whole, whichever cap is full.
TEST_F(ServerTest, ConnectionsAreCappedAndBegunHeadsAreNotCut) {
    const struct {
        const char* cap;
        ServerLimits limits;
        const char* begun_from;
        const char* idle_from;
        const char* new_from;
    } cases[] = {
        {"in all",
         {.max_connections = 2, .max_connections_per_client = 2},
         "127.0.0.3",
         "127.0.0.2",
         "127.0.0.5"},
        {"per client",
         {.max_connections = 100, .max_connections_per_client = 2},
         "127.0.0.2",
         "127.0.0.2",
         "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        start(c.limits);
        const auto begun = connect_loopback(m_server->port(), c.begun_from);
        send_all(begun.get(), "GET /api/he");
        ASSERT_TRUE(testutil::read_by_peer(begun.get(), 5s));
        const auto idle = connect_loopback(m_server->port(), c.idle_from);
        EXPECT_EQ(ask(c.new_from), "GET /a ");
        EXPECT_TRUE(closed_within(idle.get(), 5s));
        send_all(begun.get(), "alth HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string pending;
        const auto reply = read_reply(begun.get(), pending, false, 20s);
        ASSERT_TRUE(reply.has_value()) << "closed under its request";
        EXPECT_EQ(reply->body, "GET /api/health ");
        m_server.reset();
    }
}

// With none idle the server stops accepting until a connection ends or falls idle, and the
// client waiting meanwhile is served then.
TEST_F(ServerTest, FullServerWaitsForARequestToEnd) {
    start({.max_connections = 2, .max_connections_per_client = 2});
    const auto first = busy("127.0.0.2");
    wait_slow(1);
    const auto second = busy("127.0.0.3");
    wait_slow(2);
    auto waiting = std::async(std::launch::async, [&] { return ask("127.0.0.5"); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout) << "served past the cap";
    m_release.count_down();
    EXPECT_EQ(waiting.get(), "GET /a ");
}

TEST_F(ServerTest, LimitsFollowTheOpenFileBudget) {
    const ServerLimits plenty = fit_open_file_limit({}, 1'048'576);
    EXPECT_EQ(plenty.max_connections, 1024U);
    EXPECT_EQ(plenty.max_connections_per_client, 64U);
    const ServerLimits launchd = fit_open_file_limit({}, 256);
    EXPECT_EQ(launchd.max_connections, 64U);
    EXPECT_EQ(launchd.max_connections_per_client, 16U);
    const ServerLimits starved = fit_open_file_limit({}, 100);
    EXPECT_EQ(starved.max_connections, 4U);
    EXPECT_EQ(starved.max_connections_per_client, 1U);
}

TEST_F(ServerTest, PipelinedChunkedAndContinuedRequests) {
    start({});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(),
             "PUT /one HTTP/1.1\r\nHost: x\r\ncontent-length: 3\r\n\r\nabcPOST /two "
             "HTTP/1.1\r\nHost: x\r\n"
             "transfer-encoding: chunked\r\n\r\n2\r\nxy\r\n1;x\r\nz\r\n0\r\nT: 1\r\n\r\n"
             "HEAD /three HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pending;
    EXPECT_EQ(read_reply(fd.get(), pending, false, 5s)->body, "PUT /one abc");
    EXPECT_EQ(read_reply(fd.get(), pending, false, 5s)->body, "POST /two xyz");
    const auto head = read_reply(fd.get(), pending, true, 5s);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("content-length"), "12");  // "HEAD /three "
    // Expect: 100-continue is answered before the body is sent.
    send_all(fd.get(),
             "PUT /four HTTP/1.1\r\nHost: x\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n");
    EXPECT_EQ(read_reply(fd.get(), pending, true, 5s)->status, 100);
    send_all(fd.get(), "ok");
    EXPECT_EQ(read_reply(fd.get(), pending, false, 5s)->body, "PUT /four ok");
    EXPECT_EQ(pending, "");
}

TEST_F(ServerTest, OversizedAndMalformedRequestsCloseAfterTheirAnswer) {
    start({.max_head_bytes = 256});
    const struct {
        const char* what;
        std::string raw;
        int status;
        std::string body;
    } cases[] = {
        {"body over the limit, not read",
         "PUT /a HTTP/1.1\r\nHost: x\r\ncontent-length: 17\r\n\r\n" + std::string(17, 'x'), 200,
         "PUT /a ?"},
        {"chunked over the limit",
         "PUT /a HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n11\r\n", 200, "PUT /a ?"},
        {"head too large", "GET /a HTTP/1.1\r\nHost: x\r\nx: " + std::string(300, 'a') + "\r\n\r\n",
         431, "request head too large"},
        {"bad head", "GET /a HTTP/1.1\r\nHost: x\r\nx : y\r\n\r\n", 400, "invalid header name"},
        {"no host", "GET /a HTTP/1.1\r\n\r\n", 400, "missing host header"},
        {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400,
         "more than one host header"},
        // Refused as soon as they arrive, not when the read limit ends: the head never would.
        {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", 400,
         "bare carriage return or line feed"},
        {"bare carriage return", "GET /a HTTP/1.1\rHost: x", 400,
         "bare carriage return or line feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fd = connect_loopback(m_server->port());
        send_all(fd.get(), c.raw);
        const std::string raw = read_to_end(fd.get(), 5s);  // ends: the server closed
        const testutil::Reply reply = testutil::parse_reply(raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("connection"), "close");
    }
}

TEST_F(ServerTest, UnreadBodyOfAnAnswerWithoutItStillGetsTheAnswer) {
    start({}, false);
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "POST /a HTTP/1.1\r\nHost: x\r\ncontent-length: 100000\r\n\r\n");
    send_all(fd.get(), std::string(100000, 'x'));
    const testutil::Reply reply = testutil::parse_reply(read_to_end(fd.get(), 5s));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "POST /a ");
    EXPECT_EQ(reply.header("connection"), "close");
}

}  // namespace
}  // namespace corlen::daemon
