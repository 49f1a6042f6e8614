#include "backup/script_load.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/dump.hpp"
#include "backup/sql_script.hpp"
#include "backup/statement_check.hpp"
#include "infra/zip_reader.hpp"

namespace corlen::backup {
namespace {

// What is read of the entry at a time: at most this, or the whole of a smaller entry.
constexpr std::size_t k_read_bytes = 256 * 1024;
constexpr std::size_t k_min_read_bytes = 4 * 1024;
// Entries up to this size run on the loading thread itself, their statements read as they go: a
// thread to read ahead would cost more than the reading it hides.
constexpr std::uint64_t k_inline_bytes = 1024 * 1024;
// What the reader may hold ahead of the statement under way: a dump statement or two (1 MiB each).
constexpr std::size_t k_ahead_bytes = 2 * 1024 * 1024;
constexpr std::string_view k_failure = "mysql restore failed";
// The rows a table's load commits at a time: each commit waits for the server's logs to reach the
// disk, which one statement of rows at a time (about 1 MiB) costs more than the rows themselves.
constexpr std::size_t k_commit_bytes = 16 * 1024 * 1024;

// The statements a load sends in one round trip: those a dump writes around its rows (setting the
// session, dropping and creating the table), which cost the server less than the trip.
constexpr std::size_t k_batch_bytes = 64 * 1024;

// Whether `text` begins with `word` (lower case), in any case.
bool starts_with_nocase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) {
            return false;
        }
    }
    return true;
}

bool contains_nocase(std::string_view text, std::string_view word) {
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (starts_with_nocase(text.substr(at), word)) {
            return true;
        }
    }
    return false;
}

// Whether running `statement` leaves how the session reads quotes as it was; after any other
// statement the reader waits to learn how the server reads them now. Only the SQL mode changes
// that, and only a statement that names it, or runs a text held elsewhere (EXECUTE), can change
// it: a routine's own mode ends with the routine. Rows are never searched.
bool keeps_quoting(std::string_view statement) {
    return starts_with_nocase(statement, "insert") ||
           (!contains_nocase(statement, "sql_mode") && !contains_nocase(statement, "execute"));
}

// The statements between the reader and the session, and how each side stopped.
class Handover {
  public:
    // The reader's side. False once the session stopped: the reader stops too.
    bool put(SqlScript::Statement statement) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_stopped || m_queue.empty() || m_bytes + statement.text.size() <= k_ahead_bytes;
        });
        if (m_stopped) {
            return false;
        }
        m_bytes += statement.text.size();
        m_queue.push_back(std::move(statement));
        ++m_put;
        m_changed.notify_all();
        return true;
    }
    // Waits until the statements put so far ran; the session's quoting then. None once stopped.
    std::optional<infra::MySqlQuoting> settled() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || m_ran == m_put; });
        return m_stopped ? std::nullopt : std::optional(m_quoting);
    }
    void end(std::optional<error::AppError> failure = std::nullopt) {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_read_failure = std::move(failure);
        m_changed.notify_all();
    }

    // The session's side: the next statements, in order, into `batch` (emptied first): one, or
    // as many as fit in k_batch_bytes. False at the end of what the reader put.
    bool take(std::vector<std::string>& batch, std::vector<std::uint64_t>& lines) {
        batch.clear();
        lines.clear();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_queue.empty() || m_ended; });
        std::size_t bytes = 0;
        while (!m_queue.empty() &&
               (batch.empty() || bytes + m_queue.front().text.size() <= k_batch_bytes)) {
            SqlScript::Statement& next = m_queue.front();
            bytes += next.text.size();
            m_bytes -= next.text.size();
            lines.push_back(next.line);
            batch.push_back(std::move(next.text));
            m_queue.pop_front();
        }
        m_changed.notify_all();
        return !batch.empty();
    }
    // With the statements' texts, which the reader may fill again.
    void ran(const infra::MySqlQuoting& quoting, std::vector<std::string>& texts) {
        std::lock_guard lock(m_mutex);
        m_ran += texts.size();
        m_quoting = quoting;
        for (std::string& text : texts) {
            if (text.capacity() >= k_spare_bytes && m_spares.size() < k_spares) {
                m_spares.push_back(std::move(text));
            }
        }
        m_changed.notify_all();
    }
    // Texts to fill before any has run; and after the load, those left.
    void add_spares(std::vector<std::string> texts) {
        std::lock_guard lock(m_mutex);
        for (std::string& text : texts) {
            m_spares.push_back(std::move(text));
        }
    }
    std::vector<std::string> take_spares() {
        std::lock_guard lock(m_mutex);
        return std::move(m_spares);
    }
    // The reader's side: a text that ran, if any.
    std::optional<std::string> spare() {
        std::lock_guard lock(m_mutex);
        if (m_spares.empty()) {
            return std::nullopt;
        }
        std::string text = std::move(m_spares.back());
        m_spares.pop_back();
        return text;
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }
    // After the reader ended.
    std::optional<error::AppError> read_failure() {
        std::lock_guard lock(m_mutex);
        return m_read_failure;
    }

  private:
    // Texts kept for the reader: beside those ahead, enough that it never waits for one.
    static constexpr std::size_t k_spares = 2;
    // Only texts as large as statements of rows are worth keeping.
    static constexpr std::size_t k_spare_bytes = 64 * 1024;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // State below is protected by `m_mutex`.
    std::deque<SqlScript::Statement> m_queue;
    std::size_t m_bytes = 0;
    std::uint64_t m_put = 0;
    std::uint64_t m_ran = 0;
    infra::MySqlQuoting m_quoting;
    bool m_ended = false;
    bool m_stopped = false;
    std::optional<error::AppError> m_read_failure;
    std::vector<std::string> m_spares;
};

