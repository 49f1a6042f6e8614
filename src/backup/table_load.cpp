#include "backup/table_load.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backup/dump.hpp"
#include "backup/sql_script.hpp"
#include "infra/zip_reader.hpp"

namespace corlen::backup {
namespace {

// What is read of the entry at a time.
constexpr std::size_t k_read_bytes = 256 * 1024;
// What the reader may hold ahead of the statement under way: a few of a dump's 1 MiB statements.
constexpr std::size_t k_ahead_bytes = 4 * 1024 * 1024;
constexpr std::string_view k_failure = "mysql restore failed";

// Whether running `statement` leaves the session's quoting as it was: so for the rows of a dump.
// After any other statement the reader waits to learn how the server reads quotes now.
bool keeps_quoting(std::string_view statement) {
    constexpr std::string_view k_insert = "insert";
    if (statement.size() < k_insert.size()) {
        return false;
    }
    for (std::size_t i = 0; i < k_insert.size(); ++i) {
        const char c = statement[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != k_insert[i]) {
            return false;
        }
    }
    return true;
}

// The statements between the reader and the session, and how each side stopped.
class Handover {
  public:
    // The reader's side. False once the session stopped: the reader stops too.
    bool put(SqlScript::Statement statement, bool settles) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_stopped || m_queue.empty() || m_bytes + statement.text.size() <= k_ahead_bytes;
        });
        if (m_stopped) {
            return false;
        }
        m_bytes += statement.text.size();
        m_queue.push_back({std::move(statement), settles});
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

    // The session's side: the next statement, none at the end of what the reader put.
    std::optional<std::pair<SqlScript::Statement, bool>> take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_queue.empty() || m_ended; });
        if (m_queue.empty()) {
            return std::nullopt;
        }
        auto next = std::move(m_queue.front());
        m_queue.pop_front();
        m_bytes -= next.first.text.size();
        m_changed.notify_all();
        return next;
    }
    void ran(const infra::MySqlQuoting& quoting) {
        std::lock_guard lock(m_mutex);
        ++m_ran;
        m_quoting = quoting;
        m_changed.notify_all();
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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // State below is protected by `m_mutex`.
    std::deque<std::pair<SqlScript::Statement, bool>> m_queue;  // with whether it settles
    std::size_t m_bytes = 0;
    std::uint64_t m_put = 0;
    std::uint64_t m_ran = 0;
    infra::MySqlQuoting m_quoting;
    bool m_ended = false;
    bool m_stopped = false;
    std::optional<error::AppError> m_read_failure;
};

// Reads the entry into statements for `handover`; a statement that may change how quotes are
// read waits until it ran, as the client reads on only after a statement's answer.
void read_statements(const std::filesystem::path& archive, std::uint64_t entry,
                     infra::MySqlQuoting quoting, Handover& handover) {
    auto reader = infra::ZipReader::open(archive);
    if (!reader) {
        handover.end(std::move(reader.error()));
        return;
    }
    auto stream = reader->open_entry(entry);
    if (!stream) {
        handover.end(std::move(stream.error()));
        return;
    }
    SqlScript script;
    script.set_quoting(quoting);
    std::string buffer(k_read_bytes, '\0');
    bool read_all = false;
    for (;;) {
        auto statement = script.next();
        if (!statement) {
            handover.end(error::MySqlConnection{fmt::format(
                "{}: {}", k_failure, mysql_client_error_text(statement.error(), false))});
            return;
        }
        if (*statement) {
            const bool settles = !keeps_quoting((*statement)->text);
            if (!handover.put(std::move(**statement), settles)) {
                handover.end();
                return;
            }
            if (settles) {
                const auto now = handover.settled();
                if (!now) {
                    handover.end();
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
            handover.end(std::move(got.error()));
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

error::AppError client_failure(const error::AppError& error, std::uint64_t line) {
    return error::MySqlConnection{
        fmt::format("{}: {}", k_failure, mysql_client_error_text(client_line(error, line), false))};
}

}  // namespace

error::Result<void> load_table_entry(infra::MySqlSession& session,
                                     const std::filesystem::path& archive, std::uint64_t entry,
                                     const std::string& database) {
    if (auto used = session.execute("USE " + infra::quote_identifier(database)); !used) {
        return std::unexpected(client_failure(used.error(), 0));
    }
    Handover handover;
    std::optional<error::AppError> failure;
    try {
        std::jthread reader([&, quoting = session.quoting()] {
            read_statements(archive, entry, quoting, handover);
        });
        while (auto next = handover.take()) {
            const SqlScript::Statement& statement = next->first;
            if (auto ran = session.execute(statement.text); !ran) {
                failure = client_failure(ran.error(), statement.line);
                break;
            }
            handover.ran(session.quoting());
        }
        handover.stop();
    } catch (const std::system_error& e) {
        return std::unexpected(error::Io{e.code(), "a thread to read the archive"});
    }
    // As with the client, a damaged entry is the entry's fault, whatever ran of it.
    if (auto unreadable = handover.read_failure()) {
        return std::unexpected(std::move(*unreadable));
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return {};
}

}  // namespace corlen::backup
