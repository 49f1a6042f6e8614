// The remote-command listener against the fake Google server's document database, with a given
// "now". The engine is absent or a stand-in here; commands on real containers and backups are in
// loops_docker_test.cpp and loops_mariadb_test.cpp.
#include "daemon/loops/command_listener.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/loops/loop_fixtures.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/firestore_setup.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// With this "now", the five-minute limit falls at 14:00:00Z: a command created then is still
// accepted, one created any earlier has expired.
constexpr const char* k_now = "2025-03-07T14:05:00Z";

// Text that does not parse gives a default time without failing the test, so a mistyped literal
// shows up only as an odd expiry result.
config::UtcTime utc(const char* text) {
    return config::parse_timestamp(text).value_or(config::UtcTime{});
}

firestore::Fields fields_of(const char* json) {
    return firestore::Fields::parse(json);
}

// The limit is strict: an age of 300 s passes and 300.001 s does not. Offsets are applied, so
// 15:00:00+01:00 is 14:00:00Z, again exactly 300 s. A creation time that is missing, of another
// type or unreadable counts as expired, so a command of unknown age is not run.
TEST(CommandExpiryTest, OlderThanFiveMinutesOrUnreadable) {
    const struct {
        // This JSON goes in as the whole field value, so a case can also hold a bare string
        // without its type wrapper, which counts as unreadable.
        const char* created_at;  // the typed value, or nothing
        bool expired;
    } cases[] = {
        {R"({"timestampValue":"2025-03-07T14:00:01Z"})", false},  // 299 s
        {R"({"timestampValue":"2025-03-07T14:00:00Z"})", false},  // exactly 300 s
        {R"({"timestampValue":"2025-03-07T13:59:59.999Z"})", true},
        {R"({"timestampValue":"2025-03-07T13:59:59Z"})", true},  // 301 s
        {R"({"timestampValue":"2025-03-07T15:00:00+01:00"})", false},
        {R"({"timestampValue":"2025-03-08T00:00:00Z"})", false},  // in the future
        {R"({"stringValue":"2025-03-07 14:04:00Z"})", false},
        {R"({"stringValue":"2025-03-07t14:04:00.5z"})", false},
        {R"({"stringValue":"2025-03-07"})", true},
        {R"({"stringValue":"soon"})", true},
        {R"({"integerValue":"1741356300"})", true},
        {R"("2025-03-07T14:04:00Z")", true},
        {nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created_at ? c.created_at : "missing");
        firestore::Fields fields = firestore::Fields::object();
        // For nullptr the field is left out altogether, which is a different case from a field
        // with an unreadable value.
        if (c.created_at != nullptr) {
            fields["created_at"] = firestore::Fields::parse(c.created_at);
        }
        EXPECT_EQ(command_expired(fields, utc(k_now)), c.expired);
    }
}

// A value of another type and a parameter under another name give the same error as no parameter
// at all; nothing is converted, so the integer "3" does not become a name.
TEST(CommandParamsTest, OnlyAStringServiceNameServes) {
    EXPECT_EQ(require_param(fields_of(R"({"service_name":{"stringValue":"backend"}})")), "backend");
    for (const char* params : {R"({})", R"({"service_name":{"integerValue":"3"}})",
                               R"({"service":{"stringValue":"backend"}})"}) {
        SCOPED_TRACE(params);
        const auto name = require_param(fields_of(params));
        ASSERT_FALSE(name.has_value());
        EXPECT_EQ(name.error(), (CommandOutcome{false, "Missing required param: service_name"}));
    }
}

// Only the state "running" is kept: a service that is starting or in error is left out, just like
// a stopped one. The names are joined into one string so that a single comparison checks both the
// choice and the order.
TEST(CommandParamsTest, RestartAllKeepsTheRunningInOrder) {
    using services::ServiceStatus;
    std::vector<services::ServiceInfo> listed;
    for (const auto& [name, status] : {std::pair{"a", ServiceStatus::running},
                                       {"b", ServiceStatus::stopped},
                                       {"c", ServiceStatus::running},
                                       {"d", ServiceStatus::starting},
                                       {"e", ServiceStatus::error},
                                       {"f", ServiceStatus::running}}) {
        listed.push_back({.name = name, .status = status});
    }
    std::string kept;
    for (const auto& service : restart_all_running_filter(listed)) {
        kept += service.name;
    }
    EXPECT_EQ(kept, "acf");
}

