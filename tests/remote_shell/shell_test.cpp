// The remote shell's checks and runs against the real shell and the real programs of the allow-list
// that Debian has (df, free, uptime, uname, date, cat, hostname, curl ...). Each test process has
// an empty tmpfs over "/usr/local/etc/tavo-corlen", where the audit file lives.
#include "remote_shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.hpp"
#include "remote_shell/masking.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/scoped_env.hpp"

namespace corlen::remote_shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_not_allowed =
    "' is not in the allowed list. Run 'get_allowed_shell_commands' to see allowed commands.";
constexpr std::string_view k_not_read_only =
    "', which is not allowed. Only read-only use of the allowed commands is permitted.";
constexpr std::string_view k_syntax =
    "', which is not allowed. Only plain words, quotes, '|', '||', '&&', ';' and '2>&1' can be "
    "used.";

std::string blocked(std::string_view pattern) {
    return "Validation failed: Command contains blocked pattern '" + std::string(pattern) +
           "'. This operation is not allowed for safety.";
}

std::string not_allowed(std::string_view segment) {
    return "Validation failed: Command segment '" + std::string(segment) +
           std::string(k_not_allowed);
}

std::string not_read_only(std::string_view segment, std::string_view word) {
    return "Validation failed: Command segment '" + std::string(segment) + "' uses '" +
           std::string(word) + std::string(k_not_read_only);
}

std::string syntax(std::string_view construct) {
    return "Validation failed: Command contains '" + std::string(construct) + std::string(k_syntax);
}

void expect_accepted(std::string_view command) {
    const auto checked = validate_shell_command(command);
    EXPECT_TRUE(checked.has_value())
        << command << ": " << (checked ? "" : error::app_error_display(checked.error()));
}

std::vector<config::ShellAuditEntry> audit_entries() {
    auto log = load_audit_log();
    EXPECT_TRUE(log.has_value());
    return log ? log->entries : std::vector<config::ShellAuditEntry>{};
}

class RemoteShellTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::remove(shell_audit_path()); }
};

// ---------------------------------------------------------------------------------------------
// Checks

TEST_F(RemoteShellTest, AcceptsReadOnlyDiagnostics) {
    const std::string_view accepted[] = {
        "  docker ps -a  ",
        "docker ps && df -h | docker ps",
        "docker logs backend 2>&1",
        "docker logs --tail 50 backend 2>&1 | docker ps",
        "df -h 2>&1 | free -m",
        "uptime; uname -a;",
        "df -h || uptime",
        "df  -h",
        "'df' -h",
        "docker ps --format '{{.Names}};{{.Status}} > x'",
        "docker ps --format \"table {{.ID}}\"",
        "docker stats --no-stream",
        "docker inspect backend",
        "docker inspect --type container -s backend db",
        "docker images",
        "docker compose logs --tail 20 -ft backend",
        "docker compose ps -a --format 'table {{.Name}}\t{{ .Status }}'",
        "docker ps -aq --filter status=running -n 5",
        "df -h --total -x tmpfs --output=source,pcent",
        "top -bn1 -o %MEM -w 512 -p 1",
        "docker-compose logs --tail=20 backend",
        "docker-compose ps",
        "top -bn1 -o %MEM",
        "cat /etc/os-release",
        "systemctl status docker --no-pager -n 20",
        "ping -c 3 -W 1 192.168.1.10",
        "curl -s http://localhost:8080/health",
        "curl -s 'http://localhost:8080/api?x=1' -H 'Accept: application/json' "
        "http://127.0.0.1:9090/ 'http://[::1]:80/' https://localhost:8443",
        "curl -s http://localhost:9090 -m 5 -u admin:secret",
        "curl -s http://localhost:80#fragment",
        "mysqladmin -h 127.0.0.1 -P 3306 -u root -psecret status",
        "mysqladmin --password=secret processlist extended-status",
        "mysqladmin -vp ping",
        "netstat -tlnp",
        "ss -tlnp state listening",
        "hostname -f",
        "date",
        "date '+%Y-%m-%d %H:%M'",
        "ip addr",
        "ip addr show dev lo",
    };
    for (const std::string_view command : accepted) {
        expect_accepted(command);
    }
}

TEST_F(RemoteShellTest, EveryListedCommandPassesOnItsOwn) {
    const std::vector<std::string> listed = allowed_shell_commands();
    ASSERT_EQ(listed.size(), ALLOWED_SHELL_PREFIXES.size());
    for (std::string command : listed) {
        if (command.ends_with(':')) {
            command += "8080";  // the curl entry leaves the port open
        }
        expect_accepted(command);
    }
}

struct RefusedCase {
    std::string command;
    std::string message;
};

// A refused word of a one-segment command.
RefusedCase same_segment(std::string_view command, std::string_view word) {
    return {std::string(command), not_read_only(command, word)};
}

