// The remote-shell routes of the built daemon: hostile commands are refused unrun and unaudited,
// runs are bounded in output and time, and the audit trail masks passwords.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include "daemon/test_daemon.hpp"
#include "remote_shell/shell.hpp"
#include "support/loopback_http.hpp"
#include "support/network.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::TestDaemon;

// The file that many of the refused commands name as their target. If it exists afterwards, one of
// them ran.
const std::filesystem::path k_marker = "/tmp/pwned";

// Building the body as JSON lets dump() escape quotes, line breaks and NUL bytes, so the daemon
// receives exactly the command given.
nlohmann::ordered_json exec_body(std::string_view command) {
    return nlohmann::ordered_json{{"command", command}};
}

// Tests that need something for curl to fetch call serve(); the others leave m_server null. Runs
// that should succeed go through exec(), while refusals are posted directly, since exec() expects
// a 200.
class ShellRoutesTest : public testutil::PrivateNetwork, public ::testing::Test {
  protected:
    void SetUp() override {
        m_daemon.write_config(config::default_config());
        m_daemon.start();
    }
    // Stopping comes before joining, as the thread is busy with the server until then. Without the
    // join, destroying a thread that is still joinable would end the whole test program.
    void TearDown() override {
        if (m_server) {
            m_server->stop();
            m_thread.join();
        }
    }

    // An HTTP server on loopback answering GET "/" with `size` bytes of "x"; its port.
    int serve(std::size_t size) {
        // Held by the fixture because the server has to outlive this function. Call serve() at
        // most once in a test: a second call would replace the server while its thread still uses
        // it.
        m_server = std::make_unique<httplib::Server>();
        // `size` is captured by value, as the handler runs after serve() has returned.
        m_server->Get("/", [size](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(size, 'x'), "text/plain");
        });
        return testutil::serve_on_loopback(*m_server, m_thread);
    }

    // `timeout` is how long this client waits, not a limit on the command. The daemon has its own
    // limit of 60 s, so a test that means to reach that one must pass more.
    nlohmann::ordered_json exec(std::string_view command, std::chrono::milliseconds timeout = 60s) {
        const auto reply = m_daemon.post("/api/exec", exec_body(command).dump(), timeout);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return testutil::json_body(reply);
    }

    TestDaemon m_daemon;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
};

TEST_F(ShellRoutesTest, HostileCommandsAreRefusedUnrunAndUnaudited) {
    // Kept to show at the end that neither of the `hostname pwned` cases took effect.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    const struct {
        // A std::string because one case contains a NUL: its length is given as 22 (5 + 1 + 16),
        // as a constructor taking only the pointer would stop after "df -h". The too long case is
        // 6 + 9000 = 9006 bytes against a limit of 8192.
        std::string command;
        std::string reason;  // the start of the answer after "Validation failed: "
    } cases[] = {
        // Separators and pipes into programs outside the list.
        {"df -h; touch /tmp/pwned", "Command segment 'touch /tmp/pwned' is not in the allowed"},
        {"df -h | sh", "Command segment 'sh' is not in the allowed list"},
        {"uptime && hostname pwned", "Command segment 'hostname pwned' uses 'pwned'"},
        {"df -h || rm -rf /", "Command contains blocked pattern 'rm -rf'"},
        // Substitutions, expansions, escapes and line breaks.
        {"df -h $(touch /tmp/pwned)", "Command contains '$', which is not allowed"},
        {"df -h `touch /tmp/pwned`", "Command contains '`', which is not allowed"},
        {"df -h ${IFS}", "Command contains '$', which is not allowed"},
        {"df -h \\; touch /tmp/pwned", "Command contains '\\', which is not allowed"},
        {"df -h\ntouch /tmp/pwned", "Command contains '\\n', which is not allowed"},
        {std::string("df -h\0touch /tmp/pwned", 22), "Command contains '\\x00', which is not"},
        {"df -h & touch /tmp/pwned", "Command contains '&', which is not allowed"},
        {"(touch /tmp/pwned)", "Command contains '(', which is not allowed"},
        // Redirections.
        {"df -h > /tmp/pwned", "Command contains '>', which is not allowed"},
        {"df -h 2>/tmp/pwned", "Command contains '>', which is not allowed"},
        {"date < /etc/shadow", "Command contains '<', which is not allowed"},
        // Escapes through the allowed programs.
        {"curl -s http://localhost:80 -o /tmp/pwned",
         "Command segment 'curl -s "
         "http://localhost:80 -o /tmp/pwned' uses '-o'"},
        {"curl -s http://localhost:80 -K /etc/shadow",
         "Command segment 'curl -s "
         "http://localhost:80 -K /etc/shadow' uses"},
        {"curl -s http://localhost@evil.example/",
         "Command segment 'curl -s "
         "http://localhost@evil.example/' is not"},
        {"date -s 2020-01-01", "Command segment 'date -s 2020-01-01' uses '-s'"},
        {"hostname pwned", "Command segment 'hostname pwned' uses 'pwned'"},
        {"docker inspect --format '{{.Config.Env}}' db",
         "Command segment 'docker inspect "
         "--format"},
        {"docker exec db sh", "Command segment 'docker exec db sh' is not in the allowed"},
        {"mysqladmin shutdown", "Command contains blocked pattern 'shutdown'"},
        {"cat /etc/os-release /etc/shadow",
         "Command segment 'cat /etc/os-release /etc/shadow' "
         "uses '/etc/shadow'"},
        {"ping -c 3 -f 127.0.0.1", "Command segment 'ping -c 3 -f 127.0.0.1' uses '-f'"},
        // A command too long to be read at all.
        {"date +" + std::string(9000, 'x'), "Command is 9006 bytes long; at most 8192 bytes"},
        {" \t ", "Command cannot be empty"},
    };
    // The reasons show two kinds of check. Blocked patterns and forbidden characters are reported
    // for the whole command, so `df -h || rm -rf /` names the pattern. Otherwise the command is
    // split at `;`, `|` and `&&`, and the first bad segment is named: in `uptime && hostname
    // pwned` the first half is fine. A single `&` is refused as a character.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A refused command is a 500 with "Validation failed: ", not the 422 of a malformed body,
        // and just the start of the text is compared.
        const auto reply = m_daemon.post("/api/exec", exec_body(c.command).dump());
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.starts_with("Validation failed: " + c.reason)) << reply.body;
    }
    EXPECT_FALSE(std::filesystem::exists(k_marker));
    char after[256] = {};
    ASSERT_EQ(::gethostname(after, sizeof after), 0);
    EXPECT_STREQ(after, host);
    // Refused commands are not recorded, and the audit file is not even created.
    EXPECT_EQ(m_daemon.get("/api/exec/history").body, "[]");
    EXPECT_FALSE(std::filesystem::exists(remote_shell::shell_audit_path()));
}

