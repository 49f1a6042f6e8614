// The built executable in daemon mode, spoken to over HTTP on loopback: start-up and shutdown,
// the frame's layers and fixed answers, and the health, system and configuration routes.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "backup/dump.hpp"
#include "backup/history.hpp"
#include "backup/recovery.hpp"
#include "backup/run.hpp"
#include "config/config.hpp"
#include "daemon/http_exchange.hpp"
#include "support/child.hpp"
#include "support/fake_docker_engine.hpp"
#include "support/network.hpp"
#include "support/speed_service.hpp"

namespace corlen::testutil {
namespace {

using namespace std::chrono_literals;

// A fixed path on the machine running the tests. Nothing in the fixture empties it, so tests that
// need an absent file or a fresh log remove them first.
const std::filesystem::path k_config_dir = "/usr/local/etc/tavo-corlen";
// Differs from the default 9090, so a connection here shows that the configured port was taken
// from the file.
constexpr std::uint16_t k_port = 9191;
// The space, the mixed case and the punctuation matter: the key has to come through the TOML file
// and the HTTP header unchanged.
constexpr std::string_view k_key = "s3cr3t KEY~42";
constexpr std::string_view k_password = "my\"sql pw";

// The top-level settings come before [daemon], because TOML assigns keys after a table header to
// that table. For the same reason, a bare line appended by a caller lands inside [daemon]. The
// password contains a quote, escaped in the file.
std::string keyed_config(std::uint16_t port = k_port) {
    return "mysql_password = \"my\\\"sql pw\"\nhospital_code = \"H1\"\n[daemon]\nport = " +
           std::to_string(port) + "\napi_key = \"" + std::string(k_key) + "\"\n";
}

// Searches again one character past each match, so overlapping matches count too. Used with a
// newline, it gives the number of log lines.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// The usual order is write_config, start, requests, stop, log. The daemon reads its port and key
// at start, so the file must be in place before that, and the log is complete once stop has
// returned.
class DaemonProgramTest : public ::testing::Test {
  protected:
    // Each test has its own loopback, so fixed ports never meet another test's.
    void SetUp() override { enter_private_network(); }

    // Replaces the earlier content. The temporary stream closes at the end of the statement, so
    // the whole text is on disk before a daemon starts.
    static void write_config(const std::string& toml) {
        std::ofstream(k_config_dir / "corlen.toml") << toml;
    }
    // Reads the file afresh on each call, so two calls in one test can give different text while
    // the daemon runs.
    static std::string log() { return read_file(k_config_dir / "daemon.log"); }

