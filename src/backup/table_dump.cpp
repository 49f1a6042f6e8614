#include "backup/table_dump.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backup/object_names.hpp"
#include "infra/logging.hpp"

namespace corlen::backup {
namespace {

constexpr std::string_view k_target = "tavo_corlen::backup";
// A statement of rows ends once it holds this much, as mysqldump's do: small enough for any
// server's packet limit, large enough that a statement's own cost does not count. A row larger
// than this is a statement of its own.
constexpr std::size_t k_statement_bytes = 1024 * 1024;
constexpr std::size_t k_max_dump_runs = 4;

error::AppError stopped() {
    return error::Io{std::make_error_code(std::errc::operation_canceled), "the backup stopped"};
}

// A number as the server printed it, unless it is not one (a server may print "inf").
bool plain_number(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    const char c = value.front();
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

void append_hex(std::string& out, std::string_view value) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    if (value.empty()) {
        out += "b''";
        return;
    }
    out += "0x";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        out += k_digits[byte >> 4];
        out += k_digits[byte & 0x0F];
    }
}

std::string select_list(const TableDump& dump) {
    if (dump.columns.empty()) {
        return "*";
    }
    std::string list;
    for (const TableColumn& column : dump.columns) {
        list += list.empty() ? "" : ", ";
        const std::string name = infra::quote_identifier(column.name);
        list +=
            column.single_precision ? fmt::format("CAST({} AS DOUBLE) AS {}", name, name) : name;
    }
    return list;
}

// "INSERT INTO `t` VALUES " or "INSERT INTO `t` (`a`, `b`) VALUES ".
std::string insert_head(const TableDump& dump) {
    std::string head = "INSERT INTO " + infra::quote_identifier(dump.table);
    if (dump.named_columns && !dump.columns.empty()) {
        head += " (";
        for (std::size_t i = 0; i < dump.columns.size(); ++i) {
            head += (i == 0 ? "" : ", ") + infra::quote_identifier(dump.columns[i].name);
        }
        head += ")";
    }
    return head + " VALUES ";
}

// The refusal of a statement for `dump`, with the server's own text.
error::AppError dump_failure(const TableDump& dump, const error::AppError& error) {
    const auto* refused = error.get_if<error::Internal>();
    const auto* lost = error.get_if<error::MySqlConnection>();
    const std::string reason = refused != nullptr ? refused->message
                               : lost != nullptr  ? lost->message
                                                  : error::app_error_display(error);
    return error::MySqlConnection{
        fmt::format("Failed to dump {}.{}: {}", dump.db, dump.table, reason)};
}

}  // namespace

std::size_t parallel_dump_runs(std::size_t jobs) {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::min(jobs, std::clamp<std::size_t>(cores / 2, 1, k_max_dump_runs));
}

std::size_t compression_threads(std::size_t dump_runs) {
    const std::size_t cores = std::thread::hardware_concurrency();
    return cores > dump_runs ? cores - dump_runs : 1;
}

std::vector<ValueForm> value_forms(std::span<const infra::MySqlColumn> columns,
                                   std::span<const TableColumn> selected) {
    std::vector<ValueForm> forms;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i < selected.size() && selected[i].text_literal) {
            forms.push_back(ValueForm::text);
            continue;
        }
        switch (columns[i].form) {
            case infra::MySqlValueForm::number:
                forms.push_back(ValueForm::number);
                break;
            case infra::MySqlValueForm::bits:
                forms.push_back(ValueForm::bits);
                break;
            case infra::MySqlValueForm::text:
                forms.push_back(ValueForm::bytes);
                break;
        }
    }
    return forms;
}

void append_row(std::string& out, std::span<const ValueForm> forms, infra::MySqlRow row) {
    out += '(';
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        const auto& value = row[i];
        if (!value) {
            out += "NULL";
            continue;
        }
        const ValueForm form = i < forms.size() ? forms[i] : ValueForm::bytes;
        if (form == ValueForm::bits) {
            append_hex(out, *value);
        } else if (form == ValueForm::number && plain_number(*value)) {
            out += *value;
        } else {
            if (form == ValueForm::text) {
                out += "_utf8mb4";
            }
            infra::append_quoted_string(out, *value);
        }
    }
    out += ')';
}