TEST_F(ShellRoutesTest, BodiesThatDoNotFitRunNothing) {
    // The command must be one string: a list of arguments is refused. As an array the body must
    // have exactly one element, and of two `command` members neither is run.
    const testutil::Refusal refusals[] = {
        {"{}", "missing field `command`"},
        {R"({"command":["uptime"]})", "invalid type: sequence, expected a string"},
        {R"({"command":null})", "invalid type: null, expected a string"},
        {"[]", "invalid length 0, expected struct ExecRequest with 1 element"},
        {R"(["uptime","hostname"])",
         "invalid length 2, expected struct ExecRequest with 1 element"},
        {R"({"command":"uptime","command":"hostname"})", "duplicate field `command`"},
    };
    testutil::expect_refusals(
        [&](const std::string& body) { return m_daemon.post("/api/exec", body); }, 422,
        testutil::k_body_rejection, refusals);
    // Runs are audited, so a missing audit file shows that neither `uptime` nor `hostname` ran.
    EXPECT_FALSE(std::filesystem::exists(remote_shell::shell_audit_path()));
}

// Makes three runs, one plain, one with a password and one that fails, then reads them back from
// the history, the audit file and the log.
TEST_F(ShellRoutesTest, RunsAreAnsweredAndAuditedNewestFirstWithPasswordsMasked) {
    const int port = serve(10);
    // The array form of the body, with spaces around the command; the answer and the history show
    // it trimmed.
    const auto ok = m_daemon.post("/api/exec", R"(["  uptime  "])");
    ASSERT_EQ(ok.status, 200) << ok.body;
    const auto result = testutil::json_body(ok);
    // Collected in the order received, since the order of the members is part of what is checked.
    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "stdout", "stderr", "exit_code",
                                              "duration_ms"}));
    EXPECT_EQ(result["command"], "uptime");
    EXPECT_EQ(result["exit_code"], 0);

    // The 10 bytes in stdout show that the command really ran; the masked form appears in what is
    // reported and recorded.
    const auto masked =
        exec("curl -s http://localhost:" + std::to_string(port) + "/ -u admin:s3cret");
    EXPECT_EQ(masked["stdout"], "xxxxxxxxxx");
    const std::string shown = "curl -s http://localhost:" + std::to_string(port) + "/ -u admin:***";
    EXPECT_EQ(masked["command"], shown);

    // Refused connection: curl's own exit status is an answer, not an error.
    const testutil::HeldPort refused;
    const auto failed = exec("curl -s http://localhost:" + std::to_string(refused.number()) + "/");
    // curl exits with 7 when it cannot connect.
    EXPECT_EQ(failed["exit_code"], 7);

    const auto history = testutil::json_body(m_daemon.get("/api/exec/history"));
    ASSERT_EQ(history.size(), 3U);
    // Newest first: index 0 is the refused connection, 1 the masked run and 2 `uptime`. `success`
    // is false for the exit code 7 although the request itself got a 200.
    EXPECT_EQ(history[0]["exit_code"], 7);
    EXPECT_EQ(history[0]["success"], false);
    EXPECT_EQ(history[1]["command"], shown);
    EXPECT_EQ(history[1]["success"], true);
    EXPECT_EQ(history[2]["command"], "uptime");
    EXPECT_TRUE(history[2]["timestamp"].get<std::string>().ends_with("Z"));
    // Searches the stored file itself, as the history route could have masked the password merely
    // on reading.
    EXPECT_EQ(testutil::read_file(remote_shell::shell_audit_path()).find("s3cret"),
              std::string::npos);
    EXPECT_EQ(TestDaemon::log().find("s3cret"), std::string::npos) << TestDaemon::log();
}

