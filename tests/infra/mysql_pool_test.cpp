/*
 * Runs the connection pool and the MySQL client programs against a live, seeded MariaDB server. A
 * pool is created first and connects when a lease needs it; statements then go through the pool
 * itself, or through a lease when several must share one session. Tests that create tables do so
 * in a scratch database, because others count on the seeded rows. The login tests send the log to
 * a file and search it for the password, and the last test leaves the pool out and starts the
 * client programs with the password in their environment.
 */
#include "infra/mysql_pool.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mariadb.hpp"
#include "support/network.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::k_mariadb_root_password;
using testutil::mariadb_root_settings;

// Only a hang comes near it.
constexpr auto k_generous = 20s;

// The one value of a one-row, one-column answer; absent for NULL.
std::optional<std::string> single_value(const error::Result<QueryResult>& answer) {
    if (!answer) {
        ADD_FAILURE() << error::debug_string(answer.error());
        return std::nullopt;
    }
    if (answer->rows.size() != 1 || answer->rows[0].size() != 1) {
        ADD_FAILURE() << "expected one value, got " << answer->rows.size() << " rows";
        return std::nullopt;
    }
    return answer->rows[0][0];
}

// The server numbers its connections, so equal ids from two leases mean the same connection was
// used again.
std::string connection_id(MySqlSession& session) {
    return single_value(session.query("SELECT CONNECTION_ID()")).value_or("none");
}

// A scratch database of the test's own (named after the process, so runs from other build trees
// do not collide), gone before and after.
class ScratchDatabase {
  public:
    // The name holds spaces and a backtick, so each use of it also exercises the quoting. In the
    // quoted form the backtick is doubled.
    explicit ScratchDatabase(MySqlPool& pool)
        : m_pool(pool),
          m_name("tavo scratch `" + std::to_string(::getpid())),
          m_quoted(quote_identifier(m_name)) {
        // A run that was killed may have left a database behind, and process ids come round again;
        // CREATE would fail on the leftover.
        EXPECT_OK(m_pool.execute("DROP DATABASE IF EXISTS " + m_quoted));
        EXPECT_OK(m_pool.execute("CREATE DATABASE " + m_quoted));
    }
    // Drops through the pool, which therefore has to outlive this object. Leases and pools
    // declared after it in a test are gone by the time this runs.
    ~ScratchDatabase() { EXPECT_OK(m_pool.execute("DROP DATABASE IF EXISTS " + m_quoted)); }
    // A copy would drop the same database a second time.
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return m_name; }
    const std::string& quoted() const { return m_quoted; }

  private:
    MySqlPool& m_pool;
    // Has to stay declared before the quoted form, which is computed from it during construction.
    std::string m_name;
    std::string m_quoted;
};

// Against the test server (scripts/test-mariadb) as root.
class MySqlPoolTest : public ::testing::Test {
  protected:
    // Built anew for each test, so no session state passes from one test to the next. At most four
    // connections are open at once.
    std::unique_ptr<MySqlPool> m_pool = create_mysql_pool(mariadb_root_settings(), 4);
};

TEST_F(MySqlPoolTest, ListsTheSeededDatabases) {
    const auto answer = m_pool->query("SHOW DATABASES");
    ASSERT_OK(answer);
    EXPECT_EQ(answer->columns, std::vector<std::string>{"Database"});
    std::vector<std::string> names;
    for (const auto& row : answer->rows) {
        names.push_back(row.at(0).value_or("NULL"));
    }
    // The seeded databases must be among the names; others may be there too, such as the server's
    // own or a scratch one.
    for (const auto database : testutil::k_seed_databases) {
        EXPECT_NE(std::find(names.begin(), names.end(), database), names.end()) << database;
    }
}