// What a load reads an entry against: which file of the archive it is, the statements that file
// may hold, and the largest statement the server takes.
struct EntryRules {
    const ArchiveFile& file;
    const StatementCheck& check;
    std::uint64_t max_allowed_packet = 0;
};

// The longest statement text the server takes: its packet holds a command byte besides the text.
std::size_t statement_limit(std::uint64_t max_allowed_packet) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(max_allowed_packet, 1) - 1);
}

error::AppError statement_too_large(const ArchiveFile& file, std::uint64_t max_allowed_packet) {
    constexpr std::uint64_t k_mib = 1024 * 1024;
    const std::string size =
        max_allowed_packet % k_mib == 0
            ? fmt::format("{}", max_allowed_packet / k_mib)
            : fmt::format("{:.1f}", static_cast<double>(max_allowed_packet) / k_mib);
    return error::Validation{
        fmt::format("{} holds a statement larger than the server's max_allowed_packet ({} MiB): "
                    "raise it with SET GLOBAL max_allowed_packet",
                    archive_path(file), size)};
}

// Reads the rest of `stream` without keeping it: whether the entry's data passes its check.
bool passes_check(infra::ZipEntryStream& stream, std::span<char> buffer) {
    for (;;) {
        auto got = stream.read(buffer);
        if (!got) {
            return false;
        }
        if (*got == 0) {
            return true;
        }
    }
}

