// The service routes of the built daemon against the private test engine.
#include <gtest/gtest.h>

#include "daemon/test_daemon.hpp"
#include "services/service_fixtures.hpp"
#include "support/docker_cli.hpp"

namespace corlen::daemon {
namespace {

using testutil::TestDaemon;

// The start time tells a restarted container from one left alone, which the state cannot: both are
// "running". The tests compare it only for equality, as text.
std::string started_at(const std::string& container) {
    return testutil::docker_cli({"inspect", "--format", "{{.State.StartedAt}}", container});
}

// The daemon and the fixture's helpers must work on the same engine, so that what create() and
// run() make is what the routes see. m_daemon is a member and is thus destroyed before both bases.
class ServiceRoutesTest : public testutil::PrivateNetwork, public services::EngineTest {
  protected:
    // Overrides EngineTest's SetUp, so that one has to be called by name, and first: the engine is
    // prepared before the daemon starts. DOCKER_HOST points the daemon at the test engine instead
    // of the machine's default one.
    void SetUp() override {
        services::EngineTest::SetUp();
        m_daemon.write_config(config::default_config());
        m_daemon.start({{"DOCKER_HOST", testutil::test_docker_host()}});
    }

    TestDaemon m_daemon;
};

// Takes one container through its life in order; each step relies on the state the step before
// left.
TEST_F(ServiceRoutesTest, ListStartStopRestart) {
    EXPECT_EQ(m_daemon.get("/api/services").body, "[]");
    create("backend", "tavo-brask:1.0");
    create("unrelated", "tavo-test/busybox:1");
    const auto created = testutil::json_body(m_daemon.get("/api/services"));
    // Two containers exist but one is listed: "unrelated" is left out. The assertion stops the
    // test before created[0] is read from an empty list.
    ASSERT_EQ(created.size(), 1U) << created.dump();
    // The first part needs the `x` delimiter, because the name ends in `)"`, which would close a
    // plain raw literal. A container that was created but not yet started is reported as
    // "starting", with null for health and uptime.
    const std::string expected =
        R"x({"name":"Brask (Backend)","container_name":"backend","image":"tavo-brask:1.0",)x"
        R"("status":"starting","health":null,"ports":["8081:8081"],"uptime":null,)"
        R"("health_response_ms":null})";
    EXPECT_EQ(created[0].dump(), expected);

    // A body on a route that reads none is not read.
    const auto start = m_daemon.post("/api/services/backend/start", R"({"anything":[1]})");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, R"({"ok":true})");
    EXPECT_EQ(state_of("backend"), "running");
    EXPECT_EQ(testutil::json_body(m_daemon.get("/api/services"))[0]["status"], "running");
    // Starting is idempotent: a container that already runs is a success, not an error.
    EXPECT_EQ(m_daemon.post("/api/services/backend/start").status, 200) << "already running";

    // Taken before the restart, since "running" is the state on both sides of it.
    const std::string first = started_at("backend");
    EXPECT_EQ(m_daemon.post("/api/services/backend/restart").body, R"({"ok":true})");
    EXPECT_EQ(state_of("backend"), "running");
    EXPECT_NE(started_at("backend"), first);

