// A small pool of connections to one MySQL or MariaDB server (MariaDB Connector/C), for the
// statements the program runs itself and for the statements of dumps it restores; the client
// programs get the password from `mysql_client_environment`.
//
// Thread safety: a pool may be used from many threads at once. Connections are made when a
// caller needs one and none is idle, at most `max_connections` at a time; a caller past the
// limit waits until a lease ends. A lease, and the connection it holds, is used by one thread at
// a time; it may be handed to another thread, and it may outlive its pool (whose connections are
// then closed when the last lease ends).
//
// Secrets: the password is sent to the server only; it never appears in a log, and where a
// server's text holds it (say one quoting a statement) error texts show "<redacted>" instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace corlen::infra {

// How long making a connection (TCP connect and the server's greeting) may take.
inline constexpr std::chrono::seconds k_mysql_connect_timeout{10};
// How long one read or one write on an open connection may wait for the server. A statement that
// sends nothing back for longer, such as a lock wait, fails.
inline constexpr std::chrono::seconds k_mysql_read_timeout{300};
inline constexpr std::chrono::seconds k_mysql_write_timeout{60};
// How long a caller waits for a lease when every connection is in use.
inline constexpr std::chrono::seconds k_mysql_lease_timeout{60};
// The largest packet a connection takes or sends: the most MySQL and MariaDB allow, so a row or a
// statement is never refused on this side for its size (a 16 MiB scan in a LONGBLOB, say).
inline constexpr std::uint32_t k_mysql_max_packet_bytes = 1024U * 1024U * 1024U;

struct MySqlSettings {
    std::string host;  // a name or address, always reached over TCP ("localhost" too)
    std::uint16_t port = 3306;
    std::string user;
    std::string password;
};

// What a pool's connections are made for.
enum class MySqlUse {
    statements,  // the program's own, one at a time
    // Those of an SQL script, as the mysql client sends them: a text the script's delimiter leaves
    // whole may hold several statements, each of which runs.
    scripts,
};

// How the server reads quotes on a session: whether a backslash escapes within a quoted string
// (its SQL mode lacks NO_BACKSLASH_ESCAPES) and whether '"' quotes names (ANSI_QUOTES).
struct MySqlQuoting {
    bool backslash_escapes = true;
    bool ansi_quotes = false;
    bool operator==(const MySqlQuoting&) const = default;
};

// The connection's time-outs are whole seconds, as Connector/C counts them; zero is taken as one.
struct MySqlTimeouts {
    std::chrono::seconds connect = k_mysql_connect_timeout;
    std::chrono::seconds read = k_mysql_read_timeout;
    std::chrono::seconds write = k_mysql_write_timeout;
    std::chrono::milliseconds lease = k_mysql_lease_timeout;
};

// The answer to one statement. Values are the server's text forms (numbers and dates as the
// server prints them), byte for byte, binary columns too; SQL NULL is an absent value. A
// statement without a result set gives no columns and no rows.
struct QueryResult {
    std::vector<std::string> columns;  // the column names (or aliases), in order
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// How a column's values are written back as SQL literals: numbers as the server prints them,
// bits as a hexadecimal literal, anything else as a quoted string of its bytes.
enum class MySqlValueForm { number, bits, text };

struct MySqlColumn {
    std::string name;
    MySqlValueForm form = MySqlValueForm::text;
};

// One row of a streamed result: a value per column, none for SQL NULL. The values stay valid
// until the next row is read.
using MySqlRow = std::span<const std::optional<std::string_view>>;

// Takes a streamed result: its columns once, then each row as it arrives. A failure of either
// stops the reading.
struct MySqlRowSink {
    std::function<error::Result<void>(std::span<const MySqlColumn>)> columns;
    std::function<error::Result<void>(MySqlRow)> row;
};

// One connection to the server and its session. When leased out the session has the character
// set utf8mb4, no current database and otherwise the server's defaults (autocommit on).
//
// Each call runs exactly one statement (several separated by ';' are refused by the server, but on
// a pool for scripts) and reads its whole result into memory. Of a CALL that gives several
// result sets, the first is returned and the rest dropped.
// Errors:
// - the server refused or failed the statement (say a syntax error, an unknown table, a missing
//   privilege): `Internal` with "MySQL error <number> (<SQLSTATE>): <the server's text>"; the
//   connection stays usable;
// - the connection failed (lost, timed out, closed by the server): `MySqlConnection` with
//   "<user>@<host>:<port>: error <number>: <the client's text>"; the session is then unusable and
//   the pool closes it when the lease ends.
class MySqlSession {
  public:
    virtual ~MySqlSession() = default;