// Reads entry `entry` (of about `size` bytes) into statements for `handover` (a `Handover` or an
// `InlineRun`); a statement that may change how quotes are read waits until it ran, as the client
// reads on only after a statement's answer. Each statement is checked against `rules` before it is
// handed over. When the reading stops early (a statement refused here or by the server), the rest
// of the entry is read to learn whether it is damaged: damage is then the failure named.
template <typename Sink>
void read_statements(const infra::ZipReader& reader, std::uint64_t entry, std::uint64_t size,
                     infra::MySqlQuoting quoting, Sink& handover, const EntryRules& rules) {
    auto stream = reader.open_entry(entry);
    if (!stream) {
        handover.end(std::move(stream.error()));
        return;
    }
    SqlScript script;
    script.set_quoting(quoting);
    script.set_limit(statement_limit(rules.max_allowed_packet));
    if (auto spare = handover.spare()) {
        script.reuse(std::move(*spare));
    }
    std::string buffer(std::clamp<std::uint64_t>(size + 1, k_min_read_bytes, k_read_bytes), '\0');
    const auto stop = [&](std::optional<error::AppError> failure) {
        if (!passes_check(*stream, buffer)) {
            failure = damaged_entry(rules.file);
        }
        handover.end(std::move(failure));
    };
    bool read_all = false;
    for (;;) {
        auto statement = script.next();
        if (!statement) {
            stop(script.over_limit() ? statement_too_large(rules.file, rules.max_allowed_packet)
                                     : error::MySqlConnection{fmt::format(
                                           "{}: {}", k_failure,
                                           mysql_client_error_text(statement.error(), false))});
            return;
        }
        if (*statement) {
            if (auto passed = rules.check.check((*statement)->text, script.quoting()); !passed) {
                stop(std::move(passed.error()));
                return;
            }
            const bool settles = !keeps_quoting((*statement)->text);
            if (!handover.put(std::move(**statement))) {
                stop(std::nullopt);
                return;
            }
            if (auto spare = handover.spare()) {
                script.reuse(std::move(*spare));
            }
            if (settles) {
                const auto now = handover.settled();
                if (!now) {
                    stop(std::nullopt);
                    return;
                }
                script.set_quoting(*now);
            }
            continue;
        }
        if (read_all) {
            handover.end();
            return;
        }
        auto got = stream->read(buffer);
        if (!got) {
            handover.end(damaged_entry(rules.file));
            return;
        }
        if (*got == 0) {
            script.finish();
            read_all = true;
        } else {
            script.feed(std::string_view(buffer.data(), *got));
        }
    }
}

// "MySQL error 1064 (42000): text", as a session reports a statement the server refused, in the
// client's words for line `line` (0: before any line); anything else (a failed connection) as it
// is.
std::string client_line(const error::AppError& error, std::uint64_t line) {
    constexpr std::string_view k_prefix = "MySQL error ";
    if (const auto* lost = error.get_if<error::MySqlConnection>()) {
        return lost->message;
    }
    const auto* refused = error.get_if<error::Internal>();
    if (refused == nullptr || !refused->message.starts_with(k_prefix)) {
        return error::app_error_display(error);
    }
    const std::string_view rest = std::string_view(refused->message).substr(k_prefix.size());
    const std::size_t colon = rest.find("): ");
    if (colon == std::string_view::npos) {
        return refused->message;
    }
    return fmt::format("ERROR {}){}: {}", rest.substr(0, colon),
                       line > 0 ? fmt::format(" at line {}", line) : "", rest.substr(colon + 3));
}

error::AppError client_failure(const error::AppError& error, std::uint64_t line,
                               std::string_view failure = k_failure) {
    return error::MySqlConnection{
        fmt::format("{}: {}", failure, mysql_client_error_text(client_line(error, line), false))};
}

// Runs `statements` on `session` in one round trip (one alone as it is), stopping at the first the
// server refuses; its error, with its line from `lines`. A text the delimiter left holding several
// statements counts as several, so the line of a later one may be named for it.
std::optional<error::AppError> run_batch(infra::MySqlSession& session,
                                         std::span<const std::string> statements,
                                         std::span<const std::uint64_t> lines) {
    if (statements.size() == 1) {
        if (auto ran = session.execute(statements[0]); !ran) {
            return client_failure(ran.error(), lines[0]);
        }
        return std::nullopt;
    }
    const auto batch = session.execute_batch(statements);
    if (batch.failure) {
        return client_failure(*batch.failure, lines[std::min(batch.ran, lines.size() - 1)]);
    }
    return std::nullopt;
}

// "-- Procedure: x" or "-- Function: x": the file's first line says which routine it holds.
std::optional<std::string_view> routine_kind(std::string_view start) {
    if (start.starts_with("-- Procedure: ")) {
        return "PROCEDURE";
    }
    if (start.starts_with("-- Function: ")) {
        return "FUNCTION";
    }
    return std::nullopt;
}