TEST_F(RemoteShellTest, RefusesWithTheReason) {
    const RefusedCase cases[] = {
        // Blank, deny-list and allow-list.
        {"", "Validation failed: Command cannot be empty"},
        {" \t\n ", "Validation failed: Command cannot be empty"},
        {"DOCKER PS; RM -RF /tmp/x", blocked("rm -rf")},
        {"df; rm -rf /", blocked("rm -rf")},
        {"df -h && $(reboot)", blocked("reboot")},
        {"df -h `reboot`", blocked("reboot")},
        {"df -h\nreboot", blocked("reboot")},
        {"df -h > /etc/passwd", blocked("passwd")},
        {"mysqladmin shutdown", blocked("shutdown")},
        {"Docker ps", not_allowed("Docker ps")},
        {"docker ps; echo hi", not_allowed("echo hi")},
        {"dfx", not_allowed("dfx")},
        {"df2 -h", not_allowed("df2 -h")},
        {"df -hx", not_allowed("df -hx")},
        {"dates", not_allowed("dates")},
        {"docker psx", not_allowed("docker psx")},
        {"docker rm x", not_allowed("docker rm x")},
        {"docker run --rm alpine", not_allowed("docker run --rm alpine")},
        {"docker exec backend sh", not_allowed("docker exec backend sh")},
        {"docker compose down", not_allowed("docker compose down")},
        {"docker-compose up -d", not_allowed("docker-compose up -d")},
        {"systemctl stop docker", not_allowed("systemctl stop docker")},
        {"ip address add 10.0.0.1/24 dev lo", not_allowed("ip address add 10.0.0.1/24 dev lo")},
        {"ip addrlabel add prefix ::/0 label 1",
         not_allowed("ip addrlabel add prefix ::/0 label 1")},
        {"cat /etc/shadow", not_allowed("cat /etc/shadow")},
        {"PATH=/tmp df -h", not_allowed("PATH=/tmp df -h")},
        {"MYSQL_PWD=secret mysqladmin status", not_allowed("MYSQL_PWD=*** mysqladmin status")},
        {"sh -c uptime", not_allowed("sh -c uptime")},
        {"df -h; sh", not_allowed("sh")},
        {"df -h; 2>&1", not_allowed("2>&1")},
        // Shell syntax that would run or redirect something unchecked.
        {"ls $(id)", syntax("$")},
        {"df -h $HOME", syntax("$")},
        {"df -h ${HOME}", syntax("$")},
        {"df -h $'\\x41'", syntax("$")},
        {"df -h '$HOME'", syntax("$")},
        {"df -h \"`id`\"", syntax("`")},
        {"df -h `id`", syntax("`")},
        {"df -h\rid", syntax("\\r")},
        {"df -h\nid", syntax("\\n")},
        {std::string("df -h\0id", 8), syntax("\\x00")},
        {"df -h \a", syntax("\\x07")},
        {"df -h > /tmp/x", syntax(">")},
        {"df -h >> /tmp/x", syntax(">")},
        {"df -h < /etc/hostname", syntax("<")},
        {"df -h <<EOF", syntax("<")},
        {"df -h <<< x", syntax("<")},
        {"df -h 2>/dev/null", syntax(">")},
        {"df -h 1>&2", syntax(">")},
        {"df -h 2>&1x", syntax(">")},
        {"df -h '2'>&1", syntax(">")},
        {"df -h &>/tmp/x", syntax("&")},
        {"df -h & uptime", syntax("&")},
        {"df -h &", syntax("&")},
        {"df -h |& uptime", syntax("&")},
        {"df -h \\; id", syntax("\\")},
        {"df -h \"a\\\"b\"", syntax("\\")},
        {"(df -h)", syntax("(")},
        {"{ df -h; }", syntax("{")},
        {"df -h *", syntax("*")},
        {"df -h /dev/sd?", syntax("?")},
        {"df -h /dev/sd[ab]", syntax("[")},
        {"df -h ~", syntax("~")},
        {"df -h # comment", syntax("#")},
        {"df -h 'unterminated", "Validation failed: Command contains an unterminated quote."},
        {"df -h \"unterminated", "Validation failed: Command contains an unterminated quote."},
        // Allowed commands used to change the host or to leave it.
        {"curl -o /etc/x http://localhost", not_allowed("curl -o /etc/x http://localhost")},
        {"curl -s http://localhost@evil.example",
         not_allowed("curl -s http://localhost@evil.example")},
        {"curl -s http://localhost.evil.example:80/",
         not_allowed("curl -s http://localhost.evil.example:80/")},
        same_segment("curl -s 'http://localhost:80/{a,b}'", "http://localhost:80/{a,b}"),
        same_segment("curl -s http://localhost:80 -o /etc/x", "-o"),
        same_segment("curl -s http://localhost:80 -O", "-O"),
        same_segment("curl -s http://localhost:80/x -sO", "-O"),
        same_segment("curl -s http://localhost:80 --output /tmp/x", "--output"),
        same_segment("curl -s http://localhost:80/x --remote-name", "--remote-name"),
        same_segment("curl -s http://localhost:80 -K /tmp/cfg", "-K"),
        same_segment("curl -s http://localhost:80 --config /tmp/cfg", "--config"),
        same_segment("curl -s http://localhost:80 -T /etc/hostname", "-T"),
        same_segment("curl -s http://localhost:80 --upload-file /etc/hostname", "--upload-file"),
        same_segment("curl -s http://localhost:80 -d @/etc/hostname", "-d"),
        same_segment("curl -s http://localhost:80 --data-binary @/etc/hostname", "--data-binary"),
        same_segment("curl -s http://localhost:2375/containers/create -X POST", "-X"),
        same_segment("curl -s http://localhost:80 -H @/etc/shadow", "@/etc/shadow"),
        same_segment("curl -s http://localhost:80 -H 'X-HTTP-Method-Override: DELETE'",
                     "X-HTTP-Method-Override: DELETE"),
        same_segment("curl -s http://localhost:80 -x http://evil.example:3128", "-x"),
        same_segment("curl -s http://localhost:80 --connect-to localhost:80:evil.example:80",
                     "--connect-to"),
        same_segment("curl -s http://localhost:80 --resolve localhost:80:10.0.0.1", "--resolve"),
        same_segment("curl -s http://localhost:80 -L", "-L"),
        same_segment("curl -s http://localhost:80/info --unix-socket /run/docker.sock",
                     "--unix-socket"),
        same_segment("curl -s http://localhost:80 --url http://evil.example", "--url"),
        same_segment("curl -s http://localhost:80 -w x", "-w"),
        // "localhost:80" is a user name and password here, so it is masked.
        {"curl -s http://localhost:80@evil.example/",
         not_read_only("curl -s http://localhost:***@evil.example/",
                       "http://localhost:***@evil.example/")},
        {"curl -s http://localhost:@evil.example/",
         not_read_only("curl -s http://localhost:***@evil.example/",
                       "http://localhost:***@evil.example/")},
        same_segment("curl -s http://localhost:80 http://localhost@evil.example/",
                     "http://localhost@evil.example/"),
        same_segment("curl -s http://localhost:80 http://evil.example/", "http://evil.example/"),
        same_segment("curl -s http://localhost:80 evil.example", "evil.example"),
        same_segment("curl -s http://localhost:80 file:///etc/shadow", "file:///etc/shadow"),
        same_segment("curl -s http://localhost:80 -- http://evil.example/", "http://evil.example/"),
        same_segment("curl -s http://localhost:80 http://127.0.0.2/", "http://127.0.0.2/"),
        same_segment("hostname evil", "evil"),
        same_segment("hostname -F /tmp/name", "-F"),
        same_segment("hostname -b evil", "-b"),
        same_segment("hostname --file=/tmp/name", "--file"),
        same_segment("date -s 2020-01-01", "-s"),
        same_segment("date -us 2020-01-01", "-u"),
        same_segment("date --set=2020-01-01", "--set"),
        same_segment("date 010100002020", "010100002020"),
        same_segment("date -f /etc/shadow", "-f"),
        // date tells nothing but the time: -r shows whether any file exists and its age.
        same_segment("date -r /root/.ssh/id_rsa", "-r"),
        same_segment("date --reference=/root/.ssh/id_rsa +%s", "--reference"),
        same_segment("date +%s -r /root/.ssh/id_rsa", "-r"),
        same_segment("date -d 'TZ=\"/etc/shadow\" now'", "-d"),
        same_segment("date --date=yesterday", "--date"),
        same_segment("date -u", "-u"),
        same_segment("date -R", "-R"),
        same_segment("date -I", "-I"),
        same_segment("date --iso-8601=seconds", "--iso-8601"),
        same_segment("date --rfc-3339=date", "--rfc-3339"),
        same_segment("date --utc +%s", "--utc"),
        same_segment("date --debug", "--debug"),
        same_segment("date yesterday", "yesterday"),
        // A format template prints the environment with its passwords.
        same_segment("docker inspect -f '{{.Config.Env}}' tavo-db", "-f"),
        same_segment("docker inspect --format='{{json .Config}}' tavo-db", "--format"),
        same_segment("docker inspect --format '{{json .}}' tavo-db", "--format"),
        same_segment("docker inspect -sf '{{.Config.Env}}' tavo-db", "-f"),
        same_segment("mysqladmin create db", "create"),
        same_segment("mysqladmin drop db", "drop"),
        same_segment("mysqladmin status flush-hosts", "flush-hosts"),
        same_segment("mysqladmin flush-privileges", "flush-privileges"),
        same_segment("mysqladmin kill 12", "kill"),
        same_segment("mysqladmin password x", "password"),
        same_segment("mysqladmin reload", "reload"),
        same_segment("mysqladmin refresh", "refresh"),
        same_segment("mysqladmin stop-slave", "stop-slave"),
        same_segment("mysqladmin start-slave", "start-slave"),
        same_segment("mysqladmin debug", "debug"),
        same_segment("mysqladmin proc", "proc"),
        same_segment("mysqladmin --plugin-dir=/tmp --default-auth=x status", "--plugin-dir"),
        same_segment("mysqladmin --pl=/tmp status", "--pl"),
        same_segment("mysqladmin --defaults-file=/tmp/my.cnf status", "--defaults-file"),
        same_segment("mysqladmin --print-defaults", "--print-defaults"),
        same_segment("mysqladmin -# d:o,/tmp/trace status", "-#"),
        same_segment("mysqladmin -h evil.example status", "evil.example"),
        same_segment("mysqladmin --host=evil.example status", "--host"),
        {"mysqladmin -psecret flush-hosts",
         not_read_only("mysqladmin -p*** flush-hosts", "flush-hosts")},
        {"mysqladmin --password secret status",
         not_read_only("mysqladmin --password *** status", "***")},
        same_segment("docker compose ps -f /etc/shadow", "-f"),
        same_segment("docker compose logs --env-file /etc/shadow", "--env-file"),
        same_segment("docker-compose logs --project-directory /root", "--project-directory"),
        same_segment("ip addr add 10.0.0.1/24 dev lo", "add"),
        same_segment("ip addr a 10.0.0.1/24 dev lo", "a"),
        same_segment("ip addr flush dev lo", "flush"),
        same_segment("ip addr del 10.0.0.1/24 dev lo", "del"),
        same_segment("ss -tlnp -K dst 10.0.0.1", "-K"),
        same_segment("ss -tlnp --kill", "--kill"),
        same_segment("ss -tlnp -D /tmp/dump", "-D"),
        same_segment("ping -c 3 -f 10.0.0.1", "-f"),
        same_segment("ping -c 3 -c 100000 10.0.0.1", "-c"),
        same_segment("systemctl status -H root@evil.example sshd", "-H"),
        same_segment("cat /etc/os-release /etc/shadow", "/etc/shadow"),
        // Whole command lines carry passwords: no untruncated COMMAND column, no template of
        // .Command, .Labels or everything, and top only with program names.
        same_segment("docker ps --no-trunc", "--no-trunc"),
        same_segment("docker ps -a --format '{{.Command}}'", "{{.Command}}"),
        same_segment("docker ps --format '{{.Names}} {{.Labels}}'", "{{.Names}} {{.Labels}}"),
        same_segment("docker ps --format '{{json .}}'", "{{json .}}"),
        same_segment("docker ps --format '{{.Names}} {{'", "{{.Names}} {{"),
        same_segment("docker ps --format json", "json"),
        same_segment("docker ps --format='table {{.Command}}'", "--format"),
        same_segment("docker ps backend", "backend"),
        same_segment("docker compose ps --no-trunc", "--no-trunc"),
        same_segment("docker compose ps --format json", "json"),
        same_segment("docker-compose ps --format '{{.Command}}'", "{{.Command}}"),
        same_segment("top -bn1 -c", "-c"),
        same_segment("top -bn1 -Hc", "-c"),
        same_segment("top -bn1 --cmdline-toggle", "--cmdline-toggle"),
        // df tells about mounted file systems, not whether a path exists.
        same_segment("df -h /root/.ssh/id_rsa", "/root/.ssh/id_rsa"),
        same_segment("df -h -- /etc", "/etc"),
        same_segment("df -h --files0-from=/tmp/list", "--files0-from"),
        // The allow-list is checked for every segment before any arguments.
        {"hostname evil; echo hi", not_allowed("echo hi")},
        {"uptime && hostname evil", not_read_only("hostname evil", "evil")},
    };
    for (const auto& [command, message] : cases) {
        const auto checked = validate_shell_command(command);
        ASSERT_FALSE(checked.has_value()) << command;
        EXPECT_TRUE(checked.error().is<error::Validation>()) << command;
        EXPECT_EQ(error::app_error_display(checked.error()), message) << command;
    }
}