TEST_F(MySqlPoolTest, ReadsValuesBackByteForByte) {
    using namespace std::string_literals;
    struct Case {
        const char* sql;
        // An empty string and nullopt are different answers here: one photo is empty, while one
        // note is NULL.
        std::optional<std::string> expected;
    };
    // The photo's expected bytes contain zeros, so the literal carries the s suffix. Without it
    // the text would end at the first zero, after 8 of its 12 bytes. The last two queries reach
    // names with quotes, spaces, backticks and umlauts.
    const Case cases[] = {
        {"SELECT full_name FROM tavo_im.patients WHERE id = 3", "王小明"},
        {"SELECT notes FROM tavo_im.patients WHERE id = 4", "Line one\nLine two 🏥"},
        {"SELECT notes FROM tavo_im.patients WHERE id = 3", "Scans in C:\\scans\\new\tfolder"},
        {"SELECT photo FROM tavo_im.patients WHERE id = 1", "\x89PNG\r\n\x1a\n\0\0\xff\0"s},
        {"SELECT photo FROM tavo_im.patients WHERE id = 3", ""},
        {"SELECT notes FROM tavo_im.patients WHERE id = 2", std::nullopt},
        {"SELECT `value with space` FROM tavo_path.`we\"ird` WHERE `key` = 'quote''s'",
         "it's \"quoted\""},
        {"SELECT patient FROM `clinic-2024 \"Zürich``s\"`.`Termine ``Q1`` – Ärzte` WHERE id = 1",
         "Grüezi Müller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(single_value(m_pool->query(c.sql)), c.expected);
    }
}

TEST_F(MySqlPoolTest, NamesColumnsAndKeepsRowsInOrder) {
    // birth_date is renamed, so the answer has to carry the alias and not the column's own name.
    const auto answer =
        m_pool->query("SELECT mrn, birth_date AS `born on` FROM tavo_im.patients ORDER BY id");
    ASSERT_OK(answer);
    EXPECT_EQ(answer->columns, (std::vector<std::string>{"mrn", "born on"}));
    // Stops the test on a wrong count, since the lines below index into the rows.
    ASSERT_EQ(answer->rows.size(), 5u);
    EXPECT_EQ(answer->rows[0], (std::vector<std::optional<std::string>>{"MRN-0001", "1984-02-29"}));
    // A NULL keeps its place in the row, so positions still match the columns.
    EXPECT_EQ(answer->rows[1], (std::vector<std::optional<std::string>>{"MRN-0002", std::nullopt}));
}

TEST_F(MySqlPoolTest, SeedHoldsEveryKindOfStoredObject) {
    // The server's own schemas bring views and routines of their own, which would be counted with
    // the seeded ones.
    const std::string outside_system =
        " NOT IN ('mysql', 'sys', 'information_schema', 'performance_schema')";
    struct Case {
        std::string sql;
        std::string count;
    };
    // The counts are those of the seed and have to change with it. They are compared as text
    // because answers arrive as text.
    const Case cases[] = {
        {"SELECT COUNT(*) FROM information_schema.views WHERE table_schema" + outside_system, "3"},
        {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema" + outside_system,
         "2"},
        {"SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema" + outside_system,
         "4"},
        {"SELECT COUNT(*) FROM information_schema.events WHERE event_schema" + outside_system, "3"},
        {"SELECT COUNT(*) FROM information_schema.tables WHERE engine = 'MyISAM' AND "
         "table_schema" +
             outside_system,
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(single_value(m_pool->query(c.sql)), c.count);
    }
}

// The client program test at the end reads a binary log from this server, which needs logging to
// be on.
TEST_F(MySqlPoolTest, BinaryLoggingIsOn) {
    const auto logs = m_pool->query("SHOW BINARY LOGS");
    ASSERT_OK(logs);
    EXPECT_FALSE(logs->rows.empty());
    // In ROW format the log records changed rows instead of the statements that changed them.
    EXPECT_EQ(single_value(m_pool->query("SELECT @@binlog_format")), "ROW");
}

TEST_F(MySqlPoolTest, QuotedIdentifiersRoundTrip) {
    const ScratchDatabase scratch(*m_pool);
    // Each name serves as a table and as a column. Inside the quotes a dot separates nothing, and
    // a backtick must be doubled. The last name would otherwise close its quotes and drop a seeded
    // database.
    const std::string names[] = {
        "we`ird",
        "``",
        "double\"quote",
        "it's",
        "back\\slash",
        "Zürich – Ärzte",
        "dotted.name/slash",
        "x`; DROP DATABASE tavo_im; --",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string table = scratch.quoted() + "." + quote_identifier(name);
        EXPECT_OK(
            m_pool->execute("CREATE TABLE " + table + " (" + quote_identifier(name) + " INT)"));
        // Looks the table up by string literals, so the name passes through both kinds of quoting
        // and has to come back unchanged.
        const auto found = m_pool->query(
            "SELECT table_name FROM information_schema.columns WHERE table_schema = " +
            quote_string(scratch.name()) + " AND column_name = " + quote_string(name));
        EXPECT_EQ(single_value(found), name);
        EXPECT_OK(m_pool->execute("DROP TABLE " + table));
    }
    // The seeded table still has its five rows, so none of the names broke out of its quotes.
    EXPECT_EQ(single_value(m_pool->query("SELECT COUNT(*) FROM tavo_im.patients")), "5");
}

TEST_F(MySqlPoolTest, StringLiteralsRoundTrip) {
    using namespace std::string_literals;
    // Covers what can end or alter a literal: quotes, a trailing backslash, a zero byte, line ends
    // and control characters. The zero byte needs the s suffix to be part of the value.
    const std::string values[] = {
        "",           "it's",           "\"double\"",  "back\\slash\\", "\\'; SELECT 1; --",
        "nul\0byte"s, "line\nfeed\r\n", "ctrl-z \x1a", "ünïcödé 🏥",
    };
    for (const auto& value : values) {
        // The values hold control characters and a zero byte, so the trace shows them in printable
        // form.
        SCOPED_TRACE(::testing::PrintToString(value));
        EXPECT_EQ(single_value(m_pool->query("SELECT " + quote_string(value))), value);
    }
    // These bytes are not valid UTF-8. The _binary prefix has the server take them as raw bytes
    // and not as text in the connection's character set.
    const std::string bytes = "\xff\xfe\0'\\\x80"s;
    EXPECT_EQ(single_value(m_pool->query("SELECT _binary " + quote_string(bytes))), bytes);
}

TEST_F(MySqlPoolTest, StatementErrorsCarryTheServerTextAndKeepTheSession) {
    struct Case {
        std::string sql;
        const char* text;
    };
    const Case cases[] = {
        {"SELEC 1", "MySQL error 1064 (42000): You have an error in your SQL syntax"},
        {"SELECT * FROM tavo_im.no_such_table", "MySQL error 1146 (42S02): Table"},
        {"SELECT 1; SELECT 2", "MySQL error 1064 (42000)"},  // one statement a call
        // The server quotes the statement near the error; the login password is kept out.
        {"SELEC '" + std::string(k_mariadb_root_password) + "'", "near 'SELEC '<redacted>''"},
    };
    // One lease serves all the cases, so each statement after the first also shows that the error
    // before it did no harm to the session.
    auto lease = m_pool->lease();
    ASSERT_OK(lease);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto failed = (*lease)->query(c.sql);
        ASSERT_FALSE(failed);
        // A statement the server refuses is an Internal error. MySqlConnection is kept for a
        // connection that could not be had or was lost, as later tests check.
        const auto* internal = failed.error().get_if<error::Internal>();
        ASSERT_NE(internal, nullptr) << error::debug_string(failed.error());
        EXPECT_NE(internal->message.find(c.text), std::string::npos) << internal->message;
        EXPECT_EQ(internal->message.find(k_mariadb_root_password), std::string::npos);
        EXPECT_TRUE((*lease)->usable());
        // A real statement on the same session: usable() alone would not show that the server
        // still answers.
        EXPECT_EQ(single_value((*lease)->query("SELECT 7")), "7");
    }
}

TEST_F(MySqlPoolTest, ExecuteCountsAffectedRowsAndDropsResults) {
    const ScratchDatabase scratch(*m_pool);
    const std::string table = scratch.quoted() + ".t";
    ASSERT_OK(m_pool->execute("CREATE TABLE " + table + " (n INT)"));
    const auto inserted = m_pool->execute("INSERT INTO " + table + " VALUES (1), (2), (3)");
    ASSERT_OK(inserted);
    // Three rows inserted by one statement count as three.
    EXPECT_EQ(*inserted, 3u);
    // A CALL's results must all be read, or the connection's next statement fails.
    auto lease = m_pool->lease();
    ASSERT_OK(lease);
    EXPECT_OK((*lease)->execute("CALL sys.ps_setup_show_enabled_consumers()"));
    // query has to clear the connection too: after its rows a CALL sends a closing status, which
    // must be read before the next statement.
    EXPECT_OK((*lease)->query("CALL sys.ps_setup_show_enabled(FALSE, FALSE)"));
    EXPECT_EQ(single_value((*lease)->query("SELECT 1")), "1");
}

// A pool for scripts runs every statement of a text, as the mysql client has the server do for a
// text its delimiter leaves whole; a session says how the server reads quotes after each
// statement, which is how the client reads the statements that follow.
TEST_F(MySqlPoolTest, ScriptSessionsRunEveryStatementAndTellTheirQuoting) {
    const ScratchDatabase scratch(*m_pool);
    // A pool of one connection. The USE below holds for as long as this lease does, so the later
    // statements can name the table alone.
    const auto scripts =
        create_mysql_pool(mariadb_root_settings(), 1, MySqlTimeouts{}, MySqlUse::scripts);
    auto lease = scripts->lease();
    ASSERT_OK(lease);
    ASSERT_OK((*lease)->execute("USE " + scratch.quoted()));
    EXPECT_OK(
        (*lease)->execute("CREATE TABLE t (n INT); INSERT INTO t VALUES (1); SELECT 2; "
                          "INSERT INTO t VALUES (3)"));
    // The statements before the failing one keep their effect and those after it never run: 4 is
    // stored, 6 is not. The error of the second statement becomes the error of the whole call.
    const auto failed = (*lease)->execute(
        "INSERT INTO t VALUES (4); INSERT INTO nowhere VALUES "
        "(5); INSERT INTO t VALUES (6)");
    ASSERT_FALSE(failed);
    EXPECT_NE(error::app_error_display(failed.error()).find("MySQL error 1146 (42S02)"),
              std::string::npos)
        << error::app_error_display(failed.error());
    // Read through the other pool, on another connection, so it sees what was really committed.
    EXPECT_EQ(m_pool->query("SELECT GROUP_CONCAT(n ORDER BY n) FROM " + scratch.quoted() + ".t")
                  ->rows.at(0)
                  .at(0),
              "1,3,4");
    // The fixture's pool was not made for scripts and refuses a second statement.
    EXPECT_FALSE(m_pool->execute("SELECT 1; SELECT 2"));

    // The first value says whether a backslash escapes, the second whether double quotes enclose
    // identifiers. Setting both modes below turns {true, false} into {false, true}, and the
    // default mode turns it back.
    EXPECT_EQ((*lease)->quoting(), (MySqlQuoting{true, false}));
    ASSERT_OK((*lease)->execute("SET sql_mode = 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES'"));
    EXPECT_EQ((*lease)->quoting(), (MySqlQuoting{false, true}));
    ASSERT_OK((*lease)->execute("SET sql_mode = DEFAULT"));
    EXPECT_EQ((*lease)->quoting(), (MySqlQuoting{true, false}));
}

// A statement sent alone is one statement even on a session for scripts: a body's ';' stays the
// body's, and anything after the statement is refused before any of it runs. The session takes
// several again after it.
TEST_F(MySqlPoolTest, AStatementSentAloneCarriesNoOther) {
    const ScratchDatabase scratch(*m_pool);
    const auto scripts =
        create_mysql_pool(mariadb_root_settings(), 1, MySqlTimeouts{}, MySqlUse::scripts);
    auto lease = scripts->lease();
    ASSERT_OK(lease);
    ASSERT_OK((*lease)->execute("USE " + scratch.quoted()));
    ASSERT_OK((*lease)->execute("CREATE TABLE t (n INT)"));
    // The semicolons inside BEGIN and END belong to the body, so this is one statement.
    EXPECT_OK((*lease)->execute_alone(
        "CREATE PROCEDURE p() BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END"));
    // The text after END makes the server refuse the whole as a syntax error, so procedure q is
    // not created and 4 is not stored.
    const auto refused = (*lease)->execute_alone(
        "CREATE PROCEDURE q() BEGIN INSERT INTO t VALUES (3); END; INSERT INTO t VALUES (4)");
    ASSERT_FALSE(refused);
    EXPECT_NE(error::app_error_display(refused.error()).find("MySQL error 1064 (42000)"),
              std::string::npos)
        << error::app_error_display(refused.error());
    // Two statements in one call work again. The procedure stores 1 and 2, then 5 follows, which
    // gives the 1,2,5 read below.
    EXPECT_OK((*lease)->execute("CALL p(); INSERT INTO t VALUES (5)"));
    EXPECT_EQ(m_pool->query("SELECT GROUP_CONCAT(n ORDER BY n) FROM " + scratch.quoted() + ".t")
                  ->rows.at(0)
                  .at(0),
              "1,2,5");
    // Only p exists; a count of 2 would mean that q was created before the refusal.
    EXPECT_EQ(m_pool->query("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                            "ROUTINE_SCHEMA = " +
                            quote_string(scratch.name()))
                  ->rows.at(0)
                  .at(0),
              "1");
}

// Whatever a holder leaves in its session is gone for the next one, on the same connection;
// locks are freed when the lease ends, not when the connection is next leased.
TEST_F(MySqlPoolTest, LeaseEndsWithTheSessionReset) {
    // Kept outside the scope below, where the first lease ends, to be compared with the connection
    // of the second.
    std::string first_id;
    {
        auto lease = m_pool->lease();
        ASSERT_OK(lease);
        first_id = connection_id(**lease);
        // Each statement leaves something different behind: a variable, a current database, a
        // character set, a named lock and an open transaction.
        for (const char* sql : {"SET @left_behind = 1", "USE tavo_im", "SET NAMES latin1",
                                "SELECT GET_LOCK('tavo pool test', 0)", "START TRANSACTION"}) {
            SCOPED_TRACE(sql);
            EXPECT_OK((*lease)->execute(sql));
        }
    }
    // Asked from a separate pool. A new lease from the first one would take the same connection,
    // and a lock freed only then would go unnoticed.
    const auto other = create_mysql_pool(mariadb_root_settings(), 1);
    EXPECT_EQ(single_value(other->query("SELECT IS_FREE_LOCK('tavo pool test')")), "1");

    auto lease = m_pool->lease();
    ASSERT_OK(lease);
    // Without the same connection the check below would prove nothing, since a new session starts
    // clean anyway.
    EXPECT_EQ(connection_id(**lease), first_id);
    // The literal is sent and returned, so it also shows that the latin1 setting is gone in both
    // directions.
    const auto state = (*lease)->query(
        "SELECT @left_behind, DATABASE(), @@character_set_client, @@in_transaction, 'ü'");
    ASSERT_OK(state);
    EXPECT_EQ(state->rows.at(0), (std::vector<std::optional<std::string>>{
                                     std::nullopt, std::nullopt, "utf8mb4", "0", "ü"}));
}

TEST_F(MySqlPoolTest, ReusesConnectionsAndCapsThem) {
    // Twelve threads share three connections, so most of them have to wait for one to come free.
    constexpr std::size_t k_max = 3;
    constexpr int k_threads = 12;
    const auto pool = create_mysql_pool(mariadb_root_settings(), k_max);
    std::mutex mutex;
    std::multiset<std::string> ids;
    std::vector<std::string> failures;
    {
        // A jthread joins when it is destroyed, so at the end of this scope the threads are done
        // and the results can be read without the lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < k_threads; ++i) {
            threads.emplace_back([&] {
                // Held a moment, so the threads overlap.
                const auto answer = pool->query("SELECT CONNECTION_ID(), SLEEP(0.05)");
                const std::lock_guard lock(mutex);
                if (answer) {
                    ids.insert(answer->rows.at(0).at(0).value_or("NULL"));
                } else {
                    failures.push_back(error::debug_string(answer.error()));
                }
            });
        }
    }
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // One id for each thread, repeats included. The set below drops the repeats and counts the
    // connections really used.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(k_threads));
    EXPECT_LE(std::set<std::string>(ids.begin(), ids.end()).size(), k_max);
}

