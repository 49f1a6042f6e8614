/*
 * Runs SQL on pooled Connector/C connections and builds quoted SQL text. A lease takes an idle
 * connection that still answers or logs in a new one, and hands it out with a callback that brings
 * it back. When the lease ends, the session is cleared by a fresh login and kept idle, or closed
 * if it failed. The pool state, with its mutex, idle list and count of open connections, is shared
 * by the pool and the leases' callbacks; network calls are made outside that mutex. Statements go
 * through the session wrapper, which turns library errors into the program's errors and notes when
 * a connection may not be kept.
 */
#include "infra/mysql_pool.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <mysql.h>

#include "infra/logging.hpp"

namespace corlen::infra {
namespace {

using Clock = std::chrono::steady_clock;
using error::AppError;
using error::Result;

constexpr std::string_view k_target = "tavo_corlen::infra::mysql";
constexpr unsigned int k_first_client_error = 2000;  // CR_MIN_ERROR: lower numbers are the server's
constexpr std::string_view k_redacted = "<redacted>";

// Also frees a handle from mysql_init whose login failed, so connect() can return early at any
// point.
struct MysqlCloser {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

// Freeing a result from mysql_use_result first reads its unread rows off the connection, which is
// why stream() cancels the connection before it drops a result halfway.
struct ResultFree {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFree>;

// What every connection of a pool is made with; constant after construction.
struct Server {
    MySqlSettings settings;
    MySqlTimeouts timeouts;
    MySqlUse use;
    std::string name;  // user@host:port, for texts