TEST_F(RemoteShellTest, RefusedCommandsAreNeitherRunNorAudited) {
    const auto run = run_shell_command("uptime && hostname refused-name");
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().is<error::Validation>());
    EXPECT_FALSE(std::filesystem::exists(shell_audit_path()));
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name), 0);
    EXPECT_NE(std::string_view(name), "refused-name");
}

// A long command costs every later run: the audit file keeps it, and each run rewrites the file.
TEST_F(RemoteShellTest, RefusesACommandOverTheLengthLimitUnreadAndUnaudited) {
    constexpr std::size_t k_limit = 8192;
    const auto date_of_length = [](std::size_t length) {
        return "date +" + std::string(length - 6, 'x');
    };
    const auto longest = run_shell_command(date_of_length(k_limit));
    ASSERT_OK(longest);
    EXPECT_EQ(longest->stdout, std::string(k_limit - 6, 'x') + "\n");
    ASSERT_EQ(audit_entries().size(), 1U);

    const struct {
        std::string command;
        std::size_t length;
    } cases[] = {
        {date_of_length(k_limit + 1), k_limit + 1},
        {" " + date_of_length(k_limit), k_limit + 1},                          // counted untrimmed
        {"date; rm -rf /" + std::string(1024 * 1024, ' '), 1024 * 1024 + 14},  // before any check
        {std::string(k_limit + 1, ' '), k_limit + 1},
    };
    for (const auto& c : cases) {
        const std::string message = "Validation failed: Command is " + std::to_string(c.length) +
                                    " bytes long; at most 8192 bytes are allowed.";
        const auto checked = validate_shell_command(c.command);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(error::app_error_display(checked.error()), message);
        const auto run = run_shell_command(c.command);
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(error::app_error_display(run.error()), message);
    }
    EXPECT_EQ(audit_entries().size(), 1U);
}

