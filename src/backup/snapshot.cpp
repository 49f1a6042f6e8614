#include "backup/snapshot.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backup/table_dump.hpp"
#include "infra/logging.hpp"

namespace corlen::backup {
namespace {

constexpr std::string_view k_target = "tavo_corlen::backup";
// A reader's statements wait at most this long for the server to take what it sends: a large
// row, or compression that falls behind for a while, must not end the dump.
constexpr int k_reader_net_seconds = 3600;
// A statement running this long keeps the backup from taking a global read lock.
constexpr int k_long_statement_seconds = 5;

// Whether the server is MariaDB 10.4 or later, which has BACKUP STAGE.
bool has_backup_stage(infra::MySqlSession& session) {
    const auto version = session.query("SELECT VERSION()");
    if (!version || version->rows.empty() || version->rows[0].empty() || !version->rows[0][0]) {
        return false;
    }
    const std::string& text = *version->rows[0][0];
    if (text.find("MariaDB") == std::string::npos) {
        return false;
    }
    int major = 0;
    int minor = 0;
    const char* end = text.data() + text.size();
    const auto first = std::from_chars(text.data(), end, major);
    if (first.ec != std::errc{} || first.ptr == end || *first.ptr != '.') {
        return false;
    }
    std::from_chars(first.ptr + 1, end, minor);
    return major > 10 || (major == 10 && minor >= 4);
}

// A statement that has run for `k_long_statement_seconds` or more: its connection and seconds.
std::optional<std::pair<std::string, std::string>> long_statement(infra::MySqlSession& session) {
    const auto found = session.query(
        fmt::format("SELECT ID, TIME FROM INFORMATION_SCHEMA.PROCESSLIST WHERE COMMAND = 'Query' "
                    "AND TIME >= {} AND ID <> CONNECTION_ID() ORDER BY TIME DESC LIMIT 1",
                    k_long_statement_seconds));
    if (!found || found->rows.empty() || found->rows[0].size() < 2) {
        return std::nullopt;
    }
    return std::pair(found->rows[0][0].value_or("?"), found->rows[0][1].value_or("?"));
}

}  // namespace

CommitHold::CommitHold(infra::MySqlLease lease, bool backup_stage)
    : m_lease(std::move(lease)),
      m_backup_stage(backup_stage),
      m_since(std::chrono::steady_clock::now()) {}

CommitHold::CommitHold(CommitHold&& other) noexcept
    : m_lease(std::exchange(other.m_lease, std::nullopt)),
      m_backup_stage(other.m_backup_stage),
      m_since(other.m_since) {}

CommitHold::~CommitHold() {
    release();
}

error::Result<CommitHold> CommitHold::take(infra::MySqlPool& pool) {
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(std::move(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    if (auto wait = session.execute(
            fmt::format("SET SESSION lock_wait_timeout = {}", k_commit_hold_wait_seconds));
        !wait) {
        return std::unexpected(std::move(wait.error()));
    }
    const bool backup_stage = has_backup_stage(session);
    if (backup_stage) {
        if (auto started = session.execute("BACKUP STAGE START"); !started) {
            return std::unexpected(std::move(started.error()));
        }
        if (auto held = session.execute("BACKUP STAGE BLOCK_COMMIT"); !held) {
            (void)session.execute("BACKUP STAGE END");
            return std::unexpected(std::move(held.error()));
        }
    } else {
        // The global read lock first waits for every statement under way to end, and holds up
        // every write meanwhile: behind a long statement the application would stall.
        if (auto busy = long_statement(session)) {
            return std::unexpected(error::Internal{
                fmt::format("a statement has run for {} s (connection {}): the global read lock "
                            "would hold up every write until it ends",
                            busy->second, busy->first)});
        }
        if (auto held = session.execute("FLUSH TABLES WITH READ LOCK"); !held) {
            return std::unexpected(std::move(held.error()));
        }
    }
    return CommitHold(std::move(*lease), backup_stage);
}

void CommitHold::release() {
    if (!m_lease) {
        return;
    }
    // Given back, the session is reset anyway, which ends the hold; said here so it ends now.
    if (auto ended = (*m_lease)->execute(m_backup_stage ? "BACKUP STAGE END" : "UNLOCK TABLES");
        !ended) {
        infra::log::debug(k_target, "Ending the commit hold: {}", ended.error());
    }
    m_lease.reset();
    const std::chrono::duration<double> held = std::chrono::steady_clock::now() - m_since;
    infra::log::info(k_target, "The server's commits were held for {:.2f} s", held.count());
}

error::Result<infra::MySqlLease> start_snapshot_reader(infra::MySqlPool& pool) {
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(std::move(lease.error()));
    }
    infra::MySqlSession& session = **lease;
    const std::string statements[] = {
        // SHOW CREATE quotes names with backquotes and leaves nothing out under an empty mode;
        // times come in UTC, so a TIMESTAMP reads the same back in any zone.
        fmt::format("SET SESSION sql_mode = '', time_zone = '+00:00', "
                    "character_set_results = binary, net_write_timeout = {0}, "
                    "net_read_timeout = {0}",
                    k_reader_net_seconds),
        "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
        "START TRANSACTION /*!40100 WITH CONSISTENT SNAPSHOT */",
        fmt::format("SAVEPOINT {}", k_table_savepoint),
    };
    // A reader writes nothing. With binary logging off for its session, rolling back to the
    // savepoint after a table gives the table's metadata lock back; otherwise MariaDB keeps it to
    // the end of the transaction, and DDL on a table already dumped waits for the whole backup.
    // Only a login with SUPER or BINLOG ADMIN may; without, the locks are just kept longer.
    if (auto unlogged = session.execute("SET SESSION sql_log_bin = 0"); !unlogged) {
        infra::log::debug(k_target, "Table locks kept to the end of the backup: {}",
                          unlogged.error());
    }
    for (const std::string& statement : statements) {
        if (auto ran = session.execute(statement); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
    }
    return std::move(*lease);
}

}  // namespace corlen::backup