    EXPECT_EQ(m_daemon.post("/api/services/backend/stop").body, R"({"ok":true})");
    EXPECT_EQ(state_of("backend"), "exited");
    // The engine's "exited" appears in the list as "stopped", and the container stays listed.
    EXPECT_EQ(testutil::json_body(m_daemon.get("/api/services"))[0]["status"], "stopped");
}

// A well-formed name that the engine does not know passes validation and fails in the engine call,
// hence a 500 with plain text and the "Docker error: " prefix rather than a 404.
TEST_F(ServiceRoutesTest, UnknownContainerIsAnErrorOfTheWorkNotANotFound) {
    for (const char* action : {"start", "stop", "restart"}) {
        SCOPED_TRACE(action);
        const auto reply = m_daemon.post(std::string("/api/services/no-such-container/") + action);
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("Docker error: ")) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    const auto logs = m_daemon.get("/api/services/no-such-container/logs");
    EXPECT_EQ(logs.status, 500);
    EXPECT_TRUE(logs.body.starts_with("Docker error: Failed to read logs: ")) << logs.body;
}

TEST_F(ServiceRoutesTest, LogsTailAndBounds) {
    // As the container's first process, the shell would not be ended by a TERM it has no handler
    // for; the trap lets it stop promptly. The short sleeps matter because a shell runs a trap
    // only after its current command returns.
    testutil::docker_cli({"run", "-d", "--name", "backend", "--network", "none", "tavo-brask:1.0",
                          "sh", "-c",
                          // The engine copies the two streams apart: lines within a few
                          // milliseconds of each other can swap, so the last one waits.
                          "for i in 1 2 3 4 5; do echo line $i; done; sleep 0.5; echo oops >&2; "
                          "trap 'exit 0' TERM; while :; do sleep 0.2; done"});
    // Appends the query as it stands, checks for a 200 and returns the "logs" text, so the lines
    // below compare plain strings.
    const auto logs = [&](const std::string& query) {
        const auto reply = m_daemon.get("/api/services/backend/logs" + query);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return testutil::json_body(reply)["logs"].get<std::string>();
    };
    // `docker run -d` returns before the output is written. "oops" is the last line printed, so
    // once it shows, the log no longer grows and `all` can be compared for equality below.
    ASSERT_TRUE(testutil::eventually([&] { return logs("").find("oops") != std::string::npos; }));
    const std::string all = logs("");
    for (const char* line : {"line 1\n", "line 5\n", "oops\n"}) {
        EXPECT_NE(all.find(line), std::string::npos) << all;
    }
    const std::string two = logs("?tail=2&foo=bar");
    EXPECT_EQ(two.find("line 4"), std::string::npos) << two;
    EXPECT_NE(two.find("line 5"), std::string::npos) << two;
    EXPECT_EQ(logs("?tail=0"), "");
    EXPECT_EQ(logs("?until=1"), "") << "nothing before 1970";
    // Keys are case-sensitive. Had `TAIL=1` been taken as `tail`, only "oops" would come back.
    EXPECT_EQ(logs("?TAIL=1"), all) << "an unknown key is skipped: the default tail";
}

TEST_F(ServiceRoutesTest, CraftedNamesAreRefusedAndTouchNoContainer) {
    run("backend", "tavo-brask:1.0");
    const std::string first = started_at("backend");
    // Unchecked, some of these would reach "/containers/backend/..." or another engine path.
    const char* names[] = {"..",           "%2e%2e",     "..%2Fcontainers%2Fbackend",
                           "backend%2F..", "-backend",   "%2Dbackend",
                           "backend%00",   ".backend",   "backend%3Fforce%3D1",
                           "backend%20",   "%2Fbackend", "back%0Aend"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Start comes last, so a stop that got through could be undone by it; that is why the
        // start time is compared at the end as well as the state.
        for (const char* action : {"stop", "restart", "start"}) {
            const auto reply = m_daemon.post(std::string("/api/services/") + name + "/" + action);
            EXPECT_EQ(reply.status, 500);
            EXPECT_TRUE(reply.body.starts_with("Validation failed: ")) << reply.body;
        }
        const auto logs = m_daemon.get(std::string("/api/services/") + name + "/logs");
        EXPECT_EQ(logs.status, 500);
        EXPECT_TRUE(logs.body.starts_with("Validation failed: ")) << logs.body;
    }
    EXPECT_EQ(state_of("backend"), "running");
    EXPECT_EQ(started_at("backend"), first);
}

TEST_F(ServiceRoutesTest, QueriesThatCannotBeReadAreRefused) {
    // `since` takes a number, not a date; 99999999999999999999 is beyond 64 bits, whose maximum is
    // 18446744073709551615; and a repeated key is refused rather than one of the two being picked.
    const testutil::Refusal refusals[] = {
        {"?tail=2h", "tail: invalid digit found in string"},
        {"?tail=+5", "tail: invalid digit found in string"},
        {"?tail=", "tail: cannot parse integer from empty string"},
        {"?since=2026-03-04T10:00:00", "since: invalid digit found in string"},
        {"?tail=1&tail=2", "duplicate field `tail`"},
        {"?until=99999999999999999999", "until: number too large to fit in target type"},
    };
    // This test creates no container: the query is refused before one is needed. A query that
    // cannot be read gives 400, where a body that does not fit gives 422.
    testutil::expect_refusals(
        [&](const std::string& query) {
            return m_daemon.get("/api/services/backend/logs" + query);
        },
        400, testutil::k_query_rejection, refusals);
}

}  // namespace
}  // namespace corlen::daemon
