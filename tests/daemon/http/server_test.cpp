// The HTTP server in process with short limits: time-outs that free the server from idle and slow
// clients, handlers that take their time, the bounded drain, and the framing of requests.
#include "daemon/http/server.hpp"

#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/http_exchange.hpp"
#include "infra/runtime.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::connect_loopback;
using testutil::read_reply;
using testutil::read_to_end;
using testutil::send_all;

// Answers every request with its method, path and body; a request for "/slow" waits for
// `release` first.
class ServerTest : public ::testing::Test {
  protected:
    void start(ServerLimits limits, bool read_bodies = true) {
        auto runtime = infra::Runtime::create(2);
        ASSERT_TRUE(runtime.has_value());
        m_runtime = std::move(*runtime);
        m_server = std::make_unique<HttpServer>(
            m_runtime->context(), m_pool,
            [this, read_bodies](const http::Request& request) {
                Admission admission;
                if (read_bodies) {
                    admission.body_limit = 16;
                }
                admission.work = [this,
                                  text = request.method + " " + request.path](BodyResult body) {
                    if (text.ends_with("/slow")) {
                        m_release.wait();
                    }
                    return http::text_response(200, text + " " + body.value_or("?"));
                };
                return admission;
            },
            limits);
        ASSERT_TRUE(m_server->listen({asio::ip::address_v4::loopback(), 0}).has_value());
        m_server->start([](std::string) {});
    }

    void TearDown() override {
        m_release.count_down();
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

    std::latch m_release{1};
    // Declared in this order: the pool's threads end before the runtime does.
    std::unique_ptr<infra::Runtime> m_runtime;
    infra::BlockingPool m_pool;
    std::unique_ptr<HttpServer> m_server;
};

TEST_F(ServerTest, SilentAndSlowClientsLoseTheirConnection) {
    start({.request_read = 300ms});
    const auto silent = connect_loopback(m_server->port());
    EXPECT_TRUE(closed_within(silent.get(), 5s));
    // One byte now and then does not buy more time: the limit covers the whole head.
    const auto trickling = connect_loopback(m_server->port());
    const std::string head = "GET /a HTTP/1.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    bool cut_off = false;
    for (std::size_t i = 0; i < head.size() && !cut_off; ++i) {
        cut_off = ::send(trickling.get(), &head[i], 1, MSG_NOSIGNAL) < 0 ||
                  closed_within(trickling.get(), 100ms);
    }
    EXPECT_TRUE(cut_off);
}

TEST_F(ServerTest, SlowBodyLosesTheConnection) {
    start({.request_read = 300ms});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "PUT /a HTTP/1.1\r\ncontent-length: 10\r\n\r\n12345");
    EXPECT_TRUE(closed_within(fd.get(), 5s));
}

TEST_F(ServerTest, InterimAnswerDoesNotExtendTheReadLimit) {
    start({.request_read = 300ms, .write = 30s});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "PUT /a HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 10\r\n\r\n");
    std::string received;
    EXPECT_TRUE(closed_within(fd.get(), 5s, &received));
    EXPECT_TRUE(received.starts_with("HTTP/1.1 100 Continue\r\n")) << received;
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
    start({.keep_alive_idle = 300ms});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(), "GET /a HTTP/1.1\r\n\r\n");
    std::string pending;
    const auto reply = read_reply(fd.get(), pending, false, 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "GET /a ");
    EXPECT_TRUE(closed_within(fd.get(), 5s));
}

TEST_F(ServerTest, LongHandlerIsNotCutOffByTheReadLimit) {
    start({.request_read = 200ms, .keep_alive_idle = 200ms});
    auto answer = std::async(std::launch::async,
                             [&] { return testutil::request(m_server->port(), "GET", "/slow"); });
    std::this_thread::sleep_for(800ms);
    m_release.count_down();
    const testutil::Reply reply = answer.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "GET /slow ");
}

TEST_F(ServerTest, ShutdownFinishesRequestsInProgressAndClosesIdleConnections) {
    start({});
    const auto idle = connect_loopback(m_server->port());
    const auto busy = connect_loopback(m_server->port());
    send_all(busy.get(), "GET /slow HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the request has reached the handler
    m_server->shutdown();
    EXPECT_TRUE(closed_within(idle.get(), 5s));
    EXPECT_FALSE(testutil::accepts_connections(m_server->port()));
    auto drained = std::async(std::launch::async, [&] { return m_server->wait_drained(); });
    m_release.count_down();
    EXPECT_EQ(drained.get(), 0U);
    const testutil::Reply reply = testutil::parse_reply(read_to_end(busy.get(), 5s));
    EXPECT_EQ(reply.body, "GET /slow ");
    EXPECT_EQ(reply.header("connection"), "close");
}

TEST_F(ServerTest, DrainIsBoundedAndClosesWhatIsLeft) {
    start({.drain = 300ms});
    const auto busy = connect_loopback(m_server->port());
    send_all(busy.get(), "GET /slow HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    m_server->shutdown();
    EXPECT_EQ(m_server->wait_drained(), 1U);
    std::string received;
    EXPECT_TRUE(closed_within(busy.get(), 5s, &received));
    EXPECT_EQ(received, "") << "closed without an answer";
}

TEST_F(ServerTest, PipelinedChunkedAndContinuedRequests) {
    start({});
    const auto fd = connect_loopback(m_server->port());
    send_all(fd.get(),
             "PUT /one HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcPOST /two HTTP/1.1\r\n"
             "transfer-encoding: chunked\r\n\r\n2\r\nxy\r\n1;x\r\nz\r\n0\r\nT: 1\r\n\r\n"
             "HEAD /three HTTP/1.1\r\n\r\n");
    std::string pending;
    EXPECT_EQ(read_reply(fd.get(), pending, false, 5s)->body, "PUT /one abc");
    EXPECT_EQ(read_reply(fd.get(), pending, false, 5s)->body, "POST /two xyz");
    const auto head = read_reply(fd.get(), pending, true, 5s);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("content-length"), "12");  // "HEAD /three "
    // Expect: 100-continue is answered before the body is sent.
    send_all(fd.get(), "PUT /four HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n");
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
         "PUT /a HTTP/1.1\r\ncontent-length: 17\r\n\r\n" + std::string(17, 'x'), 200, "PUT /a ?"},
        {"chunked over the limit", "PUT /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n11\r\n",
         200, "PUT /a ?"},
        {"head too large", "GET /a HTTP/1.1\r\nx: " + std::string(300, 'a') + "\r\n\r\n", 431,
         "request head too large"},
        {"bad head", "GET /a HTTP/1.1\r\nx : y\r\n\r\n", 400, "invalid header name"},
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
    send_all(fd.get(), "POST /a HTTP/1.1\r\ncontent-length: 100000\r\n\r\n");
    send_all(fd.get(), std::string(100000, 'x'));
    const testutil::Reply reply = testutil::parse_reply(read_to_end(fd.get(), 5s));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "POST /a ");
    EXPECT_EQ(reply.header("connection"), "close");
}

}  // namespace
}  // namespace corlen::daemon