// An object file holds a bare CREATE: the statement that drops the object it replaces, if the
// file says which. (Table files carry their own DROP TABLE.) `text` is the file.
std::optional<std::string> drop_statement(const ObjectEntry& object, const std::string& database,
                                          std::string_view text) {
    std::string object_kind;
    if (object.kind == "views") {
        object_kind = "VIEW";
    } else if (object.kind == "triggers") {
        object_kind = "TRIGGER";
    } else if (object.kind == "events") {
        object_kind = "EVENT";
    } else if (object.kind == "routines") {
        const auto routine = routine_kind(text);
        if (!routine) {
            return std::nullopt;
        }
        object_kind = *routine;
    } else {
        return std::nullopt;
    }
    const std::string stem = std::filesystem::path(object.file).stem().native();
    const std::string name =
        object.kind == "routines" ? routine_name_of_file(stem) : decode_object_file_name(stem);
    return fmt::format("DROP {} IF EXISTS `{}`.`{}`", object_kind, escape_identifier(database),
                       escape_identifier(name));
}

// The whole of an object file: a definition holds at most the largest statement the server takes,
// with the settings around it in some room besides.
error::Result<std::string> read_object_entry(const infra::ZipReader& reader, std::uint64_t entry,
                                             const EntryRules& rules) {
    constexpr std::uint64_t k_settings_room = 1024 * 1024;
    auto stream = reader.open_entry(entry);
    if (!stream) {
        return std::unexpected(std::move(stream.error()));
    }
    std::string text;
    std::string buffer(k_read_bytes, '\0');
    for (;;) {
        auto got = stream->read(buffer);
        if (!got) {
            return std::unexpected(damaged_entry(rules.file));
        }
        if (*got == 0) {
            return text;
        }
        if (text.size() + *got > rules.max_allowed_packet + k_settings_room) {
            if (!passes_check(*stream, buffer)) {
                return std::unexpected(damaged_entry(rules.file));
            }
            return std::unexpected(statement_too_large(rules.file, rules.max_allowed_packet));
        }
        text.append(buffer.data(), *got);
    }
}

// A session of the pool with `database` in use, for one file after another until one fails.
class ObjectSession {
  public:
    ObjectSession(infra::MySqlPool& pool, const std::string& database)
        : m_pool(pool), m_database(database) {}

    error::Result<infra::MySqlSession*> get() {
        if (!m_lease) {
            auto lease = m_pool.lease();
            if (!lease) {
                return std::unexpected(client_failure(lease.error(), 0));
            }
            if (auto used = (*lease)->execute("USE " + infra::quote_identifier(m_database));
                !used) {
                return std::unexpected(client_failure(used.error(), 0));
            }
            m_lease.emplace(std::move(*lease));
        }
        return &**m_lease;
    }
    // The next file gets a session of its own: given back, this one is reset.
    void renew() { m_lease.reset(); }

  private:
    infra::MySqlPool& m_pool;
    const std::string& m_database;
    std::optional<infra::MySqlLease> m_lease;
};

// The first statement of `text` that `rules` refuse, read as a session reading quotes as `quoting`
// says and as the file's own SQL modes change it: a file is refused before any of it runs. Past a
// statement after which only the server knows how quotes read, the run checks each statement as
// it reads it.
std::optional<error::AppError> refused_statement(const std::string& text,
                                                 const infra::MySqlQuoting& quoting,
                                                 const EntryRules& rules) {
    SqlScript script;
    script.set_quoting(quoting);
    script.set_limit(statement_limit(rules.max_allowed_packet));
    script.feed(text);
    script.finish();
    for (;;) {
        auto next = script.next();
        if (!next) {
            // The run names what the client would.
            return script.over_limit()
                       ? std::optional(statement_too_large(rules.file, rules.max_allowed_packet))
                       : std::nullopt;
        }
        if (!*next) {
            return std::nullopt;
        }
        if (auto passed = rules.check.check((*next)->text, script.quoting()); !passed) {
            return std::move(passed.error());
        }
        if (!keeps_quoting((*next)->text)) {
            const auto now = quoting_after((*next)->text, script.quoting());
            if (!now) {
                return std::nullopt;
            }
            script.set_quoting(*now);
        }
    }
}