TEST_F(RemoteShellTest, SplitsSegmentsOutsideQuotes) {
    const struct {
        std::string_view command;
        std::vector<std::string> segments;
    } cases[] = {
        {"docker ps && df -h | docker ps", {"docker ps", "df -h", "docker ps"}},
        {"docker logs backend 2>&1", {"docker logs backend 2>&1"}},
        {" uptime ;; ; ", {"uptime"}},
        {"a || b", {"a", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"a $(b) `c`", {"a", "b)", "c"}},
        {"x >&2 & y", {"x >&2", "y"}},
        {"docker ps --format 'a;b' \"c|d\"", {"docker ps --format 'a;b' \"c|d\""}},
        {"", {}},
    };
    for (const auto& [command, segments] : cases) {
        EXPECT_EQ(split_command_segments(command), segments) << command;
    }
}

TEST_F(RemoteShellTest, MasksPasswords) {
    const struct {
        std::string_view command;
        std::string_view masked;
    } cases[] = {
        {"mysqladmin -u root -psecret status", "mysqladmin -u root -p*** status"},
        {"mysqladmin -vpsecret status", "mysqladmin -vp*** status"},
        {"mysqladmin -p'my secret' status", "mysqladmin -p*** status"},
        {"mysqladmin -hprod -p status", "mysqladmin -hprod -p status"},
        {"mysqladmin --password=secret status", "mysqladmin --password=*** status"},
        {"mysqladmin --password secret status", "mysqladmin --password *** status"},
        {"MYSQL_PWD=secret mysqladmin status", "MYSQL_PWD=*** mysqladmin status"},
        {"docker ps && mysqladmin -psecret ping", "docker ps && mysqladmin -p*** ping"},
        {"curl -s -u admin:secret http://localhost:80", "curl -s -u admin:*** http://localhost:80"},
        {"curl -su admin:secret http://localhost:80", "curl -su admin:*** http://localhost:80"},
        {"curl -s -uadmin:secret http://localhost:80", "curl -s -uadmin:*** http://localhost:80"},
        {"curl -s -H 'Authorization: Bearer abc' http://localhost:80",
         "curl -s -H 'Authorization: ***' http://localhost:80"},
        {"curl -s http://admin:secret@localhost:80/", "curl -s http://admin:***@localhost:80/"},
        {"curl -s -H 'X-API-Key: abc123' http://localhost:9090/api/config",
         "curl -s -H 'X-API-Key: ***' http://localhost:9090/api/config"},
        {"top -bn1 -p1234", "top -bn1 -p1234"},
        {"uptime", "uptime"},
    };
    for (const auto& [command, masked] : cases) {
        EXPECT_EQ(mask_secrets(command), masked) << command;
    }
}

// The daemon's key is masked wherever it appears, whatever quoting spells it; the passwords'
// own masks stay as they were.
TEST_F(RemoteShellTest, MasksHiddenTextsWhateverTheQuoting) {
    const std::vector<std::string> key = {"K3y-42 x"};
    const struct {
        std::string_view command;
        std::string_view masked;
    } cases[] = {
        {"curl -s 'http://localhost:9090/K3y-42 x'", "curl -s http://localhost:9090/***"},
        {"curl -s http://localhost:9090/'K3y''-42 x'/b", "curl -s http://localhost:9090/***/b"},
        {"curl -s -H 'X-API-Key: K3y-42 x' http://localhost:9090/",
         "curl -s -H 'X-API-Key: ***' http://localhost:9090/"},
        {"docker logs K3y-42 x", "docker logs ***"},
        {"docker logs \"K3y-42 x\" && mysqladmin -psecret status",
         "docker logs *** && mysqladmin -p*** status"},
        {"uptime", "uptime"},
    };
    for (const auto& [command, masked] : cases) {
        EXPECT_EQ(mask_secrets(command, key), masked) << command;
    }
    EXPECT_EQ(mask_secrets("docker logs K3y-42 x", {}), "docker logs K3y-42 x");
    const std::vector<std::string> empty = {""};
    EXPECT_EQ(mask_secrets("uptime", empty), "uptime");
}

// ---------------------------------------------------------------------------------------------
// Runs

// A command holding the configured API key is logged, audited and answered with it masked; a
// refusal's text does not quote it either. Without a readable configuration the key is unknown,
// so nothing runs.
TEST_F(RemoteShellTest, TheConfiguredKeyStaysOutOfTheAuditAndTheAnswers) {
    constexpr std::string_view k_key = "K3y-42";
    config::CorlenConfig config = config::default_config();
    config.daemon = config::default_daemon_config();
    config.daemon->api_key = k_key;
    ASSERT_OK(config::write_config(config));
    const auto run = run_shell_command("curl -s http://localhost:1/K3y-42");
    ASSERT_OK(run);
    EXPECT_EQ(run->command, "curl -s http://localhost:1/***");
    const auto refused = run_shell_command("curl -s http://localhost:1/ -o /tmp/'K3y''-42'");
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::app_error_display(refused.error()).find(k_key), std::string::npos)
        << error::app_error_display(refused.error());
    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].command, "curl -s http://localhost:1/***");
    EXPECT_EQ(testutil::read_file(shell_audit_path()).find(k_key), std::string::npos);

    // A command that prints the key its caller sent: masked in both streams, also where the
    // output limit cuts through it.
    const auto printed = run_shell_command("date '+K3y-42 at %Y' && uname -a --K3y-42");
    ASSERT_OK(printed);
    EXPECT_TRUE(printed->stdout.starts_with("*** at 2")) << printed->stdout;
    EXPECT_NE(printed->stderr.find("'--***'"), std::string::npos) << printed->stderr;
    const auto cut = run_shell_command("date '+abcdK3y-42'", RunLimits{.output_limit = 8});
    ASSERT_OK(cut);
    EXPECT_EQ(cut->stdout, "abcd***\n[output truncated: 8 of 11 bytes shown]");
    for (const auto& result : {*printed, *cut}) {
        EXPECT_EQ(to_json(result).dump().find(k_key), std::string::npos) << to_json(result);
    }

    std::ofstream(config::config_file_path(), std::ios::app) << "bad line\n";
    const auto unknown = run_shell_command("curl -s http://localhost:1/K3y-42");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is<error::InvalidConfig>()) << error::debug_string(unknown.error());
    EXPECT_EQ(audit_entries().size(), 3U) << "nothing run, nothing audited";
    std::filesystem::remove(config::config_file_path());
}