    // The name is formatted from the member, not from the parameter, which has been moved from by
    // then. This relies on settings being declared before name, as members are initialized in
    // order of declaration.
    Server(MySqlSettings settings_, const MySqlTimeouts& timeouts_, MySqlUse use_)
        : settings(std::move(settings_)),
          timeouts(timeouts_),
          use(use_),
          name(fmt::format("{}@{}:{}", settings.user, settings.host, settings.port)) {}
};

// No server text should hold the login password, but one that echoes a statement could.
std::string without_password(std::string text, std::string_view password) {
    // An empty password would match at each position, and as every replacement lengthens the text,
    // the loop below would not end.
    if (password.empty()) {
        return text;
    }
    // The search goes on behind the inserted text, so a password that is itself part of it, say
    // "red", is not found again inside "<redacted>".
    for (auto at = text.find(password); at != std::string::npos;
         at = text.find(password, at + k_redacted.size())) {
        text.replace(at, password.size(), k_redacted);
    }
    return text;
}

// mysql_library_init is not thread-safe, and mysql_init would call it unguarded.
void init_library_once() {
    // Threads that arrive during the first call wait in call_once until it has finished, so none
    // goes on to mysql_init too early.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// IS_NUM also counts the old DECIMAL and the NULL type, so both are excluded by hand and come out
// as text. The newer MYSQL_TYPE_NEWDECIMAL stays a number.
MySqlValueForm value_form(const MYSQL_FIELD& field) {
    if (field.type == MYSQL_TYPE_BIT) {
        return MySqlValueForm::bits;
    }
    // The old DECIMAL type is printed as text; the others are plain numbers.
    return IS_NUM(field.type) && field.type != MYSQL_TYPE_DECIMAL && field.type != MYSQL_TYPE_NULL
               ? MySqlValueForm::number
               : MySqlValueForm::text;
}

// Zero and negative values become 1; without the lower bound, -5 would wrap to a huge unsigned
// number.
unsigned int whole_seconds(std::chrono::seconds value) {
    return static_cast<unsigned int>(std::max<std::chrono::seconds::rep>(value.count(), 1));
}

// Wraps one connection. A method that gets an error from the library must call failure() before
// any other library call, since the handle keeps only the latest error, and failure() also decides
// whether the session stays usable.
class ConnectorSession final : public MySqlSession {
  public:
    ConnectorSession(MysqlHandle mysql, std::shared_ptr<const Server> server)
        : m_mysql(std::move(mysql)), m_server(std::move(server)) {}

    Result<QueryResult> query(std::string_view sql) override {
        ResultHandle result;
        if (auto ran = run(sql, result); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
        QueryResult answer;
        // run() has already told a missing result set from a failed one, so null here means a
        // statement such as an INSERT and the answer stays empty.
        if (!result) {
            return answer;
        }
        const unsigned int width = mysql_num_fields(result.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
        for (unsigned int i = 0; i < width; ++i) {
            answer.columns.emplace_back(fields[i].name, fields[i].name_length);
        }
        while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
            // The lengths belong to the row just fetched and must be asked for again each time.
            // They are needed because a binary value may hold NUL bytes, where a C string would
            // end.
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            auto& values = answer.rows.emplace_back();
            values.reserve(width);
            for (unsigned int i = 0; i < width; ++i) {
                // A null pointer is SQL NULL, while an empty string is a non-null pointer with
                // length 0; the two must stay distinct.
                values.push_back(row[i] == nullptr ? std::nullopt
                                                   : std::optional<std::string>(
                                                         std::in_place, row[i], lengths[i]));
            }
        }
        return answer;
    }

    Result<std::uint64_t> execute(std::string_view sql) override {
        ResultHandle result;
        std::uint64_t affected = 0;
        if (auto ran = run(sql, result, &affected); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
        return affected;
    }

    // Switches the server's multi-statement option off for this one statement and on again
    // afterwards, which costs two more round trips. A session not made for scripts never had the
    // option, so a plain execute() does the same there.
    Result<std::uint64_t> execute_alone(std::string_view sql) override {
        if (m_server->use != MySqlUse::scripts) {
            return execute(sql);
        }
        MYSQL* mysql = m_mysql.get();
        if (mysql_set_server_option(mysql, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
            return std::unexpected(failure());
        }
        auto ran = execute(sql);
        // The option is switched back on even when the statement failed, but then the statement's
        // own error is the one returned.
        if (mysql_set_server_option(mysql, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0 && ran) {
            return std::unexpected(failure());
        }
        return ran;
    }

    // Uses mysql_use_result, which leaves the rows on the wire until they are fetched. The
    // connection can therefore take no other statement until the result is read to its end, so the
    // sink must not run one on this same session.
    Result<std::uint64_t> stream(std::string_view sql, const MySqlRowSink& sink) override {
        MYSQL* mysql = m_mysql.get();
        if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
            return std::unexpected(failure());
        }
        ResultHandle result(mysql_use_result(mysql));
        // Null has two meanings: with a field count of 0 the statement had no result set,
        // otherwise the result could not be opened.
        if (!result) {
            if (mysql_field_count(mysql) != 0) {
                return std::unexpected(failure());
            }
            return 0;
        }
        const unsigned int width = mysql_num_fields(result.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
        std::vector<MySqlColumn> columns;
        columns.reserve(width);
        for (unsigned int i = 0; i < width; ++i) {
            columns.push_back(
                {std::string(fields[i].name, fields[i].name_length), value_form(fields[i])});
        }
        const auto abandon = [&](AppError error) -> Result<std::uint64_t> {
            // Reading the rest of a large table only to drop it could take long.
            m_usable = false;
            // After the cancel, reads on the connection fail at once, so freeing the result does
            // not wait for the remaining rows. The order matters: reset() first would read them
            // all.
            mariadb_cancel(mysql);
            result.reset();
            return std::unexpected(std::move(error));
        };
        // The columns callback may be left empty; the row callback is called unchecked and must be
        // set whenever rows can come.
        if (sink.columns) {
            if (auto taken = sink.columns(columns); !taken) {
                return abandon(std::move(taken.error()));
            }
        }
        // One buffer serves all rows. Its views point into the library's memory for the current
        // row, so a sink that keeps a value must copy it.
        std::vector<std::optional<std::string_view>> values(width);
        std::uint64_t rows = 0;
        while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            for (unsigned int i = 0; i < width; ++i) {
                values[i] = row[i] == nullptr ? std::nullopt
                                              : std::optional<std::string_view>(std::in_place,
                                                                                row[i], lengths[i]);
            }
            ++rows;
            if (auto taken = sink.row(values); !taken) {
                return abandon(std::move(taken.error()));
            }
        }
        // The end of the rows, or a failure while they came.
        if (mysql_errno(mysql) != 0) {
            return std::unexpected(failure());
        }
        result.reset();
        while (mysql_more_results(mysql)) {
            // mysql_next_result gives 0 for another result, -1 for none and a positive number for
            // an error, so only the last counts as a failure.
            if (mysql_next_result(mysql) > 0) {
                return std::unexpected(failure());
            }
            ResultHandle extra(mysql_store_result(mysql));
        }
        return rows;
    }

    bool usable() const override { return m_usable; }

    // Sends the statements as one text, so "A" and "B" go out as "A;\nB", and then collects the
    // results in order. The server stops at the first statement that fails.
    Batch execute_batch(std::span<const std::string> statements) override {
        std::string text;
        for (const std::string& statement : statements) {
            text += text.empty() ? "" : ";\n";
            text += statement;
        }
        MYSQL* mysql = m_mysql.get();
        // An error at this point belongs to the first statement or to the sending itself, so
        // nothing is counted as run.
        if (mysql_real_query(mysql, text.data(), text.size()) != 0) {
            return {0, failure()};
        }
        // Here ran is the number of the result being read. With three INSERTs of which the second
        // fails, the first result is stored with ran = 1, mysql_next_result then reports the
        // error, and {1, error} is returned. If storing a result fails, that one is not counted,
        // hence ran - 1 below.
        for (std::size_t ran = 1;; ++ran) {
            ResultHandle result(mysql_store_result(mysql));
            if (!result && mysql_field_count(mysql) != 0) {
                return {ran - 1, failure()};
            }
            if (!mysql_more_results(mysql)) {
                return {ran, std::nullopt};
            }
            if (mysql_next_result(mysql) > 0) {
                return {ran, failure()};
            }
        }
    }

    MySqlQuoting quoting() const override {
        unsigned int status = 0;
        // Reads the status flags the client library keeps from the server's last reply, so this
        // costs no round trip. The first flag says that backslashes do not escape, hence the
        // inverted test.
        mariadb_get_infov(m_mysql.get(), MARIADB_CONNECTION_SERVER_STATUS, &status);
        return {(status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0,
                (status & SERVER_STATUS_ANSI_QUOTES) != 0};
    }

    // Ends whatever the holder left behind: transaction, locks (a global read lock too),
    // variables, temporary tables, the current database, the character set. A new login, as
    // COM_RESET_CONNECTION would keep the current database.
    [[nodiscard]] bool clear_session() {
        // The null database argument leaves the session without a current one. On false the
        // connection is in no known state and must be closed, as give_back() does.
        const MySqlSettings& settings = m_server->settings;
        return mysql_change_user(m_mysql.get(), settings.user.c_str(), settings.password.c_str(),
                                 nullptr) == 0;
    }

    // Whether the server still answers; false for a connection it closed while idle.
    [[nodiscard]] bool alive() { return mysql_ping(m_mysql.get()) == 0; }

    [[nodiscard]] unsigned long id() const { return mysql_thread_id(m_mysql.get()); }

  private:
    // Runs `sql` and stores its first result set in `result` (null for none); further results,
    // as a CALL gives, are read and dropped so the connection is ready for the next statement.
    Result<void> run(std::string_view sql, ResultHandle& result,
                     std::uint64_t* affected = nullptr) {
        MYSQL* mysql = m_mysql.get();
        // The length is passed along, so the text needs no terminating NUL and may hold NUL bytes.
        if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
            return std::unexpected(failure());
        }
        result.reset(mysql_store_result(mysql));
        // A null result is an error only if the statement should have had columns; without them it
        // simply gave no result set.
        if (!result && mysql_field_count(mysql) != 0) {
            return std::unexpected(failure());
        }
        // Must be read before the loop below, as moving to the next result replaces the count.
        if (affected != nullptr) {
            *affected = mysql_affected_rows(mysql);
        }
        // Results left unread would make the next statement on this connection fail as out of
        // sync.
        while (mysql_more_results(mysql)) {
            if (mysql_next_result(mysql) > 0) {
                return std::unexpected(failure());
            }
            ResultHandle extra(mysql_store_result(mysql));
            if (!extra && mysql_field_count(mysql) != 0) {
                return std::unexpected(failure());
            }
        }
        return {};
    }

    // The error of the last call. Errors the client library reports are failures of the
    // connection itself, so it is not used again.
    AppError failure() {
        MYSQL* mysql = m_mysql.get();
        const unsigned int number = mysql_errno(mysql);
        std::string text = without_password(mysql_error(mysql), m_server->settings.password);
        // For example, 1064 (a syntax error) becomes Internal and the session goes on, while 2013
        // (connection lost during a query) becomes MySqlConnection and marks the session unusable.
        if (number >= k_first_client_error) {
            m_usable = false;
            return error::MySqlConnection{
                fmt::format("{}: error {}: {}", m_server->name, number, text)};
        }
        return error::Internal{
            fmt::format("MySQL error {} ({}): {}", number, mysql_sqlstate(mysql), text)};
    }

    MysqlHandle m_mysql;
    // Shared, so the login data needed by clear_session() and failure() is still there when the
    // pool is gone.
    std::shared_ptr<const Server> m_server;
    // Goes from true to false only; a failed session is never revived, but closed when it is given
    // back.
    bool m_usable = true;
};

Result<std::unique_ptr<ConnectorSession>> connect(const std::shared_ptr<const Server>& server) {
    init_library_once();
    // Owned from the start, so each return below also closes the handle.
    MysqlHandle mysql(mysql_init(nullptr));
    if (!mysql) {
        return std::unexpected(
            error::MySqlConnection{fmt::format("{}: out of memory", server->name)});
    }
    const unsigned int connect_timeout = whole_seconds(server->timeouts.connect);
    const unsigned int read_timeout = whole_seconds(server->timeouts.read);
    const unsigned int write_timeout = whole_seconds(server->timeouts.write);
    // A host and a port mean TCP, "localhost" too, which the library would take for its socket.
    const unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
    // In utf8mb4 no byte of a multi-byte character equals a quote or a backslash, which lets
    // append_quoted_string() work byte by byte.
    mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned long max_packet = k_mysql_max_packet_bytes;
    mysql_options(mysql.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
    // Every argument is given, so nothing is taken from MYSQL_PWD, MYSQL_HOST and the like.
    const MySqlSettings& settings = server->settings;
    // Without this flag the server refuses a text with several statements, so execute_batch()
    // needs a pool made for scripts.
    const unsigned long flags = server->use == MySqlUse::scripts ? CLIENT_MULTI_STATEMENTS : 0;
    if (mysql_real_connect(mysql.get(), settings.host.c_str(), settings.user.c_str(),
                           settings.password.c_str(), nullptr, settings.port, nullptr,
                           flags) == nullptr) {
        return std::unexpected(error::MySqlConnection{
            fmt::format("{}: error {}: {}", server->name, mysql_errno(mysql.get()),
                        without_password(mysql_error(mysql.get()), settings.password))});
    }
    return std::make_unique<ConnectorSession>(std::move(mysql), server);
}

// Shared by the pool and its leases, so a lease may outlive the pool.
class PoolState : public std::enable_shared_from_this<PoolState> {
  public:
    // A limit of 0 is raised to 1, since otherwise each lease would only wait and time out.
    PoolState(std::shared_ptr<const Server> server, std::size_t max_connections)
        : m_server(std::move(server)), m_max(std::max<std::size_t>(max_connections, 1)) {}

    Result<MySqlLease> lease() {
        // Set once for all rounds of the loop, so finding dead connections does not restart the
        // wait. It bounds the wait for a free place only, not the ping or the login that follows.
        const auto deadline = Clock::now() + m_server->timeouts.lease;
        for (;;) {
            std::unique_lock lock(m_mutex);
            // The condition is tested before waiting and once more at the time-out, so a place
            // that is free by then is still taken.
            if (!m_freed.wait_until(lock, deadline,
                                    [this] { return !m_idle.empty() || m_open < m_max; })) {
                return std::unexpected(error::MySqlConnection{fmt::format(
                    "no free connection to {} within {:g} s (all {} in use)", m_server->name,
                    std::chrono::duration<double>(m_server->timeouts.lease).count(), m_max)});
            }
            // The place is counted before the mutex is released, so callers connecting at the same
            // moment cannot exceed the limit together. With a limit of 4 and 3 open, one caller
            // makes it 4 and the next one waits.
            if (m_idle.empty()) {
                ++m_open;
                lock.unlock();
                return open_new();
            }
            std::unique_ptr<ConnectorSession> session = std::move(m_idle.back());
            m_idle.pop_back();
            // The session has left the idle list but still counts in m_open. The ping is a round
            // trip, so it runs without the mutex and holds up no other caller.
            lock.unlock();
            if (session->alive()) {
                return make_lease(std::move(session));
            }
            // Closed by the server while idle (wait_timeout, a restart): try the next one.
            log::debug(k_target, "Dropping a dead connection to {}", m_server->name);
            // Closed before its place is given up, so another thread cannot open a connection
            // beyond the limit in between.
            session.reset();
            forget_one();
        }
    }

  private:
    // Expects the caller to have counted the new connection in m_open already; a failed login
    // takes that count back and wakes a waiting caller.
    Result<MySqlLease> open_new() {
        auto made = connect(m_server);
        if (!made) {
            forget_one();
            return std::unexpected(std::move(made.error()));
        }
        log::debug(k_target, "Connected to {} (connection {})", m_server->name, (*made)->id());
        return make_lease(std::move(*made));
    }

    // The callback holds a share of this state, which keeps it alive until the lease is gone.
    // shared_from_this() requires that a shared_ptr owns the state, as create_mysql_pool()
    // arranges.
    MySqlLease make_lease(std::unique_ptr<ConnectorSession> session) {
        return MySqlLease(std::move(session),
                          [state = shared_from_this()](std::unique_ptr<MySqlSession> returned) {
                              state->give_back(std::move(returned));
                          });
    }

    // `returned` is one of ours: only `make_lease` hands sessions out. Its session is reset
    // now rather than at the next lease, so locks the holder left are not kept while it idles.
    void give_back(std::unique_ptr<MySqlSession> returned) {
        std::unique_ptr<ConnectorSession> session(
            static_cast<ConnectorSession*>(returned.release()));
        // A session that has failed is not asked to log in again. The login is done before the
        // mutex is taken, as it may take long.
        if (!session->usable() || !session->clear_session()) {
            session.reset();
            forget_one();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            // m_open stays as it is, because an idle connection still counts as open.
            m_idle.push_back(std::move(session));
        }
        m_freed.notify_one();
    }

    // A connection closed, or one that was never made: room for a new one.
    void forget_one() {
        {
            std::lock_guard lock(m_mutex);
            --m_open;
        }
        m_freed.notify_one();
    }

    // Constant after construction.
    const std::shared_ptr<const Server> m_server;
    const std::size_t m_max;

    // State below is protected by `m_mutex`.
    std::mutex m_mutex;
    std::condition_variable m_freed;  // an idle connection, or room for a new one
    // Holds only sessions that clear_session() has reset, so lease() needs no more than a ping
    // before handing one out.
    std::vector<std::unique_ptr<ConnectorSession>> m_idle;  // the last given back at the end
    // Never below the size of m_idle nor above m_max. Each increment is matched by one
    // forget_one() once that connection is closed or could not be made.
    std::size_t m_open = 0;                                 // idle, leased and being made
};

class ConnectorPool final : public MySqlPool {
  public:
    explicit ConnectorPool(std::shared_ptr<PoolState> state) : m_state(std::move(state)) {}

    Result<MySqlLease> lease() override { return m_state->lease(); }

  private:
    std::shared_ptr<PoolState> m_state;
};

}  // namespace

MySqlLease::MySqlLease(std::unique_ptr<MySqlSession> session, GiveBack give_back)
    : m_session(std::move(session)), m_give_back(std::move(give_back)) {}

MySqlLease& MySqlLease::operator=(MySqlLease&& other) noexcept {
    // Moving a lease onto itself must leave it alone, or it would give back the very session it is
    // to keep. Otherwise the held session goes back first; merely overwriting it would close the
    // connection without lowering the pool's count.
    if (this != &other) {
        give_back();
        m_session = std::move(other.m_session);
        m_give_back = std::move(other.m_give_back);
    }
    return *this;
}

MySqlLease::~MySqlLease() {
    give_back();
}

// A moved-from lease has no session; its moved-from function is never called.
void MySqlLease::give_back() {
    // The session itself marks whether something is still to be given back, so the callback runs
    // at most once per session.
    if (m_session) {
        m_give_back(std::move(m_session));
        m_session.reset();
    }
}

Result<QueryResult> MySqlPool::query(std::string_view sql) {
    auto leased = lease();
    if (!leased) {
        return std::unexpected(std::move(leased.error()));
    }
    // The result owns its strings and stays valid after the lease ends on return. Session changes
    // do not outlast the call, so a SET or an open transaction has no effect on the next one.
    return (*leased)->query(sql);
}

Result<std::uint64_t> MySqlPool::execute(std::string_view sql) {
    auto leased = lease();
    if (!leased) {
        return std::unexpected(std::move(leased.error()));
    }
    return (*leased)->execute(sql);
}

std::unique_ptr<MySqlPool> create_mysql_pool(MySqlSettings settings, std::size_t max_connections,
                                             const MySqlTimeouts& timeouts, MySqlUse use) {
    auto server = std::make_shared<const Server>(std::move(settings), timeouts, use);
    return std::make_unique<ConnectorPool>(
        std::make_shared<PoolState>(std::move(server), max_connections));
}

std::string quote_identifier(std::string_view name) {
    std::string quoted = "`";
    for (const char c : name) {
        quoted += c;
        // The second backquote keeps the name from ending early: a`b becomes `a``b`.
        if (c == '`') {
            quoted += '`';
        }
    }
    quoted += '`';
    return quoted;
}

void append_quoted_string(std::string& out, std::string_view value) {
    // Built at compile time and indexed by byte value. The lookup casts to unsigned char, as a
    // plain char may be negative for bytes from 0x80 up.
    static constexpr std::array<bool, 256> k_escaped = [] {
        std::array<bool, 256> table{};
        // Each byte listed here needs its own case in the switch below, except the backslash: a
        // byte added only here would be written as two backslashes.
        for (const unsigned char c : {'\0', '\n', '\r', '\\', '\'', '\x1a'}) {
            table[c] = true;
        }
        return table;
    }();
    out += '\'';
    const char* at = value.data();
    const char* const end = at + value.size();
    while (at < end) {
        // Runs of plain bytes, which are most of a row, go in whole.
        const char* run = at;
        while (at < end && !k_escaped[static_cast<unsigned char>(*at)]) {
            ++at;
        }
        // The run is empty when two special bytes follow each other, and then nothing is appended.
        // For it's, the run "it" goes in first, then the doubled quote, then the run "s".
        out.append(run, static_cast<std::size_t>(at - run));
        if (at == end) {
            break;
        }
        switch (*at) {
            case '\0':
                out += "\\0";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\x1a':
                out += "\\Z";
                break;
            case '\'':
                // Doubled instead of escaped with a backslash, so the quote stays inside the
                // literal whichever way the server treats backslashes.
                out += "''";
                break;
            default:  // a backslash
                out += "\\\\";
                break;
        }
        ++at;
    }
    out += '\'';
}

std::string quote_string(std::string_view value) {
    std::string quoted;
    // Exact for a value with nothing to escape: its bytes and the two quotes. Each escaped byte
    // adds one more, for which the string may grow.
    quoted.reserve(value.size() + 2);
    append_quoted_string(quoted, value);
    return quoted;
}

std::vector<std::pair<std::string, std::string>> mysql_client_environment(
    std::string_view password) {
    return {{"MYSQL_PWD", std::string(password)}};
}

}  // namespace corlen::infra