// Runs one object file on `session`; its error, none when it loaded. A definition (a body) goes
// alone, so the server takes nothing after it as another statement.
std::optional<error::AppError> load_object(infra::MySqlSession& session, const std::string& text,
                                           std::optional<std::string> drop,
                                           const EntryRules& rules) {
    if (auto refused = refused_statement(text, session.quoting(), rules)) {
        return refused;
    }
    SqlScript script;
    script.set_quoting(session.quoting());
    script.set_limit(statement_limit(rules.max_allowed_packet));
    script.feed(text);
    script.finish();
    std::vector<std::string> statements;
    std::vector<std::uint64_t> lines;
    if (drop) {
        statements.push_back(std::move(*drop));
        lines.push_back(0);
    }
    // How the server will read the next statement: as the session says after what ran, and as
    // the statements collected since set the SQL mode.
    infra::MySqlQuoting reading = session.quoting();
    const auto flush = [&]() -> std::optional<error::AppError> {
        if (statements.empty()) {
            return std::nullopt;
        }
        auto failed = run_batch(session, statements, lines);
        statements.clear();
        lines.clear();
        reading = session.quoting();
        script.set_quoting(reading);
        return failed;
    };
    // Read ahead only where no statement can change how the rest reads.
    const bool whole = text.find('\\') == std::string::npos;
    for (;;) {
        if (!whole) {
            if (auto failed = flush()) {
                return failed;
            }
        }
        auto next = script.next();
        if (!next) {
            if (auto failed = flush()) {
                return failed;
            }
            if (script.over_limit()) {
                return statement_too_large(rules.file, rules.max_allowed_packet);
            }
            return error::MySqlConnection{
                fmt::format("{}: {}", k_failure, mysql_client_error_text(next.error(), false))};
        }
        if (!*next) {
            break;
        }
        const auto passed = rules.check.check((*next)->text, reading);
        if (!passed) {
            return passed.error();
        }
        if (*passed == StatementCheck::Sending::alone) {
            if (auto failed = flush()) {
                return failed;
            }
            if (auto ran = session.execute_alone((*next)->text); !ran) {
                return client_failure(ran.error(), (*next)->line);
            }
            reading = session.quoting();
            script.set_quoting(reading);
            continue;
        }
        const auto now =
            keeps_quoting((*next)->text) ? reading : quoting_after((*next)->text, reading);
        statements.push_back(std::move((*next)->text));
        lines.push_back((*next)->line);
        if (now) {
            reading = *now;
        } else if (auto failed = flush()) {
            return failed;
        }
    }
    return flush();
}

// A table's statements on its session, batch after batch, committed some MiB at a time; it
// stops at the first statement the server refuses.
class TableRun {
  public:
    explicit TableRun(infra::MySqlSession& session) : m_session(session) {}

    // Runs `batch`, whose lines are `lines`. False once a statement failed.
    bool run(std::span<const std::string> batch, std::span<const std::uint64_t> lines) {
        if (m_failure) {
            return false;
        }
        m_failure = run_batch(m_session, batch, lines);
        if (m_failure) {
            return false;
        }
        for (const std::string& text : batch) {
            m_uncommitted += text.size();
        }
        if (m_uncommitted >= k_commit_bytes) {
            if (auto committed = m_session.execute("COMMIT"); !committed) {
                m_failure = client_failure(committed.error(), lines.back());
                return false;
            }
            m_uncommitted = 0;
        }
        return true;
    }
    [[nodiscard]] infra::MySqlQuoting quoting() const { return m_session.quoting(); }
    // Commits what ran, also before a statement that failed, as one statement at a time would
    // leave it. The first failure, if any.
    std::optional<error::AppError> finish() {
        if (auto committed = m_session.execute("COMMIT"); !committed && !m_failure) {
            m_failure = client_failure(committed.error(), 0);
        }
        return std::move(m_failure);
    }