// The cases also show the order of the checks. A missing parameter is reported without mention of
// the engine, and "../x" is refused as a name before the unreachable engine is noticed. Types are
// matched with their case, so "Restart_service" is unknown. restart_all succeeds here, because
// with no engine there is no running service to restart.
TEST(RunCommandTest, OutcomesThatNeedNoEngine) {
    // Pointing at a socket path that does not exist keeps the test away from any real engine on
    // the machine running it.
    const testutil::ScopedEnv docker("DOCKER_HOST", "unix:///run/no-such-engine.sock");
    const auto named = fields_of(R"({"service_name":{"stringValue":"backend"}})");
    const struct {
        const char* type;
        firestore::Fields params;
        CommandOutcome outcome;
    } cases[] = {
        {"restart_service", fields_of("{}"), {false, "Missing required param: service_name"}},
        {"restart_service", named, {false, "Failed to restart 'backend': Docker not running"}},
        {"stop_service", named, {false, "Failed to stop 'backend': Docker not running"}},
        {"start_service", named, {false, "Failed to start 'backend': Docker not running"}},
        {"start_service",
         fields_of(R"({"service_name":{"stringValue":"../x"}})"),
         {false, "Failed to start '../x': Validation failed: Invalid container name: ../x"}},
        {"Restart_service", named, {false, "Unknown command type: Restart_service"}},
        {"restart_all", named, {true, "No running services to restart"}},
        {"", named, {false, "Unknown command type: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(run_command(c.type, c.params, config::DeploymentMode::docker), c.outcome);
    }
}

// Restarts that fail on demand come from a stand-in engine.
TEST(RunCommandTest, RestartAllCountsAndNamesTheFailures) {
    // Three of the four listed containers are running. The restart of db fails and the other two
    // succeed, which gives "2 succeeded, 1 failed"; web has exited and is not touched.
    testutil::FakeDockerEngine engine;
    engine.on("GET", "/v1.41/_ping", {200, {}, {"OK"}});
    engine.on("GET", "/v1.41/containers/json",
              {200,
               {},
               {R"([{"Names":["/backend"],"Image":"tavo-brask:1","State":"running","Status":"Up"},
                    {"Names":["/db"],"Image":"mysql:8.0","State":"running","Status":"Up"},
                    {"Names":["/web"],"Image":"nginx:alpine","State":"exited","Status":"Exited"},
                    {"Names":["/mq"],"Image":"rabbitmq:3","State":"running","Status":"Up"}])"}});
    // This answers the POST for any container; the next rule singles out the restart of db to
    // fail.
    engine.on("POST", "/v1.41/containers/", {204, {}, {}});
    engine.on("POST", "/v1.41/containers/db/restart", {500, {}, {R"({"message":"boom"})"}});
    const testutil::ScopedEnv docker("DOCKER_HOST", engine.docker_host());
    const CommandOutcome outcome =
        run_command("restart_all", firestore::Fields::object(), config::DeploymentMode::docker);
    EXPECT_FALSE(outcome.success);
    // The failure is listed under the service's display name, MySQL, and not under the container
    // name db.
    EXPECT_TRUE(outcome.message.starts_with("2 succeeded, 1 failed: MySQL: Docker error: "))
        << outcome.message;
    EXPECT_NE(outcome.message.find("boom"), std::string::npos) << outcome.message;
    std::vector<std::string> restarts;
    for (const std::string& request : engine.requests()) {
        if (request.find("/restart") != std::string::npos) {
            // The query string is cut off, so the comparison covers only the method and path.
            restarts.push_back(request.substr(0, request.find('?')));
        }
    }
    // mq is restarted after db has failed: one failure does not stop the rest.
    EXPECT_EQ(restarts,
              (Lines{"POST /v1.41/containers/backend/restart", "POST /v1.41/containers/db/restart",
                     "POST /v1.41/containers/mq/restart"}));
}

// Runs single listener passes against the fake Google server, with the clock given by the test.
// Commands are put in as documents, pass() handles those that are pending, and the tests then
// check the stored documents, the PATCH requests and the log lines. No engine can be reached here;
// the derived fixture supplies one.
class CommandListenerTest : public ::testing::Test {
  protected:
    testutil::FakeGoogle& google() { return m_setup.google(); }

    // A type or params of nullopt stands for a command without that field. created_at is given as
    // text, so a test controls both the age of the command and its place in the order.
    void put_command(const std::string& id, std::optional<std::string> type,
                     std::optional<Json> params, const std::string& created_at) {
        google().put_document("hospital/H1/commands/" + id,
                              command_fields(std::move(type), std::move(params), created_at));
    }
    std::string status_of(const std::string& id) {
        return stored_text(google(), "hospital/H1/commands/" + id, "status");
    }
    std::string field_of(const std::string& id, const char* name) {
        return stored_text(google(), "hospital/H1/commands/" + id, name);
    }
    // The statuses written, in order, as "id:status".
    Lines status_writes() {
        // Each PATCH must carry a status string, or the JSON access below throws. The id is the
        // last path segment before the query: ".../commands/c1?..." with the status "failed"
        // becomes "c1:failed".
        Lines writes;
        for (const auto& request : google().firestore_requests()) {
            if (request.method != "PATCH") {
                continue;
            }
            const auto path = request.target.substr(0, request.target.find('?'));
            writes.push_back(
                path.substr(path.rfind('/') + 1) + ":" +
                Json::parse(request.body)["fields"]["status"]["stringValue"].get<std::string>());
        }
        return writes;
    }
    // The listener takes a clock function, not a fixed time; here it gives the same instant
    // however often it is asked, so a slow test cannot make a command expire.
    ListenerPass pass(const char* now = k_now) {
        return command_listener_pass(m_cloud_key, [now] { return utc(now); });
    }

    testutil::ScopedEnv m_docker{"DOCKER_HOST", "unix:///run/no-such-engine.sock"};
    testutil::FirestoreSetup m_setup;
    LogFile m_log;
    // Kept across the passes of one test, since it remembers which key state was last logged; a
    // new one for each pass would repeat the line every time.
    StateLog m_cloud_key;
};

// Follows one failing command from start to end: it is marked "executing" before the action and
// "failed" after it, with the reason in "error" and nothing in "result".
TEST_F(CommandListenerTest, PendingToExecutingToFailedWithTheOutcome) {
    put_command("c1", "restart_service", Json{{"service_name", "backend"}}, "2025-03-07T14:04:00Z");
    const ListenerPass done = pass();
    ASSERT_EQ(done.end, ListenerPass::End::polled);
    ASSERT_EQ(done.commands.size(), 1U);
    EXPECT_TRUE(done.commands[0].final_written);
    EXPECT_EQ(status_writes(), (Lines{"c1:executing", "c1:failed"}));
    EXPECT_EQ(status_of("c1"), "failed");
    EXPECT_EQ(field_of("c1", "error"), "Failed to restart 'backend': Docker not running");
    EXPECT_EQ(field_of("c1", "result"), "");
    EXPECT_TRUE(google().document_fields("hospital/H1/commands/c1")->contains("executed_at"));
    EXPECT_EQ(m_log.loop_lines(),
              (Lines{"INFO Command listener: executing c1 (type=restart_service)",
                     "INFO Command listener: c1 failed \u2014 Failed to restart 'backend': Docker "
                     "not running"}));
    EXPECT_TRUE(pass().commands.empty()) << "a finished command is not fetched again";
}

// Five documents cover the ways a command can leave the queue. They are put in out of order, so
// the order of the reports comes from created_at and not from insertion.
TEST_F(CommandListenerTest, ExpiredMalformedAndUnknownInCreationOrder) {
    put_command("late", std::nullopt, std::nullopt, "2025-03-07T14:04:59Z");
    put_command("old", std::nullopt, std::nullopt, "2025-03-07T13:59:59Z");
    put_command("odd", "Restart_All", std::nullopt, "2025-03-07T14:04:30Z");
    // The type is an integer here, which counts as missing. created_at is a string, which puts
    // this command last although its time is earlier than that of "late".
    google().put_document("hospital/H1/commands/typed",
                          {{"status", {{"stringValue", "pending"}}},
                           {"type", {{"integerValue", "1"}}},
                           {"created_at", {{"stringValue", "2025-03-07 14:04:40Z"}}}});
    put_command("done", "restart_all", std::nullopt, "2025-03-07T14:04:00Z");
    // With the status "completed" it is no longer pending, so the pass must not pick it up,
    // although its age and type would allow it.
    google().put_document("hospital/H1/commands/done",
                          {{"status", {{"stringValue", "completed"}}}});

    const ListenerPass done = pass();
    Lines ids;
    for (const CommandReport& report : done.commands) {
        ids.push_back(report.id);
    }
    // Timestamps sort before strings in the database's order.
    EXPECT_EQ(ids, (Lines{"old", "odd", "late", "typed"}));
    // Only "odd" passes through "executing": an unknown type is found out when the command is run,
    // while expired and malformed commands are failed directly.
    EXPECT_EQ(status_writes(),
              (Lines{"old:failed", "odd:executing", "odd:failed", "late:failed", "typed:failed"}));
    EXPECT_EQ(field_of("old", "error"), "Command expired (older than 5 minutes)")
        << "expiry is judged before the type";
    EXPECT_EQ(field_of("odd", "error"), "Unknown command type: Restart_All");
    EXPECT_EQ(field_of("late", "error"), "Malformed command: missing 'type' field");
    EXPECT_EQ(field_of("typed", "error"), "Malformed command: missing 'type' field");
    EXPECT_EQ(m_log.loop_lines(),
              (Lines{"WARN Command listener: command old expired, marking as failed",
                     "INFO Command listener: executing odd (type=Restart_All)",
                     "INFO Command listener: odd failed \u2014 Unknown command type: Restart_All"}))
        << "a malformed command is failed without a line";
}

// A command that cannot be marked as executing is not run, because its mark is what keeps later
// passes from fetching it again. It stays pending and is tried again, here at an age of 60 s and
// of 299 s, until at 301 s it counts as expired.
TEST_F(CommandListenerTest, UnmarkedCommandStaysPendingUntilItExpires) {
    put_command("c1", "restart_service", Json{{"service_name", "backend"}}, "2025-03-07T14:04:00Z");
    for (const char* now : {k_now, "2025-03-07T14:08:59Z"}) {
        // An injected fault is used up by one request, so each round needs its own.
        google().inject(
            testutil::FakeEndpoint::firestore_patch,
            testutil::InjectedFault::answer(503, testutil::google_error_body(503, "x")));
        const ListenerPass done = pass(now);
        ASSERT_EQ(done.commands.size(), 1U);
        EXPECT_EQ(done.commands[0].step, CommandReport::Step::not_marked);
        EXPECT_EQ(status_of("c1"), "pending");
        EXPECT_TRUE(
            m_log.one_new_line("WARN Command listener: failed to mark c1 as executing: "
                               "Firestore query error: PATCH hospital/H1/commands/c1 "
                               "failed (503"));
    }
    // Its expiry write failing too changes nothing and says nothing more.
    google().inject(testutil::FakeEndpoint::firestore_patch,
                    testutil::InjectedFault::answer(503, testutil::google_error_body(503, "x")));
    // At 14:09:01 the command is 301 s old. The injected 503 hits the write of "failed", so the
    // stored status stays "pending" and the next pass meets the command again.
    EXPECT_FALSE(pass("2025-03-07T14:09:01Z").commands[0].final_written);
    EXPECT_EQ(m_log.new_loop_lines(),
              (Lines{"WARN Command listener: command c1 expired, marking as failed"}));
    EXPECT_EQ(status_of("c1"), "pending");

    // Same time as before, but the fault is used up, so this time the expiry is written.
    const ListenerPass expired = pass("2025-03-07T14:09:01Z");
    EXPECT_EQ(expired.commands[0].step, CommandReport::Step::expired);
    EXPECT_EQ(status_of("c1"), "failed");
    EXPECT_EQ(field_of("c1", "error"), "Command expired (older than 5 minutes)");
}

// The commands of a pass are those pending at its query; the final write may fail after the
// action has run, which leaves the command "executing" for good.
class CommandListenerEngineTest : public CommandListenerTest {
  protected:
    void SetUp() override {
        // Each ping answers after 600 ms: time to act while a command runs.
        m_engine.on("GET", "/v1.41/_ping", {200, {}, {"O", "K"}, 300ms});
        // The start, stop and restart of any container succeed with an empty 204.
        m_engine.on("POST", "/v1.41/containers/", {204, {}, {}});
    }
    // Waits until `count` status writes have been made.
    void wait_for_writes(std::size_t count) {
        // An ASSERT in a helper returns only from the helper: on a timeout the test is marked as
        // failed, but its body carries on.
        ASSERT_TRUE(testutil::eventually([&] { return status_writes().size() >= count; }));
    }

    // The order of these two members matters: the engine must exist before its address is put into
    // DOCKER_HOST, and it is destroyed after the variable's guard. Both come after the base
    // class's members, so this value replaces the unreachable socket set there.
    testutil::FakeDockerEngine m_engine;
    testutil::ScopedEnv m_stand_in{"DOCKER_HOST", m_engine.docker_host()};
};

// c2 is put in before c1 but is one second younger, so c1 must run first. c3 is older than both by
// its created_at, yet it appears only after the query and has to wait for the next pass.
TEST_F(CommandListenerEngineTest, OnePassRunsWhatWasPendingAtItsStartOldestFirst) {
    put_command("c2", "stop_service", Json{{"service_name", "web"}}, "2025-03-07T14:04:02Z");
    put_command("c1", "restart_service", Json{{"service_name", "backend"}}, "2025-03-07T14:04:01Z");
    // The pass runs on another thread so that the test can add a command while it is under way.
    auto first = std::async(std::launch::async, [&] { return pass(); });
    // The first write is "c1:executing", which comes after the query, so from here on a new
    // document can no longer join this pass.
    wait_for_writes(1);
    put_command("c3", "start_service", Json{{"service_name", "db"}}, "2025-03-07T14:04:00Z");
    EXPECT_EQ(first.get().commands.size(), 2U);
    EXPECT_EQ(status_writes(),
              (Lines{"c1:executing", "c1:completed", "c2:executing", "c2:completed"}));
    EXPECT_EQ(field_of("c1", "result"), "Service 'backend' restarted successfully");
    EXPECT_EQ(field_of("c2", "result"), "Service 'web' stopped successfully");
    EXPECT_EQ(status_of("c3"), "pending") << "created during the pass";
    const auto requests = m_engine.requests();
    ASSERT_GE(requests.size(), 2U);
    // One request to the engine comes before the restart, hence index 1.
    EXPECT_TRUE(requests[1].starts_with("POST /v1.41/containers/backend/restart")) << requests[1];

    // The second pass finds c3 alone, since the other two are completed.
    EXPECT_EQ(pass().commands.size(), 1U);
    EXPECT_EQ(field_of("c3", "result"), "Service 'db' started successfully");
    EXPECT_EQ(m_log.new_loop_lines().back(),
              "INFO Command listener: c3 completed \u2014 Service 'db' started successfully");
}

// The action has already run when its result cannot be stored. The report keeps the successful
// outcome, but the document stays "executing". As a pass fetches only pending commands, the
// restart is not repeated.
TEST_F(CommandListenerEngineTest, FinalWriteFailureLeavesTheCommandExecuting) {
    put_command("c1", "restart_service", Json{{"service_name", "backend"}}, "2025-03-07T14:04:00Z");
    auto running = std::async(std::launch::async, [&] { return pass(); });
    // The fault may be injected only after the "executing" write; any earlier, it would hit that
    // write instead and the command would not run at all.
    wait_for_writes(1);
    google().inject(testutil::FakeEndpoint::firestore_patch,
                    testutil::InjectedFault::answer(500, testutil::google_error_body(500, "x")));
    const ListenerPass done = running.get();
    ASSERT_EQ(done.commands.size(), 1U);
    EXPECT_EQ(done.commands[0].outcome,
              (CommandOutcome{true, "Service 'backend' restarted successfully"}));
    EXPECT_FALSE(done.commands[0].final_written);
    EXPECT_EQ(status_of("c1"), "executing");
    const Lines lines = m_log.loop_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(
        lines[1].starts_with("WARN Command listener: failed to write result for c1: "
                             "Firestore query error: PATCH hospital/H1/commands/c1 failed "
                             "(500"))
        << lines[1];
    EXPECT_TRUE(pass().commands.empty()) << "never fetched again";
}

// Each case stops the pass at a different point, from reading the configuration to the query
// itself, and checks both the reported end and what is logged.
TEST_F(CommandListenerTest, PassesThatEndEarly) {
    const struct {
        const char* what;
        // Breaks one thing in a setup that otherwise works, just before the pass.
        std::function<void()> arrange;
        ListenerPass::End end;
        const char* line;  // the beginning of the one line, or nothing
    } cases[] = {
        {"no hospital code", [] { testutil::FirestoreSetup::write_config("", "/x.json"); },
         ListenerPass::End::no_hospital_code, nullptr},
        {"configuration broken", [] { std::ofstream(config::config_file_path()) << "[daemon\n"; },
         ListenerPass::End::no_config,
         "WARN Command listener: failed to load config: Invalid configuration: Failed to parse "
         "config: "},
        {"no key file", [] { testutil::FirestoreSetup::write_config("H1", "/nowhere/key.json"); },
         ListenerPass::End::no_client,
         "WARN Command listener: Firestore unavailable: Firestore auth error: Failed to load "
         "credentials: "},
        {"query refused",
         [this] {
             // The client is created normally here, and it is the query that gets the 503.
             google().inject(
                 testutil::FakeEndpoint::firestore_query,
                 testutil::InjectedFault::answer(503, testutil::google_error_body(503, "busy")));
         },
         ListenerPass::End::poll_failed,
         "WARN Command listener: poll failed: Firestore query error: Query on "
         "hospital/H1/commands failed (503"},
        {"hospital code that is not one name",
         [] { change_config([](config::CorlenConfig& c) { c.hospital_code = "H1/commands/x"; }); },
         ListenerPass::End::poll_failed, "WARN Command listener: poll failed: Validation failed: "},
    };
    // A pending command is there throughout, so a pass that went further than it should would
    // change its status, which is checked after the loop.
    put_command("c1", "restart_all", std::nullopt, "2025-03-07T14:04:00Z");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores a working configuration first, since most cases overwrite the file and would
        // otherwise spoil the next one.
        testutil::FirestoreSetup::write_config("H1", m_setup.key_path().string());
        c.arrange();
        EXPECT_EQ(pass().end, c.end);
        // Having no hospital code is a silent end: nothing may be logged.
        if (c.line == nullptr) {
            EXPECT_EQ(m_log.new_loop_lines(), Lines{});
        } else {
            EXPECT_TRUE(m_log.one_new_line(c.line));
        }
    }
    EXPECT_EQ(status_of("c1"), "pending");
}

// The README's own example configuration has no cloud key: a line every 10 s would say nothing
// new. The state is said when met, and again when it changes.
TEST_F(CommandListenerTest, NoCloudKeyIsSaidOnceAndAgainWhenItChanges) {
    // Counts the requests the fake server has seen so far; an unchanged count shows that a pass
    // ended before it contacted the cloud.
    const auto requests = [this] { return google().firestore_requests().size(); };
    const std::string no_key = "INFO " + std::string(k_listener_no_key_text);
    for (const char* key : {"", "absent"}) {
        SCOPED_TRACE(key);
        change_config([&](config::CorlenConfig& c) {
            // "absent" is only a marker within this test: it removes the setting, while the other
            // case keeps it with the given text. Both must end in the same way.
            c.gcs_credentials_path =
                std::string_view(key) == "absent" ? std::nullopt : std::optional<std::string>(key);
        });
        const auto before = requests();
        // Three passes in the same state must give one line between them.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pass().end, ListenerPass::End::no_cloud_key);
        }
        EXPECT_EQ(requests(), before) << "nothing asked of the cloud";
        EXPECT_EQ(m_log.new_loop_lines(), Lines{no_key}) << "said once";

        // Writing a real key path changes the state, which is logged at the first of the two
        // passes below and not at the second. The next round of the loop takes the key away again
        // and expects the first line once more, so the same state is said again after a change.
        testutil::FirestoreSetup::write_config("H1", m_setup.key_path().string());
        EXPECT_EQ(pass().end, ListenerPass::End::polled);
        EXPECT_EQ(pass().end, ListenerPass::End::polled);
        EXPECT_EQ(m_log.new_loop_lines(), Lines{"INFO " + std::string(k_listener_key_text)})
            << "the change said once";
    }
}

}  // namespace
}  // namespace corlen::daemon