TEST_F(RemoteShellTest, RunsTheTrimmedCommandAndAuditsIt) {
    const auto run = run_shell_command("  uptime  ");
    ASSERT_OK(run);
    EXPECT_EQ(run->command, "uptime");
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_NE(run->stdout.find("load average"), std::string::npos) << run->stdout;
    EXPECT_EQ(run->stderr, "");

    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].command, "uptime");
    EXPECT_EQ(entries[0].exit_code, 0);
    EXPECT_TRUE(entries[0].success);
    EXPECT_EQ(entries[0].duration_ms, run->duration_ms);
    EXPECT_LE(config::now_utc() - entries[0].timestamp, std::chrono::minutes(1));
}

TEST_F(RemoteShellTest, ExitCodesAndStreams) {
    const struct {
        std::string_view command;
        int exit_code;
        std::string_view in_stdout;
        std::string_view in_stderr;
    } cases[] = {
        {"cat /etc/os-release", 0, "ID=", ""},
        {"uname -a && date +%%marker", 0, "%marker", ""},
        {"uname -a --bogus", 1, "", "unrecognized option"},
        {"uname -a --bogus 2>&1", 1, "unrecognized option", ""},
        {"uname -a --bogus || date +fallback", 0, "fallback", "--bogus"},
        {"curl -s http://localhost:99999", 3, "", ""},  // port out of range
        {"curl -s http://localhost:1", 7, "", ""},      // nothing listens
    };
    for (const auto& [command, exit_code, in_stdout, in_stderr] : cases) {
        std::filesystem::remove(shell_audit_path());
        const auto run = run_shell_command(command);
        ASSERT_OK(run);
        EXPECT_EQ(run->exit_code, exit_code) << command << "\n" << run->stderr;
        EXPECT_NE(run->stdout.find(in_stdout), std::string::npos) << command << ": " << run->stdout;
        EXPECT_NE(run->stderr.find(in_stderr), std::string::npos) << command << ": " << run->stderr;
        if (in_stdout.empty()) {
            EXPECT_EQ(run->stdout, "") << command;
        }
        if (in_stderr.empty()) {
            EXPECT_EQ(run->stderr, "") << command;
        }
        const auto entries = audit_entries();
        ASSERT_EQ(entries.size(), 1U) << command;
        EXPECT_EQ(entries[0].exit_code, exit_code) << command;
        EXPECT_EQ(entries[0].success, exit_code == 0) << command;
    }
}