  private:
    infra::MySqlSession& m_session;
    std::size_t m_uncommitted = 0;
    std::optional<error::AppError> m_failure;
};

// The statements of a small entry, run on the reader's own thread as batches fill and whenever
// the reader must learn how the session reads quotes.
class InlineRun {
  public:
    explicit InlineRun(TableRun& run) : m_run(run) {}

    bool put(SqlScript::Statement statement) {
        if (m_bytes + statement.text.size() > k_batch_bytes && !flush()) {
            return false;
        }
        m_bytes += statement.text.size();
        m_lines.push_back(statement.line);
        m_batch.push_back(std::move(statement.text));
        return true;
    }
    std::optional<infra::MySqlQuoting> settled() {
        return flush() ? std::optional(m_run.quoting()) : std::nullopt;
    }
    void end(std::optional<error::AppError> failure = std::nullopt) {
        flush();
        m_read_failure = std::move(failure);
    }
    std::optional<std::string> spare() { return std::nullopt; }
    std::optional<error::AppError> read_failure() { return std::move(m_read_failure); }

  private:
    bool flush() {
        const bool ran = m_batch.empty() || m_run.run(m_batch, m_lines);
        m_batch.clear();
        m_lines.clear();
        m_bytes = 0;
        return ran;
    }

    TableRun& m_run;
    std::vector<std::string> m_batch;
    std::vector<std::uint64_t> m_lines;
    std::size_t m_bytes = 0;
    std::optional<error::AppError> m_read_failure;
};

// Reads entry `entry` (of about `size` bytes) on a thread of its own while `run` runs what it
// read, so the server never waits for the next statement. Fails with `Io` when no thread can be
// started; returns the reader's failure, if any.
error::Result<std::optional<error::AppError>> load_read_ahead(const infra::ZipReader& reader,
                                                              std::uint64_t entry,
                                                              std::uint64_t size, TableRun& run,
                                                              const EntryRules& rules) {
    // The texts of rows a load gave back (two at most), for the next table this thread loads.
    thread_local std::vector<std::string> spares;
    Handover handover;
    handover.add_spares(std::move(spares));
    try {
        std::jthread reading([&, quoting = run.quoting()] {
            read_statements(reader, entry, size, quoting, handover, rules);
        });
        std::vector<std::string> batch;
        std::vector<std::uint64_t> lines;
        while (handover.take(batch, lines) && run.run(batch, lines)) {
            handover.ran(run.quoting(), batch);
        }
        handover.stop();
        spares = handover.take_spares();
    } catch (const std::system_error& e) {
        return std::unexpected(error::Io{e.code(), "a thread to read the archive"});
    }
    return handover.read_failure();
}

}  // namespace

error::Result<void> check_object_entry(const infra::ZipReader& reader, std::uint64_t entry,
                                       const ArchiveFile& file,
                                       std::uint64_t max_allowed_packet) {
    auto check = StatementCheck::for_file(file);
    if (!check) {
        return std::unexpected(std::move(check.error()));
    }
    const EntryRules rules{file, *check, max_allowed_packet};
    auto text = read_object_entry(reader, entry, rules);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // A file sets the SQL mode it was made under before its statements; until it does, they read
    // as a session of the server's defaults reads them.
    if (auto refused = refused_statement(*text, infra::MySqlQuoting{}, rules)) {
        return std::unexpected(std::move(*refused));
    }
    return {};
}

