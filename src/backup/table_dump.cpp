#include "backup/table_dump.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "backup/dump.hpp"
#include "backup/dump_splitter.hpp"
#include "infra/logging.hpp"
#include "infra/parallel.hpp"
#include "infra/process.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_target = "tavo_corlen::backup";
constexpr auto k_tool_timeout = 6h;  // one table's dump; generous, but never for ever
// Tables of one database that one mysqldump run dumps: enough runs to keep the workers busy
// and share out large tables, each sparing a process start and a connection per table.
constexpr std::size_t k_max_batch_tables = 16;

error::AppError stopped() {
    return error::Io{std::make_error_code(std::errc::operation_canceled), "the backup stopped"};
}

// The mysqldump command line for `tables` of `db`, locally or in the MySQL container; its
// password in MYSQL_PWD. The names come from the server, so after "--" they can only ever be
// names.
error::Result<infra::Command> dump_command(const config::CorlenConfig& config, bool partial,
                                           const std::string& db,
                                           const std::vector<std::string>& tables,
                                           std::string& start_failure) {
    infra::Command command;
    if (mysqldump_available()) {
        command.argv = {"mysqldump",
                        fmt::format("-h{}", config.mysql_host),
                        fmt::format("-P{}", config.mysql_port),
                        fmt::format("-u{}", config.mysql_user),
                        "--skip-triggers",
                        "--single-transaction"};
        std::erase_if(command.argv, [](const std::string& a) { return !is_not_password_arg(a); });
        start_failure = "Failed to run mysqldump";
    } else {
        const auto container = find_mysql_container();
        if (!container) {
            return std::unexpected(error::MySqlConnection{
                "mysqldump not found locally and no running MySQL Docker container found. "
                "Install mysql-client or ensure the MySQL container is running."});
        }
        infra::log::info(k_target, "Using docker exec on container '{}' for mysqldump", *container);
        command.argv = {"docker",
                        "exec",
                        "-i",
                        "-e",
                        "MYSQL_PWD",
                        *container,
                        "sh",
                        "-c",
                        std::string(k_stop_with_stdin_script),
                        "sh",
                        "mysqldump",
                        fmt::format("-u{}", config.mysql_user),
                        "--skip-triggers",
                        "--single-transaction"};
        command.hold_stdin_open = true;
        start_failure = "Failed to run docker exec mysqldump";
    }
    // Restores load several tables at once: a table locked for its rows (mysqldump's default)
    // fails its inserts once another load creates a table whose foreign key points at it.
    command.argv.emplace_back("--skip-add-locks");
    // Rows as the columns hold them, in no character set of the connection: nothing is converted
    // on the way out or back in, on either side, and the file says so ("SET NAMES binary"). The
    // tables' definitions still come under the character set of their names.
    command.argv.emplace_back("--default-character-set=binary");
    if (partial) {
        command.argv.emplace_back("--no-data");
    }
    command.argv.emplace_back("--");
    command.argv.push_back(db);
    command.argv.insert(command.argv.end(), tables.begin(), tables.end());
    set_mysql_pwd_env(command, config.mysql_password);
    return command;
}

// Runs mysqldump over `tables` of `db`, its output going to `output` as it comes. Kept apart
// from the tool's own failure, `output`'s error is what is returned when it fails.
error::Result<void> run_dump(const config::CorlenConfig& config, bool partial,
                             const std::string& db, const std::vector<std::string>& tables,
                             const std::function<error::Result<void>(std::string_view)>& output,
                             std::stop_token stop) {
    std::string start_failure;
    auto command = dump_command(config, partial, db, tables, start_failure);
    if (!command) {
        return std::unexpected(std::move(command.error()));
    }
    std::optional<error::AppError> output_failure;
    command->on_stdout = [&](std::string_view piece) -> error::Result<void> {
        auto taken = stop.stop_requested() ? std::unexpected(stopped()) : output(piece);
        if (!taken) {
            output_failure = taken.error();
        }
        return taken;
    };
    const std::string failure = tables.size() == 1
                                    ? fmt::format("mysqldump failed for {}.{}", db, tables[0])
                                    : fmt::format("mysqldump failed for {}", db);
    auto ran = run_mysql_tool(*command, start_failure, failure, k_tool_timeout);
    if (output_failure) {
        return std::unexpected(std::move(*output_failure));
    }
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return {};
}

// Batches of tables of one database, each of at most `most` tables and, when their sizes are
// known, of at most a share of the whole (a larger table alone), so that no run holds a large part
// of the data while the others are done. The largest batches come first: the longest dumps start
// at once and the rest fill in around them.
std::vector<std::vector<std::size_t>> make_batches(const std::vector<TableDump>& tables,
                                                   std::size_t most) {
    std::uint64_t total = 0;
    std::vector<std::string_view> databases;
    for (const TableDump& table : tables) {
        total += table.size;
        if (std::find(databases.begin(), databases.end(), table.db) == databases.end()) {
            databases.push_back(table.db);
        }
    }
    const std::uint64_t share =
        total / (2 * std::max<std::size_t>(parallel_dump_runs(tables.size()), 1));
    std::vector<std::vector<std::size_t>> batches;
    std::vector<std::uint64_t> sizes;
    for (const std::string_view database : databases) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (tables[i].db == database) {
                members.push_back(i);
            }
        }
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            return tables[a].size > tables[b].size;
        });
        const std::size_t first = batches.size();
        for (const std::size_t i : members) {
            if (batches.size() == first || batches.back().size() == most ||
                sizes.back() + tables[i].size > share) {
                batches.emplace_back();
                sizes.push_back(0);
            }
            batches.back().push_back(i);
            sizes.back() += tables[i].size;
        }
    }
    std::vector<std::size_t> order(batches.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    std::vector<std::vector<std::size_t>> sorted;
    for (const std::size_t i : order) {
        sorted.push_back(std::move(batches[i]));
    }
    return sorted;
}

}  // namespace