// docker, mysqladmin and ping: whatever this host has of them, the result and the audit entry
// keep their shape, and a password never reaches the audit file.
TEST_F(RemoteShellTest, ProgramsThisHostMayLack) {
    const testutil::ScopedEnv docker_host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    const std::string_view commands[] = {"docker ps -a", "docker ps && df -h | docker ps",
                                         "mysqladmin -psecret -u root status",
                                         "ping -c 3 -W 1 127.0.0.1"};
    for (const std::string_view command : commands) {
        const auto run = run_shell_command(command);
        ASSERT_OK(run);
        EXPECT_EQ(run->command, mask_secrets(command));
        if (run->exit_code != 0) {
            EXPECT_NE(run->stderr, "") << command;
        }
    }
    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), std::size(commands));
    EXPECT_NE(entries[0].exit_code, 0);  // no engine at that socket
    EXPECT_EQ(entries[2].command, "mysqladmin -p*** -u root status");
    const std::string file = [] {
        std::ifstream in(shell_audit_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(file.find("secret"), std::string::npos) << file;
}

// A loopback HTTP server that answers one request with `response`.
class OneShotServer {
  public:
    explicit OneShotServer(std::string response) {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        if (::bind(m_socket, raw, length) != 0 || ::listen(m_socket, 4) != 0 ||
            ::getsockname(m_socket, raw, &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, response = std::move(response)] {
            const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t count = ::read(client, buffer, sizeof buffer);
                if (count <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(count));
            }
            [[maybe_unused]] const auto written = ::write(client, response.data(), response.size());
            ::close(client);
        });
    }
    ~OneShotServer() {
        ::shutdown(m_socket, SHUT_RDWR);  // wakes an accept that never got a client
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_socket);
    }
    OneShotServer(const OneShotServer&) = delete;
    OneShotServer& operator=(const OneShotServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }

  private:
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
};

// `docker` on PATH is a stand-in that prints one of the inspect documents in data/.
class StandInDocker {
  public:
    explicit StandInDocker(std::string_view name)
        : m_document(std::filesystem::path(CORLEN_SOURCE_DIR "/tests/remote_shell/data") / name),
          m_text(testutil::read_file(m_document)) {
        testutil::write_script(m_dir.path() / "docker", "cat '" + m_document.string() + "'");
    }

    const std::string& document() const { return m_text; }