    // Runs `sql` and returns its result set (empty for a statement without one).
    [[nodiscard]] virtual error::Result<QueryResult> query(std::string_view sql) = 0;
    // Runs `sql` and returns the server's count of affected rows; a result set is dropped.
    [[nodiscard]] virtual error::Result<std::uint64_t> execute(std::string_view sql) = 0;
    // As `execute`, but the server takes `sql` as one statement also on a session for scripts:
    // a text that holds more (a ';' and another statement after it) is refused whole, as a syntax
    // error, before any of it runs.
    [[nodiscard]] virtual error::Result<std::uint64_t> execute_alone(std::string_view sql) = 0;
    // Runs `sql` and hands its result set to `sink` row by row as the server sends it, so no more
    // than one row is held, and returns how many rows there were. A failure of `sink` is
    // returned as it is; the connection is then unusable, as the rest of the result cannot be
    // passed over cheaply. Errors as `query`; a statement without a result set gives no columns.
    [[nodiscard]] virtual error::Result<std::uint64_t> stream(std::string_view sql,
                                                              const MySqlRowSink& sink) = 0;
    // False once the connection has failed; the pool then closes it instead of keeping it.
    [[nodiscard]] virtual bool usable() const = 0;
    // How the server said after the last statement (or at login) that it reads quotes now.
    [[nodiscard]] virtual MySqlQuoting quoting() const = 0;

    // On a session for scripts: runs `statements`, each a whole statement, one after another in
    // one round trip, and drops their results. Returns how many ran; on failure, with the error
    // of the one after them (as `execute` gives it), after which none ran.
    struct Batch {
        std::size_t ran = 0;
        std::optional<error::AppError> failure;
    };
    [[nodiscard]] virtual Batch execute_batch(std::span<const std::string> statements) = 0;
};

// A connection leased from a pool: it goes back when the lease is destroyed or moved over.
// Giving it back logs in anew on it (one round trip, so a lease's end may wait up to the read
// time-out), which undoes whatever the holder changed in the session: variables, the current
// database, an open transaction (rolled back), locks, temporary tables. A connection that failed,
// or whose new login fails, is closed instead.
class MySqlLease {
  public:
    // Called once, with the session, when the lease ends.
    using GiveBack = std::function<void(std::unique_ptr<MySqlSession>)>;

    MySqlLease(std::unique_ptr<MySqlSession> session, GiveBack give_back);
    MySqlLease(MySqlLease&& other) noexcept = default;
    MySqlLease& operator=(MySqlLease&& other) noexcept;
    MySqlLease(const MySqlLease&) = delete;
    MySqlLease& operator=(const MySqlLease&) = delete;
    ~MySqlLease();

    // The leased session; undefined on a moved-from lease.
    [[nodiscard]] MySqlSession& operator*() const { return *m_session; }
    [[nodiscard]] MySqlSession* operator->() const { return m_session.get(); }

  private:
    void give_back();

    std::unique_ptr<MySqlSession> m_session;
    GiveBack m_give_back;
};

class MySqlPool {
  public:
    virtual ~MySqlPool() = default;

    // A connection for the caller alone until the lease ends: the idle one given back last, if
    // the server still answers on it (one round trip; a dead one is closed and the next tried),
    // else a new one while fewer than `max_connections` are open, else the first one given back
    // within the lease time-out.
    // Fails with `MySqlConnection`: "<user>@<host>:<port>: error <number>: <the client's or
    // server's text>" when a new connection cannot be made (no server there, login refused,
    // time-out), or "no free connection to <user>@<host>:<port> within 60 s (all 4 in use)".
    [[nodiscard]] virtual error::Result<MySqlLease> lease() = 0;

    // `MySqlSession::query` and `execute` on a connection leased for the one call; fail as
    // `lease` and they do.
    [[nodiscard]] error::Result<QueryResult> query(std::string_view sql);
    [[nodiscard]] error::Result<std::uint64_t> execute(std::string_view sql);
};

// A pool for the server of `settings`, holding up to `max_connections` (at least one) open
// connections for `use`. Connects nothing yet; never fails.
[[nodiscard]] std::unique_ptr<MySqlPool> create_mysql_pool(MySqlSettings settings,
                                                           std::size_t max_connections,
                                                           const MySqlTimeouts& timeouts = {},
                                                           MySqlUse use = MySqlUse::statements);

// `name` as a quoted SQL identifier (a database, table, column or routine name): in backquotes,
// each backquote inside doubled. Any name is safe to put into a statement this way; the server
// still refuses names it does not allow (say an empty one).
[[nodiscard]] std::string quote_identifier(std::string_view name);

// `value` as a complete string literal: between single quotes, with backslash, NUL, line feed,
// carriage return and Ctrl-Z written as backslash escapes and single quotes doubled. Exact on a
// session whose sql_mode lacks NO_BACKSLASH_ESCAPES (MySQL's and MariaDB's default); under that
// mode backslashes come out doubled, but the value still cannot end the literal early. Valid for
// utf8mb4 text and for binary data.
[[nodiscard]] std::string quote_string(std::string_view value);
// `quote_string` of `value` appended to `out`, for a statement built piece by piece (a dump's
// rows).
void append_quoted_string(std::string& out, std::string_view value);

// The environment a MySQL client program (mysql, mysqldump, mysqlbinlog) needs to log in with
// `password`, for `Command::env`: MYSQL_PWD, so the password stands on no command line. A
// password in an option file the program reads (~/.my.cnf) wins over it: pass `--no-defaults`
// first to rule that out, and `--protocol=TCP` so "localhost" means TCP as it does here.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> mysql_client_environment(
    std::string_view password);

}  // namespace corlen::infra
