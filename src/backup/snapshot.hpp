// The one moment a backup shows. Several sessions read the tables at once; each reads inside a
// transaction, and all those transactions begin while the server holds its commits, so each sees
// the same committed data whichever tables it reads and however long the reading takes. The hold
// lasts a moment: the sessions' start, the listing of what to dump, and the tables whose engine
// has no transactions (MyISAM, Aria), which are read under it. The application's statements go on
// meanwhile; their commits wait.
//
// Thread safety: a `CommitHold` belongs to the thread that made it, but may be released from
// another one (once the caller knows it is not in use).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "infra/mysql_pool.hpp"

namespace corlen::backup {

// How long taking the hold may wait (for a commit under way, for DDL under way, for another
// backup's hold): what the server's lock wait time-out counts.
inline constexpr int k_commit_hold_wait_seconds = 30;

// Commits held on the server: MariaDB's "BACKUP STAGE BLOCK_COMMIT" (10.4 on), elsewhere
// "FLUSH TABLES WITH READ LOCK", not taken while a statement has run for 5 s or more (the lock
// would wait for it, holding up every write). Both also hold DDL and writes to tables without
// transactions.
class CommitHold {
  public:
    // Takes the hold on a session of `pool`. Fails with the server's refusal (`Internal`: no
    // RELOAD privilege, the wait timed out), `Internal` naming a long statement, or the
    // connection's `MySqlConnection`.
    [[nodiscard]] static error::Result<CommitHold> take(infra::MySqlPool& pool);

    CommitHold(CommitHold&& other) noexcept;
    CommitHold& operator=(CommitHold&&) = delete;
    ~CommitHold();

    // Lets the commits go and logs how long they were held; once only, later calls do nothing.
    void release();

  private:
    CommitHold(infra::MySqlLease lease, bool backup_stage);
    std::optional<infra::MySqlLease> m_lease;
    bool m_backup_stage = false;
    std::chrono::steady_clock::time_point m_since;
};

// A session of `pool` ready to read tables for a backup (rows as stored, times in UTC, SQL mode
// empty) inside a transaction that began now, with a consistent snapshot, and the savepoint the
// table dumps roll back to. Fails as the pool or the server does.
[[nodiscard]] error::Result<infra::MySqlLease> start_snapshot_reader(infra::MySqlPool& pool);

}  // namespace corlen::backup