struct TableDumps::State {
    State(const config::CorlenConfig& config, bool structure_only, std::vector<TableDump> dumps,
          TableDone on_done)
        : partial(structure_only),
          tables(std::move(dumps)),
          done(std::move(on_done)),
          results(tables.size()),
          batches(make_batches(tables, batch_size(tables.size()))),
          pool(compression_threads(parallel_dump_runs(batches.size()))),
          jobs(batches.size(), parallel_dump_runs(batches.size()),
               [this, &config](std::size_t i, std::stop_token stop) {
                   dump_batch_or_each(config, batches[i], stop);
               }) {}

    // Enough batches for two per worker.
    static std::size_t batch_size(std::size_t count) {
        const std::size_t batches = 2 * parallel_dump_runs(count);
        return std::clamp<std::size_t>((count + batches - 1) / std::max<std::size_t>(batches, 1), 1,
                                       k_max_batch_tables);
    }

    // Hands the complete dump of table `index` on; its outcome is what `done` says.
    error::Result<void> complete(std::size_t index, infra::DeflateFile& file) {
        auto finished = file.finish();
        error::Result<void> outcome;
        if (finished) {
            outcome = done(index, *finished);
            std::error_code ignored;
            std::filesystem::remove(finished->path, ignored);
        } else {
            outcome = std::unexpected(std::move(finished.error()));
        }
        results[index] = outcome;
        return outcome;
    }

    void dump_table(const config::CorlenConfig& config, std::size_t index, std::stop_token stop) {
        const TableDump& dump = tables[index];
        auto file = infra::DeflateFile::create(dump.output, infra::FileAccess::private_, pool);
        if (!file) {
            results[index] = std::unexpected(std::move(file.error()));
            return;
        }
        if (auto dumped = run_dump(
                config, partial, dump.db, {dump.table},
                [&](std::string_view piece) { return file->write(piece); }, stop);
            !dumped) {
            results[index] = std::unexpected(std::move(dumped.error()));
            return;
        }
        static_cast<void>(complete(index, *file));
    }

    // Dumps `batch` (tables of one database) in one run, split into a file per table, each
    // handed on once the next one's part begins. The tables it did not complete (a table the
    // tool refused, an output of another form) keep no outcome: they are dumped alone.
    void dump_batch(const config::CorlenConfig& config, const std::vector<std::size_t>& batch,
                    std::stop_token stop) {
        std::vector<std::string> names;
        for (const std::size_t index : batch) {
            names.push_back(tables[index].table);
        }
        std::optional<infra::DeflateFile> file;
        std::size_t current = 0;  // the table of `file` in the batch
        const auto close_current = [&]() -> error::Result<void> {
            if (!file) {
                return {};
            }
            auto completed = complete(batch[current], *file);
            file.reset();
            return completed;
        };
        DumpSplitter splitter(
            names, [&](std::size_t table, std::string_view bytes) -> error::Result<void> {
                if (!file || table != current) {
                    if (auto closed = close_current(); !closed) {
                        return closed;
                    }
                    auto created = infra::DeflateFile::create(tables[batch[table]].output,
                                                              infra::FileAccess::private_, pool);
                    if (!created) {
                        return std::unexpected(std::move(created.error()));
                    }
                    file = std::move(*created);
                    current = table;
                }
                return file->write(bytes);
            });
        auto dumped = run_dump(
            config, partial, tables[batch.front()].db, names,
            [&](std::string_view piece) { return splitter.feed(piece); }, stop);
        if (dumped) {
            dumped = splitter.finish();
        }
        if (dumped) {
            dumped = close_current();
        }
        if (!dumped) {
            infra::log::debug(k_target, "Dumping the rest of a batch of {} one by one: {}",
                              tables[batch.front()].db, dumped.error());
        }
        // An unfinished file is removed as it goes.
    }

    void dump_batch_or_each(const config::CorlenConfig& config,
                            const std::vector<std::size_t>& batch, std::stop_token stop) {
        if (batch.size() > 1) {
            dump_batch(config, batch, stop);
        }
        for (const std::size_t index : batch) {
            if (stop.stop_requested()) {
                return;
            }
            if (!results[index]) {
                dump_table(config, index, stop);
            }
        }
    }

    const bool partial;
    const std::vector<TableDump> tables;
    const TableDone done;
    // One slot per table, written by the one job that dumps it.
    std::vector<std::optional<error::Result<void>>> results;
    const std::vector<std::vector<std::size_t>> batches;
    infra::DeflatePool pool;
    infra::ParallelJobs jobs;  // last: its threads use the members above
};

TableDumps::TableDumps(const config::CorlenConfig& config, config::BackupType type,
                       std::vector<TableDump> tables, TableDone done)
    : m_state(std::make_unique<State>(config, type == config::BackupType::partial,
                                      std::move(tables), std::move(done))) {}

TableDumps::~TableDumps() = default;

std::vector<error::Result<void>> TableDumps::wait() {
    m_state->jobs.wait();
    std::vector<error::Result<void>> outcomes;
    outcomes.reserve(m_state->results.size());
    for (auto& result : m_state->results) {
        if (result) {
            outcomes.push_back(std::move(*result));
        } else {
            outcomes.push_back(std::unexpected(stopped()));
        }
    }
    return outcomes;
}

}  // namespace corlen::backup