    // The document with each text replaced in turn, at its first place not yet replaced.
    std::string document_with(
        std::initializer_list<std::pair<std::string_view, std::string_view>> replaced) const {
        std::string text = m_text;
        for (const auto& [from, to] : replaced) {
            const std::size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    }

  private:
    std::filesystem::path m_document;
    std::string m_text;
    testutil::TempDir m_dir;
    testutil::ScopedEnv m_path{"PATH", m_dir.path().string() + ":/usr/bin:/bin"};
};

// `docker inspect` through a stand-in that prints a container's inspect document: the values of
// its environment never reach the result, whole or cut by the output limit.
TEST_F(RemoteShellTest, MasksTheEnvironmentValuesOfInspectedContainers) {
    const StandInDocker docker("docker-inspect-mysql.json");
    const std::string& original = docker.document();
    const std::string masked = docker.document_with({
        {R"("MYSQL_ROOT_PASSWORD=Hosp1tal-r00t!")", R"("MYSQL_ROOT_PASSWORD=***")"},
        {R"("MYSQL_PASSWORD=pa\"ss\\word=2")", R"("MYSQL_PASSWORD=***")"},
        {R"("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")", R"("PATH=***")"},
        {R"("GOSU_VERSION=1.17")", R"("GOSU_VERSION=***")"},
    });

    const auto run = run_shell_command("docker inspect tavo-db");
    ASSERT_OK(run);
    EXPECT_EQ(run->stdout, masked);
    const auto parsed = nlohmann::json::parse(run->stdout, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed[0]["Config"]["Env"][0], "MYSQL_ROOT_PASSWORD=***");

    // Cut by the output limit inside the password, and inside the array before it.
    const std::size_t password = original.find("Hosp1tal");
    const std::size_t array = original.find("\"Env\": [") + 9;
    for (const std::size_t limit : {password + 3, array}) {
        const auto cut =
            run_shell_command("docker inspect tavo-db", RunLimits{.output_limit = limit});
        ASSERT_OK(cut);
        const std::string kept = original.substr(0, limit);
        const std::string shown = limit > password ? original.substr(0, password) + "***" : kept;
        EXPECT_EQ(cut->stdout, shown + "\n[output truncated: " + std::to_string(limit) + " of " +
                                   std::to_string(original.size()) + " bytes shown]");
    }
}

// Secrets on containers' command lines, in health checks, labels and volume options never reach
// the result of `docker inspect`, whole or cut by the output limit.
TEST_F(RemoteShellTest, MasksTheCommandLinesLabelsAndOptionsOfInspectedObjects) {
    const StandInDocker docker("docker-inspect-secrets.json");
    const std::string& original = docker.document();
    const std::string masked = docker.document_with({
        {R"("-Dspring.datasource.password=Db-S3cret!")", R"("-Dspring.datasource.password=***")"},
        {R"("Rabbit S3cret")", R"("***")"},
        {"tavo:Url-S3cret@", "tavo:***@"},
        {R"("SPRING_PROFILES_ACTIVE=prod")", R"("SPRING_PROFILES_ACTIVE=***")"},
        {R"("Rabbit S3cret")", R"("***")"},
        {"-pH3alth-S3cret ||", "-p*** ||"},
        {R"("-Dspring.datasource.password=Db-S3cret!")", R"("-Dspring.datasource.password=***")"},
        {R"("Label-S3cret")", R"("***")"},
        {"tavo:Amqp-S3cret@", "tavo:***@"},
        {R"("--password=Cmd-S3cret")", R"("--password=***")"},
        {"password=Lan-S3cret,", "password=***,"},
    });
    const auto run = run_shell_command("docker inspect backend tavo-db-1 tavo_backups");
    ASSERT_OK(run);
    EXPECT_EQ(run->stdout, masked);
    EXPECT_EQ(run->stdout.find("S3cret"), std::string::npos);
    const auto parsed = nlohmann::json::parse(run->stdout, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed[0]["Config"]["Labels"]["com.docker.compose.service"], "backend");
    EXPECT_EQ(parsed[2]["Options"]["device"], "//10.0.0.5/backups");

    // Cut inside a password on the command line: the cut word goes whole.
    const std::size_t word = original.find(R"("-Dspring.datasource.password=Db-S3cret!")");
    const std::size_t limit = word + 35;
    const auto cut = run_shell_command("docker inspect backend", RunLimits{.output_limit = limit});
    ASSERT_OK(cut);
    EXPECT_EQ(cut->stdout, original.substr(0, word) +
                               "\"***\n[output truncated: " + std::to_string(limit) + " of " +
                               std::to_string(original.size()) + " bytes shown]");
}

TEST_F(RemoteShellTest, MasksNamedSecretsInFreeText) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> masked;
    } cases[] = {
        {"addr=10.0.0.5,username=backup,password=x,vers=3.0",
         "addr=10.0.0.5,username=backup,password=***,vers=3.0"},
        {"DB_PWD=a b API_TOKEN=c;d", "DB_PWD=*** b API_TOKEN=***;d"},
        {"-Dapp.secret=s", "-Dapp.secret=***"},
        {"password=", "password=***"},
        {"user=root,host=db", std::nullopt},
        {"=x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_assignments(c.text), c.masked) << c.text;
    }
}