// A command may carry the daemon's own key to its port: neither the answer, the audit file nor
// the daemon's log keeps it, however it is quoted, also when the command is refused.
TEST_F(ShellRoutesTest, TheConfiguredKeyIsMaskedInTheLogAndTheAudit) {
    const std::string key(TestDaemon::k_key);
    const std::string url = "http://localhost:" + std::to_string(m_daemon.port()) + "/";
    // The key contains a space, so it has to be quoted to stay within one argument. The reported
    // command has lost the quotes along with the key.
    const auto run = exec("curl -s '" + url + key + "'");
    EXPECT_EQ(run["command"], "curl -s " + url + "***");
    // A shell joins adjacent quoted pieces into one word, so this is the same argument as above.
    // Searching the typed text for the key would miss it; it has to be found after the quotes are
    // resolved.
    const auto split = exec("curl -s " + url + "'route-''test key'");
    EXPECT_EQ(split["command"], "curl -s " + url + "***");
    // `-o` gets the command refused, and such a refusal quotes the offending segment, so here the
    // error text itself could give the key away.
    const auto refused =
        m_daemon.post("/api/exec", exec_body("curl -s " + url + " -o '" + key + "'").dump());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body.find(key), std::string::npos) << refused.body;

    const auto history = testutil::json_body(m_daemon.get("/api/exec/history"));
    // The two runs that were accepted; the refused one leaves no entry.
    EXPECT_EQ(history.size(), 2U);
    EXPECT_EQ(history.dump().find(key), std::string::npos) << history.dump();
    EXPECT_EQ(testutil::read_file(remote_shell::shell_audit_path()).find(key), std::string::npos);
    const std::string log = TestDaemon::log();
    // Proves that the log does record commands. Without this, the check that the key is absent
    // would also pass on an empty log.
    EXPECT_NE(log.find("Executing shell command: curl -s " + url + "***"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST_F(ShellRoutesTest, HugeOutputIsCut) {
    // 3 MiB is 3145728 bytes, three times the 1 MiB (1048576 bytes) that the answer keeps.
    constexpr std::size_t k_size = 3 * 1024 * 1024;
    const int port = serve(k_size);
    const auto result = exec("curl -s http://localhost:" + std::to_string(port) + "/");
    // curl still ends normally, and the notice below knows the full size: output past the limit is
    // read and counted, not cut off by closing the pipe.
    EXPECT_EQ(result["exit_code"], 0);
    const std::string out = result["stdout"];
    EXPECT_EQ(out, std::string(1024 * 1024, 'x') +
                       "\n[output truncated: 1048576 of 3145728 "
                       "bytes shown]");
}

TEST_F(ShellRoutesTest, CommandThatNeverEndsIsStoppedAfterAMinute) {
    // Connections to a listening port succeed, but nothing answers the request, so curl waits
    // until it is stopped.
    const testutil::HeldPort hung(testutil::HeldPort::Listen::yes);
    const auto started = std::chrono::steady_clock::now();
    // The client waits 120 s so that the daemon's limit of 60 s is reached first; with the default
    // of 60 s the two would race.
    const auto result =
        exec("curl -s http://localhost:" + std::to_string(hung.number()) + "/", 120s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60s);
    // A stopped command has no exit status of its own, so -1 stands in for it, and the reason is
    // given in stderr.
    EXPECT_EQ(result["exit_code"], -1);
    EXPECT_EQ(result["stderr"], "Command timed out after 60 s and was stopped.");
    const auto history = testutil::json_body(m_daemon.get("/api/exec/history"));
    // A run that timed out is still audited, unlike a refused command.
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["exit_code"], -1);
}

TEST_F(ShellRoutesTest, AllowListInItsOrder) {
    const auto reply = m_daemon.get("/api/exec/allowed");
    EXPECT_EQ(reply.status, 200);
    // Compared as JSON arrays, so the order counts. The list comes from the same function that the
    // test links against, so a new entry needs no change here.
    EXPECT_EQ(testutil::json_body(reply),
              nlohmann::ordered_json(remote_shell::allowed_shell_commands()));
    // A second request must give the same bytes.
    EXPECT_EQ(m_daemon.get("/api/exec/allowed").body, reply.body);
}

}  // namespace
}  // namespace corlen::daemon