std::string table_file_start(std::string_view db, std::string_view table, std::string_view create,
                             bool history) {
    // The definition is read in utf8mb4 and goes back in it: under the client character set a
    // dump tool would pick (often utf8mb3), a 4-byte character of a comment or an ENUM member
    // would come back as '?'. Rows go back as the columns hold them, in no character set.
    return fmt::format(
        "-- Table: {}\n-- Database: {}\n-- Generated by tavo-corlen backup\n\n"
        "/*!40101 SET NAMES utf8mb4 */;\n"
        "/*!40014 SET FOREIGN_KEY_CHECKS = 0, UNIQUE_CHECKS = 0 */;\n"
        "/*!40101 SET SQL_MODE = 'NO_AUTO_VALUE_ON_ZERO' */;\n"
        "/*!40103 SET TIME_ZONE = '+00:00' */;\n"
        "DROP TABLE IF EXISTS {};\n"
        "{};\n"
        "{}"
        "/*!40101 SET NAMES binary */;\n",
        comment_text(table), comment_text(db), infra::quote_identifier(table), create,
        history ? "SET @@session.system_versioning_insert_history = 1;\n" : "");
}

struct TableDumps::State {
    State(std::vector<infra::MySqlLease> leases, bool structure_only, std::vector<TableDump> dumps,
          TableDone on_done, std::function<void()> on_thawed)
        : partial(structure_only),
          tables(std::move(dumps)),
          done(std::move(on_done)),
          thawed(std::move(on_thawed)),
          results(tables.size()),
          readers(std::move(leases)),
          pool(compression_threads(readers.size())) {
        std::vector<std::size_t> order(tables.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (tables[a].transactional != tables[b].transactional) {
                return !tables[a].transactional;
            }
            return tables[a].size > tables[b].size;
        });
        for (const std::size_t i : order) {
            queue.push_back(i);
            frozen += tables[i].transactional ? 0 : 1;
        }
        if (frozen == 0 && thawed) {
            std::exchange(thawed, nullptr)();
        }
        alive = readers.size();
        for (std::size_t r = 0; r < readers.size(); ++r) {
            threads.emplace_back(
                [this, r](std::stop_token stop) { read_tables(*readers[r], stop); });
        }
    }

    ~State() {
        for (auto& thread : threads) {
            thread.request_stop();
        }
        threads.clear();
    }

    // The next table to dump; none when all are done. While a table is under way on another
    // reader the queue may get it back, so an empty queue alone is no end.
    std::optional<std::size_t> next() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || under_way == 0; });
        if (queue.empty()) {
            return std::nullopt;
        }
        const std::size_t index = queue.front();
        queue.pop_front();
        ++under_way;
        return index;
    }

    // Records the outcome of a table `next` gave out.
    void finish(std::size_t index, error::Result<void> outcome) {
        std::function<void()> thaw_now;
        {
            std::lock_guard lock(mutex);
            --under_way;
            thaw_now = record(index, std::move(outcome));
        }
        changed.notify_all();
        if (thaw_now) {
            thaw_now();
        }
    }

    // Under `mutex`: the thaw to call when this was the last table without transactions.
    std::function<void()> record(std::size_t index, error::Result<void> outcome) {
        results[index] = std::move(outcome);
        if (!tables[index].transactional && --frozen == 0) {
            return std::exchange(thawed, nullptr);
        }
        return nullptr;
    }

    // The tables still queued fail with the file error of `index`.
    void abandon(std::size_t index, const error::AppError& error) {
        std::vector<std::function<void()>> thaws;
        {
            std::lock_guard lock(mutex);
            --under_way;
            file_failed = true;
            thaws.push_back(record(index, std::unexpected(error)));
            for (; !queue.empty(); queue.pop_front()) {
                thaws.push_back(record(queue.front(), std::unexpected(error)));
            }
        }
        changed.notify_all();
        for (auto& thaw : thaws) {
            if (thaw) {
                thaw();
            }
        }
    }

    // The reader of `index` lost its connection: another one, reading the same moment, takes the
    // table, unless none is left or it was taken again already; with none left, no table still
    // queued can be dumped.
    void lost(std::size_t index, const error::AppError& error) {
        std::vector<std::function<void()>> thaws;
        {
            std::lock_guard lock(mutex);
            --alive;
            --under_way;
            if (alive > 0 && !retried[index] && !file_failed) {
                retried[index] = true;
                queue.push_front(index);
            } else {
                thaws.push_back(record(index, std::unexpected(error)));
            }
            while (alive == 0 && !queue.empty()) {
                const std::size_t rest = queue.front();
                queue.pop_front();
                thaws.push_back(record(
                    rest,
                    std::unexpected(error::MySqlConnection{fmt::format(
                        "Failed to dump {}.{}: no connection to the server is left ({})",
                        tables[rest].db, tables[rest].table, error::app_error_display(error))})));
            }
        }
        changed.notify_all();
        for (auto& thaw : thaws) {
            if (thaw) {
                thaw();
            }
        }
    }

    void read_tables(infra::MySqlSession& session, std::stop_token stop) {
        while (const auto index = next()) {
            if (stop.stop_requested()) {
                finish(*index, std::unexpected(stopped()));
                continue;
            }
            auto outcome = dump_table(session, tables[*index], *index, stop);
            if (!outcome && stop.stop_requested()) {
                finish(*index, std::unexpected(stopped()));
                continue;
            }
            if (!outcome && outcome.error().is<error::Io>()) {
                // A file that cannot be written (a full disk) fails every table alike: none is
                // read again, however its connection was left.
                abandon(*index, outcome.error());
                if (!session.usable()) {
                    const std::lock_guard lock(mutex);
                    --alive;
                    return;
                }
                continue;
            }
            if (!outcome && !session.usable()) {
                lost(*index, outcome.error());
                return;
            }
            finish(*index, std::move(outcome));
        }
    }

    error::Result<std::string> definition(infra::MySqlSession& session, const TableDump& dump) {
        if (auto names = session.execute("SET character_set_results = utf8mb4"); !names) {
            return std::unexpected(dump_failure(dump, names.error()));
        }
        auto shown =
            session.query(fmt::format("SHOW CREATE TABLE {}.{}", infra::quote_identifier(dump.db),
                                      infra::quote_identifier(dump.table)));
        if (auto names = session.execute("SET character_set_results = binary"); !names) {
            return std::unexpected(dump_failure(dump, names.error()));
        }
        if (!shown) {
            return std::unexpected(dump_failure(dump, shown.error()));
        }
        if (shown->rows.empty() || shown->rows[0].size() < 2 || !shown->rows[0][1]) {
            return std::unexpected(error::MySqlConnection{fmt::format(
                "Failed to dump {}.{}: the server showed no definition", dump.db, dump.table)});
        }
        return std::move(*shown->rows[0][1]);
    }

    error::Result<void> dump_rows(infra::MySqlSession& session, const TableDump& dump,
                                  infra::DeflateFile& file, std::stop_token stop) {
        const std::string head = insert_head(dump);
        std::string statement;
        statement.reserve(k_statement_bytes + k_statement_bytes / 4);
        std::vector<ValueForm> forms;
        const auto flush = [&]() -> error::Result<void> {
            if (statement.empty()) {
                return {};
            }
            statement += ";\n";
            auto written = file.write(statement);
            statement.clear();
            return written;
        };
        infra::MySqlRowSink sink{
            .columns = [&](std::span<const infra::MySqlColumn> given) -> error::Result<void> {
                forms = value_forms(given, dump.columns);
                return {};
            },
            .row = [&](infra::MySqlRow row) -> error::Result<void> {
                if (stop.stop_requested()) {
                    return std::unexpected(stopped());
                }
                if (statement.empty()) {
                    statement = head;
                } else {
                    statement += ',';
                }
                append_row(statement, forms, row);
                if (statement.size() >= k_statement_bytes) {
                    return flush();
                }
                return {};
            }};
        auto streamed = session.stream(
            fmt::format("SELECT /*!40001 SQL_NO_CACHE */ {} FROM {}.{}{}", select_list(dump),
                        infra::quote_identifier(dump.db), infra::quote_identifier(dump.table),
                        dump.history ? " FOR SYSTEM_TIME ALL" : ""),
            sink);
        if (!streamed) {
            const auto& error = streamed.error();
            // What the file or the stop said comes back as it is; the server's words are named.
            if (error.is<error::Io>()) {
                return std::unexpected(error);
            }
            return std::unexpected(dump_failure(dump, error));
        }
        return flush();
    }

    // Gives back the table's metadata locks, so the application's DDL on a table already dumped
    // does not wait for the whole backup.
    static void release_table(infra::MySqlSession& session, const TableDump& dump) {
        if (!session.usable()) {
            return;
        }
        if (auto released =
                session.execute(fmt::format("ROLLBACK TO SAVEPOINT {}", k_table_savepoint));
            !released) {
            infra::log::debug(k_target, "Keeping the locks of {}.{}: {}", dump.db, dump.table,
                              released.error());
        }
    }

    error::Result<void> dump_table(infra::MySqlSession& session, const TableDump& dump,
                                   std::size_t index, std::stop_token stop) {
        auto file = write_table(session, dump, stop);
        release_table(session, dump);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        auto finished = file->finish();
        if (!finished) {
            return std::unexpected(std::move(finished.error()));
        }
        auto outcome = done(index, *finished);
        std::error_code ignored;
        std::filesystem::remove(finished->path, ignored);
        return outcome;
    }

    // The table's file, all written but not finished.
    error::Result<infra::DeflateFile> write_table(infra::MySqlSession& session,
                                                  const TableDump& dump, std::stop_token stop) {
        if (dump.history && dump.columns.empty()) {
            // Without its period columns named, its history would be read as current rows.
            return std::unexpected(error::MySqlConnection{
                fmt::format("Failed to dump {}.{}: its columns could not be listed, so its "
                            "history cannot be read",
                            dump.db, dump.table)});
        }
        auto create = definition(session, dump);
        if (!create) {
            return std::unexpected(std::move(create.error()));
        }
        auto file = infra::DeflateFile::create(dump.output, infra::FileAccess::private_, pool);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        if (auto started =
                file->write(table_file_start(dump.db, dump.table, *create, dump.history));
            !started) {
            return std::unexpected(std::move(started.error()));
        }
        if (!partial) {
            if (auto rows = dump_rows(session, dump, *file, stop); !rows) {
                return std::unexpected(std::move(rows.error()));
            }
        }
        return file;
    }

    const bool partial;
    const std::vector<TableDump> tables;
    const TableDone done;
    std::mutex mutex;
    std::condition_variable changed;  // a table queued again or done
    // State below is protected by `mutex`.
    std::function<void()> thawed;
    std::deque<std::size_t> queue;
    std::vector<std::optional<error::Result<void>>> results;
    std::vector<bool> retried = std::vector<bool>(tables.size());
    std::size_t frozen = 0;     // tables not transactional still to dump
    std::size_t alive = 0;      // readers still connected
    std::size_t under_way = 0;  // tables given out and not done
    bool file_failed = false;   // a dump's file could not be written: no table is retried
    // Constant after construction.
    std::vector<infra::MySqlLease> readers;
    infra::DeflatePool pool;
    std::vector<std::jthread> threads;  // last: they use the members above
};

TableDumps::TableDumps(std::vector<infra::MySqlLease> readers, config::BackupType type,
                       std::vector<TableDump> tables, TableDone done, std::function<void()> thawed)
    : m_state(std::make_unique<State>(std::move(readers), type == config::BackupType::partial,
                                      std::move(tables), std::move(done), std::move(thawed))) {}

TableDumps::~TableDumps() = default;

std::vector<error::Result<void>> TableDumps::wait() {
    for (auto& thread : m_state->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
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