TEST_F(MySqlPoolTest, WaitsForAFreeConnectionUpToTheLeaseTimeout) {
    MySqlTimeouts timeouts;
    timeouts.lease = 300ms;
    const auto pool = create_mysql_pool(mariadb_root_settings(), 1, timeouts);
    // Takes the pool's one connection and holds it to the end of the test, so the next lease can
    // only run into its time-out.
    auto held = pool->lease();
    ASSERT_OK(held);
    const auto start = Clock::now();
    const auto refused = pool->lease();
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(refused);
    const auto* error = refused.error().get_if<error::MySqlConnection>();
    ASSERT_NE(error, nullptr) << error::debug_string(refused.error());
    EXPECT_NE(error->message.find("no free connection"), std::string::npos) << error->message;
    // The lower bound shows that the lease really waited; the upper one is wide, so a busy machine
    // does not fail the test.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, k_generous);
}

TEST_F(MySqlPoolTest, ReplacesConnectionsTheServerClosed) {
    // The new lease near the end is taken while the old one is still held, because the assignment
    // evaluates its right side first. A size of two leaves room for it.
    const auto pool = create_mysql_pool(mariadb_root_settings(), 2);
    // Sent through the fixture's pool, so the connection being closed is not the one that carries
    // the KILL.
    auto kill = [&](const std::string& id) { EXPECT_OK(m_pool->execute("KILL CONNECTION " + id)); };

    // Closed while idle: the next lease finds it dead and makes another.
    std::string idle_id;
    {
        // The scope ends this lease, which puts the connection back among the idle ones before it
        // is killed.
        auto lease = pool->lease();
        ASSERT_OK(lease);
        idle_id = connection_id(**lease);
    }
    kill(idle_id);
    auto lease = pool->lease();
    ASSERT_OK(lease);
    const std::string leased_id = connection_id(**lease);
    EXPECT_NE(leased_id, idle_id);

    // Closed while leased: the statement fails as a connection failure, and the pool drops it.
    kill(leased_id);
    const auto failed = (*lease)->query("SELECT 1");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<error::MySqlConnection>()) << error::debug_string(failed.error());
    // Unlike after a statement error, the session is finished.
    EXPECT_FALSE((*lease)->usable());
    lease = pool->lease();  // the old lease ends here
    ASSERT_OK(lease);
    EXPECT_NE(connection_id(**lease), leased_id);
}