std::vector<std::optional<error::AppError>> load_object_entries(
    infra::MySqlPool& pool, infra::ZipReaders& archive, const std::string& database,
    std::string_view folder, std::span<const ObjectEntry> objects,
    std::uint64_t max_allowed_packet) {
    std::vector<std::optional<error::AppError>> errors(objects.size());
    auto reader = archive.lease();
    if (!reader) {
        for (auto& error : errors) {
            error = reader.error();
        }
        return errors;
    }
    ObjectSession sessions(pool, database);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const ArchiveFile file{std::string(folder), std::string(objects[i].kind), objects[i].file};
        auto check = StatementCheck::for_file(file);
        if (!check) {
            errors[i] = std::move(check.error());
            continue;
        }
        const EntryRules rules{file, *check, max_allowed_packet};
        auto text = read_object_entry(**reader, objects[i].index, rules);
        if (!text) {
            errors[i] = std::move(text.error());
            continue;
        }
        auto session = sessions.get();
        if (!session) {
            errors[i] = std::move(session.error());
            continue;
        }
        errors[i] =
            load_object(**session, *text, drop_statement(objects[i], database, *text), rules);
        if (errors[i]) {
            sessions.renew();
        }
    }
    return errors;
}

error::Result<void> run_statements(infra::MySqlPool& pool,
                                   std::span<const std::string> statements) {
    constexpr std::string_view k_command_failure = "mysql command failed";
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(client_failure(lease.error(), 0, k_command_failure));
    }
    if (const auto batch = (*lease)->execute_batch(statements); batch.failure) {
        return std::unexpected(client_failure(*batch.failure, 0, k_command_failure));
    }
    return {};
}

error::Result<std::uint64_t> server_max_allowed_packet(infra::MySqlPool& pool) {
    auto answer = pool.query("SELECT @@max_allowed_packet");
    if (!answer) {
        return std::unexpected(client_failure(answer.error(), 0));
    }
    std::uint64_t bytes = 0;
    const std::string* text = answer->rows.empty() || answer->rows[0].empty() || !answer->rows[0][0]
                                  ? nullptr
                                  : &*answer->rows[0][0];
    if (text == nullptr || std::from_chars(text->data(), text->data() + text->size(), bytes).ptr !=
                               text->data() + text->size()) {
        return std::unexpected(error::MySqlConnection{
            fmt::format("{}: the server gave no max_allowed_packet", k_failure)});
    }
    return bytes;
}

error::Result<void> load_table_entry(infra::MySqlPool& pool, infra::ZipReaders& archive,
                                     std::uint64_t entry, std::uint64_t size,
                                     const std::string& database, const ArchiveFile& file,
                                     std::uint64_t max_allowed_packet) {
    auto check = StatementCheck::for_file(file);
    if (!check) {
        return std::unexpected(std::move(check.error()));
    }
    const EntryRules rules{file, *check, max_allowed_packet};
    auto entries = archive.lease();
    if (!entries) {
        return std::unexpected(std::move(entries.error()));
    }
    auto lease = pool.lease();
    if (!lease) {
        return std::unexpected(client_failure(lease.error(), 0));
    }
    infra::MySqlSession& session = **lease;
    // Statements that define (the table's DROP and CREATE) commit what came before by themselves.
    const std::string opening[] = {"USE " + infra::quote_identifier(database),
                                   "SET autocommit = 0"};
    if (const auto opened = session.execute_batch(opening); opened.failure) {
        return std::unexpected(client_failure(*opened.failure, 0));
    }
    TableRun run(session);
    std::optional<error::AppError> unreadable;
    if (size <= k_inline_bytes) {
        InlineRun inline_run(run);
        read_statements(**entries, entry, size, session.quoting(), inline_run, rules);
        unreadable = inline_run.read_failure();
    } else {
        auto read = load_read_ahead(**entries, entry, size, run, rules);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        unreadable = std::move(*read);
    }
    auto failure = run.finish();
    // A damaged entry is the entry's fault, whatever ran of it. Otherwise, as with the client, the
    // first failure in the file is named: a statement the server refused before the reading
    // stopped.
    if (unreadable && (unreadable->is<error::Io>() || !failure)) {
        return std::unexpected(std::move(*unreadable));
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return {};
}

}  // namespace corlen::backup