TEST_F(RemoteShellTest, KeepsStreamsApartAndReplacesInvalidUtf8) {
    const OneShotServer server(
        "HTTP/1.1 200 OK\r\nX-Probe: \xff\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"
        "a\xff"
        "b");
    const auto run =
        run_shell_command("curl -s http://localhost:" + std::to_string(server.port()) + "/ -v");
    ASSERT_OK(run);
    EXPECT_EQ(run->exit_code, 0) << run->stderr;
    EXPECT_EQ(run->stdout,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_NE(run->stderr.find("< X-Probe: \xEF\xBF\xBD"), std::string::npos) << run->stderr;
}

TEST_F(RemoteShellTest, CapsEachStream) {
    const struct {
        std::string_view command;
        std::size_t limit;
        std::string_view stdout_text;
    } cases[] = {
        {"date '+0123456789abcdefghij'", 10,
         "0123456789\n[output truncated: 10 of 21 bytes shown]"},
        // Never cut inside a character: "é" is two bytes.
        {"date '+a\xC3\xA9\xC3\xA9'", 2, "a\n[output truncated: 1 of 6 bytes shown]"},
        {"date '+abc'", 4, "abc\n"},
    };
    for (const auto& [command, limit, stdout_text] : cases) {
        const auto run = run_shell_command(command, RunLimits{.output_limit = limit});
        ASSERT_OK(run);
        EXPECT_EQ(run->stdout, stdout_text) << command;
    }
    const auto errors = run_shell_command("uname -a --bogus", RunLimits{.output_limit = 5});
    ASSERT_OK(errors);
    EXPECT_TRUE(errors->stderr.starts_with("uname\n[output truncated: 5 of ")) << errors->stderr;
}

// `free -s 1` never ends on its own, so the limit ends it however fast the machine is. Whether
// free printed before that depends on the machine, so only what holds either way is checked
// here; keeping the output of a run that is ended is the process runner's own test.
TEST_F(RemoteShellTest, StopsARunAtTheTimeLimit) {
    const auto run = run_shell_command("free -m -s 1", RunLimits{.time_limit = 300ms});
    ASSERT_OK(run);
    EXPECT_EQ(run->exit_code, -1);
    EXPECT_EQ(run->stderr, "Command timed out after 0.3 s and was stopped.");
    EXPECT_GE(run->duration_ms, 300U);
    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].exit_code, -1);
    EXPECT_FALSE(entries[0].success);
}

TEST_F(RemoteShellTest, TheTimeOutNoteFollowsWhatTheRunWroteToStderr) {
    const auto run =
        run_shell_command("uname -a --bogus; free -m -s 1", RunLimits{.time_limit = 300ms});
    ASSERT_OK(run);
    EXPECT_EQ(run->exit_code, -1);
    const std::string_view note = "Command timed out after 0.3 s and was stopped.";
    ASSERT_TRUE(run->stderr.ends_with(note)) << run->stderr;
    // On a slow machine uname may not have written anything before the end.
    const std::string before = run->stderr.substr(0, run->stderr.size() - note.size());
    EXPECT_TRUE(before.empty() || (before.starts_with("uname: ") && before.ends_with('\n')))
        << run->stderr;
}

// The process group of the first process whose command line holds `marker`.
std::optional<pid_t> find_group(std::string_view marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline");
        std::string line(std::istreambuf_iterator<char>(in), {});
        std::ranges::replace(line, '\0', ' ');
        if (line.find(marker) != std::string::npos) {
            const pid_t group = ::getpgid(std::stoi(name));
            if (group > 0) {
                return group;
            }
        }
    }
    return std::nullopt;
}

TEST_F(RemoteShellTest, ACommandEndedByASignalGivesMinusOne) {
    auto running = std::async(std::launch::async, [] {
        return run_shell_command("free -m -s 1 -c 86421", RunLimits{.time_limit = 30s});
    });
    std::optional<pid_t> group;
    for (int i = 0; i < 200 && !group; ++i) {
        std::this_thread::sleep_for(50ms);
        group = find_group("-c 86421");
    }
    ASSERT_TRUE(group.has_value());
    ASSERT_EQ(::kill(-*group, SIGKILL), 0);
    const auto run = running.get();
    ASSERT_OK(run);
    EXPECT_EQ(run->exit_code, -1);
    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].exit_code, -1);
    EXPECT_FALSE(entries[0].success);
}

TEST_F(RemoteShellTest, AShellThatCannotStartIsAnInternalErrorAndAudited) {
    const testutil::ScopedEnv path("PATH", "/nonexistent");
    const auto run = run_shell_command("uptime");
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().is<error::Internal>());
    EXPECT_EQ(error::app_error_display(run.error()),
              "Unexpected error: Failed to execute command: sh: No such file or directory");
    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].command, "uptime");
    EXPECT_EQ(entries[0].exit_code, -1);
    EXPECT_FALSE(entries[0].success);
}

TEST_F(RemoteShellTest, AnAuditFileThatCannotBeWrittenDoesNotFailTheRun) {
    std::filesystem::create_directory(shell_audit_path());  // reading it fails
    const auto run = run_shell_command("uname -a");
    ASSERT_OK(run);
    EXPECT_TRUE(run->stdout.starts_with("Linux ")) << run->stdout;
    std::filesystem::remove(shell_audit_path());
}

TEST_F(RemoteShellTest, JsonFieldsInOrder) {
    const ShellResult result{
        .command = "uptime", .stdout = "up", .stderr = "", .exit_code = -1, .duration_ms = 12};
    EXPECT_EQ(to_json(result).dump(),
              R"({"command":"uptime","stdout":"up","stderr":"","exit_code":-1,"duration_ms":12})");
}

}  // namespace
}  // namespace corlen::remote_shell