TEST_F(MySqlPoolTest, LeaseMayOutliveItsPool) {
    auto pool = create_mysql_pool(mariadb_root_settings(), 1);
    auto lease = pool->lease();
    ASSERT_OK(lease);
    // Destroys the pool while its connection is leased; the statement below must still work.
    pool.reset();
    EXPECT_EQ(single_value((*lease)->query("SELECT 2")), "2");
}

// Refused logins and unreachable servers, with every line the pool logs captured.
class MySqlLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> warnings;
        // Trace level from any target, so that whatever the pool logs can be searched for the
        // password.
        ASSERT_OK(log::install_file(m_log, log::Filter::parse("trace", warnings)));
    }
    // Moves the log off the file before the fixture's temporary directory goes away.
    void TearDown() override { log::install_stdout(log::Filter{}, log::Colour::off); }

    // The error of a lease, which must be a `MySqlConnection`, with its display texts and the
    // log checked for `password`.
    std::string refused_lease(MySqlPool& pool, std::string_view password) {
        const auto leased = pool.lease();
        if (leased) {
            ADD_FAILURE() << "the lease succeeded";
            return {};
        }
        const auto* error = leased.error().get_if<error::MySqlConnection>();
        // Not an ASSERT, which cannot be used in a function that returns a value; the null pointer
        // is dealt with at the end.
        EXPECT_NE(error, nullptr) << error::debug_string(leased.error());
        // Three forms of the error and the log written so far, so a password in any one of them
        // fails the test.
        for (const std::string& text :
             {error::app_error_display(leased.error()), error::debug_string(leased.error()),
              error::user_message(leased.error()), testutil::read_file(m_log)}) {
            EXPECT_EQ(text.find(password), std::string::npos) << text;
        }
        return error == nullptr ? std::string() : error->message;
    }

    // Has to stay declared before the log's path, which is built from it.
    testutil::TempDir m_dir;
    std::filesystem::path m_log = m_dir.path() / "mysql.log";
};