    // Starts the daemon and waits until `port` takes connections. No Docker engine unless
    // `docker_host` names one.
    void start(std::uint16_t port, const std::string& docker_host = "unix:///nonexistent.sock",
               std::vector<EnvChange> env = {}) {
        // The environment is taken by value, so this addition does not reach the caller's list.
        env.push_back({"DOCKER_HOST", docker_host});
        m_daemon.emplace(std::vector<std::string>{"daemon"}, env);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The loop also ends at the deadline, so the port is tried once more below to tell success
        // from running out of time. That fatal assertion leaves just this helper; the calling test
        // carries on.
        while (!accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(accepts_connections(port)) << log();
    }

    // Sends SIGTERM and waits for the end; the exit status.
    int stop() {
        // Needs an earlier start, since the optional is dereferenced unchecked.
        m_daemon->send_signal(SIGTERM);
        const auto result = m_daemon->wait(20s);
        // A daemon still running after 20 seconds gives -1, which fails the callers' comparison
        // with 0.
        return result ? result->status : -1;
    }

    // Empty until start is called; a further start in the same test replaces the program held
    // here.
    std::optional<BackgroundProgram> m_daemon;
};

TEST_F(DaemonProgramTest, NoConfigurationStartsOnTheDefaultPortWithoutKey) {
    {
        std::filesystem::remove(k_config_dir / "corlen.toml");
        // The lines are counted at the end, so text left from an earlier run would spoil the
        // total.
        std::filesystem::remove(k_config_dir / "daemon.log");
        start(9090);
        EXPECT_EQ(request(9090, "GET", "/api/health").status, 200);
        // With no key configured the protected routes are closed, not open. An empty header must
        // not pass by being equal to the empty setting.
        EXPECT_EQ(request(9090, "GET", "/api/system", {{"X-API-Key", ""}}).status, 401);
        EXPECT_EQ(request(9090, "GET", "/api/services", {{"X-API-Key", "anything"}}).status, 401);
        EXPECT_EQ(stop(), 0);
        // Read after stop, because the count of twelve includes the two shutdown lines.
        const std::string text = log();
        EXPECT_NE(text.find(" INFO tavo_corlen::daemon: Daemon mode: port=9090, auth=false\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" INFO tavo_corlen::daemon: Daemon listening on http://0.0.0.0:9090\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("parse"), std::string::npos) << "nothing said about the file";
        // All six loops, in their order, between the mode and the listening line.
        std::size_t at = text.find("Daemon mode: ");
        // Each search begins where the last match was found, which makes this a check of order as
        // well as presence. When a line is absent the position stays put, so the later ones are
        // still looked for.
        for (const char* started :
             {"Backup scheduler started: daily at 02:00, type=full\n",
              "Backup scheduler: next backup at ", "Status reporter started: every 15min\n",
              "Command listener started: polling every 10s\n",
              "Message poller started: polling every 60s\n",
              "Watchdog started: checking every 60s\n",
              "LAN binlog shipping loop started: every 24h\n", "Daemon listening on "}) {
            const auto next = text.find(started, at);
            EXPECT_NE(next, std::string::npos) << started << " after the line before, in\n" << text;
            at = next == std::string::npos ? at : next;
        }
        // start, mode, the loops' seven, listening, signal, shut down
        EXPECT_EQ(count(text, "\n"), 12U) << text;
    }
}

// A daemon never serves with less protection than its configuration asks: a file that does not
// read or parse stops the start, with the reason on standard error and in the log, and the exit
// status systemd shows as a configuration error. Nothing listens, on the configured port or on the
// defaults'.
TEST_F(DaemonProgramTest, BrokenConfigurationStopsTheStart) {
    // Each case starts from a working configuration with a key and port, so the refusal comes from
    // the one thing the case changes.
    const std::string keyed = keyed_config();
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"a bad line appended", keyed + "bad line\n",
         "Invalid configuration: Failed to parse config: "},
        {"a value of the wrong type", keyed + "[lan]\nenabled = \"yes\"\n",
         "Invalid configuration: Failed to parse config: "},
        {"not UTF-8", keyed + "# \xff\n", "corlen.toml: stream did not contain valid UTF-8"},
        // It would listen on a port the system picks, where nobody finds it.
        {"port 0", keyed_config(0), "Validation failed: API port must be between 1 and 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below look for text that must be absent, so the log may hold just this case's
        // run.
        std::filesystem::remove(k_config_dir / "daemon.log");
        write_config(c.text);
        // Runs to the end without any signal: the daemon has to give up by itself within the 20
        // seconds.
        const ProgramResult run =
            run_program({"daemon"}, {{"DOCKER_HOST", "unix:///nonexistent.sock"}}, 20s);
        EXPECT_EQ(run.status, 78) << run.err;
        const std::string refusal =
            "Cannot start: the configuration file /usr/local/etc/tavo-corlen/corlen.toml cannot "
            "be used: ";
        // The refusal must be the very first output on standard error, with the case's reason
        // somewhere after it.
        EXPECT_TRUE(run.err.starts_with(refusal)) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        const std::string text = log();
        EXPECT_NE(text.find(" ERROR tavo_corlen::daemon: " + refusal), std::string::npos) << text;
        EXPECT_EQ(text.find("Daemon mode"), std::string::npos) << text;
        EXPECT_EQ(text.find("started"), std::string::npos) << "no loop started: " << text;
        EXPECT_EQ(text.find("listening"), std::string::npos) << text;
        EXPECT_EQ(run.err.find(k_key), std::string::npos) << "the key stays out: " << run.err;
        EXPECT_FALSE(accepts_connections(k_port));
        EXPECT_FALSE(accepts_connections(9090));
    }
}

// A misspelt key or table leaves its setting at the default, which the daemon starts with; the
// warning at the start names each one, on standard error and in the log.
TEST_F(DaemonProgramTest, UnknownKeysAreNamedAtTheStart) {
    std::filesystem::remove(k_config_dir / "daemon.log");
    // Covers four places for an unknown name: top level, inside a known table, a whole table, and
    // a name that needs quoting. For the unknown table the warning gives the table alone and not
    // its port, and the tab in the last name is written back as an escape.
    write_config(
        "api-key = \"x\"\nhospital_code = \"H1\"\n[daemon]\nport = " + std::to_string(k_port) +
        "\napikey = \"y\"\n[deamon]\nport = 1\n" + "[\"odd\\tkey\"]\n");
    start(k_port);
    // The value under the misspelt name was ignored, so no key is set and even that value is
    // refused.
    EXPECT_EQ(request(k_port, "GET", "/api/services", {{"X-API-Key", "y"}}).status, 401)
        << "the misspelt key is no key";
    EXPECT_EQ(stop(), 0);
    const std::string warning =
        "Unknown keys in /usr/local/etc/tavo-corlen/corlen.toml are ignored, so the settings "
        "they may be meant for keep their defaults: api-key, daemon.apikey, [deamon], "
        "[\"odd\\tkey\"]";
    EXPECT_NE(log().find(" WARN tavo_corlen::daemon: " + warning + "\n"), std::string::npos)
        << log();
    // Compares the whole of standard error, so the warning must appear once and with nothing
    // beside it.
    EXPECT_EQ(m_daemon->err(), warning + "\n");
}

// A backup run killed with the daemon (a power cut, say) is recovered as the daemon starts, before
// it listens: its record failed, its partial archive and staging folder gone.
TEST_F(DaemonProgramTest, TheStartRecoversAnInterruptedBackupRun) {
    // The hospital code here matches the one used for the backup id below.
    write_config(keyed_config());
    const TempDir temporary;
    const config::UtcTime started = config::now_utc() - std::chrono::hours(1);
    // The record, the partial archive's name and the staging folder's name are all built from this
    // one id, which ties the leftovers to the interrupted run.
    const std::string id = backup::backup_id_for("H1", started);
    ASSERT_TRUE(backup::save_backup_history({{id, config::BackupType::full,
                                              config::BackupStatus::in_progress, 0, started, false,
                                              false, std::nullopt}})
                    .has_value());
    // The extra characters after the archive's name mean that a search for the exact name would
    // miss this file.
    const auto partial = backup::backups_dir().value() / (backup::backup_zip_name(id) + ".Ab12Cd");
    std::ofstream(partial) << "PK half an archive";
    const auto staging = temporary.path() / (backup::dump_dir_prefix(id) + "Xy34Zw");
    // A nested folder with a file in it, so removing the staging folder has to work on a tree that
    // is not empty.
    std::filesystem::create_directories(staging / "clinic");
    std::ofstream(staging / "clinic" / "visits.sql") << "patient rows";

    // TMPDIR points the daemon at this test's own temporary folder, where the staging folder was
    // put.
    start(k_port, "unix:///nonexistent.sock", {{"TMPDIR", temporary.path().string()}});
    // Checked at once, without polling: start returns when the port accepts connections, and
    // recovery must be finished by then.
    const auto history = backup::load_backup_history();
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->records.size(), 1U);
    EXPECT_EQ(history->records[0].status, config::BackupStatus::failed);
    EXPECT_EQ(history->records[0].error, backup::k_interrupted_message);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(stop(), 0);
}

// Two ways to have no reporter: telemetry switched off, or an interval of 0. In both, the command
// listener and the watchdog must still start.
TEST_F(DaemonProgramTest, StatusReporterOnlyWithTelemetryOnAndAnInterval) {
    for (const std::string table : {"telemetry_enabled = false\n[daemon]\nport = 9191\n",
                                    "[daemon]\nport = 9191\ntelemetry_interval_minutes = 0\n"
                                    "[daemon.backup_schedule]\nenabled = true\ninterval_hours = 0\n"
                                    "backup_type = \"full\"\n"}) {
        SCOPED_TRACE(table);
        // Each round needs its own log, or lines from the round before could satisfy or break the
        // checks.
        std::filesystem::remove(k_config_dir / "daemon.log");
        write_config(table);
        start(k_port);
        EXPECT_EQ(stop(), 0);
        const std::string text = log();
        EXPECT_EQ(text.find("Status reporter"), std::string::npos) << text;
        EXPECT_NE(text.find("Command listener started"), std::string::npos) << text;
        EXPECT_NE(text.find("Watchdog started"), std::string::npos) << text;
    }
    // A schedule of neither a daily time nor an interval: no backups, and the binary-log loop
    // every hour.
    EXPECT_NE(log().find("Backup scheduler: no schedule configured\n"), std::string::npos) << log();
    // The log now holds the second table's run, the one with interval_hours = 0. Compare the 24h
    // that the default daily schedule gives in the first test.
    EXPECT_NE(log().find("LAN binlog shipping loop started: every 1h\n"), std::string::npos)
        << log();
}

TEST_F(DaemonProgramTest, HealthAnswersWithoutKeyAndReportsTheEngine) {
    write_config(keyed_config());
    start(k_port);
    // The query string shows that the exemption from the key check goes by the path alone.
    const Reply reply = request(k_port, "GET", "/api/health?probe=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const auto body = nlohmann::ordered_json::parse(reply.body);
    // Comparing the dumped text fixes the order of the members too, as ordered_json keeps the
    // order received. An uptime of 0 holds because the request follows the start within the first
    // second, and the version literal has to move with the program's.
    EXPECT_EQ(body.dump(), R"({"status":"ok","version":"0.3.11","uptime_seconds":0,)"
                           R"("docker_connected":false})");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
}

// The key must match in full and in case, while the header's name may be in any case. When the
// header is sent twice the first one decides, whether right or wrong.
TEST_F(DaemonProgramTest, KeyCheck) {
    write_config(keyed_config());
    start(k_port);
    std::string changed_case(k_key);
    // Index 2 is the letter c, so this copy differs from the key in case alone.
    changed_case[2] = 'C';
    std::string changed_char(k_key);
    changed_char.back() = '3';
    const struct {
        const char* what;
        Headers headers;
        int status;
    } cases[] = {
        {"exact", {{"X-API-Key", std::string(k_key)}}, 200},
        {"header name in lower case", {{"x-api-key", std::string(k_key)}}, 200},
        {"first of two counts", {{"X-API-Key", std::string(k_key)}, {"X-API-Key", "x"}}, 200},
        {"wrong first of two", {{"X-API-Key", "x"}, {"X-API-Key", std::string(k_key)}}, 401},
        {"absent", {}, 401},
        {"empty", {{"X-API-Key", ""}}, 401},
        {"one letter in another case", {{"X-API-Key", changed_case}}, 401},
        {"one character changed", {{"X-API-Key", changed_char}}, 401},
        {"shortened by one", {{"X-API-Key", std::string(k_key.substr(1))}}, 401},
        {"longer by one", {{"X-API-Key", std::string(k_key) + "x"}}, 401},
        {"non-printable byte", {{"X-API-Key", std::string(k_key) + "\xc3\xa9"}}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = request(k_port, "GET", "/api/config", c.headers);
        EXPECT_EQ(reply.status, c.status);
        // A refusal has no body but still carries the cross-origin headers; without them a browser
        // would hide the 401 from the page's script.
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "");
            EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
            EXPECT_EQ(reply.header("access-control-expose-headers"), "*");
        }
    }
    const Headers keyed{{"X-API-Key", std::string(k_key)}};
    // The trailing slash makes it another path, outside the exemption. With the key it turns out
    // to be no route at all, hence 404 on the next line.
    EXPECT_EQ(request(k_port, "GET", "/api/health/").status, 401) << "only the exact path";
    EXPECT_EQ(request(k_port, "GET", "/api/health/", keyed).status, 404);
    // Unknown paths answer 401 like known ones, so a caller without the key cannot find out which
    // routes exist.
    EXPECT_EQ(request(k_port, "GET", "/api/nothing").status, 401) << "the key comes first";
    EXPECT_EQ(request(k_port, "GET", "/api/nothing", keyed).status, 404);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(log().find(std::string(k_key)), std::string::npos) << log();
}

// A browser sends its preflight without the custom key header, so demanding the key here would
// block every cross-origin call that needs one.
TEST_F(DaemonProgramTest, PreflightIsAnsweredBeforeTheKeyCheck) {
    write_config(keyed_config());
    start(k_port);
    // The second path has no route and still gets 200: the preflight is answered before routing as
    // well.
    for (const char* path : {"/api/services", "/nowhere"}) {
        SCOPED_TRACE(path);
        const Reply reply =
            request(k_port, "OPTIONS", path,
                    {{"Origin", "http://ui"}, {"Access-Control-Request-Method", "GET"}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
        EXPECT_EQ(reply.header("vary"),
                  "origin, access-control-request-method, access-control-request-headers");
        // Both headers must be absent, not merely empty. Browsers do not accept the * wildcard
        // together with credentials.
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
        EXPECT_FALSE(reply.header("access-control-max-age"));
    }
}

// The Allow header is compared as a whole, so its order and its lack of spaces count. Routes
// serving GET list HEAD as well, and a made-up method such as BREW gets the same 405 as a known
// one.
TEST_F(DaemonProgramTest, UnservedMethodsAndHead) {
    write_config(keyed_config());
    start(k_port);
    const Headers keyed{{"X-API-Key", std::string(k_key)}};
    const struct {
        const char* method;
        const char* path;
        const char* allow;
    } cases[] = {
        {"GET", "/api/exec", "POST"},
        {"GET", "/api/network/speedtest", "POST"},
        {"POST", "/api/health", "GET,HEAD"},
        {"DELETE", "/api/backup/schedule", "GET,HEAD,PUT"},
        {"POST", "/api/updates/check", "GET,HEAD"},  // the literal path wins over ":service"
        {"BREW", "/api/services/x/start", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Reply reply = request(k_port, c.method, c.path, keyed);
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.header("allow"), c.allow);
        EXPECT_EQ(reply.body, "");
    }
    const Reply get = request(k_port, "GET", "/api/config", keyed);
    // Sent by hand to see the raw bytes after the header block. The connection: close line makes
    // the server end the connection, so reading to the end can finish.
    const infra::UniqueFd fd = connect_loopback(k_port);
    send_all(fd.get(), "HEAD /api/config HTTP/1.1\r\nhost: x\r\nx-api-key: " + std::string(k_key) +
                           "\r\nconnection: close\r\n\r\n");
    const std::string raw = read_to_end(fd.get(), 10s);
    const Reply head = parse_reply(raw);
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length that GET's body has, although the reply must stop at the blank
    // line.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "no body: " << raw;
}

TEST_F(DaemonProgramTest, MalformedInputGetsTheFixedAnswers) {
    write_config(keyed_config());
    start(k_port);
    const Headers json{{"X-API-Key", std::string(k_key)}, {"Content-Type", "application/json"}};
    const Headers keyed{{"X-API-Key", std::string(k_key)}};
    // Two quotes and 2097150 letters make exactly 2097152 bytes, or 2 MiB. One added space in the
    // table gives the first size that is refused.
    const std::string at_limit = "\"" + std::string(2 * 1024 * 1024 - 2, 'a') + "\"";
    // The JSON around the command takes 12 + 2 = 14 bytes, leaving 2097138 letters. The body is
    // accepted at the limit, and the answer then complains about the command's own length, quoting
    // that same number.
    const std::string command_at_limit =
        R"({"command":")" + std::string(2 * 1024 * 1024 - 14, 'a') + "\"}";
    // The status tells the stage that failed: 415 for the content type, 413 for size, 400 for JSON
    // syntax, query or path, 422 for a body of the wrong shape. The 500 rows got past those stages
    // and failed in the operation itself. TAIL=x is ignored because parameter names are
    // case-sensitive, and %2B5 is read as +5.
    const struct {
        const char* what;
        const char* method;
        std::string target;
        Headers headers;
        std::optional<std::string> body;
        int status;
        std::string text;  // the beginning of the answer's text
    } cases[] = {
        {"plain text body",
         "PUT",
         "/api/backup/schedule",
         {{"X-API-Key", std::string(k_key)}, {"Content-Type", "text/plain"}},
         "{}",
         415,
         "Expected request with `Content-Type: application/json`"},
        {"no content type", "POST", "/api/exec", keyed, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"JSON syntax", "PUT", "/api/backup/schedule", json, "{", 400,
         "Failed to parse the request body as JSON: "},
        {"empty body", "POST", "/api/restore", json, "", 400,
         "Failed to parse the request body as JSON: "},
        {"one byte over 2 MiB", "PUT", "/api/backup/schedule", json, at_limit + " ", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"duplicate member", "POST", "/api/jars/pull", json, R"({"a":1,"a":2})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
        {"exactly 2 MiB, suffixed JSON type",
         "POST",
         "/api/exec",
         {{"X-API-Key", std::string(k_key)},
          {"Content-Type", "application/vnd.corlen+json; charset=utf-8"}},
         command_at_limit,
         500,
         "Validation failed: Command is 2097138 bytes long; at most 8192 bytes are allowed."},
        {"query number", "GET", "/api/services/web/logs?tail=2h", keyed, std::nullopt, 400,
         "Failed to deserialize query string: tail: invalid digit found in string"},
        {"query duplicate", "GET", "/api/services/web/logs?tail=1&tail=2", keyed, std::nullopt, 400,
         "Failed to deserialize query string: duplicate field `tail`"},
        {"query missing field", "GET", "/api/logs/file?tail=5", keyed, std::nullopt, 400,
         "Failed to deserialize query string: missing field `path`"},
        {"query fine", "GET", "/api/services/web/logs?TAIL=x&since=-60&tail=%2B5", keyed,
         std::nullopt, 500, "Docker is not running. Please start Docker."},
        {"path not UTF-8, before the query", "GET", "/api/services/%FF/logs?tail=x", keyed,
         std::nullopt, 400, "Invalid URL: Invalid UTF-8 in `name`"},
        {"path parameter decoded", "POST", "/api/alerts/a%20b/ack", keyed, std::nullopt, 500,
         "Cloud authentication failed. Check credentials in Settings."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = request(k_port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        // Just the beginning is compared, since some answers go on with the parser's own details.
        // A body shorter than the expected text simply fails to match.
        EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("access-control-expose-headers"), "*");
    }
}

TEST_F(DaemonProgramTest, MalformedChunkedBodyIsABufferingFailure) {
    write_config(keyed_config());
    start(k_port);
    const infra::UniqueFd fd = connect_loopback(k_port);
    // The first chunk is already a complete JSON value, {}, and the bad size comes after it. The
    // buffering error shows that the whole body is read before any of it is parsed.
    send_all(fd.get(), "POST /api/exec HTTP/1.1\r\nhost: x\r\nx-api-key: " + std::string(k_key) +
                           "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n"
                           "\r\n2\r\n{}\r\nzz\r\n");
    const Reply reply = parse_reply(read_to_end(fd.get(), 10s));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: invalid chunk size");
}

TEST_F(DaemonProgramTest, ConfigurationIsShownWithoutItsSecrets) {
    write_config(keyed_config());
    start(k_port);
    const Headers keyed{{"X-API-Key", std::string(k_key)}};
    const Reply reply = request(k_port, "GET", "/api/config", keyed);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The expected answer comes from parsing the same text and blanking the two secrets, so every
    // other setting is compared as well. The secrets are shown as empty strings, not left out.
    auto expected = config::parse_config_toml(keyed_config());
    ASSERT_TRUE(expected.has_value());
    expected->mysql_password.clear();
    expected->daemon->api_key.clear();
    EXPECT_EQ(reply.body, config::config_to_json(*expected).dump());
    EXPECT_EQ(reply.body.find(std::string(k_key)), std::string::npos);
    // Looks for the part after the quote, because JSON would escape the quote and a search for the
    // full password could miss a leak.
    EXPECT_EQ(reply.body.find("sql pw"), std::string::npos);

    // Read at every request: a file broken after start gives 500, the health route is unmoved.
    write_config("hospital_code = [\n");
    // The answer is 500 and not 401: the key taken at start still holds although the file can no
    // longer be parsed.
    const Reply broken = request(k_port, "GET", "/api/config", keyed);
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.starts_with("Invalid configuration: Failed to parse config: "))
        << broken.body;
    EXPECT_EQ(request(k_port, "GET", "/api/health").status, 200);
    // An absent file, unlike a broken one, gives the defaults. The running daemon still asks for
    // its old key, while the configuration shown has no daemon table.
    std::filesystem::remove(k_config_dir / "corlen.toml");
    const auto defaults =
        nlohmann::ordered_json::parse(request(k_port, "GET", "/api/config", keyed).body);
    EXPECT_TRUE(defaults["daemon"].is_null());
    EXPECT_EQ(defaults["mysql_password"], "");
    // Counts the top-level settings, so adding one to the configuration means changing this
    // number.
    EXPECT_EQ(defaults.size(), 19U);
}

TEST_F(DaemonProgramTest, SystemRouteAnswersTheSnapshot) {
    write_config(keyed_config());
    start(k_port);
    const Reply reply = request(k_port, "GET", "/api/system", {{"X-API-Key", std::string(k_key)}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = nlohmann::ordered_json::parse(reply.body);
    // Names are collected in the order sent, which ordered_json keeps and the plain json type
    // would sort. The values depend on the machine and are left unchecked.
    std::vector<std::string> keys;
    for (const auto& item : body.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpu_percent", "ram_gb", "disk_percent",
                                              "services"}));
}

TEST_F(DaemonProgramTest, NetworkRoutesAnswerTheCheckAndTheSpeedTest) {
    // Stands in for the outside services. The four variables below point both probes and both
    // directions of the speed test at it, so the test needs no internet access.
    const testutil::FakeSpeedService service;
    write_config(keyed_config());
    start(k_port, "unix:///nonexistent.sock",
          {{"TAVO_CORLEN_CONNECTIVITY_PROBE_URL", service.url("/generate_204")},
           {"TAVO_CORLEN_CLOUD_PROBE_URL", service.url("/")},
           {"TAVO_CORLEN_SPEED_DOWNLOAD_URL", service.url("/__down")},
           {"TAVO_CORLEN_SPEED_UPLOAD_URL", service.url("/__up")}});
    const Headers keyed{{"X-API-Key", std::string(k_key)}};

    const Reply check = request(k_port, "GET", "/api/network", keyed);
    ASSERT_EQ(check.status, 200) << check.body;
    const auto status = nlohmann::ordered_json::parse(check.body);
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["gcp_reachable"], true);
    EXPECT_EQ(status.size(), 5U);

    const Reply speed = request(k_port, "POST", "/api/network/speedtest", keyed);
    ASSERT_EQ(speed.status, 200) << speed.body;
    const auto result = nlohmann::ordered_json::parse(speed.body);
    // The byte counts are exact, so a transfer cut short would show. The check on uploads makes
    // sure that the data was sent to the service in a single request.
    EXPECT_EQ(result["download_bytes"], 1'000'000);
    EXPECT_EQ(result["upload_bytes"], 500'000);
    EXPECT_EQ(service.uploads().size(), 1U);
}

TEST_F(DaemonProgramTest, SigtermLetsTheRunningRequestFinishAndRefusesNewConnections) {
    FakeDockerEngine engine;
    // The slow ping keeps the health request open long enough to send the signal and watch the
    // port close.
    engine.on("GET", "/v1.41/_ping", {200, {}, {"O", "K"}, 1500ms});
    write_config(keyed_config());
    start(k_port, engine.docker_host());
    // The async policy forces a separate thread. A deferred call would not begin until get(), so
    // the request would never reach the engine while the loop below waits.
    auto slow =
        std::async(std::launch::async, [] { return request(k_port, "GET", "/api/health"); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The signal must not go out before the request is known to be inside the daemon, or the test
    // could pass without any request in progress.
    while (engine.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(engine.requests().empty()) << "the health request reached the engine";
    m_daemon->send_signal(SIGTERM);
    bool refused = false;
    // Ends on the first refused connection or when the slow request finishes. If the request
    // finishes first, refused stays false and the check below fails.
    while (!refused && slow.wait_for(0s) != std::future_status::ready) {
        refused = !accepts_connections(k_port);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused) << "new connections were refused while the request still ran";
    EXPECT_NE(log().find("Received SIGTERM, shutting down..."), std::string::npos);
    // Blocks until the reply is complete; a connection dropped at shutdown would fail the checks
    // that follow.
    const Reply reply = slow.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("docker_connected":true)"), std::string::npos) << reply.body;
    // Waits directly instead of calling stop, which would send a second SIGTERM.
    const auto result = m_daemon->wait(20s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    const std::string text = log();
    const auto received = text.find("INFO tavo_corlen::daemon: Received SIGTERM, shutting down...");
    const auto ended = text.find("INFO tavo_corlen::daemon: Daemon shut down gracefully\n");
    ASSERT_NE(received, std::string::npos) << text;
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(received, ended);
    EXPECT_TRUE(text.ends_with("Daemon shut down gracefully\n")) << text;
}

// The reason goes where the service manager keeps it too: standard error (and the system log).
TEST_F(DaemonProgramTest, PortInUseEndsWithTheBindErrorLineAndNeverSaysItListens) {
    // Must outlive the daemon's attempt to bind, as it is what keeps the port taken.
    const HeldPort held(HeldPort::Listen::yes);
    write_config(keyed_config(held.number()));
    // The fixture's start does not fit here: it waits for the port to accept connections, and the
    // held port already does, so it would report success for a daemon that failed.
    BackgroundProgram daemon({"daemon"}, {{"DOCKER_HOST", "unix:///nonexistent.sock"}});
    // No signal is sent, so the daemon has to end by itself once binding has failed.
    const auto result = daemon.wait(20s);
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->status, 0) << "a service manager must see the failure";
    const std::string text = log();
    const std::string reason = "Cannot start: port " + std::to_string(held.number()) +
                               " cannot be bound: Address already in use";
    EXPECT_NE(text.find(" ERROR tavo_corlen::daemon: " + reason + "\n"), std::string::npos) << text;
    // Standard error holds the bare reason and a newline, without the level and module name that
    // the log puts before it.
    EXPECT_EQ(result->err, reason + "\n");
    EXPECT_EQ(text.find("Daemon listening on"), std::string::npos) << text;
    EXPECT_EQ(text.find("shut down gracefully"), std::string::npos);
}

}  // namespace
}  // namespace corlen::testutil