TEST_F(MySqlLoginTest, WrongPasswordIsRefusedWithoutNamingIt) {
    const std::string password = "Wrong-Secret-4711";
    auto settings = mariadb_root_settings();
    settings.password = password;
    // Creating the pool does not fail on the wrong password; the refusal comes with the first
    // lease.
    const auto pool = create_mysql_pool(settings, 1);
    const std::string message = refused_lease(*pool, password);
    EXPECT_NE(message.find("Access denied for user 'root'"), std::string::npos) << message;
    // The pool here was never given the real password, so it must not turn up in the message
    // either.
    EXPECT_EQ(message.find(k_mariadb_root_password), std::string::npos) << message;
}

// A port nobody listens on refuses at once; a listener that never greets (a hung server) is
// given up after the connect time-out, well before the read time-out.
TEST_F(MySqlLoginTest, UnreachableServerFailsWithinTheConnectTimeout) {
    using Listen = testutil::HeldPort::Listen;
    struct Case {
        const char* what;
        Listen listen;
        const char* text;
    };
    // 2002 is the client library's code for a connection that could not be made, 2013 for one lost
    // while waiting for the server, here for its greeting.
    const Case cases[] = {
        {"nobody listening", Listen::no, "error 2002"},
        {"never greets", Listen::yes, "error 2013"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testutil::HeldPort port(c.listen);
        auto settings = mariadb_root_settings();
        settings.port = port.number();
        // The other limits are 60 seconds, so an end within five can only come from the connect
        // limit.
        const MySqlTimeouts timeouts{.connect = 2s, .read = 60s, .write = 60s, .lease = 60s};
        const auto pool = create_mysql_pool(settings, 1, timeouts);
        const auto start = Clock::now();
        const std::string message = refused_lease(*pool, k_mariadb_root_password);
        const auto took = Clock::now() - start;
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        // The message names the port, which tells the reader which server was tried.
        EXPECT_NE(message.find(std::to_string(settings.port)), std::string::npos) << message;
        // The connect limit of two seconds and three more for a slow machine.
        EXPECT_LT(took, 2s + 3s);
    }
}

// The client programs log in with the password from the environment alone.
TEST(MySqlClientProgramTest, LogInThroughTheEnvironment) {
    struct Case {
        std::vector<std::string> argv;
        const char* expected_output;
    };
    // --no-defaults must be the first option. It keeps the programs from reading option files,
    // which could supply a password of their own. TCP is forced because the clients may otherwise
    // use a local socket and ignore the port.
    const std::vector<std::string> login = {
        "--no-defaults", "--protocol=TCP",
        "--host",        std::string(testutil::k_mariadb_host),
        "--port",        std::to_string(testutil::mariadb_port()),
        "--user",        "root"};
    // Puts the login options right after the program's name, where --no-defaults has to be, and
    // the program's own arguments last.
    auto with_login = [&](std::string program, std::vector<std::string> rest) {
        std::vector<std::string> argv = {std::move(program)};
        argv.insert(argv.end(), login.begin(), login.end());
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    };
    // The bare -- ends the options, so the names after it are taken as names. The expected text
    // need only occur somewhere in the output.
    const Case cases[] = {
        {with_login("mysql", {"--batch", "--skip-column-names", "--execute", "SELECT 1"}), "1\n"},
        {with_login("mysqldump", {"--no-data", "--", "tavo_path", "legacy_codes"}),
         "CREATE TABLE `legacy_codes`"},
        {with_login("mysqlbinlog", {"--read-from-remote-server", "--", "tavo-bin.000001"}),
         "CREATE DATABASE tavo_im"},
    };
    for (const auto& c : cases) {
        const Command command{.argv = c.argv,
                              .env = mysql_client_environment(k_mariadb_root_password)};
        SCOPED_TRACE(describe_command(command));
        // The description of a command is what a log or an error would show, so it may not reveal
        // the environment's password.
        EXPECT_EQ(describe_command(command).find(k_mariadb_root_password), std::string::npos);
        const auto ran = run_process(command, k_generous);
        ASSERT_OK(ran);
        EXPECT_TRUE(ran->success()) << ran->err;
        // On a failure just the first 500 bytes are printed, since a dump or a binary log can be
        // long.
        EXPECT_NE(ran->out.find(c.expected_output), std::string::npos) << ran->out.substr(0, 500);
    }
    // And without it they are refused, so nothing else logged them in.
    const Command refused{.argv = cases[0].argv, .env = mysql_client_environment("wrong")};
    const auto ran = run_process(refused, k_generous);
    ASSERT_OK(ran);
    EXPECT_FALSE(ran->success());
    EXPECT_NE(ran->err.find("Access denied"), std::string::npos) << ran->err;
}

}  // namespace
}  // namespace corlen::infra
